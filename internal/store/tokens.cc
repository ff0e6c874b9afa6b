/*
 * Issues, checks, lists and revokes API tokens, and records when they were last used. Creation and
 * lookup both run the text through hashToken, so a presented token finds its row by digest alone.
 * An accepted lookup does not write to the database: it notes the time in touchState, a map
 * guarded by touchMu. FlushTokenTouches later empties that map into one UPDATE, called on each
 * tick of the task from StartTokenTouch and once more by the stop function it returns.
 */
#include "internal/store/tokens.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/store/postgres.h"
#include "internal/store/values.h"

namespace cvn::store {

const Error ErrInvalidToken = Error::Sentinel("invalid token");

namespace {

// Lookup never checks for this prefix; it is simply part of the text that gets hashed.
constexpr std::string_view kTokenPrefix = "cvn_";
// 32 bytes are 256 bits, which at 6 bits a character take 43 characters; the prefix adds 4.
constexpr std::size_t kTokenRandomBytes = 32;
constexpr std::size_t kDigestBytes = 32;
constexpr auto kDefaultTouchInterval = std::chrono::seconds(60);
// Bounds how long the last write can hold up a shutdown.
constexpr auto kFinalFlushTimeout = std::chrono::seconds(10);

// The flag follows from the exact name, so a token made through CreateToken with that name gets it
// too.
void MarkBootstrap(Token& t) { t.IsBootstrap = t.Name == kBootstrapTokenName; }

}  // namespace

Result<std::string> generateToken() {
  auto raw = RandomBytes(kTokenRandomBytes);
  if (!raw) return Wrap(raw.error(), "generate token");
  return std::string(kTokenPrefix) + Base64URLEncode(*raw);
}

// There is no salt, because lookup needs the same text to give the same digest. The bytes may
// include zeros, so the size is passed explicitly and callers bind the result as Bytes, not as
// text.
std::string hashToken(std::string_view token) {
  auto sum = Sha256Sum(token);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

// The name is trimmed only for the blank check and stored as given, so " alice " keeps its spaces.
Result<NewToken> Postgres::CreateToken(const Context& ctx, std::string_view name, bool is_admin) {
  if (TrimAsciiSpace(name).empty()) return invalid("token: name is required");
  CVN_ASSIGN_OR_RETURN(std::string text, generateToken());
  auto row = pool_.QueryRow(
      ctx, "INSERT INTO api_tokens (name, token_hash, is_admin) VALUES ($1, $2, $3) RETURNING id",
      {name, Bytes{hashToken(text)}, is_admin});
  NewToken out;
  Status st = row ? row->Scan(&out.ID) : Status(row.error());
  if (!st) return Wrap(st.error(), fmt::format("create token {}", Quote(name)));
  // The text is handed out only after the insert succeeded, so a caller never holds a token that
  // has no row.
  out.Text = std::move(text);
  return out;
}

Result<NewToken> Postgres::CreateTokenWithQuota(const Context& ctx, std::string_view name,
                                                bool is_admin, std::optional<int> quota,
                                                Duration window) {
  if (TrimAsciiSpace(name).empty()) return invalid("token: name is required");
  if (quota && *quota < 0) {
    return invalid(fmt::format("token {}: build quota must not be negative", Quote(name)));
  }
  CVN_ASSIGN_OR_RETURN(std::string text, generateToken());
  // An absent quota is stored as NULL, while a quota of 0 is accepted and stored as 0.
  std::optional<std::int32_t> count;
  if (quota) count = static_cast<std::int32_t>(*quota);
  std::optional<std::string> interval;
  // A zero or negative window is not an error; it is stored as NULL.
  if (window > Duration::zero()) interval = FormatInterval(window);
  // One statement: the token and its quota exist together or not at all.
  auto row = pool_.QueryRow(ctx,
                            "INSERT INTO api_tokens (name, token_hash, is_admin, build_quota, "
                            "quota_window) VALUES ($1, $2, $3, $4, $5::interval) RETURNING id",
                            {name, Bytes{hashToken(text)}, is_admin, count, interval});
  NewToken out;
  Status st = row ? row->Scan(&out.ID) : Status(row.error());
  if (!st) return Wrap(st.error(), fmt::format("create token {}", Quote(name)));
  out.Text = std::move(text);
  return out;
}

// Unknown and revoked tokens both give no row and so the same ErrInvalidToken. Other database
// errors are wrapped instead, so callers can tell an outage from a bad token.
Result<Token> Postgres::LookupToken(const Context& ctx, std::string_view token) {
  if (token.empty()) return ErrInvalidToken;
  std::string digest = hashToken(token);
  auto row = pool_.QueryRow(ctx,
                            "SELECT id, name, is_admin, created_at, last_used_at, token_hash "
                            "FROM api_tokens WHERE token_hash = $1 AND revoked_at IS NULL",
                            {Bytes{digest}});
  if (!row) {
    if (Is(row.error(), ErrNoRows)) return ErrInvalidToken;
    return Wrap(row.error(), "look up token");
  }
  Token t;
  Bytes stored;
  if (auto st = row->Scan(&t.ID, &t.Name, &t.IsAdmin, &t.CreatedAt, &t.LastUsedAt, &stored); !st) {
    return Wrap(st.error(), "look up token");
  }
  if (stored.data.size() != kDigestBytes || !ConstantTimeEqual(stored.data, digest)) {
    return ErrInvalidToken;
  }
  MarkBootstrap(t);
  // Runs after every check, so refused tokens record no use. LastUsedAt was read before this and
  // shows the previous use.
  touch(t.ID);
  return t;
}

// The revoked_at condition keeps the first revocation time and makes a second call match no row,
// which is reported as not found.
Status Postgres::RevokeToken(const Context& ctx, std::int64_t id) {
  auto tag = pool_.Exec(
      ctx, "UPDATE api_tokens SET revoked_at = now() WHERE id = $1 AND revoked_at IS NULL", {id});
  if (!tag) return Wrap(tag.error(), fmt::format("revoke token {}", id));
  if (tag->RowsAffected() == 0) return NotFound(fmt::format("token {}", id));
  return OkStatus();
}

Result<std::vector<Token>> Postgres::Tokens(const Context& ctx) {
  auto rows = pool_.Query(ctx,
                          "SELECT id, name, is_admin, created_at, last_used_at FROM api_tokens "
                          "WHERE revoked_at IS NULL ORDER BY id ASC");
  if (!rows) return Wrap(rows.error(), "list tokens");
  std::vector<Token> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    Token t;
    if (auto st = row.Scan(&t.ID, &t.Name, &t.IsAdmin, &t.CreatedAt, &t.LastUsedAt); !st) {
      return Wrap(st.error(), "list tokens");
    }
    MarkBootstrap(t);
    out.push_back(std::move(t));
  }
  return out;
}

// The value is hashed exactly as set, with no prefix needed. An unset or empty variable is a
// successful no-op.
Status Postgres::SeedBootstrapToken(const Context& ctx, const logging::Logger* logger) {
  const char* value = std::getenv(std::string(kBootstrapTokenEnv).c_str());
  if (value == nullptr || *value == '\0') return OkStatus();
  // Only into an empty table (revoked rows count). Two processes starting together can both
  // see it empty; the second insert of the same digest then does nothing instead of failing
  // that process's start-up on the unique digest.
  auto tag = pool_.Exec(ctx,
                        "INSERT INTO api_tokens (name, token_hash, is_admin) "
                        "SELECT $1, $2, TRUE WHERE NOT EXISTS (SELECT 1 FROM api_tokens) "
                        "ON CONFLICT (token_hash) DO NOTHING",
                        {kBootstrapTokenName, Bytes{hashToken(value)}});
  if (!tag) return Wrap(tag.error(), "seed the bootstrap token");
  // Zero rows means the table was not empty or another process won, so only the process that
  // inserted logs the warning.
  if (tag->RowsAffected() > 0) {
    logging::Logger log = logger != nullptr ? *logger : logging::Logger();
    log.Warn(
        "seeded the bootstrap admin token from the environment; issue a real token and revoke "
        "this one",
        {{"env", kBootstrapTokenEnv}});
  }
  return OkStatus();
}

// One entry per token, however many requests it makes; a later call overwrites the earlier time.
void Postgres::touch(std::int64_t id) {
  Time now = now_();
  std::lock_guard lock(touchState.touchMu);
  touchState.pendingTouch[id] = now;
}

// ids[i] belongs to times[i], so both must have the same length. GREATEST skips NULL, so a first
// use is stored as it is. A set touch_writer_ replaces the database write.
Status Postgres::WriteTouches(const Context& ctx, const std::vector<std::int64_t>& ids,
                              const std::vector<Time>& times) {
  if (touch_writer_) return touch_writer_(ctx, ids, times);
  auto tag = pool_.Exec(ctx,
                        "UPDATE api_tokens t SET last_used_at = GREATEST(t.last_used_at, v.at) "
                        "FROM (SELECT unnest($1::bigint[]) AS id, "
                        "unnest($2::timestamptz[]) AS at) v WHERE t.id = v.id",
                        {ids, times});
  if (!tag) return tag.error();
  return OkStatus();
}

Status Postgres::FlushTokenTouches(const Context& ctx) {
  std::unordered_map<std::int64_t, Time> taken;
  {
    std::lock_guard lock(touchState.touchMu);
    // Swapping under the lock and writing outside it keeps lookups from waiting on the database.
    taken.swap(touchState.pendingTouch);
  }
  if (taken.empty()) return OkStatus();

  std::vector<std::int64_t> ids;
  std::vector<Time> times;
  ids.reserve(taken.size());
  times.reserve(taken.size());
  for (const auto& [id, at] : taken) {
    ids.push_back(id);
    times.push_back(at);
  }
  Status st = WriteTouches(ctx, ids, times);
  if (st) return OkStatus();

  // Nothing is lost: merge the taken uses back, keeping the later time where a newer use of the
  // same token arrived meanwhile.
  {
    std::lock_guard lock(touchState.touchMu);
    auto& pending = touchState.pendingTouch;
    for (const auto& [id, at] : taken) {
      // emplace leaves an existing entry alone. With 10 taken and 20 pending, 20 stays; with 20
      // taken and 10 pending, 20 is put back.
      auto [it, inserted] = pending.emplace(id, at);
      if (!inserted && it->second < at) it->second = at;
    }
  }
  return Wrap(st.error(), "flush token use");
}

// The task and the stop function use this store, so it must outlive both, and its pool must still
// be open when stop is called.
std::function<void()> Postgres::StartTokenTouch(const Context& ctx, Duration interval,
                                                const logging::Logger* logger) {
  if (interval <= Duration::zero()) interval = kDefaultTouchInterval;
  logging::Logger log = logger != nullptr ? *logger : logging::Logger();

  // Owned by the stop function. Destroying it cancels the task before joining it, so a stop
  // function dropped uncalled cannot hang.
  struct Task {
    CancelFunc cancel;
    std::jthread thread;
    std::once_flag stopped;
    // The loop watches its context, not the jthread's stop token, so cancel must come before the
    // join. After a stop the thread is no longer joinable and the join is skipped.
    ~Task() {
      cancel();
      if (thread.joinable()) thread.join();
    }
  };
  // std::function needs a copyable callable; its copies share one Task and one once_flag.
  auto task = std::make_shared<Task>();
  auto [tctx, cancel] = WithCancel(ctx);
  task->cancel = cancel;
  task->thread = std::jthread([this, tctx = tctx, interval, log] {
    Ticker ticker(std::chrono::duration_cast<Ticker::Clock::duration>(interval));
    while (ticker.Wait(tctx)) {
      // A failed flush is only logged, because its times are pending again and the next tick
      // retries them.
      if (auto st = FlushTokenTouches(tctx); !st) {
        log.Warn("could not record token use", {{"error", st.error()}});
      }
    }
    ticker.Stop();
  });

  return [this, task, log] {
    std::call_once(task->stopped, [&] {
      task->cancel();
      // Joining first lets an interrupted flush merge its times back, so the final flush below
      // includes them.
      task->thread.join();
      // A fresh context, since the task's own is already cancelled and would not let this write
      // through.
      auto [fctx, fcancel] = WithTimeout(Context(), kFinalFlushTimeout);
      if (auto st = FlushTokenTouches(fctx); !st) {
        log.Warn("could not record token use on shutdown", {{"error", st.error()}});
      }
    });
  };
}

}  // namespace cvn::store
