// Audit log storage against a real PostgreSQL: batches, filters and paging, pruning by age.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "internal/store/audit.h"
#include "internal/store/postgres.h"
#include "internal/store/store_fixture_test.h"

namespace cvn::store {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using json = nlohmann::json;

// A fixed base plus `s` seconds, so expected times and their order do not depend on when the tests
// run.
Time T(int s) { return Time(seconds(1767323045 + s)); }

// Shared helpers for the tests below. A store error is recorded as a non-fatal failure, and the
// helper then returns 0 or an empty list, so a failed Result is never dereferenced.
class AuditPgTest : public testing::StorePgTest {
 protected:
  std::int64_t NewToken(const char* name) {
    auto t = pg_->CreateToken(Context(), name, false);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->ID : 0;
  }

  std::vector<AuditEvent> Events(const AuditFilter& f) {
    auto got = pg_->AuditEvents(Context(), f);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<AuditEvent>{};
  }

  static std::vector<std::int64_t> IDs(const std::vector<AuditEvent>& events) {
    std::vector<std::int64_t> ids;
    for (const auto& e : events) ids.push_back(e.ID);
    return ids;
  }
};

TEST_F(AuditPgTest, EventsRoundTrip) {
  std::int64_t tok = NewToken("deployer");
  AuditEvent with;
  // The fraction checks that times survive to the microsecond, the resolution of timestamptz.
  with.At = T(0) + microseconds(123456);
  with.TokenID = tok;
  with.TokenName = "deployer";
  with.Action = "build.submit";
  with.Subject = "01JOBID";
  with.Detail = {{"platform", "linuxbsd"},
                 {"modules", json::array({"a", "b"})},
                 {"nested", json{{"n", 3}, {"ok", true}, {"none", nullptr}}}};
  with.RemoteIP = "203.0.113.9:40000";
  with.Status = 202;
  AuditEvent without;  // no token, no detail, no address
  without.At = T(1);
  without.Action = "session.create";
  without.Status = 200;
  ASSERT_TRUE(pg_->AppendAudit(Context(), {with, without}));

  // Looks at the columns themselves, because AuditEvents turns a NULL address into "" and a reader
  // of events could not tell the two apart.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE token_id IS NULL AND token_name = '' "
                  "AND detail = '{}'::jsonb AND remote_ip IS NULL AND action = 'session.create'"),
            1);
  auto got = Events({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GT(got[0].ID, got[1].ID);  // newest first; ids follow list order
  // The expected values are the inputs with only the changes storage makes: the assigned id and
  // the address without its port. The defaulted operator== then compares every field.
  AuditEvent want_with = with, want_without = without;
  want_with.ID = got[1].ID;
  want_with.RemoteIP = "203.0.113.9";
  want_without.ID = got[0].ID;
  EXPECT_EQ(got[1], want_with);
  EXPECT_EQ(got[0], want_without);
}

// One event PostgreSQL could not store would otherwise make it refuse the whole batch.
TEST_F(AuditPgTest, OddValuesCostOnlyThemselvesNotTheBatch) {
  struct Case {
    std::string remote;
    std::optional<std::string> stored;  // host(remote_ip)
  };
  const std::vector<Case> cases = {
      {"198.51.100.4:8080", "198.51.100.4"}, {"[2001:db8::7]:443", "2001:db8::7"},
      {"2001:db8::8", "2001:db8::8"},        {"fe80::1%eth0", std::nullopt},
      {"[fe80::2%25eth0]:80", std::nullopt}, {"not an address", std::nullopt},
      {"300.1.1.1", std::nullopt},           {"", std::nullopt},
  };
  std::vector<AuditEvent> batch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AuditEvent e;
    e.At = T(static_cast<int>(i));
    e.Action = "address." + std::to_string(i);
    e.RemoteIP = cases[i].remote;
    batch.push_back(e);
  }
  // The explicit length keeps the NUL inside the string; without it the literal would end at "a".
  // The token name holds a byte that is never valid in UTF-8.
  AuditEvent nul_text;
  nul_text.Action = "text.nul";
  nul_text.Subject = std::string("a\0b", 3);
  nul_text.TokenName = "bad \xff utf-8";
  batch.push_back(nul_text);
  AuditEvent nul_detail;
  nul_detail.Action = "detail.nul";
  // Puts a NUL in a key as well as in a value, since StorableJson has to rewrite both.
  nul_detail.Detail = {{"name", std::string("x\0y", 3)}, {std::string("k\0", 2), 1}};
  batch.push_back(nul_detail);
  AuditEvent nan_detail;
  nan_detail.Action = "detail.nan";
  // "ok" could be encoded by itself; it is here to show that the NaN beside it empties the whole
  // detail.
  nan_detail.Detail = {{"ratio", std::numeric_limits<double>::quiet_NaN()}, {"ok", 1}};
  batch.push_back(nan_detail);

  ASSERT_TRUE(pg_->AppendAudit(Context(), batch));
  // All 11 events must be there: the 8 addresses and the 3 with odd text or detail.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), static_cast<std::int64_t>(batch.size()));

  auto got = Events({});
  // Looks events up by their distinct action, so the checks do not depend on the newest-first
  // order of the result.
  std::map<std::string, AuditEvent> by_action;
  for (const auto& e : got) by_action[e.Action] = e;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].remote);
    EXPECT_EQ(by_action["address." + std::to_string(i)].RemoteIP, cases[i].stored.value_or(""));
  }
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xBD escape.
  EXPECT_EQ(by_action["text.nul"].Subject,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(by_action["text.nul"].TokenName, "bad \xEF\xBF\xBD utf-8");
  EXPECT_EQ(by_action["detail.nul"].Detail,
            (std::map<std::string, json>{{"name", "x\xEF\xBF\xBDy"}, {"k\xEF\xBF\xBD", 1}}));
  EXPECT_THAT(by_action["detail.nan"].Detail, IsEmpty());  // not encodable: stored as {}
}

TEST_F(AuditPgTest, FiltersAloneAndCombined) {
  std::int64_t a = NewToken("a"), b = NewToken("b");
  struct Seed {
    std::optional<std::int64_t> token;
    const char* action;
    int at;
  };
  // The seventh seed is dated T(5) but is inserted after later times, so id order and time order
  // differ, and a listing sorted by time would fail.
  const Seed seeds[] = {
      {a, "build.submit", 0},
      {b, "build.submit", 10},
      {std::nullopt, "session.create", 20},
      {a, "token.create", 30},
      {a, "build.submit", 40},
      {b, "build.cancel", 50},
      {a, "build.submit", 5},
      {std::nullopt, "build.submit", 60},
      {b, "build.submit", 70},
  };
  std::vector<AuditEvent> batch;
  for (const Seed& s : seeds) {
    AuditEvent e;
    e.TokenID = s.token;
    e.Action = s.action;
    e.At = T(s.at);
    batch.push_back(e);
  }
  ASSERT_TRUE(pg_->AppendAudit(Context(), batch));
  auto all = Events({});
  // Must be fatal: the cases below index id_of up to 8, which needs all nine rows.
  ASSERT_EQ(all.size(), std::size(seeds));
  // Ids follow insertion, so the i-th seed has the i-th smallest id.
  std::vector<std::int64_t> id_of;
  // Events come back newest first, so walking them backwards gives ascending ids.
  for (auto it = all.rbegin(); it != all.rend(); ++it) id_of.push_back(it->ID);

  struct Case {
    const char* name;
    AuditFilter filter;
  };
  std::vector<Case> cases;
  AuditFilter f;
  f.TokenID = a;
  cases.push_back({"token", f});
  f = {};
  f.Action = "build.submit";
  cases.push_back({"action", f});
  f = {};
  f.Since = T(40);
  cases.push_back({"since is inclusive", f});
  f = {};
  // The cursor is exclusive, so seeds 3, 2, 1 and 0 are expected and seed 4 itself is not.
  f.Before = id_of[4];
  cases.push_back({"before", f});
  f = {};
  f.TokenID = a;
  f.Action = "build.submit";
  cases.push_back({"token and action", f});
  f = {};
  f.Action = "build.submit";
  f.Before = id_of[7];
  cases.push_back({"action and before ($1, $2, limit $3)", f});
  f = {};
  // Only seed 1 is left: its time equals Since, which is inclusive, while seed 8, the other
  // "build.submit" of b, is the cursor row and falls out.
  f.TokenID = b;
  f.Action = "build.submit";
  f.Since = T(10);
  f.Before = id_of[8];
  cases.push_back({"all four", f});
  f = {};
  // Seeds 6, 4 and 3 pass the token and time filters and seed 0 is too early; the limit of 2 then
  // keeps 6 and 4.
  f.TokenID = a;
  f.Since = T(1);
  f.Limit = 2;
  cases.push_back({"token, since and limit", f});
  f = {};
  f.Action = "no.such";
  cases.push_back({"nothing matches", f});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected ids come from applying the same filter in C++ to the seeds, last to first,
    // which is descending id order. The limit is applied after filtering, as in SQL.
    std::vector<std::int64_t> want;
    for (int i = static_cast<int>(std::size(seeds)) - 1; i >= 0; --i) {
      const Seed& s = seeds[i];
      // A seed without a token differs from any requested token and is skipped, just as a NULL
      // token_id fails the SQL comparison.
      if (c.filter.TokenID && s.token != c.filter.TokenID) continue;
      if (!c.filter.Action.empty() && c.filter.Action != s.action) continue;
      if (c.filter.Since != Time{} && T(s.at) < c.filter.Since) continue;
      if (c.filter.Before > 0 && id_of[i] >= c.filter.Before) continue;
      want.push_back(id_of[i]);
    }
    if (c.filter.Limit > 0 && want.size() > static_cast<std::size_t>(c.filter.Limit)) {
      want.resize(c.filter.Limit);
    }
    EXPECT_THAT(IDs(Events(c.filter)), ElementsAreArray(want));
  }
}

TEST_F(AuditPgTest, LimitDefaultsTo100WithoutACap) {
  // Inserts straight into the table with only an action; the other columns take their defaults.
  ASSERT_TRUE(pg_->Pool().Exec(
      Context(), "INSERT INTO audit_log (action) SELECT 'x' FROM generate_series(1, 250)"));
  auto newest = Events({});
  ASSERT_EQ(newest.size(), 100u);
  // The default limit must cut off the oldest rows, so the largest id has to come first.
  EXPECT_EQ(newest.front().ID, Count("SELECT max(id) FROM audit_log"));
  for (int limit : {0, -3}) {
    AuditFilter f;
    f.Limit = limit;
    EXPECT_EQ(Events(f).size(), 100u) << limit;
  }
  AuditFilter big;
  // Asking for more rows than exist must return all 250, which would fail if the limit were capped
  // at the default.
  big.Limit = 5000;
  EXPECT_EQ(Events(big).size(), 250u);
}

TEST_F(AuditPgTest, PagingWithBefore) {
  ASSERT_TRUE(pg_->Pool().Exec(
      Context(), "INSERT INTO audit_log (action) SELECT 'x' FROM generate_series(1, 7)"));
  AuditFilter f;
  f.Limit = 3;
  std::vector<std::int64_t> seen;
  // Seven rows at three per page give pages of 3, 3 and 1, and then the empty page that ends the
  // loop.
  for (;;) {
    auto page = Events(f);
    if (page.empty()) break;
    for (const auto& e : page) seen.push_back(e.ID);
    // The last event of a page has its smallest id. As Before is exclusive, the next page starts
    // right below it, with no row repeated or skipped.
    f.Before = page.back().ID;
  }
  std::int64_t min = Count("SELECT min(id) FROM audit_log");
  std::vector<std::int64_t> want;
  // Expects the seven ids to be consecutive, as they come from a single INSERT on this test's own
  // table.
  for (std::int64_t id = min + 6; id >= min; --id) want.push_back(id);
  EXPECT_EQ(seen, want);
  f.Before = min;
  EXPECT_THAT(Events(f), IsEmpty());
}

TEST_F(AuditPgTest, ADetailThatIsNotAnObjectIsLeftOut) {
  // Written with plain SQL because AppendAudit can only produce JSON objects. Row 'b' has the
  // larger id and is got[0]; row 'a', with the masked address, is got[1].
  ASSERT_TRUE(pg_->Pool().Exec(Context(),
                               "INSERT INTO audit_log (action, detail, remote_ip) VALUES "
                               "('a', '[1, 2]', '10.1.2.3/8'), ('b', '\"text\"', NULL)"));
  auto got = Events({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0].Detail, IsEmpty());
  EXPECT_THAT(got[1].Detail, IsEmpty());
  EXPECT_EQ(got[1].RemoteIP, "10.1.2.3");  // bare address, no mask length
}

// Pruning, with a statement-level trigger that records how many rows each DELETE removed.
class PruneAuditPgTest : public AuditPgTest {
 protected:
  void SetUp() override {
    AuditPgTest::SetUp();
    // A skip or a fatal failure in the parent's SetUp only returns from that function, so it has
    // to be checked before pg_ is used here.
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = pg_->Pool().Acquire(Context());
    ASSERT_TRUE(conn);
    // A statement-level trigger fires once per DELETE, even when no row matches, so an empty
    // delete is recorded as 0. `gone` holds the rows that statement removed, and the record
    // belongs to the same transaction, so a DELETE that is rolled back leaves none.
    auto st = conn->ExecScript(Context(), R"sql(
        CREATE TABLE prune_statements (seq BIGSERIAL, n BIGINT NOT NULL);
        CREATE FUNCTION count_deleted() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
          INSERT INTO prune_statements (n) SELECT count(*) FROM gone;
          RETURN NULL;
        END $$;
        CREATE TRIGGER audit_deletes AFTER DELETE ON audit_log
          REFERENCING OLD TABLE AS gone FOR EACH STATEMENT EXECUTE FUNCTION count_deleted();
    )sql");
    ASSERT_TRUE(st) << st.error().Text();
  }

  // `due` rows before T(0) and `kept` rows at T(0) and later, times rising with the ids.
  void Seed(int due, int kept) {
    // Row i of the due ones lies due - i seconds before T(0): Seed(5, 0) gives times from 5 down
    // to 1 second before it. A kept row lies i seconds after T(0), so Seed(25, 5) dates its first
    // kept row T(25).
    auto st = pg_->Pool().Exec(
        Context(),
        "INSERT INTO audit_log (at, action) SELECT CASE WHEN i < $2 "
        "THEN $1::timestamptz - make_interval(secs => $2 - i) "
        "ELSE $1::timestamptz + make_interval(secs => i) END, "
        "CASE WHEN i < $2 THEN 'old' ELSE 'new' END FROM generate_series(0, $3 - 1) AS i",
        {T(0), due, due + kept});
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::vector<std::int64_t> Statements() {
    // Sorted by seq, so the list shows the deletes in the order they ran.
    auto rows = pg_->Pool().Query(Context(), "SELECT n FROM prune_statements ORDER BY seq");
    EXPECT_TRUE(rows);
    std::vector<std::int64_t> out;
    if (rows) {
      for (const Row& r : *rows) out.push_back(r.Get<std::int64_t>(0).value());
    }
    return out;
  }
};

TEST_F(PruneAuditPgTest, DeletesDueRowsOneBatchPerStatement) {
  struct Case {
    const char* name;
    int due;
    int batch;
    std::vector<std::int64_t> statements;
  };
  const Case cases[] = {
      {"2500 due, batch 1000", 2500, 1000, {1000, 1000, 500}},
      {"exactly 2000 due: a third delete finds nothing", 2000, 1000, {1000, 1000, 0}},
      {"batch 0 means 1000", 1500, 0, {1000, 500}},
      {"nothing due", 0, 200, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share both tables. TRUNCATE empties them without firing the DELETE trigger, so no
    // stray count is recorded.
    ASSERT_TRUE(pg_->Pool().Exec(Context(), "TRUNCATE audit_log, prune_statements"));
    Seed(c.due, 30);
    // Starts at -1 so that the case with nothing due proves PruneAudit sets the count itself.
    std::int64_t removed = -1;
    auto st = pg_->PruneAudit(Context(), T(0), c.batch, &removed);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(removed, c.due);
    EXPECT_EQ(Statements(), c.statements);
    EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'old'"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'new'"), 30);
  }
}

TEST_F(PruneAuditPgTest, OldestGoFirstAndTheCutOffIsExclusive) {
  // The cut-off sits at the 3rd of 5 rows: rows strictly before it go, in id order.
  Seed(5, 0);
  // The five rows lie 5 to 1 seconds before T(0), so the cut-off is 3 seconds before it. The two
  // older rows go in single-row deletes, and a third delete finds nothing, because a row exactly
  // at the cut-off stays.
  std::int64_t third = Count("SELECT id FROM audit_log ORDER BY id OFFSET 2 LIMIT 1");
  auto row = pg_->Pool().QueryRow(Context(), "SELECT at FROM audit_log WHERE id = $1", {third});
  ASSERT_TRUE(row);
  Time cut = row->Get<Time>(0).value();
  std::int64_t removed = 0;
  ASSERT_TRUE(pg_->PruneAudit(Context(), cut, 1, &removed));
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(Statements(), (std::vector<std::int64_t>{1, 1, 0}));
  EXPECT_EQ(Count("SELECT min(id) FROM audit_log"), third);
}

TEST_F(PruneAuditPgTest, AFailedStatementReportsItsCause) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, so the first statement fails. `removed` must still change from -1
  // to 0, since PruneAudit resets it before sending anything.
  cancel();
  std::int64_t removed = -1;
  auto st = pg_->PruneAudit(ctx, T(0), 10, &removed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "prune the audit log: context canceled");
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(removed, 0);
}

// A prune cut short after its first batch keeps what it deleted and reports it: the second
// statement waits on a row another session holds, and the caller gives up meanwhile.
TEST_F(PruneAuditPgTest, CutShortPartWayKeepsAndCountsTheRowsDeleted) {
  Seed(25, 5);
  // With a batch of 10, the first delete takes rows 1 to 10 and the second begins with this one,
  // so a lock on it stops exactly the second statement.
  const std::int64_t eleventh = Count("SELECT id FROM audit_log ORDER BY id OFFSET 10 LIMIT 1");
  // A pool of its own, so the transaction holding the lock does not occupy a connection of the
  // store under test.
  Pool other = testing::PoolFor(url_, 1);
  auto holder = other.Begin(Context());
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_TRUE(
      holder->Exec(Context(), "SELECT 1 FROM audit_log WHERE id = $1 FOR UPDATE", {eleventh}));

  auto [ctx, cancel] = WithCancel(Context());
  std::int64_t removed = -1;
  // The prune thread writes `st` and `removed`, so they may be read only after join().
  Status st;
  std::jthread prune([&] { st = pg_->PruneAudit(ctx, T(0), 10, &removed); });
  // Bounds the polling, so a delete that never waits ends in a failed check rather than a hang.
  const auto give_up = std::chrono::steady_clock::now() + seconds(20);
  bool waited = false;
  while (!waited && std::chrono::steady_clock::now() < give_up) {
    // Waits until the server itself reports a DELETE blocked on a lock. The polling query begins
    // with SELECT, so the LIKE pattern does not match it.
    waited = Count(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND wait_event_type = 'Lock' AND query LIKE 'DELETE FROM audit_log%'") > 0;
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cancels while the row is still locked; releasing the lock first would let the second delete
  // finish. The join comes before the rollback for the same reason.
  cancel();
  prune.join();
  ASSERT_TRUE(holder->Rollback(Context()));
  other.Close();

  // Checked only after the thread has ended and the lock is released, so a failure here leaves
  // nothing running.
  ASSERT_TRUE(waited) << "the second delete never waited";
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();
  EXPECT_EQ(removed, 10);
  // The interrupted second delete was rolled back together with its trigger's record, so one
  // statement of 10 rows remains and 15 of the 25 old rows are left.
  EXPECT_EQ(Statements(), (std::vector<std::int64_t>{10}));
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'old'"), 15);
  EXPECT_EQ(Count("SELECT min(id) FROM audit_log"), eleventh);
}

}  // namespace
}  // namespace cvn::store
