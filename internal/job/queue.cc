// The build queue: admission, worker loops, heartbeats, the reaper, cancellation and logs. The
// road of one claimed job (build, finish) is in pipeline.cc.

#include "internal/job/queue.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/storable.h"

namespace cvn::job {
namespace {

using namespace std::chrono_literals;

// The limit of every job write and heartbeat, which run detached from cancellation.
constexpr Duration kWriteTimeout = 30s;

// A Ticker needs a positive period; a lease of a few nanoseconds would otherwise give none.
Duration TickPeriod(Duration d) { return d > Duration::zero() ? d : Duration(1); }

std::string HostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "unknown";
  return std::string(buf.data());
}

}  // namespace

std::string newWorkerID(const RandomSource& random) {
  std::string host = HostName();
  long pid = static_cast<long>(::getpid());
  Result<std::string> bytes = random(6);
  if (!bytes.has_value() || bytes->size() != 6) return fmt::format("{}/{}", host, pid);
  return fmt::format("{}/{}/{}", host, pid, HexEncode(*bytes));
}

std::string newWorkerID() {
  return newWorkerID([](std::size_t n) { return RandomBytes(n); });
}

Result<std::shared_ptr<Queue>> NewQueue(QueueConfig config) {
  if (!config.Store) return Error("job: a queue needs a store");
  if (!config.Runner) return Error("job: a queue needs a runner");
  if (!config.NewPreparer) return Error("job: a queue needs a preparer factory");
  // Lease first: the heartbeat default is a third of the effective lease.
  if (config.Lease <= Duration::zero()) config.Lease = kDefaultLease;
  if (config.WorkerID.empty()) config.WorkerID = newWorkerID();
  // A default-constructed Log already is the process default logger.
  if (config.Workers <= 0) config.Workers = kDefaultWorkers;
  if (config.Timeout <= Duration::zero()) config.Timeout = kDefaultBuildTimeout;
  if (config.Capacity <= 0) config.Capacity = kDefaultQueueCapacity;
  if (config.HeartbeatInterval <= Duration::zero()) config.HeartbeatInterval = config.Lease / 3;
  if (config.PollInterval <= Duration::zero()) config.PollInterval = kDefaultPollInterval;
  if (config.MaxAttempts <= 0) config.MaxAttempts = kDefaultMaxAttempts;
  return std::shared_ptr<Queue>(new Queue(std::move(config)));
}

Queue::Queue(QueueConfig config)
    : publicLogs_(std::move(config.PublicLogs)),
      store_(std::move(config.Store)),
      runner_(std::move(config.Runner)),
      newPreparer_(std::move(config.NewPreparer)),
      newSnapshotPreparer_(std::move(config.NewSnapshotPreparer)),
      versions_(std::move(config.Versions)),
      logs_(LogStore{.Dir = std::move(config.LogDir), .MaxBytes = config.LogMaxBytes}),
      logCapacity_(config.LogCapacity),
      workers_(config.Workers),
      timeout_(config.Timeout),
      retention_(config.Retention),
      capacity_(config.Capacity),
      workerID_(std::move(config.WorkerID)),
      lease_(config.Lease),
      heartbeatInterval_(config.HeartbeatInterval),
      pollInterval_(config.PollInterval),
      maxAttempts_(config.MaxAttempts),
      log_(std::move(config.Log)) {}

// A full channel already holds a wake-up, so a refused send loses nothing.
void Queue::notify() { wake_.TrySend(std::monostate{}); }

Result<Job> Queue::Submit(const Context& ctx, const spec::BuildSpec& spec,
                          const SubmitOptions& options) {
  CVN_RETURN_IF_ERROR(spec::Validate(spec));
  // One instant for the id and CreatedAt; system_clock counts UTC.
  Job job = New(spec, std::chrono::system_clock::now());
  job.TokenID = options.TokenID;
  job.GodotVersionID = options.GodotVersionID;
  if (options.Anonymous) {
    auto* admitter = dynamic_cast<AnonymousAdmitter*>(store_.get());
    if (admitter == nullptr) return Error("anonymous admission unavailable");
    CVN_ASSIGN_OR_RETURN(Job admitted, admitter->AdmitAnonymous(ctx, job, *options.Anonymous));
    notify();
    return admitted;
  }
  CVN_ASSIGN_OR_RETURN(bool stored, store_->CreateIfRoom(ctx, job, capacity_));
  if (!stored) return ErrQueueFull;
  notify();
  return job;
}

cvn::Status Queue::Start(const Context& ctx) {
  std::vector<std::jthread> loops;
  loops.reserve(static_cast<std::size_t>(workers_) + 1);
  wg_.Add(workers_ + 1);
  for (int i = 0; i < workers_; ++i) {
    // Each loop claims under an identity of its own, so a loop whose lease lapsed and was handed
    // to another loop of this process fails its next heartbeat and update like any other holder.
    loops.emplace_back([this, ctx, loop_id = fmt::format("{}/{}", workerID_, i + 1)] {
      workLoop(ctx, loop_id);
      wg_.Done();
    });
  }
  loops.emplace_back([this, ctx] {
    reapLoop(ctx);
    wg_.Done();
  });

  ctx.Wait();
  {
    // The one place that calls cancel functions under mu_: the flags stay as they are, so these
    // builds are recorded as failures with the context's text.
    std::lock_guard lock(mu_);
    for (auto& [id, r] : running_) r->cancel();
  }
  wg_.Wait();
  loops.clear();  // joins
  return ctx.Err();
}

void Queue::workLoop(const Context& ctx, const std::string& loopID) {
  Ticker ticker(TickPeriod(pollInterval_));
  while (!ctx.Done()) {
    Result<std::optional<Job>> claimed = store_->Claim(ctx, loopID, lease_);
    if (!claimed.has_value()) {
      if (!ctx.Done()) log_.Error("could not claim a job", {{"error", claimed.error()}});
    } else if (claimed->has_value()) {
      work(ctx, std::move(**claimed));
      continue;  // look for the next job at once
    }
    std::optional<std::monostate> woken;
    if (!Select(ctx, {ticker.TickCase(), wake_.ReceiveCase(&woken)}).has_value()) return;
  }
}

void Queue::reapLoop(const Context& ctx) {
  Ticker ticker(TickPeriod(lease_ / 2));
  while (ticker.Wait(ctx)) {
    Result<ReclaimResult> reclaimed = store_->ReclaimExpired(ctx, maxAttempts_, kReclaimReason);
    if (!reclaimed.has_value()) {
      if (!ctx.Done()) {
        log_.Error("could not reclaim expired leases", {{"error", reclaimed.error()}});
      }
      continue;
    }
    if (reclaimed->Requeued > 0) {
      log_.Info("returned jobs to the queue after their leases lapsed",
                {{"count", reclaimed->Requeued}});
      notify();
    }
    if (reclaimed->Failed > 0) {
      log_.Warn("failed jobs that exhausted their attempts", {{"count", reclaimed->Failed}});
    }
  }
}

void Queue::work(const Context& ctx, Job job) {
  WaitOutEarlierRun(job.ID);
  auto [build_ctx, cancel_build] = WithTimeout(ctx, timeout_);
  auto r = std::make_shared<run>();
  r->cancel = cancel_build.Func();
  r->worker = job.WorkerID;
  std::shared_ptr<LogBuffer> buf;
  {
    // The log file and the live buffer appear together: a viewer that finds the file of a build
    // that has not ended and then asks for the live buffer (under this lock) gets it, and never
    // replays the file, empty at first, as if the build were over.
    std::lock_guard lock(mu_);
    buf = newBuffer(logs_, logCapacity_, job.ID, log_);
    r->buf = buf;
    running_[job.ID] = r;
  }
  log_.Info("build claimed", {{"job", job.ID},
                              {"worker", job.WorkerID},
                              {"attempt", job.Attempts},
                              {"ref", job.Spec.GodotRef},
                              {"platform", job.Spec.Platform},
                              {"arch", job.Spec.Arch},
                              {"target", job.Spec.Target}});
  auto [heartbeat_ctx, cancel_heartbeat] = WithCancel(ctx);
  std::jthread beats([this, heartbeat_ctx = heartbeat_ctx, id = job.ID, worker = job.WorkerID, r] {
    heartbeat(heartbeat_ctx, id, worker, r);
  });

  cvn::Status built = build(build_ctx, ctx, job, buf);
  if (!built.has_value()) {
    if (Is(built.error(), ErrLeaseLost)) {
      log_.Warn(
          "finished a build whose lease had been reclaimed; its outcome is not ours to record",
          {{"job", job.ID}, {"worker", job.WorkerID}});
    } else {
      finish(ctx, job, *r, built.error(), buf);
    }
  }

  cancel_heartbeat();
  // Closed before the run is forgotten: a bounded log file gets its last lines at the close, and a
  // viewer that no longer finds the run replays the file, which must then be whole.
  buf->Close();
  {
    std::lock_guard lock(mu_);
    // Only our own entry: after a lapsed lease another loop of this process may run the job now.
    if (auto it = running_.find(job.ID); it != running_.end() && it->second == r) {
      running_.erase(it);
    }
  }
  beats.join();  // at most one heartbeat write in flight, bounded by its 30 s limit
  r->ended.Notify();
}

void Queue::WaitOutEarlierRun(const std::string& id) {
  std::shared_ptr<run> earlier;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) earlier = it->second;
  }
  if (!earlier) return;
  MarkLeaseLost(id, *earlier);
  // It ends: its build context is canceled, and its last write is bounded by kWriteTimeout.
  earlier->ended.WaitForNotification();
}

void Queue::MarkLeaseLost(const std::string& id, run& r) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !r.leaseLost;
    r.leaseLost = true;
  }
  if (first) {
    log_.Warn("lost a job's lease; stopping the build", {{"job", id}, {"worker", r.worker}});
  }
  r.cancel();
}

void Queue::heartbeat(const Context& ctx, const std::string& id, const std::string& worker,
                      const std::shared_ptr<run>& r) {
  Ticker ticker(TickPeriod(heartbeatInterval_));
  while (ticker.Wait(ctx)) {
    auto [beat_ctx, cancel_beat] = WithTimeout(WithoutCancel(ctx), kWriteTimeout);
    Result<HeartbeatResult> beat = store_->Heartbeat(beat_ctx, id, worker, lease_);
    if (!beat.has_value()) {
      log_.Warn("could not extend a job's lease", {{"job", id}, {"error", beat.error()}});
      continue;
    }
    if (!beat->Held) {
      MarkLeaseLost(id, *r);
      return;
    }
    if (beat->CancelRequested) {
      {
        std::lock_guard lock(mu_);
        r->canceled = true;
      }
      r->cancel();
      return;
    }
  }
}

cvn::Status Queue::Cancel(const Context& ctx, std::string_view id) {
  CVN_ASSIGN_OR_RETURN(Job job, store_->Get(ctx, id));
  if (job.Status.Terminal() || job.Status == kStatusPackaging) {
    return Error::WithCause(fmt::format("{}: it is {}", ErrNotCancelable.Text(), job.Status.Text()),
                            ErrNotCancelable);
  }
  CVN_ASSIGN_OR_RETURN(bool recorded, store_->RequestCancel(ctx, id));
  if (!recorded) {
    return Error::WithCause(fmt::format("{}: it is no longer cancelable", ErrNotCancelable.Text()),
                            ErrNotCancelable);
  }
  std::shared_ptr<run> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) {
      r = it->second;
      r->canceled = true;
    }
  }
  if (r) r->cancel();
  return OkStatus();
}

std::shared_ptr<LogBuffer> Queue::Logs(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second->buf;
}

Result<std::unique_ptr<ReadCloser>> Queue::LogFile(std::string_view id) const {
  return logs_.Open(id);
}

cvn::Status Queue::setStatus(const Context& ctx, Job& job, const Status& status,
                             std::string_view error_text) {
  CVN_RETURN_IF_ERROR(job.SetStatus(status, std::chrono::system_clock::now()));
  // The text quotes what git and the builder printed, which may hold bytes the store cannot
  // keep; they are replaced so that the outcome is recorded whatever the text holds.
  if (!error_text.empty()) job.Error = StorableText(error_text);
  return persist(ctx, job);
}

cvn::Status Queue::persist(const Context& ctx, const Job& job) {
  auto [write_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kWriteTimeout);
  return store_->Update(write_ctx, job);
}

}  // namespace cvn::job
