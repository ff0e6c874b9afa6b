// Test support for the retention collector: an in-memory job store that behaves as the
// PostgreSQL store does (due jobs earliest expiry first, the succeeded-to-expired move, batched
// audit pruning, a try-lock that another holder can keep), a wrapper that makes a real artifact
// store refuse deletes on cue, a log capture, a fixture that lays out jobs with artifacts and
// log files, and the artifact stores (file system, S3) the tests run against.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/artifact.h"
#include "internal/artifact/fs_store.h"
#include "internal/artifact/s3_env_test.h"
#include "internal/base/error.h"
#include "internal/job/id.h"
#include "internal/job/job.h"
#include "internal/logging/logger.h"
#include "internal/retention/collector.h"
#include "internal/retention/store.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::retention::testing {

// Jobs and audit event times in memory, with faults on cue. Every member may be called from any
// thread.
class MemoryStore final : public Store, public Locker {
 public:
  void Add(job::Job j) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(j));
  }
  job::Status StatusOf(std::string_view id) const {
    std::lock_guard lock(mu_);
    for (const job::Job& j : jobs_) {
      if (j.ID == id) return j.Status;
    }
    return job::Status();
  }
  void AddAudit(Time at) {
    std::lock_guard lock(mu_);
    audit_.push_back(at);
  }
  std::vector<Time> Audit() const {
    std::lock_guard lock(mu_);
    return audit_;
  }

  // Faults and hooks, set before the collector runs.
  std::optional<Error> due_err;                // DueForExpiry fails with it
  std::optional<Error> prune_err;              // PruneAudit fails with it after its first batch
  std::optional<Error> lock_err;               // WithGCLock cannot try the lock
  std::string mark_fails;                      // MarkExpired fails for this job id
  std::function<void(const Context&)> on_due;  // runs at the start of each DueForExpiry

  // Another process holds the collector lock (or no longer does).
  void HoldLockElsewhere(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
  }

  // What the collector asked for.
  std::vector<int> DueLimits() const {
    std::lock_guard lock(mu_);
    return due_limits_;
  }
  std::vector<std::pair<Time, int>> PruneCalls() const {
    std::lock_guard lock(mu_);
    return prune_calls_;
  }

  // Store:
  cvn::Result<std::vector<job::Job>> DueForExpiry(const Context& ctx, Time now,
                                                  int limit) override {
    if (on_due) on_due(ctx);
    if (cvn::Status s = ctx.Err(); !s) return s.error();
    if (due_err) return Wrap(*due_err, "list jobs due for expiry");
    std::lock_guard lock(mu_);
    due_limits_.push_back(limit);
    if (limit <= 0) limit = 100;
    std::vector<job::Job> due;
    for (const job::Job& j : jobs_) {
      if (j.Status == job::kStatusSucceeded && j.ExpiresAt && *j.ExpiresAt <= now) {
        due.push_back(j);
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const job::Job& a, const job::Job& b) {
      return *a.ExpiresAt < *b.ExpiresAt;
    });
    if (due.size() > static_cast<std::size_t>(limit)) due.resize(limit);
    return due;
  }

  // Does not look at the context, so that a test can end it between two jobs and still see the
  // first one marked.
  cvn::Result<bool> MarkExpired(const Context&, std::string_view job_id, Time) override {
    if (job_id == mark_fails) return Error(fmt::format("mark job {} expired: boom", job_id));
    std::lock_guard lock(mu_);
    for (job::Job& j : jobs_) {
      if (j.ID == job_id && j.Status == job::kStatusSucceeded) {
        j.Status = job::kStatusExpired;
        return true;
      }
    }
    return false;
  }

  cvn::Status PruneAudit(const Context& ctx, Time before, int batch,
                         std::int64_t* removed) override {
    *removed = 0;
    std::lock_guard lock(mu_);
    prune_calls_.emplace_back(before, batch);
    if (batch <= 0) batch = 1000;
    std::sort(audit_.begin(), audit_.end());
    for (;;) {
      std::int64_t n = 0;
      while (n < batch && !audit_.empty() && audit_.front() < before) {
        audit_.erase(audit_.begin());
        ++n;
      }
      *removed += n;
      if (prune_err) return Wrap(*prune_err, "prune the audit log");
      if (n < batch) return OkStatus();
      if (cvn::Status s = ctx.Err(); !s) return s;
    }
  }

  // Locker:
  cvn::Status WithGCLock(const Context& ctx, const LockedFunc& fn, bool* ran) override {
    *ran = false;
    if (lock_err) return Wrap(*lock_err, "take the collector lock");
    {
      std::lock_guard lock(mu_);
      if (held_) return OkStatus();
      held_ = true;
    }
    cvn::Status s = fn(ctx);
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    *ran = true;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<job::Job> jobs_;
  std::vector<Time> audit_;
  bool held_ = false;
  std::vector<int> due_limits_;
  std::vector<std::pair<Time, int>> prune_calls_;
};

// A real artifact store whose Delete fails for chosen jobs, with a hook before each Delete.
class FaultyDeletes final : public artifact::Store {
 public:
  explicit FaultyDeletes(std::shared_ptr<artifact::Store> inner) : inner_(std::move(inner)) {}

  void Refuse(std::string id) {
    std::lock_guard lock(mu_);
    refused_.insert(std::move(id));
  }
  void AllowAll() {
    std::lock_guard lock(mu_);
    refused_.clear();
  }
  std::function<void(std::string_view)> before_delete;

  cvn::Status Delete(const Context& ctx, std::string_view job_id) override {
    if (before_delete) before_delete(job_id);
    {
      std::lock_guard lock(mu_);
      if (refused_.contains(std::string(job_id))) {
        return Error(fmt::format("delete artifacts of {}: access denied", job_id));
      }
    }
    return inner_->Delete(ctx, job_id);
  }
  cvn::Result<std::vector<artifact::Ref>> List(const Context& ctx,
                                               std::string_view job_id) override {
    return inner_->List(ctx, job_id);
  }
  cvn::Result<artifact::Opened> Open(const Context& ctx, std::string_view job_id,
                                     std::string_view name) override {
    return inner_->Open(ctx, job_id, name);
  }
  cvn::Result<artifact::Ref> Put(const Context& ctx, std::string_view job_id, std::string_view name,
                                 Reader& r) override {
    return inner_->Put(ctx, job_id, name, r);
  }
  cvn::Result<artifact::Ref> Stat(const Context& ctx, std::string_view job_id,
                                  std::string_view name) override {
    return inner_->Stat(ctx, job_id, name);
  }

 private:
  std::shared_ptr<artifact::Store> inner_;
  std::mutex mu_;
  std::set<std::string> refused_;
};

// Log lines written through a logger at DEBUG.
class LogCapture {
 public:
  LogCapture()
      : log_(logging::NewWithWriter(std::make_shared<logging::LevelVar>(logging::kLevelDebug),
                                    [this](std::string_view line) {
                                      std::lock_guard lock(mu_);
                                      lines_.emplace_back(line);
                                    })) {}
  const logging::Logger& Logger() const { return log_; }

  // The lines that contain every one of `parts`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](std::string_view p) { return line.find(p) != std::string::npos; })) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::size_t Count(std::initializer_list<std::string_view> parts) const {
    return Matching(parts).size();
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : lines_) out += line;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  logging::Logger log_;
};

using TempDir = testsupport::TempDir;

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Jobs laid out in a MemoryStore, an artifact store and a log directory.
class Jobs {
 public:
  Jobs(MemoryStore* store, artifact::Store* artifacts, std::string log_dir)
      : store_(store), artifacts_(artifacts), log_dir_(std::move(log_dir)) {}

  // A succeeded job expiring at `expires` (none: no expiry), with `artifacts` artifacts and,
  // when a log directory is set, a log file. Returns its id.
  std::string Succeeded(std::optional<Time> expires, int artifacts = 1) {
    return Add(job::kStatusSucceeded, expires, artifacts);
  }
  std::string Add(const job::Status& status, std::optional<Time> expires, int artifacts = 1) {
    job::Job j;
    j.ID = job::NewID(std::chrono::system_clock::now());
    j.Status = status;
    j.ExpiresAt = expires;
    for (int i = 0; i < artifacts; ++i) {
      const std::string name = fmt::format("godot.linuxbsd.editor.x86_64.{}", i);
      const std::string data = "binary " + j.ID + " " + name;
      StringReader content(data);
      cvn::Result<artifact::Ref> ref = artifacts_->Put(Context(), j.ID, name, content);
      EXPECT_TRUE(ref.has_value()) << ref.error().Text();
      if (ref) j.Artifacts.push_back(*ref);
    }
    if (!log_dir_.empty()) WriteFile(LogPath(j.ID), "cvn: building\n");
    store_->Add(j);
    return j.ID;
  }

  std::string LogPath(std::string_view id) const { return fmt::format("{}/{}.log", log_dir_, id); }

  // The number of artifacts the store still lists for the job.
  std::size_t ArtifactCount(std::string_view id) const {
    cvn::Result<std::vector<artifact::Ref>> refs = artifacts_->List(Context(), id);
    EXPECT_TRUE(refs.has_value()) << refs.error().Text();
    return refs ? refs->size() : 0;
  }

 private:
  MemoryStore* store_;
  artifact::Store* artifacts_;
  std::string log_dir_;
};

// An hour ago plus `ms` milliseconds: due, in the order of `ms`.
inline Time DueAt(int ms) {
  static const Time base = std::chrono::system_clock::now() - std::chrono::hours(1);
  return base + std::chrono::milliseconds(ms);
}
inline Time InAnHour() { return std::chrono::system_clock::now() + std::chrono::hours(1); }

// An artifact store the expiry tests run against, by name.
struct ArtifactBackend {
  std::string name;
  // A fresh, empty store, or null with *skip set.
  std::function<std::shared_ptr<artifact::Store>(const std::string& tmp, std::string* skip)> make;
};

inline void PrintTo(const ArtifactBackend& backend, std::ostream* os) { *os << backend.name; }

inline std::string PrintBackend(const ::testing::TestParamInfo<ArtifactBackend>& info) {
  return info.param.name;
}

// The file-system store under `tmp`.
inline std::shared_ptr<artifact::Store> MakeFSStore(const std::string& tmp, std::string*) {
  return artifact::NewFSStore(tmp + "/artifacts");
}

// The S3 store on a fresh bucket of s3rver; null with *skip set without one.
inline std::shared_ptr<artifact::Store> MakeS3Store(const std::string&, std::string* skip) {
  std::optional<artifact::S3Config> cfg = artifact::testing::FreshBucketConfig(skip);
  if (!cfg) return nullptr;
  return artifact::testing::NewStoreWithBucket(*cfg);
}

// One pass of `c`, failing the test on an error; its counts.
inline Result MustCollect(Collector& c) {
  Result counts;
  cvn::Status s = c.Collect(Context(), &counts);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return counts;
}

}  // namespace cvn::retention::testing
