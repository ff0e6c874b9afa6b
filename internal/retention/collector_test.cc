/*
 * Runs real collectors over the in-memory MemoryStore and the file-system artifact store, and
 * checks what a pass expires, prunes, sweeps, logs and counts. BaseConfig hands MemoryStore over
 * as both job store and lock, while faults and hooks go on it or on the FaultyDeletes wrapper
 * before a pass starts. A pass expires jobs, then prunes audit events, and sweeps old log files
 * last, so a failure in the store work leaves old files in place. CollectorPeer gives direct
 * access to the defaults and the sweep, and the last two tests drive the timed loop on a thread.
 */
#include "internal/retention/collector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/artifact/fs_store.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/retention/collector_behaviour_test.h"
#include "internal/retention/collector_fixture_test.h"
#include "internal/retention/collector_peer_test.h"

namespace cvn::retention::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The test bodies come with collector_behaviour_test.h; this binds them to the file-system store,
// and PrintBackend makes "FS" the suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Backends, ExpiryTest,
                         ::testing::Values(ArtifactBackend{"FS", MakeFSStore}), PrintBackend);

// Sets the modification time of `path` itself (a link is not followed), to the nanosecond.
void SetModTime(const std::string& path, Time t) {
  // Splits the time into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000
  // ns. Times must not lie before the epoch, since the remainder would then be negative and
  // utimensat rejects that.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = ns.count() / 1'000'000'000;
  times[0].tv_nsec = ns.count() % 1'000'000'000;
  // Entry 0 is the access time and entry 1 the modification time; both are set to the same value.
  times[1] = times[0];
  // Without AT_SYMLINK_NOFOLLOW the call would age a link's target and leave the link itself new.
  // A failed assertion here returns from this helper, not from the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A collector over a memory store, the file-system artifact store and a log directory.
class CollectorTest : public ::testing::Test {
 protected:
  // The log directory has to exist before a job is added, because WriteFile does not create
  // directories. Jobs keeps raw pointers to the store and the artifact wrapper, so a test that
  // replaces either one must build a new Jobs as well.
  void SetUp() override {
    std::filesystem::create_directories(LogDir());
    artifacts_ = std::make_shared<FaultyDeletes>(artifact::NewFSStore(tmp_.path() + "/artifacts"));
    jobs_ = std::make_unique<Jobs>(store_.get(), artifacts_.get(), LogDir());
  }

  std::string LogDir() const { return tmp_.path() + "/logs"; }

  // Reads the members at the time of the call, so call it after any replacement of store_ or
  // artifacts_. AuditTTL is left at its default; tests that depend on audit pruning set it
  // themselves.
  Config BaseConfig() {
    Config cfg;
    cfg.Jobs = store_;
    cfg.Lock = store_;
    cfg.Artifacts = artifacts_;
    cfg.Logs.Dir = LogDir();
    cfg.LogTTL = hours(24);
    cfg.Log = capture_.Logger();
    return cfg;
  }

  // A log file of no job, last written `age` ago.
  std::string OldLogFile(std::string_view name, Duration age) {
    const std::string path = LogDir() + "/" + std::string(name);
    WriteFile(path, "old output\n");
    // Must come after the write, which would otherwise reset the time to now.
    SetModTime(path, std::chrono::system_clock::now() - age);
    return path;
  }

  // Members are destroyed in reverse order: jobs_ goes before the store and artifacts it points
  // to, and the temporary directory goes last.
  TempDir tmp_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FaultyDeletes> artifacts_;
  std::unique_ptr<Jobs> jobs_;
  LogCapture capture_;
};

TEST_F(CollectorTest, DefaultsForBatchAndInterval) {
  struct Case {
    int batch;
    Duration interval;
    int want_batch;
    Duration want_interval;
  };
  // Zero and negative values both fall back to a batch of 200 and an interval of one hour. The
  // smallest positive values, a batch of 1 and a single clock tick, are kept as given, so there is
  // no lower clamp.
  for (const Case& tc : {
           Case{0, Duration::zero(), 200, hours(1)},
           Case{-5, -seconds(3), 200, hours(1)},
           Case{1, Duration(1), 1, Duration(1)},
           Case{50, seconds(30), 50, seconds(30)},
       }) {
    SCOPED_TRACE(tc.batch);
    // No store, lock or artifacts are set: construction alone applies the defaults, and no pass is
    // run.
    Config cfg;
    cfg.Batch = tc.batch;
    cfg.Interval = tc.interval;
    std::unique_ptr<Collector> c = New(cfg);
    EXPECT_EQ(CollectorPeer::Cfg(*c).Batch, tc.want_batch);
    EXPECT_EQ(CollectorPeer::Cfg(*c).Interval, tc.want_interval);
  }
}

TEST_F(CollectorTest, EachPassExpiresAtMostABatchEarliestFirst) {
  const std::vector<int> order = {4, 1, 3, 0, 2};  // added out of expiry order
  std::vector<std::string> by_expiry(order.size());
  // DueAt counts from one fixed base, so its argument doubles as the rank in expiry order. The ids
  // land at that rank although the jobs enter the store as 4, 1, 3, 0, 2.
  for (int ms : order) by_expiry[ms] = jobs_->Succeeded(DueAt(ms));

  Config cfg = BaseConfig();
  cfg.Batch = 2;
  Collector c(cfg);
  std::vector<std::int64_t> expired;
  for (int pass = 0; pass < 3; ++pass) {
    Result counts;
    ASSERT_TRUE(c.Collect(Context(), &counts).has_value());
    expired.push_back(counts.Expired);
    for (std::size_t i = 0; i < by_expiry.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "pass " << pass << " job " << i);
      // With a batch of 2, jobs 0 and 1 are gone after the first pass, 0 to 3 after the second,
      // and all five after the third, whose bound of 6 exceeds the job count.
      const bool gone = i < static_cast<std::size_t>(2 * (pass + 1));
      EXPECT_EQ(store_->StatusOf(by_expiry[i]), gone ? job::kStatusExpired : job::kStatusSucceeded);
    }
  }
  EXPECT_EQ(expired, (std::vector<std::int64_t>{2, 2, 1}));
  // One query per pass, with the batch as its limit: a full batch does not make the pass ask for
  // more.
  EXPECT_EQ(store_->DueLimits(), (std::vector<int>{2, 2, 2}));
}

// What each failure does to a pass: its error, what was done before it, and that the log-file
// sweep does not run after it.
TEST_F(CollectorTest, AFailureEndsThePassWithTheCountsSoFar) {
  using Ids = std::vector<std::string>;
  // The ids are generated anew for each case, so both the fault and the expected error text are
  // functions of them.
  struct Case {
    std::string name;
    std::function<void(MemoryStore&, const Ids& ids, CancelFunc cancel)> arrange;
    std::function<std::string(const Ids& ids)> want_error;
    std::int64_t want_expired;
    std::int64_t want_audit;
    bool canceled = false;
  };
  const std::vector<Case> cases = {
      {"the due query fails",
       [](MemoryStore& s, const Ids&, CancelFunc) { s.due_err = Error("connection refused"); },
       [](const Ids&) { return std::string("list jobs due for expiry: connection refused"); }, 0,
       0},
      {"the lock cannot be tried",
       [](MemoryStore& s, const Ids&, CancelFunc) { s.lock_err = Error("pool closed"); },
       [](const Ids&) { return std::string("take the collector lock: pool closed"); }, 0, 0},
      {"marking the second job fails",
       [](MemoryStore& s, const Ids& ids, CancelFunc) { s.mark_fails = ids[1]; },
       [](const Ids& ids) {
         // The text names the job twice because the collector puts its own prefix before the error
         // that MemoryStore returns.
         return fmt::format("mark {} expired: mark job {} expired: boom", ids[1], ids[1]);
       },
       1, 0},
      {"audit pruning fails after one batch",
       [](MemoryStore& s, const Ids&, CancelFunc) { s.prune_err = Error("statement timeout"); },
       [](const Ids&) { return std::string("prune the audit log: statement timeout"); }, 3, 3},
      {"the context ends after the first job",
       [this](MemoryStore&, const Ids& ids, CancelFunc cancel) {
         // The context ends inside the first job's delete, yet that job still counts as expired:
         // MemoryStore's MarkExpired ignores the context, and the pass stops before the second
         // job. The id and the cancel function are captured by value because the hook outlives
         // this function's parameters.
         artifacts_->before_delete = [first = ids[0], cancel](std::string_view id) {
           if (id == first) cancel();
         };
       },
       [](const Ids&) { return std::string("context canceled"); }, 1, 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    // Fresh objects for each case keep one case's faults, hooks and audit events out of the next.
    // The log directory is shared by all cases.
    store_ = std::make_shared<MemoryStore>();
    artifacts_ = std::make_shared<FaultyDeletes>(artifact::NewFSStore(tmp.path() + "/artifacts"));
    jobs_ = std::make_unique<Jobs>(store_.get(), artifacts_.get(), LogDir());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(jobs_->Succeeded(DueAt(i)));
    // All four events are about a year old, well past the 90-day limit. With a batch of 3, the
    // pruning fault strikes after three are removed, so the pass must report 3 along with its
    // error.
    for (int i = 0; i < 4; ++i) store_->AddAudit(DueAt(i) - hours(24 * 365));
    const std::string old_log = OldLogFile("old.log", hours(48));

    auto [ctx, cancel] = WithCancel(Context());
    // Runs once the ids exist, since some faults pick a job by id, and before the pass begins.
    tc.arrange(*store_, ids, cancel);
    Config cfg = BaseConfig();
    cfg.Batch = 3;
    cfg.AuditTTL = hours(24 * 90);
    Collector c(cfg);
    Result counts;
    cvn::Status s = c.Collect(ctx, &counts);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), tc.want_error(ids));
    EXPECT_EQ(Is(s.error(), ErrCanceled), tc.canceled);
    EXPECT_EQ(counts.Expired, tc.want_expired);
    EXPECT_EQ(counts.AuditRemoved, tc.want_audit);
    EXPECT_EQ(counts.LogsRemoved, 0);
    EXPECT_TRUE(Exists(old_log)) << "the sweep does not run after a failure";
    // Jobs past the failure are untouched.
    EXPECT_EQ(store_->StatusOf(ids[2]),
              tc.want_expired == 3 ? job::kStatusExpired : job::kStatusSucceeded);
    // The third job loses its artifact just in the pruning case, where expiry had already finished
    // for all three jobs.
    EXPECT_EQ(jobs_->ArtifactCount(ids[2]), tc.want_expired == 3 ? 0u : 1u);
    std::filesystem::remove(old_log);
  }
}

TEST_F(CollectorTest, ABusyLockSkipsExpiryButNotTheLogSweep) {
  const std::string due = jobs_->Succeeded(DueAt(0));
  const std::string old_log = OldLogFile("someone-else.log", hours(48));

  // A second collector on the same store starts while the first holds the lock: it must leave
  // the jobs alone and still sweep its own log files.
  TempDir other_tmp;
  const std::string other_dir = other_tmp.path() + "/logs";
  std::filesystem::create_directories(other_dir);
  WriteFile(other_dir + "/ancient.log", "x\n");
  SetModTime(other_dir + "/ancient.log", std::chrono::system_clock::now() - hours(48));
  // Starts from the same configuration, so both collectors share the store, its lock, the artifact
  // wrapper and the log capture; the log directory alone differs.
  Config other_cfg = BaseConfig();
  other_cfg.Logs.Dir = other_dir;
  Collector other(other_cfg);
  cvn::Status other_status;
  Result other_counts;
  // Runs the second pass from within the first one's delete, when the lock is held but
  // MemoryStore's mutex is not, so the nested call returns at once instead of deadlocking. It
  // finds nothing to delete, so the hook does not call itself again.
  artifacts_->before_delete = [&](std::string_view) {
    other_status = other.Collect(Context(), &other_counts);
  };

  Collector c(BaseConfig());
  Result counts;
  ASSERT_TRUE(c.Collect(Context(), &counts).has_value());
  ASSERT_TRUE(other_status.has_value()) << other_status.error().Text();
  EXPECT_EQ(other_counts.Expired, 0);
  EXPECT_EQ(other_counts.LogsRemoved, 1);
  EXPECT_FALSE(Exists(other_dir + "/ancient.log"));
  EXPECT_EQ(counts.Expired, 1);
  EXPECT_EQ(store_->StatusOf(due), job::kStatusExpired);
  // This is someone-else.log. The expired job's own log file went with the job and is not part of
  // this count.
  EXPECT_EQ(counts.LogsRemoved, 1);
  EXPECT_EQ(capture_.Count({"level=DEBUG",
                            "msg=\"skipped a retention pass: another replica holds the lock\""}),
            1u)
      << capture_.All();
  // Both collectors write to this capture; expired=0 singles out the second one's line, as the
  // first reports expired=1.
  EXPECT_EQ(capture_.Count({"level=INFO", "msg=\"retention pass\"", "expired=0", "logs_removed=1"}),
            1u)
      << capture_.All();

  // Held by another process for a whole pass: nothing expires, old files still go.
  const std::string later_due = jobs_->Succeeded(DueAt(1));
  OldLogFile("stale.log", hours(48));
  store_->HoldLockElsewhere(true);
  artifacts_->before_delete = nullptr;
  // The counts still hold 1 and 1 from the earlier pass, so the expected 0 also shows that Collect
  // resets them rather than adding to them.
  ASSERT_TRUE(c.Collect(Context(), &counts).has_value());
  EXPECT_EQ(counts.Expired, 0);
  EXPECT_EQ(counts.LogsRemoved, 1);
  EXPECT_EQ(store_->StatusOf(later_due), job::kStatusSucceeded);
  EXPECT_EQ(jobs_->ArtifactCount(later_due), 1u);
  // The sweep runs here too, but this file was just written and is far younger than the 24-hour
  // limit.
  EXPECT_TRUE(Exists(jobs_->LogPath(later_due)));
}

TEST_F(CollectorTest, WithoutALogDirectoryJobsStillExpire) {
  const std::string a = jobs_->Succeeded(DueAt(0));
  const std::string b = jobs_->Succeeded(DueAt(1));
  Config cfg = BaseConfig();
  // Affects the collector alone: the fixture still writes the jobs' log files to its own
  // directory. Removing a job's log then fails, which is a warning per job and does not hold back
  // expiry, while the age sweep does nothing and reports no error.
  cfg.Logs.Dir = "";
  Collector c(cfg);
  Result counts;
  ASSERT_TRUE(c.Collect(Context(), &counts).has_value());
  EXPECT_EQ(counts.Expired, 2);
  EXPECT_EQ(counts.LogsRemoved, 0);
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(store_->StatusOf(id), job::kStatusExpired);
    EXPECT_EQ(capture_.Count({"level=WARN", "msg=\"could not remove a job's log file\"",
                              "job=" + id, "error=\"job: LogStore.Dir is not set\""}),
              1u)
        << capture_.All();
  }
}

TEST_F(CollectorTest, WithoutALockTheStoreWorkStillRuns) {
  const std::string due = jobs_->Succeeded(DueAt(0));
  Config cfg = BaseConfig();
  cfg.Lock = nullptr;
  cfg.Artifacts = nullptr;  // no artifact store: nothing to delete, the job still expires
  Collector c(cfg);
  Result counts;
  ASSERT_TRUE(c.Collect(Context(), &counts).has_value());
  EXPECT_EQ(counts.Expired, 1);
  EXPECT_EQ(store_->StatusOf(due), job::kStatusExpired);
  EXPECT_FALSE(Exists(jobs_->LogPath(due)));
  // Counted through the fixture's own wrapper: the artifact is still there because the collector
  // had no store to delete it from.
  EXPECT_EQ(jobs_->ArtifactCount(due), 1u);
}

TEST_F(CollectorTest, AuditPruningUsesTheTTLAndTheBatch) {
  const Time now = std::chrono::system_clock::now();
  // Five events aged 91 days to 91 days and 4 hours fall past the 90-day limit; the two added
  // next, 89 days old and new, must stay.
  for (int i = 0; i < 5; ++i) store_->AddAudit(now - hours(24 * 91) - hours(i));
  store_->AddAudit(now - hours(24 * 89));
  store_->AddAudit(now);

  Config cfg = BaseConfig();
  cfg.AuditTTL = hours(24 * 90);
  // For audit events the batch bounds each round of deletion, not the pass: one PruneAudit call
  // removes 2, 2 and 1, and the short last round ends it.
  cfg.Batch = 2;
  Collector c(cfg);
  Result counts;
  // The collector reads the clock itself, so its cut-off can be checked only against the readings
  // taken just before and after the pass.
  const Time before = std::chrono::system_clock::now();
  ASSERT_TRUE(c.Collect(Context(), &counts).has_value());
  const Time after = std::chrono::system_clock::now();
  EXPECT_EQ(counts.AuditRemoved, 5);
  EXPECT_EQ(store_->Audit().size(), 2u);
  ASSERT_EQ(store_->PruneCalls().size(), 1u);
  const auto [cutoff, batch] = store_->PruneCalls()[0];
  EXPECT_EQ(batch, 2);
  EXPECT_GE(cutoff, before - cfg.AuditTTL);
  EXPECT_LE(cutoff, after - cfg.AuditTTL);
  EXPECT_EQ(capture_.Count({"level=INFO", "msg=\"retention pass\"", "audit_removed=5"}), 1u);

  cfg.AuditTTL = Duration::zero();
  Collector keep(cfg);
  ASSERT_TRUE(keep.Collect(Context(), &counts).has_value());
  // The single call is the one made by the first collector; with a zero TTL PruneAudit is not
  // called at all.
  EXPECT_EQ(store_->PruneCalls().size(), 1u) << "an audit TTL of zero keeps the audit log";
}

TEST_F(CollectorTest, TheLogSweepRemovesFilesAtOrBeforeTheCutOff) {
  const Time now = std::chrono::system_clock::now();
  const Duration ttl = hours(24);
  const Time cutoff = now - ttl;
  const std::string dir = LogDir();
  struct File {
    std::string name;
    Time mtime;
    bool removed;
  };
  // The cut-off itself counts as old, and one nanosecond later does not; this needs a file system
  // that stores times that finely. Names must end in .log, so old.txt and old.log.gz stay whatever
  // their age.
  const std::vector<File> files = {
      {"at-cutoff.log", cutoff, true},
      {"second-newer.log", cutoff + seconds(1), false},
      {"nanosecond-newer.log", cutoff + std::chrono::nanoseconds(1), false},
      {"old.log", cutoff - hours(5), true},
      {"old.txt", cutoff - hours(5), false},
      {"old.log.gz", cutoff - hours(5), false},
  };
  for (const File& f : files) {
    WriteFile(dir + "/" + f.name, "x\n");
    SetModTime(dir + "/" + f.name, f.mtime);
  }
  // A directory stays even with a matching name and an old time.
  std::filesystem::create_directory(dir + "/dir.log");
  SetModTime(dir + "/dir.log", cutoff - hours(5));
  // A link is judged and removed as the link; what it points at stays.
  const std::string target = tmp_.path() + "/target.log";
  WriteFile(target, "keep\n");
  std::filesystem::create_symlink(target, dir + "/link.log");
  // The target was just written, so the link can go only if its own time is the one compared.
  SetModTime(dir + "/link.log", cutoff - hours(5));

  Config cfg = BaseConfig();
  cfg.LogTTL = ttl;
  Collector c(cfg);
  // Calls the sweep directly to pass in the exact time the cut-off was derived from; Collect takes
  // its own reading, which would blur the nanosecond cases.
  cvn::Result<std::int64_t> removed = CollectorPeer::PruneLogs(c, now);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  // at-cutoff.log, old.log and link.log.
  EXPECT_EQ(*removed, 3);
  for (const File& f : files) {
    EXPECT_EQ(Exists(dir + "/" + f.name), !f.removed) << f.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/dir.log"));
  // Exists does not follow links, so this means the link itself is gone, not merely that its
  // target is.
  EXPECT_FALSE(Exists(dir + "/link.log"));
  EXPECT_TRUE(Exists(target));
}

TEST_F(CollectorTest, TheLogSweepWhenThereIsNothingToSweep) {
  // Two days old and inside the directory of the first two cases, so it would vanish if a zero or
  // negative TTL meant "remove everything" instead of "no sweep".
  const std::string old_log = OldLogFile("old.log", hours(48));
  const std::string not_a_dir = tmp_.path() + "/plain-file";
  WriteFile(not_a_dir, "x");
  struct Case {
    std::string name;
    std::string dir;
    Duration ttl;
    std::string want_error;  // empty: none, and nothing removed
  };
  // A missing directory counts as nothing to sweep, whereas a path that exists but is not a
  // directory is an error.
  for (const Case& tc : {
           Case{"log TTL zero", LogDir(), Duration::zero(), ""},
           Case{"log TTL negative", LogDir(), -hours(1), ""},
           Case{"no log directory", "", hours(1), ""},
           Case{"missing log directory", tmp_.path() + "/missing", hours(1), ""},
           Case{"log directory is a file", not_a_dir, hours(1),
                "read the log directory: open " + not_a_dir + ": not a directory"},
       }) {
    SCOPED_TRACE(tc.name);
    Config cfg = BaseConfig();
    cfg.Logs.Dir = tc.dir;
    cfg.LogTTL = tc.ttl;
    // With neither job store nor lock the pass has no store work, so the outcome comes from the
    // sweep alone.
    cfg.Jobs = nullptr;
    cfg.Lock = nullptr;
    Collector c(cfg);
    Result counts;
    cvn::Status s = c.Collect(Context(), &counts);
    if (tc.want_error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), tc.want_error);
    }
    EXPECT_EQ(counts.LogsRemoved, 0);
    EXPECT_TRUE(Exists(old_log));
  }
}

// Run: the first pass one interval after start, a failed pass logged and followed by the next.
TEST_F(CollectorTest, RunPassesEveryIntervalAndLogsFailures) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> passes;
  Notification three_passes;  // the third starts after the second has been logged
  store_->due_err = Error("connection refused");
  // MemoryStore calls this hook before it returns due_err, so failing passes are recorded too.
  store_->on_due = [&](const Context&) {
    std::lock_guard lock(mu);
    passes.push_back(std::chrono::steady_clock::now());
    // Further passes may start before the cancel below takes effect; testing for exactly 3
    // notifies once.
    if (passes.size() == 3) three_passes.Notify();
  };
  Config cfg = BaseConfig();
  cfg.Interval = milliseconds(150);
  Collector c(cfg);

  auto [ctx, cancel] = WithCancel(Context());
  const auto start = std::chrono::steady_clock::now();
  // Stays empty until Run returns, and is read only after the join, so it needs no lock.
  std::optional<cvn::Status> ended;
  std::jthread runner([&, ctx = ctx] { ended = c.Run(ctx); });
  ASSERT_TRUE(three_passes.WaitForNotificationWithTimeout(seconds(10)));
  cancel();
  runner.join();

  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(Is(ended->error(), ErrCanceled));
  std::lock_guard lock(mu);
  // Passes keep to the interval's grid from the start: the n-th not before n intervals.
  for (std::size_t i = 0; i < 3; ++i) {
    // The earliest starts are 150, 300 and 450 ms. There is no upper bound, so a slow machine does
    // not fail the test.
    EXPECT_GE(passes[i] - start, milliseconds(150) * (i + 1)) << "pass " << i;
  }
  // The first two failures are certain to be logged by now; later ones may or may not be, hence at
  // least 2.
  EXPECT_GE(capture_.Count({"level=ERROR", "msg=\"retention pass failed\"",
                            "error=\"list jobs due for expiry: connection refused\""}),
            2u)
      << capture_.All();
}

TEST_F(CollectorTest, RunDoesNotReportAPassCutShortByTheEnd) {
  Notification in_pass;
  // Notify comes before the wait so that the test cancels while a pass is under way. The wait then
  // ends, DueForExpiry returns the context's error, and the pass fails for that reason alone.
  store_->on_due = [&](const Context& ctx) {
    in_pass.Notify();
    ctx.Wait();  // a query that is still running when the server stops
  };
  Config cfg = BaseConfig();
  cfg.Interval = milliseconds(10);
  Collector c(cfg);
  auto [ctx, cancel] = WithCancel(Context());
  std::optional<cvn::Status> ended;
  std::jthread runner([&, ctx = ctx] { ended = c.Run(ctx); });
  ASSERT_TRUE(in_pass.WaitForNotificationWithTimeout(seconds(10)));
  cancel();
  runner.join();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(Is(ended->error(), ErrCanceled));
  // Run still returns the cancellation to its caller, but a pass that ended because of it must not
  // appear in the log as failed.
  EXPECT_EQ(capture_.Count({"retention pass failed"}), 0u) << capture_.All();
}

}  // namespace
}  // namespace cvn::retention::testing
