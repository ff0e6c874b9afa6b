// API tokens against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "internal/logging/logger.h"
#include "internal/store/postgres.h"
#include "internal/store/postgres_peer_test.h"
#include "internal/store/store_fixture_test.h"

namespace cvn::store {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using Peer = PostgresTestPeer;

// A fixed base plus s seconds. Whole seconds pass through timestamptz unchanged, so stored times
// can be compared for equality.
Time T(int s) { return Time(seconds(1767323045 + s)); }

// Sets (or with nullptr unsets) the bootstrap variable for one scope.
class ScopedBootstrapEnv {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. An empty
  // string sets the variable to empty, which is different from unsetting it with nullptr.
  explicit ScopedBootstrapEnv(const char* value) {
    if (const char* old = std::getenv("CVN_ADMIN_BOOTSTRAP_TOKEN")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("CVN_ADMIN_BOOTSTRAP_TOKEN");
    } else {
      ::setenv("CVN_ADMIN_BOOTSTRAP_TOKEN", value, 1);
    }
  }
  // Runs on a failed ASSERT too, since that returns from the test body, so one test's value does
  // not leak into the next.
  ~ScopedBootstrapEnv() {
    if (old_) {
      ::setenv("CVN_ADMIN_BOOTSTRAP_TOKEN", old_->c_str(), 1);
    } else {
      ::unsetenv("CVN_ADMIN_BOOTSTRAP_TOKEN");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct Lines {
  // Guards appends from the writer. The logger's callback holds a pointer to this object, so Lines
  // must outlive each logger it made.
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger Logger() {
    return logging::NewWithWriter(nullptr, [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
};

// The fixture's store skips the bootstrap token; Open makes another store on the same database.
class TokensPgTest : public testing::StorePgTest {
 protected:
  Result<std::unique_ptr<Postgres>> Open(bool skip_bootstrap) {
    return OpenWith(Context(), {.DSN = url_, .SkipBootstrap = skip_bootstrap});
  }

  // Reads the column directly, because LookupToken would itself record a use. A failed query also
  // returns nullopt, but the test is already marked as failed by then.
  std::optional<Time> LastUsed(std::int64_t id) {
    auto row =
        pg_->Pool().QueryRow(Context(), "SELECT last_used_at FROM api_tokens WHERE id = $1", {id});
    EXPECT_TRUE(row);
    return row ? row->Get<std::optional<Time>>(0).value() : std::nullopt;
  }
};

TEST_F(TokensPgTest, CreateLookUpListAndRevoke) {
  Context ctx;
  auto alice = pg_->CreateToken(ctx, "alice", false);
  ASSERT_TRUE(alice) << alice.error().Text();
  // Made through the ordinary call, so the IsBootstrap checks below show that the flag comes from
  // the name and not from seeding.
  auto boot = pg_->CreateToken(ctx, "bootstrap", true);
  ASSERT_TRUE(boot);
  auto again = pg_->CreateToken(ctx, " alice ", false);  // names may repeat, stored as given
  ASSERT_TRUE(again);

  auto found = pg_->LookupToken(ctx, alice->Text);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->ID, alice->ID);
  EXPECT_EQ(found->Name, "alice");
  EXPECT_FALSE(found->IsAdmin);
  EXPECT_FALSE(found->IsBootstrap);
  // Still absent on a first lookup: the use is only pending, and the row was read before it was
  // noted.
  EXPECT_EQ(found->LastUsedAt, std::nullopt);
  // created_at is not set by the insert but by the database, so the check allows a minute between
  // the two clocks.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - found->CreatedAt), seconds(60));

  auto admin = pg_->LookupToken(ctx, boot->Text);
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->IsAdmin);
  EXPECT_TRUE(admin->IsBootstrap);

  auto list = pg_->Tokens(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, alice->ID);
  EXPECT_EQ((*list)[1].ID, boot->ID);
  EXPECT_TRUE((*list)[1].IsBootstrap);
  EXPECT_EQ((*list)[2].Name, " alice ");

  ASSERT_TRUE(pg_->RevokeToken(ctx, alice->ID));
  auto revoked = pg_->LookupToken(ctx, alice->Text);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), ErrInvalidToken));
  auto twice = pg_->RevokeToken(ctx, alice->ID);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), ErrNotFound));
  EXPECT_EQ(twice.error().Text(), "not found: token " + std::to_string(alice->ID));
  EXPECT_TRUE(Is(pg_->RevokeToken(ctx, 999999).error(), ErrNotFound));
  list = pg_->Tokens(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 3);  // revoked rows stay

  // "bootstrap" is the name of an existing token, which shows that a name does not work as a token
  // text.
  for (const char* bad : {"", "cvn_unknown", "bootstrap"}) {
    SCOPED_TRACE(bad);
    auto r = pg_->LookupToken(ctx, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidToken));
    EXPECT_EQ(r.error().Text(), "invalid token");
  }

  auto blank = pg_->CreateToken(ctx, " \t\n", true);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "token: name is required");
}

TEST_F(TokensPgTest, FailuresAreWrappedAndAnEmptyTokenNeedsNoDatabase) {
  // A closed pool makes each statement fail the same way, so the texts below show the prefix each
  // operation adds.
  pg_->Close();
  Context ctx;
  auto empty = pg_->LookupToken(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrInvalidToken));  // answered without the (closed) pool
  EXPECT_EQ(pg_->LookupToken(ctx, "cvn_x").error().Text(), "look up token: closed pool");
  // The quote inside the name comes out escaped in the message.
  EXPECT_EQ(pg_->CreateToken(ctx, "a\"b", false).error().Text(),
            R"(create token "a\"b": closed pool)");
  EXPECT_EQ(pg_->RevokeToken(ctx, 7).error().Text(), "revoke token 7: closed pool");
  EXPECT_EQ(pg_->Tokens(ctx).error().Text(), "list tokens: closed pool");
}

TEST_F(TokensPgTest, OnlyTheDigestIsStored) {
  auto tok = pg_->CreateToken(Context(), "ci", false);
  ASSERT_TRUE(tok);
  ASSERT_TRUE(pg_->LookupToken(Context(), tok->Text));
  // Flushing first means the row has been through creation, lookup and the last-use update before
  // it is searched.
  ASSERT_TRUE(pg_->FlushTokenTouches(Context()));
  // Drops the 4 characters of "cvn_" and leaves the random part.
  std::string secret_part = tok->Text.substr(4);
  // The row's text form normally shows bytea as hex, which would hide a stored plain text. The
  // escape encoding keeps printable bytes readable, so the second search would find it.
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens t WHERE strpos(t::text, $1) > 0 "
                  "OR strpos(encode(t.token_hash, 'escape'), $1) > 0",
                  {secret_part}),
            0);
  // PostgreSQL computes the digest itself here, which pins the stored format to plain SHA-256 over
  // the whole text, prefix included, independently of hashToken.
  EXPECT_EQ(
      Count("SELECT count(*) FROM api_tokens WHERE token_hash = sha256(convert_to($1, 'UTF8'))",
            {tok->Text}),
      1);
}

TEST_F(TokensPgTest, LastUseIsBatchedAndNeverMovesBackwards) {
  Time now = T(0);
  // The clock captures now by reference, so each assignment below moves the store's time.
  Peer::SetClock(*pg_, [&] { return now; });
  auto tok = pg_->CreateToken(Context(), "ci", false);
  ASSERT_TRUE(tok);

  now = T(10);
  ASSERT_TRUE(pg_->LookupToken(Context(), tok->Text));
  now = T(20);
  ASSERT_TRUE(pg_->LookupToken(Context(), tok->Text));
  EXPECT_EQ(LastUsed(tok->ID), std::nullopt);  // nothing written per request
  ASSERT_TRUE(pg_->FlushTokenTouches(Context()));
  EXPECT_EQ(LastUsed(tok->ID), T(20));  // one write, the later use

  // A lookup reports the stored time, from before its own use.
  now = T(5);
  auto seen = pg_->LookupToken(Context(), tok->Text);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->LastUsedAt, T(20));
  // The pending time is T(5) and the stored one T(20); GREATEST in the update keeps T(20).
  ASSERT_TRUE(pg_->FlushTokenTouches(Context()));
  EXPECT_EQ(LastUsed(tok->ID), T(20));  // an older use does not move it back

  // Revoked rows are updated like the others; unknown ids are ignored.
  now = T(30);
  // The lookup has to come before the revocation, since a revoked token is refused and records no
  // use.
  ASSERT_TRUE(pg_->LookupToken(Context(), tok->Text));
  ASSERT_TRUE(pg_->RevokeToken(Context(), tok->ID));
  // This id has no row. It goes into the same batch as the real one, so the check below also shows
  // that it does not spoil the update.
  Peer::Touch(*pg_, 424242);
  ASSERT_TRUE(pg_->FlushTokenTouches(Context()));
  EXPECT_EQ(LastUsed(tok->ID), T(30));
}

TEST_F(TokensPgTest, StopFlushesWhatTheTaskHadNotWritten) {
  auto tok = pg_->CreateToken(Context(), "ci", false);
  ASSERT_TRUE(tok);
  auto [ctx, cancel] = WithCancel(Context());
  // With an hour between ticks the task does not flush during the test, so a stored time can only
  // come from stop.
  auto stop = pg_->StartTokenTouch(ctx, seconds(3600));
  ASSERT_TRUE(pg_->LookupToken(Context(), tok->Text));
  // The final flush must therefore not depend on this context, or it would fail here.
  cancel();  // the server's signal context ends first
  stop();
  EXPECT_NE(LastUsed(tok->ID), std::nullopt);
}

TEST_F(TokensPgTest, TheBootstrapTokenIsSeededOnceIntoAnEmptyTable) {
  const char* value = "bootstrap-secret-value";
  ScopedBootstrapEnv env(value);
  Lines lines;
  logging::Logger log = lines.Logger();

  // Skipped (anonymous deployment): untouched even with the variable set.
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 0);

  ASSERT_TRUE(pg_->SeedBootstrapToken(Context(), &log));
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_THAT(lines.lines[0],
              HasSubstr("level=WARN msg=\"seeded the bootstrap admin token from the environment; "
                        "issue a real token and revoke this one\" env=CVN_ADMIN_BOOTSTRAP_TOKEN"));
  // The warning names the variable but must not print its value.
  EXPECT_THAT(lines.lines[0], Not(HasSubstr(value)));
  // The value has no "cvn_" prefix and is still accepted, because lookup compares only digests.
  auto admin = pg_->LookupToken(Context(), value);
  ASSERT_TRUE(admin) << admin.error().Text();
  EXPECT_TRUE(admin->IsAdmin);
  EXPECT_TRUE(admin->IsBootstrap);

  // Any row at all, revoked ones included, stops a second seeding, silently.
  ASSERT_TRUE(pg_->RevokeToken(Context(), admin->ID));
  // The revoked row still counts as a row, so nothing is inserted and no second warning is logged.
  ASSERT_TRUE(pg_->SeedBootstrapToken(Context(), &log));
  EXPECT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 1);

  // Opening without the skip flag seeds; here the table is not empty, so nothing changes.
  auto reopened = Open(false);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 1);
}

TEST_F(TokensPgTest, OpeningSeedsUnlessSkippedAndNothingWithoutTheVariable) {
  {
    // An empty value counts as unset. The inner scope ends before the next value is set, so the
    // two guards restore in order.
    ScopedBootstrapEnv env("");
    ASSERT_TRUE(Open(false));
    EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 0);
  }
  ScopedBootstrapEnv env("another-bootstrap-value");
  // The skipping open comes first because it leaves the table empty, which the seeding open after
  // it needs.
  ASSERT_TRUE(Open(true));
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 0);
  ASSERT_TRUE(Open(false));
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens WHERE name = 'bootstrap' AND is_admin"), 1);
}

TEST_F(TokensPgTest, ProcessesSeedingTogetherAllSucceed) {
  ScopedBootstrapEnv env("shared-bootstrap-value");
  constexpr int kProcesses = 4;
  std::vector<std::unique_ptr<Postgres>> stores;
  for (int i = 0; i < kProcesses; ++i) {
    // Opened with the skip flag, so that only the explicit calls below seed. Each store plays the
    // part of one process.
    auto pg = Open(true);
    ASSERT_TRUE(pg);
    stores.push_back(std::move(*pg));
  }
  logging::Logger quiet = logging::NewWithWriter(nullptr, [](std::string_view) {});
  // Whether the inserts really overlap depends on timing, so the race is repeated, each round
  // starting from an empty table.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pg_->Pool().Exec(Context(), "DELETE FROM api_tokens"));
    // Declared before the futures, so it is destroyed after them; their destructors wait for the
    // threads that use it.
    std::barrier sync(kProcesses);
    std::vector<std::future<Status>> seeds;
    for (auto& s : stores) {
      // The async policy is required. A deferred call would run inside get() on this thread and
      // wait at the barrier forever.
      seeds.push_back(std::async(std::launch::async, [&, pg = s.get()] {
        sync.arrive_and_wait();
        return pg->SeedBootstrapToken(Context(), &quiet);
      }));
    }
    for (auto& f : seeds) {
      Status st = f.get();
      EXPECT_TRUE(st) << st.error().Text();
    }
    // One row remains whether a late process saw the table filled or ran into the digest conflict.
    EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 1);
  }
}

}  // namespace
}  // namespace cvn::store
