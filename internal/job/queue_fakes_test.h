// Test doubles for the build queue: an in-memory job store that keeps the PostgreSQL store's
// rules (claims by lowest id, leases on a steady clock, attempts, cancel flags, the worker guard
// of Update, write-once source pins), a preparer that lays out a small tree, a scriptable runner
// and a log capture.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/job/queue.h"
#include "internal/logging/logger.h"
#include "internal/spec/build_spec_test.h"

namespace cvn::job {

// Readable failure output for the engine versions the preparer factories were given.
inline void PrintTo(const EngineSource& e, std::ostream* os) {
  *os << fmt::format("{{\"{}\", {}, {}}}", e.Repo, e.Major, e.Minor);
}

}  // namespace cvn::job

namespace cvn::job::testing {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A request the validator accepts.
inline spec::BuildSpec ValidSpec() { return spec::ValidBuildSpec(); }

// Waits until `pred` holds (checked whenever `cv` is signalled, and every 20 ms).
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred,
               SteadyClock::duration timeout = 5s) {
  // The caller's mutex is held whenever `pred` runs, so `pred` may read the guarded fields
  // directly but must not call a method that locks the same mutex.
  std::unique_lock lock(mu);
  auto deadline = SteadyClock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout, and it is tested once more after the last wait.
  while (!pred()) {
    if (SteadyClock::now() >= deadline) return false;
    // The wait releases the lock so writers can make progress. Its result is ignored because the
    // loop tests both conditions again, so a timeout can overrun by about one 20 ms slice.
    cv.wait_for(lock, 20ms);
  }
  return true;
}

// Collects the lines a logger writes.
class LogCapture {
 public:
  LogCapture()
      : logger_(logging::NewWithWriter(std::make_shared<logging::LevelVar>(logging::kLevelInfo),
                                       [this](std::string_view line) {
                                         {
                                           // The inner scope ends the lock before the signal, so a
                                           // woken waiter can take the mutex at once.
                                           std::lock_guard lock(mu_);
                                           lines_.emplace_back(line);
                                         }
                                         cv_.notify_all();
                                       })) {}

  const logging::Logger& Logger() const { return logger_; }

  std::vector<std::string> Lines() const {
    // The caller gets a copy made under the lock and can walk it while other threads go on
    // logging.
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether `line` is a record with the message `msg` (quoted or not, as the handler wrote it).
  static bool HasMsg(std::string_view line, std::string_view msg) {
    for (const std::string& form : {fmt::format("msg={}", msg), fmt::format("msg=\"{}\"", msg)}) {
      // The message must be followed by a space or a line end, so a search for `build` does not
      // match `msg=builder`. A message that ends its record is found through the newline.
      for (char end : {' ', '\n'}) {
        if (line.find(form + end) != std::string_view::npos) return true;
      }
    }
    return false;
  }
  // The lines whose message is `msg`.
  std::vector<std::string> With(std::string_view msg) const {
    std::vector<std::string> out;
    // Lines() takes the lock and returns a copy. Holding mu_ here as well would deadlock.
    for (const std::string& l : Lines()) {
      if (HasMsg(l, msg)) out.push_back(l);
    }
    return out;
  }
  // The whole history is searched, so a message logged before this call satisfies the wait too.
  bool WaitFor(std::string_view msg, SteadyClock::duration timeout = 5s) {
    return WaitUntil(
        mu_, cv_,
        [&] {
          // WaitUntil already holds mu_, so this reads lines_ directly instead of going through
          // Lines() or With().
          for (const auto& l : lines_) {
            if (HasMsg(l, msg)) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex,
  // signal and line list that the writer uses exist for as long as this member does.
  logging::Logger logger_;
};

// The in-memory store. Every operation of a done context fails as a database call would, so a
// write that is not detached from cancellation shows up.
class MemStore : public Store,
                 public AnonymousAdmitter,
                 public pinnedSources,
                 public SnapshotReader,
                 public publiclog::Store {
 public:
  struct Row {
    Job job;  // WorkerID and Attempts live in the fields below
    // Empty while nobody holds the job. Heartbeat, Update, the pin write and the event write
    // compare it with the caller's id.
    std::string worker;
    // Without a value the row has no lease: ReclaimExpired passes it over and PinBuildSources
    // refuses it.
    std::optional<SteadyClock::time_point> lease_until;
    bool cancel_requested = false;
    // Raised by Claim and never reset by a requeue, so together with the worker it identifies one
    // particular run of the job.
    int attempts = 0;
    std::optional<catalog::SourcePins> pins;
    std::optional<catalog::Snapshot> snapshot;
    std::vector<std::string> writes;  // the status of every accepted Update, in order
    int heartbeats = 0;
    // Counts accepted pin writes, including a repeat of the same pins, so a retry that pins what
    // is already stored still adds one.
    int pin_writes = 0;
    std::vector<std::string> events;  // public progress kinds, in order
  };

  // Makes the operation `op` ("update", "heartbeat", "claim", "reclaim", ...) fail with the
  // returned error for `job` (null for operations without a record) when it returns one.
  using Fault = std::function<cvn::Status(std::string_view op, const Job* job)>;
  void SetFault(Fault f) {
    // Check copies the fault for each operation, so a new one takes effect from the next check on,
    // and an empty function switches faults off.
    std::lock_guard lock(mu_);
    fault_ = std::move(f);
  }

  void Insert(const Job& job, int attempts = 0, std::string worker = "",
              std::optional<SteadyClock::time_point> lease_until = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      // An existing row is reused: the job, attempts, worker and lease are replaced, while its
      // pins, snapshot, cancel flag and recorded history stay.
      Row& r = rows_[job.ID];
      r.job = job;
      // The row's own fields are the authority for worker and attempts. Clearing the copies in the
      // job keeps a stale pair from showing up in what Get returns.
      r.job.WorkerID.clear();
      r.job.Attempts = 0;
      r.attempts = attempts;
      r.worker = std::move(worker);
      r.lease_until = lease_until;
    }
    cv_.notify_all();
  }
  // Changes a row in place (to steal a lease, set pins or a snapshot, ...).
  void Edit(std::string_view id, const std::function<void(Row&)>& fn) {
    {
      std::lock_guard lock(mu_);
      // The callback runs under mu_, so it may change the row but must not call the store. An
      // unknown id throws std::out_of_range.
      fn(rows_.at(std::string(id)));
    }
    cv_.notify_all();
  }
  Row RowOf(std::string_view id) const {
    // The result is a copy of the row at one instant and does not follow later changes.
    std::lock_guard lock(mu_);
    return rows_.at(std::string(id));
  }
  int Claims() const {
    std::lock_guard lock(mu_);
    return claims_;
  }
  // Waits until the row satisfies `pred`.
  bool WaitRow(std::string_view id, const std::function<bool(const Row&)>& pred,
               SteadyClock::duration timeout = 5s) {
    return WaitUntil(
        mu_, cv_,
        [&] {
          auto it = rows_.find(std::string(id));
          // A row that does not exist yet counts as not satisfied, so a test may start waiting
          // before the job is stored.
          return it != rows_.end() && pred(it->second);
        },
        timeout);
  }
  bool WaitStatus(std::string_view id, const Status& status, SteadyClock::duration timeout = 5s) {
    // Only the status at the moment of a check is seen, so a short-lived one can pass unnoticed.
    // The row's `writes` keeps the full sequence of accepted updates.
    return WaitRow(
        id, [&](const Row& r) { return r.job.Status == status; }, timeout);
  }
  bool WaitClaims(int n, SteadyClock::duration timeout = 5s) {
    // The number is the total since the store was made, not the claims made after this call.
    return WaitUntil(
        mu_, cv_, [&] { return claims_ >= n; }, timeout);
  }

  // Store:
  Result<std::optional<Job>> Claim(const Context& ctx, std::string_view worker_id,
                                   Duration lease) override {
    // Check locks mu_ itself, so here and in the other operations it has to run before the lock is
    // taken.
    CVN_RETURN_IF_ERROR(Check(ctx, "claim", nullptr));
    std::optional<Job> out;
    {
      std::lock_guard lock(mu_);
      // Claims that find nothing count too, which lets a test see a worker go idle: with two
      // stored jobs and one worker, the third claim is the one that found the queue empty.
      ++claims_;
      for (auto& [id, r] : rows_) {
        if (r.job.Status != kStatusQueued || r.cancel_requested) continue;
        r.job.Status = kStatusPreparing;
        r.worker = std::string(worker_id);
        r.lease_until = SteadyClock::now() + lease;
        // The attempt is used up at the claim, not at the end, so a run that dies without
        // reporting still counts against the limit.
        r.attempts++;
        // A job claimed again after a requeue keeps the start time it already has.
        if (!r.job.StartedAt) r.job.StartedAt = std::chrono::system_clock::now();
        out = r.job;
        // Worker and attempt are filled into the returned copy only. The caller needs them later:
        // Update checks the worker, and pins and events check both.
        out->WorkerID = r.worker;
        out->Attempts = r.attempts;
        break;
      }
    }
    // Signalled even when no job was taken, because WaitClaims watches the counter.
    cv_.notify_all();
    return out;
  }
  cvn::Status Create(const Context&, const Job& job) override {
    Insert(job);
    return OkStatus();
  }
  Result<bool> CreateIfRoom(const Context& ctx, const Job& job, int capacity) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "create", &job));
    {
      std::lock_guard lock(mu_);
      // Counting and inserting happen under one lock, so two submitters cannot both take the last
      // place. Only queued jobs fill the capacity: with capacity 2 and two queued the third is
      // refused, but it fits once one of them is claimed.
      int queued = 0;
      for (const auto& [id, r] : rows_) queued += r.job.Status == kStatusQueued ? 1 : 0;
      if (queued >= capacity) return false;
      rows_[job.ID].job = job;
    }
    cv_.notify_all();
    return true;
  }
  Result<Job> Get(const Context& ctx, std::string_view id) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "get", nullptr));
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) {
      // The text names the id, while the cause lets callers test for ErrJobNotFound with Is.
      return Error::WithCause(fmt::format("{}: {}", ErrJobNotFound.Text(), id), ErrJobNotFound);
    }
    return it->second.job;
  }
  Result<HeartbeatResult> Heartbeat(const Context& ctx, std::string_view id,
                                    std::string_view worker_id, Duration lease) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "heartbeat", nullptr));
    HeartbeatResult out;
    {
      std::lock_guard lock(mu_);
      auto it = rows_.find(std::string(id));
      // A missing job or another holder gives a default result, not an error. The end of the lease
      // is not compared, so a holder whose lease has lapsed can still renew it until the row is
      // reclaimed.
      if (it == rows_.end() || it->second.worker != worker_id) return out;
      it->second.lease_until = SteadyClock::now() + lease;
      it->second.heartbeats++;
      // The cancel flag travels back with the renewal, which is how a request made through another
      // process reaches the worker running the build.
      out = {.CancelRequested = it->second.cancel_requested, .Held = true};
    }
    cv_.notify_all();
    return out;
  }
  Result<std::vector<Job>> List(const Context&, const ListFilter&) override {
    return std::vector<Job>{};
  }
  Result<std::int64_t> QueuedCount(const Context&) override { return std::int64_t{0}; }
  Result<ReclaimResult> ReclaimExpired(const Context& ctx, int max_attempts,
                                       std::string_view reason) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "reclaim", nullptr));
    // Zero or a negative limit is treated as one attempt, so an expired job that was claimed once
    // then fails instead of being requeued.
    if (max_attempts <= 0) max_attempts = 1;
    ReclaimResult out;
    {
      std::lock_guard lock(mu_);
      auto now = SteadyClock::now();
      for (auto& [id, r] : rows_) {
        // This is a reference into the row, so it changes as soon as a branch below assigns the
        // status.
        const Status& s = r.job.Status;
        if (s != kStatusPreparing && s != kStatusBuilding && s != kStatusPackaging) continue;
        // Rows without a lease, or whose lease ends now or later, are left alone.
        if (!r.lease_until || *r.lease_until >= now) continue;
        // Tested before the attempts, so a job someone asked to cancel is not queued again even if
        // it has attempts left. It is counted neither as requeued nor as failed.
        if (r.cancel_requested) {
          r.job.Status = kStatusCanceled;
          r.job.Error = "canceled after execution lease expired";
          r.job.FinishedAt = std::chrono::system_clock::now();
        } else if (r.attempts < max_attempts) {
          // With a limit of 2, a row at attempt 1 goes back to the queue and its next claim makes
          // it 2. If that lease lapses as well, 2 < 2 is false and the job fails.
          r.job.Status = kStatusQueued;
          r.job.FinishedAt.reset();
          out.Requeued++;
        } else {
          r.job.Status = kStatusFailed;
          r.job.Error = std::string(reason);
          r.job.FinishedAt = std::chrono::system_clock::now();
          out.Failed++;
        }
        // Clearing the worker shuts out the old holder: its later heartbeats, pins, events and
        // updates that carry its id no longer match the row.
        r.worker.clear();
        r.lease_until.reset();
      }
    }
    cv_.notify_all();
    return out;
  }
  Result<bool> RequestCancel(const Context& ctx, std::string_view id) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "cancel", nullptr));
    {
      std::lock_guard lock(mu_);
      auto it = rows_.find(std::string(id));
      if (it == rows_.end()) return false;
      Row& r = it->second;
      // No worker holds a queued job, so it is ended right here. A preparing or building job only
      // gets the flag below, and its worker has to stop it.
      if (r.job.Status == kStatusQueued) {
        r.job.Status = kStatusCanceled;
        r.job.Error = "canceled before it started";
        r.job.FinishedAt = std::chrono::system_clock::now();
      } else if (r.job.Status != kStatusPreparing && r.job.Status != kStatusBuilding) {
        // Jobs in any other status, packaging included, are refused with the flag left unset.
        return false;
      }
      r.cancel_requested = true;
    }
    cv_.notify_all();
    return true;
  }
  cvn::Status Update(const Context& ctx, const Job& job) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "update", &job));
    {
      std::lock_guard lock(mu_);
      auto it = rows_.find(job.ID);
      if (it == rows_.end()) {
        return Error::WithCause(fmt::format("{}: {}", ErrJobNotFound.Text(), job.ID),
                                ErrJobNotFound);
      }
      Row& r = it->second;
      // An update without a worker id skips this guard. With one, a caller that has lost the job
      // gets ErrLeaseLost and nothing in the row changes.
      if (!job.WorkerID.empty() && r.worker != job.WorkerID) {
        return Error::WithCause(fmt::format("{}: job {}", ErrLeaseLost.Text(), job.ID),
                                ErrLeaseLost);
      }
      // Only these fields are taken over. Worker, lease, attempts and the cancel flag stay as they
      // are; a lease left on a finished job does no harm because ReclaimExpired looks at running
      // statuses only.
      r.job.Status = job.Status;
      r.job.Artifacts = job.Artifacts;
      r.job.ResolvedModules = job.ResolvedModules;
      r.job.Error = job.Error;
      r.job.StartedAt = job.StartedAt;
      r.job.FinishedAt = job.FinishedAt;
      r.job.ExpiresAt = job.ExpiresAt;
      r.writes.push_back(job.Status.Text());
    }
    cv_.notify_all();
    return OkStatus();
  }

  // AnonymousAdmitter: a replayed idempotency key gives the job admitted first.
  Result<Job> AdmitAnonymous(const Context& ctx, const Job& job,
                             const AnonymousSubmission& submission) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "admit", &job));
    std::lock_guard lock(mu_);
    // Lookup and insert share one lock, so two submissions with the same key cannot both create a
    // job. The replay is recognised by the key alone.
    if (auto it = keys_.find(submission.IdempotencyKey); it != keys_.end()) {
      return rows_.at(it->second).job;
    }
    keys_[submission.IdempotencyKey] = job.ID;
    Row& r = rows_[job.ID];
    r.job = job;
    // The owner comes from the submission and not from the job passed in, so the returned record
    // can differ from the caller's.
    r.job.OwnerHash = submission.OwnerHash;
    return r.job;
  }

  // pinnedSources:
  cvn::Status PinBuildSources(const Context& ctx, std::string_view id, std::string_view worker_id,
                              int attempt, const catalog::SourcePins& pins) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "pin", nullptr));
    CVN_RETURN_IF_ERROR(pins.Validate());
    {
      std::lock_guard lock(mu_);
      Row& r = rows_.at(std::string(id));
      // Stricter than Heartbeat and Update: pins also need a lease that has not run out yet.
      bool live = r.lease_until && *r.lease_until > SteadyClock::now();
      // The attempt number stops an earlier run under the same worker id. Pins equal to the stored
      // ones are accepted again, while different ones are refused with the same error as a lost
      // lease.
      if (r.worker != worker_id || r.attempts != attempt || !live ||
          r.job.Status != kStatusPreparing || (r.pins && *r.pins != pins)) {
        return ErrLeaseLost;
      }
      r.pins = pins;
      r.pin_writes++;
    }
    cv_.notify_all();
    return OkStatus();
  }
  Result<std::optional<catalog::SourcePins>> SourcePins(const Context& ctx,
                                                        std::string_view id) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "pins", nullptr));
    std::lock_guard lock(mu_);
    return rows_.at(std::string(id)).pins;
  }

  // SnapshotReader:
  Result<catalog::Snapshot> BuildSnapshot(const Context& ctx, std::string_view id) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "snapshot", nullptr));
    std::lock_guard lock(mu_);
    const Row& r = rows_.at(std::string(id));
    if (!r.snapshot) return Error("immutable build catalog missing");
    return *r.snapshot;
  }

  // publiclog::Store: only the live lease holder of the attempt records events.
  cvn::Status AppendPublicLog(const Context& ctx, std::string_view job_id,
                              std::string_view worker_id, int attempt,
                              const publiclog::Kind& kind) override {
    CVN_RETURN_IF_ERROR(Check(ctx, "event", nullptr));
    if (kind.Message().empty()) return Error("invalid public log kind");
    {
      std::lock_guard lock(mu_);
      Row& r = rows_.at(std::string(job_id));
      if (r.worker != worker_id || r.attempts != attempt) return Error("not the lease holder");
      r.events.push_back(kind.Text());
    }
    cv_.notify_all();
    return OkStatus();
  }
  Result<std::vector<publiclog::Event>> ReadPublicLogs(const Context&, std::string_view,
                                                       std::int64_t, int) override {
    return std::vector<publiclog::Event>{};
  }

 private:
  cvn::Status Check(const Context& ctx, std::string_view op, const Job* job) {
    // An ended context is reported before the fault is consulted, so a scripted fault does not see
    // operations of a context that is already done.
    if (cvn::Status ended = ctx.Err(); !ended) {
      return Wrap(ended.error(), fmt::format("{} failed", op));
    }
    Fault fault;
    {
      std::lock_guard lock(mu_);
      // The function is copied and then called without the lock, so a fault may itself use the
      // store, and SetFault may replace it meanwhile.
      fault = fault_;
    }
    if (fault) {
      CVN_RETURN_IF_ERROR(fault(op, job));
    }
    return OkStatus();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Row> rows_;  // ordered by id: claims take the lowest
  // Maps an idempotency key to the id of the job admitted under it.
  std::map<std::string, std::string> keys_;
  int claims_ = 0;
  Fault fault_;
};

// Forwards the operations of job::Store only: a store without any capability.
class PlainStore : public Store {
 public:
  // The store behind it is shared, so a test can give this wrapper to the queue and still inspect
  // the rows through the MemStore.
  explicit PlainStore(std::shared_ptr<MemStore> mem) : mem_(std::move(mem)) {}
  Result<std::optional<Job>> Claim(const Context& c, std::string_view w, Duration l) override {
    return mem_->Claim(c, w, l);
  }
  cvn::Status Create(const Context& c, const Job& j) override { return mem_->Create(c, j); }
  Result<bool> CreateIfRoom(const Context& c, const Job& j, int n) override {
    return mem_->CreateIfRoom(c, j, n);
  }
  Result<Job> Get(const Context& c, std::string_view id) override { return mem_->Get(c, id); }
  Result<HeartbeatResult> Heartbeat(const Context& c, std::string_view id, std::string_view w,
                                    Duration l) override {
    return mem_->Heartbeat(c, id, w, l);
  }
  Result<std::vector<Job>> List(const Context& c, const ListFilter& f) override {
    return mem_->List(c, f);
  }
  Result<std::int64_t> QueuedCount(const Context& c) override { return mem_->QueuedCount(c); }
  Result<ReclaimResult> ReclaimExpired(const Context& c, int m, std::string_view r) override {
    return mem_->ReclaimExpired(c, m, r);
  }
  Result<bool> RequestCancel(const Context& c, std::string_view id) override {
    return mem_->RequestCancel(c, id);
  }
  cvn::Status Update(const Context& c, const Job& j) override { return mem_->Update(c, j); }

 protected:
  std::shared_ptr<MemStore> mem_;
};

// A store that reads snapshots but cannot keep source pins.
class SnapshotOnlyStore : public PlainStore, public SnapshotReader {
 public:
  using PlainStore::PlainStore;
  Result<catalog::Snapshot> BuildSnapshot(const Context& c, std::string_view id) override {
    return mem_->BuildSnapshot(c, id);
  }
};

// What the fake preparers saw and did, shared by every preparer of one test.
struct PrepLog {
  // Guards the recorded calls, the cleanup count and the error, which worker threads and the test
  // both touch.
  std::mutex mu;
  std::vector<EngineSource> live_factory;           // NewPreparer calls
  std::vector<catalog::Snapshot> snapshot_factory;  // NewSnapshotPreparer calls
  std::vector<spec::BuildSpec> prepared;            // specs given to Prepare
  int cleanups = 0;
  std::optional<Error> prepare_error;  // Prepare fails with it when set
  // Prepare reads this without the lock, so it has to be set before a queue starts.
  std::string root;                    // where workspaces are laid out
};

// Lays out "<root>/<job id>/SConstruct" and one directory per module; resolves each requested
// module to a commit (the snapshot entry's pinned commit when there is one).
class FakePreparer : public Preparer {
 public:
  FakePreparer(std::shared_ptr<PrepLog> log, ProgressWriter out,
               std::optional<catalog::Snapshot> snapshot)
      : log_(std::move(log)), out_(std::move(out)), snapshot_(std::move(snapshot)) {}

  cvn::Status Cleanup(const Workspace& ws) override {
    {
      std::lock_guard lock(log_->mu);
      // Counts calls, whether or not there was a directory to remove.
      log_->cleanups++;
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, and the result is dropped, so
    // Cleanup reports success either way.
    std::filesystem::remove_all(ws.Dir, ec);
    return OkStatus();
  }

  Result<Workspace> Prepare(const Context& ctx, std::string_view id,
                            const spec::BuildSpec& spec) override {
    {
      std::lock_guard lock(log_->mu);
      // Recorded before the failure below, so a failing Prepare still counts as one call.
      log_->prepared.push_back(spec);
      if (log_->prepare_error) return *log_->prepare_error;
    }
    CVN_RETURN_IF_ERROR(ctx.Err());
    Workspace ws;
    // The path depends on the job id alone, so two attempts of one job use the same directory and
    // the later one must not start before the earlier has cleaned up.
    ws.Dir = (std::filesystem::path(log_->root) / std::string(id)).string();
    std::filesystem::create_directories(ws.Dir);
    // FakeRunner::Build looks for this file. The temporary stream closes at the end of the
    // statement, so the content is written by then.
    std::ofstream(ws.Dir + "/SConstruct") << "# stand-in engine\n";
    // A ref of 40 characters is taken as a commit and kept, and any other resolves to forty 'a'.
    // So `4.3-stable` gives the 'a' commit, while a retry pinned to forty 'b' reports exactly
    // that.
    bool commit = spec.GodotRef.size() == 40;
    ws.GodotCommit = commit ? spec.GodotRef : std::string(40, 'a');
    for (const spec::ModuleRef& m : spec.Modules) {
      ModuleResolution r;
      r.Name = m.Name;
      r.Endpoint = "https://example.com/" + m.Name + ".git";
      r.Version = "1.0.0";
      r.Ref = "refs/tags/v1.0.0";
      r.DestPath = "modules/" + m.Name;
      r.Commit = std::string(40, 'c');
      if (snapshot_) {
        for (const catalog::Entry& e : snapshot_->Entries) {
          // A pinned commit replaces the default of forty 'c'. An entry with an empty one leaves
          // the default, as does a build without a snapshot.
          if (e.Name == m.Name && !e.PinnedCommit.empty()) r.Commit = e.PinnedCommit;
        }
      }
      std::filesystem::create_directories(ws.Dir + "/" + r.DestPath);
      ws.Modules.push_back(r);
    }
    // This becomes the first line of the build's log when a writer was given.
    if (out_) out_(fmt::format("assembling workspace for {} at {}\n", spec.GodotRef, ws.Dir));
    return ws;
  }

 private:
  std::shared_ptr<PrepLog> log_;
  ProgressWriter out_;
  std::optional<catalog::Snapshot> snapshot_;
};

// A runner whose behaviour each test scripts; by default it writes two lines and returns one
// artifact.
class FakeRunner : public job::Runner {
 public:
  using Behaviour = std::function<Result<std::vector<artifact::Ref>>(
      const Context& ctx, std::string_view id, Output& out)>;

  void Set(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(b);
  }
  std::vector<spec::BuildSpec> Specs() {
    std::lock_guard lock(mu_);
    return specs_;
  }

  static artifact::Ref Artifact(std::string_view id, std::string name, std::int64_t size) {
    artifact::Ref ref;
    ref.JobID = std::string(id);
    ref.Name = std::move(name);
    ref.Size = size;
    return ref;
  }
  static std::vector<artifact::Ref> Artifacts(std::string_view id) {
    // The sizes add up to 42, the byte total a test expects in the success record.
    return {Artifact(id, "godot.linuxbsd.editor.x86_64", 40), Artifact(id, "godot.pck", 2)};
  }

  Result<std::vector<artifact::Ref>> Build(const Context& ctx, std::string_view id,
                                           const Workspace& ws, const spec::BuildSpec& spec,
                                           Output& out) override {
    Behaviour b;
    {
      std::lock_guard lock(mu_);
      specs_.push_back(spec);
      // Copied under the lock and called outside it, because scripted behaviours may block until
      // the context ends and Specs() and Set() must stay usable meanwhile.
      b = behaviour_;
    }
    // Fails the build if Prepare has not laid out the tree or a cleanup has already removed it, so
    // a wrong order of steps shows up even with a scripted behaviour.
    if (!std::filesystem::exists(ws.Dir + "/SConstruct")) return Error("workspace not laid out");
    if (b) return b(ctx, id, out);
    out.Write("scons: building\n");
    out.Write("collected godot.linuxbsd.editor.x86_64\n");
    return Artifacts(id);
  }

 private:
  std::mutex mu_;
  Behaviour behaviour_;
  std::vector<spec::BuildSpec> specs_;
};

}  // namespace cvn::job::testing
