// The retention collector against the PostgreSQL store (a fresh database per test), with the
// file-system artifact store and the S3 store on s3rver: what a pass expires and what it keeps,
// two server processes racing for the collector lock, and jobs whose artifacts cannot be deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/retention/collector.h"
#include "internal/retention/collector_fixture_test.h"
#include "internal/store/audit.h"
#include "internal/store/jobs_fixture_test.h"
#include "internal/store/postgres.h"

namespace cvn::retention::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The store in the shape the collector takes it; the fixture owns it and outlives the collector.
std::shared_ptr<store::Postgres> Borrowed(store::Postgres* pg) {
  return std::shared_ptr<store::Postgres>(std::shared_ptr<void>(), pg);
}

// Which job ids a collector's artifact store was asked to delete, and how often.
class DeleteLog {
 public:
  void Attach(FaultyDeletes& artifacts) {
    artifacts.before_delete = [this](std::string_view id) { ++calls_[std::string(id)]; };
  }
  const std::map<std::string, int>& Calls() const { return calls_; }

 private:
  std::map<std::string, int> calls_;
};

class CollectorPgTest : public store::testing::JobsPgTest,
                        public ::testing::WithParamInterface<ArtifactBackend> {
 protected:
  void SetUp() override {
    JobsPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string skip;
    real_ = GetParam().make(tmp_.path(), &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NE(real_, nullptr);
    artifacts_ = std::make_shared<FaultyDeletes>(real_);
    std::filesystem::create_directories(LogDir());
  }

  std::string LogDir() const { return tmp_.path() + "/logs"; }
  std::string LogPath(std::string_view id) const {
    return LogDir() + "/" + std::string(id) + ".log";
  }

  // A collector of this process: the fixture's store, lock, artifacts and log directory.
  Config BaseConfig() {
    Config cfg;
    cfg.Jobs = Borrowed(pg_.get());
    cfg.Lock = Borrowed(pg_.get());
    cfg.Artifacts = artifacts_;
    cfg.Logs.Dir = LogDir();
    cfg.LogTTL = hours(24);
    cfg.Log = capture_.Logger();
    return cfg;
  }

  // A finished job in the database with `artifacts` artifacts in the store and a log file.
  std::string AddJob(const job::Status& status, std::optional<Time> expires, int artifacts = 1) {
    job::Job j = NewJob(++jobs_);
    j.Status = status;
    j.FinishedAt = Finished();
    j.ExpiresAt = expires;
    for (int i = 0; i < artifacts; ++i) {
      const std::string name = "godot.linuxbsd.editor.x86_64." + std::to_string(i);
      const std::string data = "binary " + j.ID + " " + name;
      StringReader content(data);
      cvn::Result<artifact::Ref> ref = real_->Put(Context(), j.ID, name, content);
      EXPECT_TRUE(ref.has_value()) << ref.error().Text();
      if (ref) j.Artifacts.push_back(*ref);
    }
    WriteFile(LogPath(j.ID), "cvn: building\n");
    Add(j);
    return j.ID;
  }
  std::string Succeeded(std::optional<Time> expires, int artifacts = 1) {
    return AddJob(job::kStatusSucceeded, expires, artifacts);
  }

  std::size_t ArtifactCount(std::string_view id) {
    cvn::Result<std::vector<artifact::Ref>> refs = real_->List(Context(), id);
    EXPECT_TRUE(refs.has_value()) << refs.error().Text();
    return refs ? refs->size() : 0;
  }

  job::Job Read(const std::string& id) {
    cvn::Result<job::Job> j = pg_->Get(Context(), id);
    EXPECT_TRUE(j.has_value()) << id << ": " << (j ? "" : j.error().Text());
    return j ? *j : job::Job{};
  }

  // The job is gone as far as retention goes: read back as expired with its times kept, no
  // artifacts, no log file.
  void ExpectExpired(const std::string& id) {
    SCOPED_TRACE(id);
    job::Job j = Read(id);
    EXPECT_EQ(j.Status.Text(), "expired");
    EXPECT_EQ(j.FinishedAt, Finished());
    EXPECT_TRUE(j.ExpiresAt.has_value());
    EXPECT_EQ(ArtifactCount(id), 0u);
    EXPECT_FALSE(Exists(LogPath(id)));
  }
  // The job is as it was laid out: its status, its artifacts and its log file.
  void ExpectKept(const std::string& id, const job::Status& status, std::size_t artifacts = 1) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Read(id).Status.Text(), status.Text());
    EXPECT_EQ(ArtifactCount(id), artifacts);
    EXPECT_TRUE(Exists(LogPath(id)));
  }
  static Time Finished() { return store::testing::kCreated + minutes(20); }

  TempDir tmp_;
  std::shared_ptr<artifact::Store> real_;
  std::shared_ptr<FaultyDeletes> artifacts_;
  LogCapture capture_;
  int jobs_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, CollectorPgTest,
                         ::testing::Values(ArtifactBackend{"FS", MakeFSStore},
                                           ArtifactBackend{"S3", MakeS3Store}),
                         PrintBackend);

TEST_P(CollectorPgTest, ExpiresDueJobsPrunesTheAuditLogAndKeepsTheRest) {
  const std::vector<std::string> due = {Succeeded(DueAt(2), 2), Succeeded(DueAt(1), 1),
                                        Succeeded(DueAt(3), 0)};
  const std::string later = Succeeded(InAnHour());
  const std::string no_expiry = Succeeded(std::nullopt);
  const std::string failed = AddJob(job::kStatusFailed, DueAt(0));
  const std::string canceled = AddJob(job::kStatusCanceled, DueAt(0));
  DeleteLog deletes;
  deletes.Attach(*artifacts_);

  // Whole microseconds, as the database keeps them.
  const Time now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::vector<store::AuditEvent> events;
  for (Duration age : {Duration(hours(50)), Duration(hours(25)), Duration(hours(23))}) {
    store::AuditEvent e;
    e.At = now - age;
    e.Action = "build.submit";
    events.push_back(e);
  }
  ASSERT_TRUE(pg_->AppendAudit(Context(), events));

  Config cfg = BaseConfig();
  cfg.AuditTTL = hours(24);
  Collector c(cfg);
  Result counts = MustCollect(c);
  EXPECT_EQ(counts.Expired, 3);
  EXPECT_EQ(counts.AuditRemoved, 2);
  EXPECT_EQ(counts.LogsRemoved, 0);

  for (const std::string& id : due) ExpectExpired(id);
  ExpectKept(later, job::kStatusSucceeded);
  ExpectKept(no_expiry, job::kStatusSucceeded);
  ExpectKept(failed, job::kStatusFailed);
  ExpectKept(canceled, job::kStatusCanceled);
  EXPECT_EQ(deletes.Calls(), (std::map<std::string, int>{{due[0], 1}, {due[1], 1}, {due[2], 1}}));
  auto left = pg_->AuditEvents(Context(), {});
  ASSERT_TRUE(left.has_value()) << left.error().Text();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().At, events[2].At);

  // Nothing is left to do: an expired job is not due again.
  counts = MustCollect(c);
  EXPECT_EQ(counts.Expired, 0);
  EXPECT_EQ(counts.AuditRemoved, 0);
  EXPECT_EQ(deletes.Calls().size(), 3u);
}

// Two server processes (two stores, so two database sessions) pass at the same time: the second
// finds the collector lock taken while the first deletes, does no expiry, and still sweeps its own
// log directory. Once the first is done the lock is free again.
TEST_P(CollectorPgTest, TwoCollectorsAtOnceOnlyOneExpires) {
  std::vector<std::string> due;
  for (int i = 0; i < 5; ++i) due.push_back(Succeeded(DueAt(i)));

  std::unique_ptr<store::Postgres> other_pg = Open();
  ASSERT_NE(other_pg, nullptr);
  TempDir other_tmp;
  const std::string other_logs = other_tmp.path() + "/logs";
  std::filesystem::create_directories(other_logs);
  const std::string old_log = other_logs + "/01JQOLDLOGOFANOTHERPROCESS.log";
  WriteFile(old_log, "old output\n");
  std::filesystem::last_write_time(old_log,
                                   std::filesystem::file_time_type::clock::now() - hours(48));

  auto other_artifacts = std::make_shared<FaultyDeletes>(real_);  // a shared data directory
  DeleteLog other_deletes;
  other_deletes.Attach(*other_artifacts);
  LogCapture other_capture;
  Config other_cfg;
  other_cfg.Jobs = Borrowed(other_pg.get());
  other_cfg.Lock = Borrowed(other_pg.get());
  other_cfg.Artifacts = other_artifacts;
  other_cfg.Logs.Dir = other_logs;
  other_cfg.LogTTL = hours(24);
  other_cfg.Log = other_capture.Logger();
  Collector other(other_cfg);

  // The other process's pass runs in full while this one holds the lock, in its first delete.
  std::optional<Result> other_counts;
  std::map<std::string, int> deletes;
  artifacts_->before_delete = [&](std::string_view id) {
    ++deletes[std::string(id)];
    if (other_counts) return;
    Result r;
    cvn::Status s = other.Collect(Context(), &r);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    other_counts = r;
  };
  Collector c(BaseConfig());
  Result counts = MustCollect(c);

  ASSERT_TRUE(other_counts.has_value());
  EXPECT_EQ(other_counts->Expired, 0);
  EXPECT_EQ(other_counts->LogsRemoved, 1) << "the loser still sweeps its own log directory";
  EXPECT_FALSE(Exists(old_log));
  EXPECT_TRUE(other_deletes.Calls().empty());
  EXPECT_EQ(
      other_capture.Count(
          {"level=DEBUG", "msg=\"skipped a retention pass: another replica holds the lock\""}),
      1u)
      << other_capture.All();

  EXPECT_EQ(counts.Expired, 5);
  for (const std::string& id : due) {
    ExpectExpired(id);
    EXPECT_EQ(deletes[id], 1) << id;
  }

  // The lock went back with the pass: now the other process expires what comes due.
  const std::string next = Succeeded(DueAt(10));
  Result r;
  ASSERT_TRUE(other.Collect(Context(), &r).has_value());
  EXPECT_EQ(r.Expired, 1);
  // Its log file is in this process's log directory, which the other one does not see.
  EXPECT_EQ(Read(next).Status.Text(), "expired");
  EXPECT_EQ(ArtifactCount(next), 0u);
  EXPECT_EQ(other_deletes.Calls(), (std::map<std::string, int>{{next, 1}}));
  EXPECT_EQ(other_capture.Count({"skipped a retention pass"}), 1u);
  other_pg->Close();
}

// 250 jobs whose artifacts cannot be deleted come first in expiry order; with a batch of 200
// the real expiry query must still let the 210 later jobs expire, and the stuck ones are tried
// again on every pass until their artifacts can go.
TEST_P(CollectorPgTest, UndeletableJobsDoNotStallExpiry) {
  std::vector<std::string> stuck, good;
  for (int i = 0; i < 250; ++i) {
    // Real artifacts on a few of them show that nothing of theirs is touched.
    stuck.push_back(Succeeded(DueAt(i), i % 50 == 0 ? 1 : 0));
    artifacts_->Refuse(stuck.back());
  }
  for (int i = 0; i < 210; ++i) good.push_back(Succeeded(DueAt(1000 + i), i % 30 == 0 ? 1 : 0));

  Config cfg = BaseConfig();
  cfg.Batch = 200;
  Collector c(cfg);
  const std::string refused = "msg=\"could not delete a job's artifacts; it stays due\"";

  EXPECT_EQ(MustCollect(c).Expired, 200);
  for (int i = 0; i < 210; ++i) {
    SCOPED_TRACE(good[i]);
    EXPECT_EQ(Read(good[i]).Status.Text(), i < 200 ? "expired" : "succeeded");
  }
  EXPECT_EQ(MustCollect(c).Expired, 10);
  EXPECT_EQ(MustCollect(c).Expired, 0);
  for (int i = 0; i < 210; ++i) {
    if (i % 30 == 0 || i == 209) ExpectExpired(good[i]);
  }
  for (int i = 0; i < 250; ++i) {
    ExpectKept(stuck[i], job::kStatusSucceeded, i % 50 == 0 ? 1 : 0);
  }
  EXPECT_EQ(capture_.Count({"level=ERROR", refused}), 750u) << "every pass tries them again";
  EXPECT_EQ(capture_.Count({"level=ERROR", refused, "job=" + stuck[249]}), 3u);

  // Once their artifacts can go, they expire like any other job, a batch at a time.
  artifacts_->AllowAll();
  EXPECT_EQ(MustCollect(c).Expired, 200);
  EXPECT_EQ(MustCollect(c).Expired, 50);
  for (int i = 0; i < 250; ++i) {
    if (i % 50 == 0 || i == 249) ExpectExpired(stuck[i]);
  }
  EXPECT_EQ(pg_->DueForExpiry(Context(), std::chrono::system_clock::now(), 1000).value().size(),
            0u);
}

}  // namespace
}  // namespace cvn::retention::testing
