/*
 * Bans client addresses that are turned away too often. Rejections are counted in Redis per
 * address and reason; the one that reaches a threshold stores a strike in PostgreSQL, revokes the
 * address's sessions and publishes the running bans as a short-lived Redis snapshot. Checks read
 * only that snapshot and, when it is absent, have it rebuilt from the database, with concurrent
 * callers in this process sharing one rebuild. Changes to strikes run under one advisory lock,
 * delete the snapshot before the commit and publish a new one after it, so an interruption leaves
 * no snapshot rather than an outdated one.
 */
#include "internal/enforcement/guard.h"

#include <algorithm>
#include <chrono>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/base/sync.h"
#include "internal/human/hash.h"

namespace cvn::enforcement {

// Lets callers tell "the ban state is unknown" from "not banned", which is a zero duration.
const Error ErrEnforcementUnavailable = Error::Sentinel("abuse enforcement unavailable");

namespace {

constexpr Duration kWindowVerification = std::chrono::milliseconds(300000);
constexpr Duration kWindowRequestRate = std::chrono::milliseconds(60000);
// The count includes the rejection being reported: the tenth failed verification within five
// minutes, or the twentieth rate refusal within one minute, brings the strike.
constexpr int kThresholdVerification = 10;
constexpr int kThresholdRequestRate = 20;

// KEYS: 1 the rejection set. ARGV: 1 window (ms), 2 threshold, 3 member. Returns 1 for the
// rejection that reaches the threshold (the set is then emptied), else 0.
const redis::Script kRejectScript(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local window = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
redis.call('ZADD', KEYS[1], now, ARGV[3])
redis.call('PEXPIRE', KEYS[1], window)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua");

// KEYS: 1 ban index, 2 snapshot. ARGV: 1 JSON object of ban key -> remaining ms.
const redis::Script kPublishScript(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local bans = cjson.decode(ARGV[1])
local old = redis.call('SMEMBERS', KEYS[1])
for _, k in ipairs(old) do
  redis.call('DEL', k)
end
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('HSET', KEYS[2], 'ready', '1')
for k, ms in pairs(bans) do
  redis.call('SET', k, '1', 'PX', ms)
  redis.call('SADD', KEYS[1], k)
  redis.call('HSET', KEYS[2], k, now + ms)
end
redis.call('PEXPIRE', KEYS[2], 15000)
return 1
)lua");

// KEYS: 1 snapshot, 2 the address's ban key (a field of the snapshot). Returns -2 when the
// snapshot is not ready, else the remaining ban in ms (0 for none).
const redis::Script kCheckScript(R"lua(
if redis.call('HGET', KEYS[1], 'ready') ~= '1' then
  return -2
end
local v = tonumber(redis.call('HGET', KEYS[1], KEYS[2]))
if not v then
  return 0
end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
return math.max(0, v - now)
)lua");

// KEYS: 1 the address's session index. ARGV: 1 the session key prefix.
const redis::Script kRevokeScript(R"lua(
local ids = redis.call('ZRANGE', KEYS[1], 0, -1)
for _, id in ipairs(ids) do
  redis.call('DEL', ARGV[1] .. id)
end
redis.call('DEL', KEYS[1])
return #ids
)lua");

// The canonical text of a client address; nothing for an unparsable or zoned one.
std::optional<std::string> Canonical(std::string_view ip) {
  auto parsed = IPAddr::Parse(ip);
  if (!parsed || !parsed->Zone().empty()) return std::nullopt;
  // An IPv4 address written in its IPv6-mapped form is reduced to plain IPv4, so both spellings
  // share one hash, one counter and one set of strikes.
  const IPAddr plain = parsed->Unmap();
  if (!plain.Zone().empty()) return std::nullopt;
  return plain.String();
}

}  // namespace

// Held by shared pointer by the rebuilding thread and each waiter, so it outlives the reset of
// `flight_`. `result` is written before `done` is notified and may be read only after a successful
// wait.
struct Guard::Flight {
  Notification done;
  Status result = OkStatus();
};

// `prior` counts the strikes already stored, without the new one: the first ban lasts an hour, the
// second a day, and the third and later ones a week.
Duration BanLength(std::int64_t prior) {
  if (prior <= 0) return std::chrono::hours(1);
  if (prior == 1) return std::chrono::hours(24);
  return std::chrono::hours(168);
}

std::string Guard::key(std::string_view suffix) const {
  return (Limits.Prefix.empty() ? std::string(kPrefix) : Limits.Prefix) + std::string(suffix);
}

Status Guard::transaction(const Context& ctx, const Work& work) {
  CVN_ASSIGN_OR_RETURN(store::Tx tx, Pool.Begin(ctx));
  // A failure before the commit lets `tx` go, which rolls back on a context of its own.
  CVN_RETURN_IF_ERROR(tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kBanLock}));
  // The longest ban is a week, so a strike old enough to be deleted no longer bans anyone.
  CVN_RETURN_IF_ERROR(
      tx.Exec(ctx, "DELETE FROM abuse_strikes WHERE created_at<now()-interval '30 days'"));
  CVN_RETURN_IF_ERROR(
      tx.Exec(ctx, "DELETE FROM abuse_audit WHERE created_at<now()-interval '30 days'"));
  // Redis takes no part in the transaction, so the old snapshot goes first. If a later step fails,
  // checks find nothing ready and ask for a rebuild, which waits for the lock; otherwise they
  // would go on trusting the old bans until the snapshot expired.
  CVN_RETURN_IF_ERROR(Limits.Client->Do(ctx, {"DEL", key("ban-snapshot")}));
  if (work) CVN_RETURN_IF_ERROR(work(ctx, tx));
  // The commit releases the lock and `publish` takes it again in a transaction of its own, where
  // it sees the committed strikes. An error from `publish` therefore does not mean that the change
  // was lost.
  CVN_RETURN_IF_ERROR(tx.Commit(ctx));
  return publish(ctx);
}

Status Guard::publish(const Context& ctx) {
  CVN_ASSIGN_OR_RETURN(store::Tx tx, Pool.Begin(ctx));
  // Held across both the read and the Redis write, so that a slower publisher cannot overwrite a
  // newer snapshot with older rows.
  CVN_RETURN_IF_ERROR(tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kBanLock}));
  // `clock_timestamp()` moves on while `now()` stays at the start of the transaction, which may
  // lie well before the lock was granted. Each address yields one row with its longest remaining
  // ban, rounded up to a whole millisecond.
  CVN_ASSIGN_OR_RETURN(
      store::Rows rows,
      tx.Query(ctx,
               "SELECT host(ip),ceil(extract(epoch FROM "
               "max(banned_until)-clock_timestamp())*1000)::bigint FROM abuse_strikes WHERE "
               "unblocked_at IS NULL AND banned_until>clock_timestamp() GROUP BY ip"));
  std::string bans;
  JsonWriter json(&bans);
  json.BeginObject();
  for (const store::Row& row : rows) {
    std::string host;
    std::int64_t ms = 0;
    CVN_RETURN_IF_ERROR(row.Scan(&host, &ms));
    // The key is built from this process's canonical text, never PostgreSQL's, so that every
    // reader hashes the same bytes.
    const auto canon = Canonical(host);
    if (!canon) return Error("invalid IP");
    // The clock advances between the filter and the subtraction, so a ban about to end can come
    // out as zero or less, and Redis refuses a `PX` of zero.
    json.Key(key("ban:ip:") + human::Hash(*canon)).Int(std::max<std::int64_t>(ms, 1));
  }
  json.EndObject();
  CVN_RETURN_IF_ERROR(json.Finish());
  // Sent even when there are no bans: the script then still marks the snapshot ready, so an
  // address without a ban reads as 0 instead of -2. Remaining times are added to Redis's own
  // clock, so the database clock need not agree with it.
  CVN_RETURN_IF_ERROR(
      Limits.Client->EvalSha(ctx, kPublishScript, {key("ban-index"), key("ban-snapshot")}, {bans}));
  // Nothing was written: rolling back ends the transaction and releases the lock.
  return tx.Rollback(WithoutCancel(ctx));
}

Status Guard::revoke(const Context& ctx, std::string_view ip_hash) {
  CVN_RETURN_IF_ERROR(Limits.Client->EvalSha(ctx, kRevokeScript,
                                             {HumanPrefix + "ip-sessions:" + std::string(ip_hash)},
                                             {HumanPrefix + "session:"}));
  return OkStatus();
}

// With no work to do, the transaction only prunes old rows, drops the snapshot and publishes it
// again.
Status Guard::Rebuild(const Context& ctx) { return transaction(ctx, nullptr); }

// `seen` must be the value of `rebuilds_` read before the snapshot was found missing. If a caller
// read 7 and a rebuild has since made it 8, that rebuild's outcome is returned at once.
Status Guard::SharedRebuild(const Context& ctx, std::uint64_t seen) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mu_);
    if (!flight_) {
      // A rebuild that finished after the caller looked published the snapshot it missed;
      // starting another would delete that snapshot under the feet of everyone re-checking it.
      if (rebuilds_ != seen) return last_;
      flight_ = std::make_shared<Flight>();
      // The thread before has handed its outcome on (it reset flight_): joining is immediate.
      if (rebuilder_.joinable()) rebuilder_.join();
      // Not on the caller's context: the caller may leave, and the others wait on this too.
      rebuilder_ = std::jthread([this, flight = flight_, values = WithoutCancel(ctx)] {
        RunSharedRebuild(flight, values);
      });
    }
    flight = flight_;
  }
  // Only this caller's wait ends with its context; the rebuild goes on for the others.
  if (!flight->done.Wait(ctx)) {
    CVN_RETURN_IF_ERROR(ctx.Err());
    return Error("rebuild abandoned");
  }
  return flight->result;
}

void Guard::RunSharedRebuild(const std::shared_ptr<Flight>& flight, const Context& values) {
  Status result = OkStatus();
  {
    // `values` carries no cancellation, so this timeout is what bounds the rebuild.
    auto [ctx, cancel] = WithTimeout(values, kSharedRebuildTimeout);
    result = Rebuild(ctx);
  }
  flight->result = result;
  {
    std::lock_guard lock(mu_);
    // These three change under one lock, so a newcomer sees either the running flight or the
    // finished count with its result, never a gap in which it would start a needless rebuild.
    flight_.reset();
    ++rebuilds_;
    last_ = result;
  }
  flight->done.Notify();
}

Result<long long> Guard::snapshot(const Context& ctx, std::string_view ip_hash) {
  CVN_ASSIGN_OR_RETURN(
      redis::Reply reply,
      Limits.Client->EvalSha(ctx, kCheckScript,
                             {key("ban-snapshot"), key("ban:ip:") + std::string(ip_hash)}, {}));
  return reply.AsInteger();
}

Result<Duration> Guard::checkSubject(const Context& ctx, std::string_view ip_hash) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    // Read before the snapshot; read afterwards, it could already include a rebuild that the check
    // had missed.
    seen = rebuilds_;
  }
  CVN_ASSIGN_OR_RETURN(long long ms, snapshot(ctx, ip_hash));
  if (ms != -2) return Duration(std::chrono::milliseconds(ms));
  if (!SharedRebuild(ctx, seen)) return ErrEnforcementUnavailable;
  // Looked at once more and no further: another transaction may have deleted the snapshot again,
  // and repeating the rebuild could keep the request waiting.
  CVN_ASSIGN_OR_RETURN(ms, snapshot(ctx, ip_hash));
  if (ms == -2) return ErrEnforcementUnavailable;
  return Duration(std::chrono::milliseconds(ms));
}

Result<bool> Guard::CheckSubject(const Context& ctx, std::string_view ip_hash) {
  CVN_ASSIGN_OR_RETURN(Duration remaining, checkSubject(ctx, ip_hash));
  return remaining > Duration::zero();
}

Result<Duration> Guard::Allow(const Context& caller, std::string_view ip, bool is_download) {
  const auto canon = Canonical(ip);
  if (!canon) return Error("invalid IP");
  // A client that hangs up right after sending has ended `caller`; its request still counts.
  auto [ctx, cancel] = WithTimeout(WithoutCancel(caller), kAccountingTimeout);
  // Bans come first, so a banned address is answered with its remaining time and never reaches the
  // rate limiter.
  CVN_ASSIGN_OR_RETURN(Duration banned, checkSubject(ctx, human::Hash(*canon)));
  if (banned > Duration::zero()) return banned;
  CVN_ASSIGN_OR_RETURN(Duration delay, Limits.Allow(ctx, *canon, is_download));
  if (delay <= Duration::zero()) return delay;
  // Each refusal counts as a rejection. The one that triggers a ban still returns the limiter's
  // delay; the ban shows from the next request on.
  if (Status reported = Report(ctx, *canon, "request_rate"); !reported) {
    return reported.error();
  }
  return delay;
}

Status Guard::Report(const Context& ctx, std::string_view ip, std::string_view reason) {
  const auto canon = Canonical(ip);
  if (!canon) return Error("invalid IP");
  Duration window;
  int threshold = 0;
  if (reason == "verification") {
    window = kWindowVerification;
    threshold = kThresholdVerification;
  } else if (reason == "request_rate") {
    window = kWindowRequestRate;
    threshold = kThresholdRequestRate;
  } else {
    return Error("invalid abuse reason");
  }
  const std::string ip_hash = human::Hash(*canon);
  CVN_ASSIGN_OR_RETURN(std::string member, RandomBytes(16));
  const long long window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  // The random member keeps two rejections in the same millisecond apart; with equal members the
  // set would hold them as one.
  CVN_ASSIGN_OR_RETURN(
      redis::Reply reply,
      Limits.Client->EvalSha(
          ctx, kRejectScript, {key("rejections:") + std::string(reason) + ":" + ip_hash},
          {std::to_string(window_ms), std::to_string(threshold), HexEncode(member)}));
  CVN_ASSIGN_OR_RETURN(long long crossed, reply.AsInteger());
  // The script empties the set when the threshold is reached, so only that rejection goes on to
  // the database and the next one starts counting from one.
  if (crossed != 1) return OkStatus();
  const std::string reason_text(reason);
  return transaction(ctx, [&](const Context& c, store::Tx& tx) -> Status {
    // Runs under the ban lock, so of two servers crossing the threshold together the second sees
    // the first one's ban and adds no strike. `prior` includes unblocked strikes: an address
    // released early still gets a day, not an hour, the next time.
    CVN_ASSIGN_OR_RETURN(
        store::Row row,
        tx.QueryRow(c,
                    "SELECT EXISTS(SELECT 1 FROM abuse_strikes WHERE ip=$1 AND unblocked_at IS "
                    "NULL AND banned_until>clock_timestamp()),(SELECT count(*) FROM abuse_strikes "
                    "WHERE ip=$1 AND created_at>now()-interval '30 days')",
                    {*canon}));
    bool banned = false;
    std::int64_t prior = 0;
    CVN_RETURN_IF_ERROR(row.Scan(&banned, &prior));
    if (banned) return OkStatus();
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(BanLength(prior)).count();
    CVN_RETURN_IF_ERROR(tx.Exec(c,
                                "INSERT INTO abuse_strikes(ip,banned_until,reason) "
                                "VALUES($1,clock_timestamp()+$2::interval,$3)",
                                {*canon, std::to_string(seconds) + " seconds", reason_text}));
    // An error here rolls the new strike back, so a ban is not stored while its sessions could not
    // be revoked.
    return revoke(c, ip_hash);
  });
}

Result<std::vector<Ban>> Guard::List(const Context& ctx) {
  // `HAVING` picks the addresses with a running ban, but the count covers all their strikes of 30
  // days. This reads the database directly and so needs no snapshot.
  CVN_ASSIGN_OR_RETURN(
      store::Rows rows,
      Pool.Query(ctx,
                 "SELECT host(ip),max(banned_until),count(*) FROM abuse_strikes WHERE "
                 "created_at>now()-interval '30 days' GROUP BY ip HAVING bool_or(unblocked_at IS "
                 "NULL AND banned_until>clock_timestamp()) ORDER BY max(banned_until) DESC LIMIT "
                 "200"));
  std::vector<Ban> out;
  for (const store::Row& row : rows) {
    Ban ban;
    std::int64_t strikes = 0;
    CVN_RETURN_IF_ERROR(row.Scan(&ban.ip, &ban.until, &strikes));
    ban.strikes = static_cast<int>(strikes);
    out.push_back(std::move(ban));
  }
  return out;
}

Status Guard::Unblock(const Context& ctx, std::string_view ip, std::string_view actor) {
  const auto canon = Canonical(ip);
  if (!canon || actor.empty()) return Error("invalid unblock");
  const std::string actor_text(actor);
  return transaction(ctx, [&](const Context& c, store::Tx& tx) -> Status {
    // Strikes are marked rather than deleted, which keeps them in the count that sets the next
    // ban's length. The audit row joins the same transaction, so no unblock is stored without its
    // actor.
    CVN_RETURN_IF_ERROR(tx.Exec(c,
                                "UPDATE abuse_strikes SET unblocked_at=clock_timestamp() WHERE "
                                "ip=$1 AND unblocked_at IS NULL",
                                {*canon}));
    CVN_RETURN_IF_ERROR(tx.Exec(c,
                                "INSERT INTO abuse_audit(ip,actor,action) VALUES($1,$2,'unblock')",
                                {*canon, actor_text}));
    return OkStatus();
  });
}

}  // namespace cvn::enforcement
