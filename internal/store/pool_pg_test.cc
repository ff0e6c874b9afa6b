// The pool, connections, transactions and typed rows against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "internal/store/errors.h"
#include "internal/store/pg_fixture_test.h"
#include "internal/store/pool.h"

namespace cvn::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Gives each test a pool of at most three sessions on the fixture's database. `admin_` is used for
// observing and for ending sessions from outside, so that looking at the server neither takes one
// of the three places nor changes the totals that Stats reports.
class PoolPgTest : public testing::FreshDatabaseTest {
 protected:
  void SetUp() override {
    FreshDatabaseTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // tested again here before `url_` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    pool_ = testing::PoolFor(url_, 3);
  }
  void TearDown() override {
    // The pool closes before the base class cleans up, because PostgreSQL refuses a plain DROP
    // DATABASE while sessions are connected. After a skipped set-up `pool_` is still the missing
    // pool, on which Close does nothing.
    pool_.Close();
    FreshDatabaseTest::TearDown();
  }

  // Backends of this database running `needle` (other than the asking session).
  int Running(std::string_view needle) {
    // The filter on `state` matters: pg_stat_activity keeps showing the last statement of an idle
    // session, so without it a finished query would still be counted.
    auto row = admin_.QueryRow(Context(),
                               "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                               "AND state = 'active' AND query LIKE $2 AND pid <> pg_backend_pid()",
                               {name_, "%" + std::string(needle) + "%"});
    EXPECT_TRUE(row.has_value());
    // A failed probe gives -1, which satisfies neither the tests waiting for 1 nor those waiting
    // for 0.
    return row ? static_cast<int>(row->Get<std::int64_t>(0).value()) : -1;
  }

  // Polls `pred` about every 20 ms. The limit is checked between calls only, so a slow `pred` can
  // overrun it.
  bool WaitFor(const std::function<bool()>& pred, Clock::duration limit = seconds(5)) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    // One last look after the limit catches a condition that came true during the final sleep, and
    // means `pred` runs at least once even with a limit of zero.
    return pred();
  }

  // Runs a script of several statements on a pooled session.
  Status Script(std::string_view sql) {
    // Only a `Conn` or `Tx` offers ExecScript, so a connection is checked out by hand; `c` hands
    // it back when the function returns, on failure too.
    CVN_ASSIGN_OR_RETURN(Conn c, pool_.Acquire(Context()));
    return c.ExecScript(Context(), sql);
  }

  Pool pool_;
};

// Sends one value of each supported kind and reads it back. The casts fix the type the server
// gives each parameter, and the column order must match the order of the Scan destinations below.
TEST_F(PoolPgTest, ValuesRoundTripThroughTheServer) {
  Context ctx;
  // Microseconds are the finest step a timestamptz holds; a value with nanoseconds would not come
  // back equal.
  Time t = Time(std::chrono::microseconds(1767323045123456));  // 2026-01-02T03:04:05.123456Z
  // These are the elements that array syntax can garble: quotes, backslashes, braces, commas, the
  // empty string and the word NULL all need quoting inside an array literal.
  std::vector<std::string> texts = {"plain", "with space", "quote\"d",  "back\\slash",
                                    "",      "NULL",       "{braces},", "ünïcödé"};
  // A real null stands next to the four-letter text "NULL"; an encoder that left the text unquoted
  // would turn it into a second null.
  std::vector<std::optional<std::string>> with_null = {"a", std::nullopt, "NULL"};
  std::vector<std::int64_t> ids = {1, -2, 9223372036854775807};
  // The length is given because the data starts with a zero byte; without it the string would end
  // there and be empty.
  Bytes raw{std::string("\x00\x01\xfe\xff", 4)};

  auto row = pool_.QueryRow(
      ctx,
      "SELECT $1::text, $2::int, $3::bigint, $4::bool, $5::float8, "
      "$6::timestamptz, $7::text[], $8::text[], $9::bigint[], $10::bytea, "
      "$11::jsonb, $12::inet, $13::text",
      {"héllo", std::int32_t{-7}, std::int64_t{1} << 40, true, 0.1, t, texts, with_null, ids, raw,
       R"({"b": [1, 2], "a": "x"})", "::ffff:10.0.0.1", nullptr});
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  std::string s, json, inet;
  std::int32_t i32;
  std::int64_t i64;
  bool b;
  double d;
  Time got_t;
  std::vector<std::string> got_texts;
  std::vector<std::optional<std::string>> got_with_null;
  std::vector<std::int64_t> got_ids;
  Bytes got_raw;
  // Starts out filled, so the check for nullopt passes only if Scan really overwrites the
  // destination.
  std::optional<std::string> null_text = "not reset";
  ASSERT_TRUE(row->Scan(&s, &i32, &i64, &b, &d, &got_t, &got_texts, &got_with_null, &got_ids,
                        &got_raw, &json, &inet, &null_text));
  EXPECT_EQ(s, "héllo");
  EXPECT_EQ(i32, -7);
  EXPECT_EQ(i64, std::int64_t{1} << 40);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(got_t, t);
  EXPECT_EQ(got_texts, texts);
  EXPECT_EQ(got_with_null, with_null);
  EXPECT_EQ(got_ids, ids);
  EXPECT_EQ(got_raw, raw);
  EXPECT_EQ(json, R"({"a": "x", "b": [1, 2]})");  // jsonb's own normal form
  // The IPv4-mapped address keeps its IPv6 spelling and is not shortened to 10.0.0.1.
  EXPECT_EQ(inet, "::ffff:10.0.0.1");
  EXPECT_EQ(null_text, std::nullopt);
}

TEST_F(PoolPgTest, TimestampsFromOtherZonesAreReadInUTC) {
  Context ctx;
  // SET changes one session only, so both statements must run on the same checked-out connection;
  // through `pool_` they would have no such guarantee.
  auto conn = pool_.Acquire(ctx);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec(ctx, "SET TimeZone = 'Asia/Kolkata'"));  // +05:30 on this session
  // In this session's zone the first value is 08:34:05.5+05:30, and it must still be read as
  // 03:04:05.5 UTC.
  auto row = conn->QueryRow(
      ctx, "SELECT '2026-01-02 03:04:05.5+00'::timestamptz, '1900-01-01 00:00:00+00'::timestamptz");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  Time a, b;
  ASSERT_TRUE(row->Scan(&a, &b));
  EXPECT_EQ(FormatRFC3339Nano(a), "2026-01-02T03:04:05.5Z");
  // Before 1901 the zone's offset has seconds (local mean time): still exact.
  EXPECT_EQ(FormatRFC3339Nano(b), "1900-01-01T00:00:00Z");
}

TEST_F(PoolPgTest, ScanErrorsNameTheColumn) {
  // 5000000000 fits a bigint but is above 2147483647, the largest 32-bit value, so reading it as
  // int32 below must fail rather than wrap.
  auto row = pool_.QueryRow(Context(), "SELECT NULL::text AS label, 5000000000::bigint AS big");
  ASSERT_TRUE(row.has_value());
  std::string label;
  std::int64_t big;
  // Column 0 is null and `label` is a plain string, which cannot express that. A nullable column
  // needs a std::optional destination, as in the round-trip test.
  auto st = row->Scan(&label, &big);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("read column 0 (label)"));
  auto narrow = row->Get<std::int32_t>(1);
  ASSERT_FALSE(narrow);
  EXPECT_THAT(narrow.error().Text(), HasSubstr("read column 1 (big)"));
  std::string one;
  EXPECT_FALSE(row->Scan(&one));  // wrong number of destinations
}

TEST_F(PoolPgTest, NoRowsIsItsOwnError) {
  auto row = pool_.QueryRow(Context(), "SELECT 1 WHERE false");
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), ErrNoRows));
  EXPECT_EQ(row.error().Text(), "no rows in result set");
  // Query treats an empty result as success; only QueryRow, which promises a row, turns it into an
  // error.
  auto rows = pool_.Query(Context(), "SELECT 1 WHERE false");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// Text PostgreSQL cannot hold is refused before it is sent (a NUL byte would otherwise cut the
// value short), with an error that reads as nothing found, and the session stays usable.
TEST_F(PoolPgTest, UnstorableTextIsRefusedAsNothingFound) {
  // The cases are a NUL inside the text, a byte that can never occur in UTF-8, and a three-byte
  // sequence that has the right shape but encodes a surrogate, which UTF-8 forbids. The explicit
  // length 5 keeps the NUL and what follows it in the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("ab\0cd", 5), "parameter $1 holds a NUL byte, which PostgreSQL cannot store"},
      {"ab\xff", "parameter $1 holds bytes that are not UTF-8, which PostgreSQL cannot store"},
      {"\xed\xa0\x80",
       "parameter $1 holds bytes that are not UTF-8, which PostgreSQL cannot store"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    auto row = pool_.QueryRow(Context(), "SELECT $1::text", {text});
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().Text(), message);
    // One error matches three sentinels, so a caller that already handles a missing row handles
    // such text the same way, while ErrUnstorableText still tells the two apart.
    EXPECT_TRUE(Is(row.error(), ErrUnstorableText));
    EXPECT_TRUE(Is(row.error(), ErrNoRows));
    EXPECT_TRUE(Is(row.error(), ErrNotFound));
    auto ok = pool_.QueryRow(Context(), "SELECT $1::text", {std::string("abcd")});
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->Get<std::string>(0).value_or(""), "abcd");
  }
}

TEST_F(PoolPgTest, ServerErrorsAreTranslated) {
  Context ctx;
  // The constraints are unnamed, so the server derives names from table and column, such as
  // `child_id_check`. Renaming either here means changing the expected names below.
  ASSERT_TRUE(Script(
      "CREATE TABLE parent (id INT PRIMARY KEY);"
      "CREATE TABLE child (id INT PRIMARY KEY CHECK (id > 0), parent INT REFERENCES parent (id))"));
  ASSERT_TRUE(pool_.Exec(ctx, "INSERT INTO parent VALUES (1)"));
  ASSERT_TRUE(pool_.Exec(ctx, "INSERT INTO child VALUES (1, 1)"));

  // A null `sentinel` means the error must match none of the three violations; an empty
  // `constraint` means the server reports none.
  struct Case {
    const char* sql;
    const Error* sentinel;
    const char* code;
    const char* constraint;
  };
  // Each insert breaks exactly one rule: id 1 is taken, -1 fails id > 0 although parent 1 exists,
  // and 2 is a good id whose parent 9 does not exist.
  const Case cases[] = {
      {"INSERT INTO child VALUES (1, 1)", &ErrUniqueViolation, "23505", "child_pkey"},
      {"INSERT INTO child VALUES (-1, 1)", &ErrCheckViolation, "23514", "child_id_check"},
      {"INSERT INTO child VALUES (2, 9)", &ErrForeignKeyViolation, "23503", "child_parent_fkey"},
      {"SELECT * FROM missing_table", nullptr, "42P01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool_.Exec(ctx, c.sql);
    ASSERT_FALSE(r);
    const PgError* pe = As<PgError>(r.error());
    ASSERT_NE(pe, nullptr) << r.error().Text();
    EXPECT_EQ(pe->Code, c.code);
    EXPECT_EQ(pe->ConstraintName, c.constraint);
    EXPECT_THAT(r.error().Text(), HasSubstr(std::string("(SQLSTATE ") + c.code + ")"));
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("ERROR: "));
    // Compares addresses, so a case expects a match with its own sentinel and no other. With null,
    // all three must be false.
    for (const Error* s : {&ErrUniqueViolation, &ErrCheckViolation, &ErrForeignKeyViolation}) {
      EXPECT_EQ(Is(r.error(), *s), s == c.sentinel);
    }
  }
  // A refused statement leaves the session usable.
  EXPECT_EQ(pool_.Stats().total, 1);
  EXPECT_TRUE(pool_.Exec(ctx, "SELECT 1"));
}

TEST_F(PoolPgTest, SerializationFailuresAreRecognisable) {
  Context ctx;
  ASSERT_TRUE(Script("CREATE TABLE counter (n INT); INSERT INTO counter VALUES (0)"));
  auto a = pool_.Begin(ctx, {IsoLevel::kSerializable, false});
  auto b = pool_.Begin(ctx, {IsoLevel::kSerializable, false});
  ASSERT_TRUE(a && b);
  // A serializable transaction takes its snapshot at its first query, not at BEGIN. Both reads
  // must therefore come before the update, so that `b` still sees the old row version.
  ASSERT_TRUE(a->QueryRow(ctx, "SELECT n FROM counter"));
  ASSERT_TRUE(b->QueryRow(ctx, "SELECT n FROM counter"));
  ASSERT_TRUE(a->Exec(ctx, "UPDATE counter SET n = n + 1"));
  // The commit must come before the update by `b`. With the row still locked by `a`, that update
  // would wait for a commit this same thread could never reach.
  ASSERT_TRUE(a->Commit(ctx));
  auto r = b->Exec(ctx, "UPDATE counter SET n = n + 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSerializationFailure)) << r.error().Text();
}

TEST_F(PoolPgTest, CancellingTheContextStopsARunningQuery) {
  auto [ctx, cancel] = WithCancel(Context());
  auto started = Clock::now();
  // Exec blocks until the statement ends, so it runs on a second thread while this one watches the
  // server and cancels.
  auto fut = std::async(std::launch::async,
                        [&, ctx = ctx] { return pool_.Exec(ctx, "SELECT pg_sleep(30)"); });
  // Cancelling before the server runs the statement would exercise only the path where nothing was
  // sent.
  ASSERT_TRUE(WaitFor([&] { return Running("pg_sleep(30)") == 1; }));
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_LT(Clock::now() - started, seconds(10));
  // The statement stopped on the server too, and the pool goes on with a fresh session.
  EXPECT_TRUE(WaitFor([&] { return Running("pg_sleep(30)") == 0; }));
  // The cancelled session has been closed and not yet replaced; Running asks through `admin_`, so
  // it opens none in this pool. The next Exec opens the fresh one.
  EXPECT_EQ(pool_.Stats().total, 0);
  EXPECT_TRUE(pool_.Exec(Context(), "SELECT 1"));
}

TEST_F(PoolPgTest, AQueryPastItsDeadlineReturnsTheDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(300));
  auto started = Clock::now();
  auto r = pool_.Exec(ctx, "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  // The bound is far above the 300 ms deadline but well below the 30 s sleep, so it tells a
  // cut-short statement from a finished one even on a slow machine.
  EXPECT_LT(Clock::now() - started, seconds(5));
  EXPECT_TRUE(WaitFor([&] { return Running("pg_sleep(30)") == 0; }));

  // A context that has already ended sends nothing and keeps the session.
  ASSERT_TRUE(pool_.Exec(Context(), "SELECT 1"));
  auto [done, cancel_done] = WithCancel(Context());
  cancel_done();
  auto r2 = pool_.Exec(done, "SELECT 1");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrCanceled));
}

TEST_F(PoolPgTest, ThePoolIsBoundedAndHandsConnectionsOn) {
  Context ctx;
  auto c1 = pool_.Acquire(ctx);
  auto c2 = pool_.Acquire(ctx);
  auto c3 = pool_.Acquire(ctx);
  ASSERT_TRUE(c1 && c2 && c3);
  EXPECT_EQ(pool_.Stats().total, 3);

  // A fourth holder waits, and its deadline ends the wait.
  auto [short_ctx, cancel] = WithTimeout(ctx, milliseconds(200));
  auto waited = pool_.Acquire(short_ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));

  // A waiter gets the session another holder hands back.
  auto pid = c1->QueryRow(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  // The lambda's failure codes -1, -2 and -3 can never equal a backend's process id, so a failure
  // shows up in the comparison below.
  auto fut = std::async(std::launch::async, [&] {
    auto c = pool_.Acquire(ctx);
    if (!c) return std::int64_t{-1};
    auto r = c->QueryRow(ctx, "SELECT pg_backend_pid()::bigint");
    return r ? r->Get<std::int64_t>(0).value_or(-2) : -3;
  });
  // Gives the other thread time to start waiting. If it is late the result is the same, since `c2`
  // and `c3` stay checked out and the session of `c1` is the only one it can get.
  std::this_thread::sleep_for(milliseconds(100));
  c1->Release();
  EXPECT_EQ(fut.get(), pid->Get<std::int64_t>(0).value());
  EXPECT_EQ(pool_.Stats().total, 3);
}

TEST_F(PoolPgTest, SessionLocksStayWithTheirConnection) {
  Context ctx;
  auto holder = pool_.Acquire(ctx);
  ASSERT_TRUE(holder);
  auto got = holder->QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", {std::int64_t{42}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Get<bool>(0).value());
  // `holder` is still checked out, so this runs on another session. That is essential: a session
  // may take its own advisory lock again, and the same one would answer true.
  auto other = pool_.QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", {std::int64_t{42}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Get<bool>(0).value());
  // Discarding the holder ends its session and with it the lock.
  holder->Discard();
  // The server frees the lock when the backend exits, which may be a little after Discard returns,
  // hence the polling.
  EXPECT_TRUE(WaitFor([&] {
    auto r = pool_.QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", {std::int64_t{42}});
    bool ok = r && r->Get<bool>(0).value_or(false);
    if (ok) {
      // The unlock has to run on the session that took the lock; it does because a thread is
      // handed the idle session it used last.
      IgnoreError(pool_.Exec(ctx, "SELECT pg_advisory_unlock_all()"),
                  "a lock kept by a failed unlock makes the next probe fail");
    }
    return ok;
  }));
}

TEST_F(PoolPgTest, TransactionsCommitRollBackAndRollBackWhenAbandoned) {
  Context ctx;
  ASSERT_TRUE(pool_.Exec(ctx, "CREATE TABLE t (v TEXT)"));
  // Runs on a pooled session outside the transactions under test, so it counts committed rows
  // only. A failed query gives -1, which matches no expected count.
  auto count = [&] {
    auto r = pool_.QueryRow(ctx, "SELECT count(*) FROM t");
    return r ? r->Get<std::int64_t>(0).value() : -1;
  };
  {
    auto tx = pool_.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES ('committed')"));
    ASSERT_TRUE(tx->Commit(ctx));
    EXPECT_TRUE(tx->Rollback(ctx));  // no effect after commit
  }
  {
    auto tx = pool_.Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES ('rolled back')"));
    ASSERT_TRUE(tx->Rollback(ctx));
  }
  {
    // Abandoned by a cancelled caller: the destructor still rolls back.
    auto [cctx, cancel] = WithCancel(ctx);
    // The destructor runs after `cancel()`, so a rollback on `cctx` would fail at once. The count
    // of 1 below shows that the row is gone all the same.
    auto tx = pool_.Begin(cctx);
    ASSERT_TRUE(tx->Exec(cctx, "INSERT INTO t VALUES ('abandoned')"));
    cancel();
  }
  EXPECT_EQ(count(), 1);
  {
    // A failed transaction does not commit.
    auto tx = pool_.Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES ('doomed')"));
    EXPECT_FALSE(tx->Exec(ctx, "SELECT 1/0"));
    // PostgreSQL answers COMMIT in a failed transaction with a ROLLBACK and no error. Unless
    // Commit reports it, the caller would believe 'doomed' was stored.
    auto st = tx->Commit(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "commit unexpectedly resulted in rollback");
    EXPECT_FALSE(tx->Exec(ctx, "SELECT 1"));  // closed
  }
  EXPECT_EQ(count(), 1);
  // Every session went back idle: nothing is left inside a transaction.
  auto idle = pool_.Stats();
  EXPECT_EQ(idle.total, idle.idle);
  {
    auto ro = pool_.Begin(ctx, {IsoLevel::kRepeatableRead, true});
    ASSERT_TRUE(ro);
    // Asks the server from inside the transaction, which proves that both options reached it and
    // not merely that Begin accepted them.
    auto iso = ro->QueryRow(ctx,
                            "SELECT current_setting('transaction_isolation'), "
                            "current_setting('transaction_read_only')");
    ASSERT_TRUE(iso);
    EXPECT_EQ(iso->Get<std::string>(0).value(), "repeatable read");
    EXPECT_EQ(iso->Get<std::string>(1).value(), "on");
    EXPECT_FALSE(ro->Exec(ctx, "INSERT INTO t VALUES ('x')"));
  }
}

TEST_F(PoolPgTest, ClaimsSkipRowsLockedByAnotherTransaction) {
  Context ctx;
  ASSERT_TRUE(Script("CREATE TABLE q (id INT PRIMARY KEY); INSERT INTO q VALUES (1), (2)"));
  // FOR UPDATE holds the chosen row until its transaction ends, and SKIP LOCKED passes over rows
  // held by others. Without the latter, `b` would wait for row 1 while this thread, which also
  // runs `a`, could never release it.
  const char* claim = "SELECT id FROM q ORDER BY id FOR UPDATE SKIP LOCKED LIMIT 1";
  auto a = pool_.Begin(ctx);
  auto b = pool_.Begin(ctx);
  ASSERT_TRUE(a && b);
  auto first = a->QueryRow(ctx, claim);
  auto second = b->QueryRow(ctx, claim);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Get<std::int32_t>(0).value(), 1);
  EXPECT_EQ(second->Get<std::int32_t>(0).value(), 2);
}

TEST_F(PoolPgTest, CloseFailsWaitersWithoutWaitingForHolders) {
  // With a single place in the pool, the one held connection is enough to make the next Acquire
  // wait.
  Pool small = testing::PoolFor(url_, 1);
  Context ctx;
  auto held = small.Acquire(ctx);  // a task that never gives its connection back
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return small.Acquire(ctx); });
  // Lets the waiter block first, so that Close has someone to wake. The clock starts after this
  // pause and measures only how fast the waiter fails.
  std::this_thread::sleep_for(milliseconds(100));
  auto started = Clock::now();
  small.Close();
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrPoolClosed));
  EXPECT_LT(Clock::now() - started, seconds(2));
  auto later = small.Exec(ctx, "SELECT 1");
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), ErrPoolClosed));
  // The holder can still finish its work; its session closes when it hands it back.
  EXPECT_TRUE(held->Exec(ctx, "SELECT 1"));
  held->Release();
  // The session was healthy, yet it is closed instead of going idle, because the pool was closed
  // in the meantime.
  EXPECT_EQ(small.Stats().total, 0);
}

TEST_F(PoolPgTest, ABrokenSessionIsReplaced) {
  Context ctx;
  auto c = pool_.Acquire(ctx);
  ASSERT_TRUE(c);
  auto pid = c->QueryRow(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  c->Release();
  // The server ends the idle session (as a restart or an administrator would).
  ASSERT_TRUE(
      admin_.Exec(ctx, "SELECT pg_terminate_backend($1)", {pid->Get<std::int32_t>(0).value()}));
  // pg_terminate_backend only signals the process and may return before it has gone. An unreadable
  // count is taken as 1, "still there", so the loop goes on.
  ASSERT_TRUE(WaitFor([&] {
    auto r = admin_.QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                             {pid->Get<std::int32_t>(0).value()});
    return r && r->Get<std::int64_t>(0).value_or(1) == 0;
  }));
  std::this_thread::sleep_for(milliseconds(100));  // idle long enough to be looked at
  // The check at check-out notices the dead session and opens another, so the caller's query
  // succeeds without a retry; the new process id proves the change.
  auto next = pool_.QueryRow(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(next->Get<std::int32_t>(0).value(), pid->Get<std::int32_t>(0).value());
}

TEST_F(PoolPgTest, ScriptsRunSeveralStatementsAndStopAtTheFirstError) {
  Context ctx;
  auto c = pool_.Acquire(ctx);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ExecScript(ctx,
                            "CREATE TABLE s (v INT); INSERT INTO s VALUES (1); "
                            "INSERT INTO s VALUES (2);"));
  // The second insert fails because 'x' is no integer. Value 3 had been inserted by then and is
  // undone, while 4 is never reached, so the final rows 1 and 2 prove both the rollback and the
  // stop.
  auto st = c->ExecScript(ctx,
                          "INSERT INTO s VALUES (3); INSERT INTO s VALUES ('x'); "
                          "INSERT INTO s VALUES (4);");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("invalid input syntax"));
  // A script without BEGIN is one implicit transaction: nothing of the failed one stays.
  auto rows = c->Query(ctx, "SELECT v FROM s ORDER BY v");
  ASSERT_TRUE(rows);
  std::vector<std::int32_t> got;
  for (const Row& r : *rows) got.push_back(r.Get<std::int32_t>(0).value());
  EXPECT_THAT(got, ElementsAre(1, 2));
}

}  // namespace
}  // namespace cvn::store
