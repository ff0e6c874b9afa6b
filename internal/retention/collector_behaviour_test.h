// Expiry against a real artifact store: run with the file-system store in the unit tests
// (collector_test.cc) and with the S3 store on s3rver (collector_s3_test.cc).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/retention/collector.h"
#include "internal/retention/collector_fixture_test.h"

namespace cvn::retention::testing {

class ExpiryTest : public ::testing::TestWithParam<ArtifactBackend> {
 protected:
  void SetUp() override {
    std::string skip;
    std::shared_ptr<artifact::Store> real = GetParam().make(tmp_.path(), &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NE(real, nullptr);
    artifacts_ = std::make_shared<FaultyDeletes>(real);
    jobs_ = std::make_unique<Jobs>(store_.get(), artifacts_.get(), LogDir());
  }

  std::string LogDir() const { return tmp_.path() + "/logs"; }

  Config BaseConfig() {
    std::filesystem::create_directories(LogDir());
    Config cfg;
    cfg.Jobs = store_;
    cfg.Lock = store_;
    cfg.Artifacts = artifacts_;
    cfg.Logs.Dir = LogDir();
    cfg.LogTTL = std::chrono::hours(720);
    cfg.Log = capture_.Logger();
    return cfg;
  }

  TempDir tmp_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FaultyDeletes> artifacts_;
  std::unique_ptr<Jobs> jobs_;
  LogCapture capture_;
};

TEST_P(ExpiryTest, ExpiresDueJobsAndLeavesTheRest) {
  std::filesystem::create_directories(LogDir());
  const std::vector<std::string> due = {
      jobs_->Succeeded(DueAt(2), 2), jobs_->Succeeded(DueAt(1), 1),
      jobs_->Succeeded(DueAt(3), 0),  // a job that stored nothing expires as well
  };
  const std::string later = jobs_->Succeeded(InAnHour());
  const std::string no_expiry = jobs_->Succeeded(std::nullopt);
  const std::string failed = jobs_->Add(job::kStatusFailed, DueAt(0));

  Collector c(BaseConfig());
  Result counts = MustCollect(c);
  EXPECT_EQ(counts.Expired, 3);
  EXPECT_EQ(counts.LogsRemoved, 0) << "a log file removed at expiry is not an old log file";
  EXPECT_EQ(counts.AuditRemoved, 0);

  for (const std::string& id : due) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store_->StatusOf(id), job::kStatusExpired);
    EXPECT_EQ(jobs_->ArtifactCount(id), 0u);
    EXPECT_FALSE(Exists(jobs_->LogPath(id)));
  }
  for (const std::string& id : {later, no_expiry, failed}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(jobs_->ArtifactCount(id), 1u);
    EXPECT_TRUE(Exists(jobs_->LogPath(id)));
  }
  EXPECT_EQ(store_->StatusOf(later), job::kStatusSucceeded);
  EXPECT_EQ(store_->StatusOf(no_expiry), job::kStatusSucceeded);
  EXPECT_EQ(store_->StatusOf(failed), job::kStatusFailed);
  EXPECT_EQ(capture_.Count({"level=INFO", "msg=\"retention pass\"", "expired=3", "logs_removed=0",
                            "audit_removed=0"}),
            1u)
      << capture_.All();

  // A pass with nothing to do says nothing at INFO.
  counts = MustCollect(c);
  EXPECT_EQ(counts.Expired, 0);
  EXPECT_EQ(capture_.Count({"level=INFO"}), 1u) << capture_.All();
}

// 250 jobs whose artifacts cannot be deleted come first in expiry order; with a batch of 200 they
// must not keep the 210 later jobs from expiring, and they are tried again on every pass.
TEST_P(ExpiryTest, UndeletableJobsDoNotStallExpiry) {
  std::filesystem::create_directories(LogDir());
  std::vector<std::string> stuck, good;
  for (int i = 0; i < 250; ++i) {
    // Real artifacts on a few of them are enough to see that nothing of theirs is touched.
    stuck.push_back(jobs_->Succeeded(DueAt(i), i % 50 == 0 ? 1 : 0));
    artifacts_->Refuse(stuck.back());
  }
  for (int i = 0; i < 210; ++i)
    good.push_back(jobs_->Succeeded(DueAt(1000 + i), i % 10 == 0 ? 1 : 0));

  Config cfg = BaseConfig();
  cfg.Batch = 200;
  Collector c(cfg);
  const std::string refused = "msg=\"could not delete a job's artifacts; it stays due\"";

  Result counts = MustCollect(c);
  EXPECT_EQ(counts.Expired, 200);
  for (int i = 0; i < 210; ++i) {
    SCOPED_TRACE(good[i]);
    const bool gone = i < 200;
    EXPECT_EQ(store_->StatusOf(good[i]), gone ? job::kStatusExpired : job::kStatusSucceeded);
    EXPECT_EQ(Exists(jobs_->LogPath(good[i])), !gone);
    if (i % 10 == 0) {
      EXPECT_EQ(jobs_->ArtifactCount(good[i]), gone ? 0u : 1u);
    }
  }
  EXPECT_EQ(capture_.Count({"level=ERROR", refused}), 250u);
  EXPECT_LE(store_->DueLimits().size(), 4u) << "stuck jobs must not cost a query each";

  counts = MustCollect(c);
  EXPECT_EQ(counts.Expired, 10);
  counts = MustCollect(c);
  EXPECT_EQ(counts.Expired, 0);
  EXPECT_EQ(capture_.Count({"level=ERROR", refused}), 750u) << "every pass tries them again";
  EXPECT_EQ(capture_.Count({"level=ERROR", refused, "job=" + stuck[7]}), 3u);

  for (int i = 0; i < 250; ++i) {
    SCOPED_TRACE(stuck[i]);
    EXPECT_EQ(store_->StatusOf(stuck[i]), job::kStatusSucceeded);
    EXPECT_TRUE(Exists(jobs_->LogPath(stuck[i]))) << "a job that stays due keeps its log file";
    if (i % 50 == 0) {
      EXPECT_EQ(jobs_->ArtifactCount(stuck[i]), 1u);
    }
  }

  // Once their artifacts can go, they expire like any other, a batch at a time.
  artifacts_->AllowAll();
  EXPECT_EQ(MustCollect(c).Expired, 200);
  EXPECT_EQ(MustCollect(c).Expired, 50);
  for (const std::string& id : stuck) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store_->StatusOf(id), job::kStatusExpired);
    EXPECT_EQ(jobs_->ArtifactCount(id), 0u);
    EXPECT_FALSE(Exists(jobs_->LogPath(id)));
  }
}

}  // namespace cvn::retention::testing
