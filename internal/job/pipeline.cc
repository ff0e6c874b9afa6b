// The road of one claimed job: what earlier attempts left running removed, preparation, source
// pins, the status writes, the runner, the artifacts and expiry, and the recording of a failed or
// canceled outcome.
//
// Which context each step uses matters. The build context (cancel request, lost lease, time
// limit, shut-down) stops the removal of earlier attempts, the version lookup, the snapshot and
// pin reads, Prepare and the runner's Build. PinBuildSources and public events use the worker's
// context; job writes go through persist, detached from cancellation. So a cancellation that
// arrives after Build has returned no longer stops the job from succeeding.

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/job/queue.h"
#include "internal/publiclog/writer.h"

namespace cvn::job {
namespace {

using namespace std::chrono_literals;

// The limit of one public progress event.
constexpr Duration kPublicEventTimeout = 2s;

// Time since `since`, to the nearest whole second, for log lines.
Duration ElapsedSince(std::chrono::steady_clock::time_point since) {
  return RoundDuration(
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - since), 1s);
}

// The build's output: every write goes to the job's log buffer, the public progress classifier
// and, while trace logging is on, the copy on standard error, in that order.
class JobOutput final : public Output {
 public:
  JobOutput(LogBuffer& buf, publiclog::Writer& progress, prefixWriter* trace)
      : buf_(buf), progress_(progress), trace_(trace) {}

  // Output:
  void Write(std::string_view bytes) override {
    buf_.Write(bytes);
    progress_.Write(bytes);
    if (trace_ != nullptr) trace_->Write(bytes);
  }

 private:
  LogBuffer& buf_;
  publiclog::Writer& progress_;
  prefixWriter* trace_;
};

// The runner's own lines before the build, into the job's log only.
class LogOutput final : public Output {
 public:
  explicit LogOutput(LogBuffer& buf) : buf_(buf) {}

  // Output:
  void Write(std::string_view bytes) override { buf_.Write(bytes); }

 private:
  LogBuffer& buf_;
};

// Runs the preparer's Cleanup once on every way out of the build after a successful Prepare.
class CleanupGuard {
 public:
  CleanupGuard(Preparer& preparer, const Workspace& workspace, std::string_view id,
               const logging::Logger& log)
      : preparer_(preparer), workspace_(workspace), id_(id), log_(log) {}
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() {
    cvn::Status cleaned = preparer_.Cleanup(workspace_);
    if (!cleaned.has_value()) {
      log_.Warn("could not clean up a workspace", {{"job", id_}, {"error", cleaned.error()}});
    }
  }

 private:
  Preparer& preparer_;
  const Workspace& workspace_;
  std::string_view id_;
  const logging::Logger& log_;
};

}  // namespace

cvn::Status Queue::build(const Context& build_ctx, const Context& worker_ctx, Job& job,
                         const std::shared_ptr<LogBuffer>& buf) {
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  publicEvent(worker_ctx, job, publiclog::kKindPreparing);
  CVN_RETURN_IF_ERROR(RemoveEarlierAttempts(build_ctx, job, *buf));
  CVN_ASSIGN_OR_RETURN(Preparation prep, PreparerFor(build_ctx, job, buf));

  log_.Info("preparing workspace",
            {{"job", job.ID}, {"ref", prep.spec.GodotRef}, {"modules", job.Spec.Modules.size()}});
  CVN_ASSIGN_OR_RETURN(Workspace workspace, prep.preparer->Prepare(build_ctx, job.ID, prep.spec));
  log_.Info("workspace ready", {{"job", job.ID},
                                {"commit", workspace.GodotCommit},
                                {"modules", workspace.Modules.size()},
                                {"elapsed", ElapsedSince(t0)}});
  CleanupGuard cleanup(*prep.preparer, workspace, job.ID, log_);

  CVN_RETURN_IF_ERROR(RecordSources(worker_ctx, job, workspace, prep.pins));
  CVN_ASSIGN_OR_RETURN(std::vector<artifact::Ref> artifacts,
                       Compile(build_ctx, worker_ctx, job, workspace, *buf, t0));
  return Publish(worker_ctx, job, std::move(artifacts), t0);
}

cvn::Status Queue::RemoveEarlierAttempts(const Context& build_ctx, const Job& job,
                                         LogBuffer& buf) const {
  auto* remover = dynamic_cast<EarlierAttemptRemover*>(runner_.get());
  if (remover == nullptr) return OkStatus();
  LogOutput out(buf);
  return remover->RemoveEarlierAttempts(build_ctx, job.ID, out);
}

Result<EngineSource> Queue::LiveEngine(const Context& build_ctx,
                                       const spec::BuildSpec& spec) const {
  if (!versions_) {
    if (!spec.Modules.empty()) {
      return Error("this instance cannot resolve module lists: no catalog is configured");
    }
    return EngineSource{};  // the configured repository; nothing to select modules for
  }
  // The version the catalog records for the ref says which repository to build, also without
  // modules: a version registered from a fork must not be built from the configured repository.
  Result<EngineSource> engine = versions_(build_ctx, spec.GodotRef);
  if (engine || !spec.Modules.empty() || !Is(engine.error(), ErrUnknownEngineRef)) return engine;
  // A ref the catalog does not record, built without modules: a ref of the configured repository.
  return EngineSource{};
}

Result<Queue::Preparation> Queue::PreparerFor(const Context& build_ctx, const Job& job,
                                              const std::shared_ptr<LogBuffer>& buf) const {
  Preparation prep;
  prep.spec = job.Spec;  // what the preparer sees; the runner gets job.Spec
  ProgressWriter log_writer = [buf](std::string_view text) { buf->Write(text); };
  if (job.Spec.GodotVersionID == 0) {
    CVN_ASSIGN_OR_RETURN(EngineSource engine, LiveEngine(build_ctx, job.Spec));
    prep.preparer = newPreparer_(engine, log_writer);
    return prep;
  }

  // A catalog build: prepared from the snapshot frozen at submission, and its sources pinned.
  auto* snapshots = dynamic_cast<SnapshotReader*>(store_.get());
  if (snapshots == nullptr || !newSnapshotPreparer_) {
    return Error("immutable preparation unavailable");
  }
  CVN_ASSIGN_OR_RETURN(catalog::Snapshot snapshot, snapshots->BuildSnapshot(build_ctx, job.ID));
  prep.pins = dynamic_cast<pinnedSources*>(store_.get());
  if (prep.pins == nullptr) return Error("source pin persistence unavailable");
  CVN_ASSIGN_OR_RETURN(std::optional<catalog::SourcePins> pins,
                       prep.pins->SourcePins(build_ctx, job.ID));
  if (pins) {
    // An earlier attempt recorded what it built from: build the very same sources again.
    snapshot = snapshot.Pinned(*pins);
    prep.spec.GodotRef = pins->Engine;
  }
  prep.preparer = newSnapshotPreparer_(snapshot, log_writer);
  return prep;
}

cvn::Status Queue::RecordSources(const Context& worker_ctx, Job& job, const Workspace& workspace,
                                 pinnedSources* pin_store) {
  if (pin_store != nullptr) {
    catalog::SourcePins pins;
    pins.Engine = workspace.GodotCommit;
    for (const ModuleResolution& m : workspace.Modules) pins.Modules[m.Name] = m.Commit;
    CVN_RETURN_IF_ERROR(
        pin_store->PinBuildSources(worker_ctx, job.ID, job.WorkerID, job.Attempts, pins));
  }
  job.ResolvedModules = workspace.Modules;
  CVN_RETURN_IF_ERROR(persist(worker_ctx, job));
  return setStatus(worker_ctx, job, kStatusBuilding, "");
}

Result<std::vector<artifact::Ref>> Queue::Compile(const Context& build_ctx,
                                                  const Context& worker_ctx, const Job& job,
                                                  const Workspace& workspace, LogBuffer& buf,
                                                  std::chrono::steady_clock::time_point started) {
  publicEvent(worker_ctx, job, publiclog::kKindCompiling);
  {
    std::string path;
    std::vector<logging::Attr> attrs = {{"job", job.ID},
                                        {"platform", job.Spec.Platform},
                                        {"arch", job.Spec.Arch},
                                        {"target", job.Spec.Target},
                                        {"elapsed", ElapsedSince(started)}};
    for (const logging::Attr& a : logAttrs(job.ID, &path)) attrs.push_back(a);
    log_.Info("compiling", attrs);
  }

  // The classifier runs inside the runner's writes, on the runner's output thread.
  publiclog::Writer progress([this, &worker_ctx, &job](const publiclog::Kind& kind) {
    publicEvent(worker_ctx, job, kind);
  });
  std::unique_ptr<prefixWriter> trace;
  if (log_.Enabled(logging::kLevelTrace)) trace = std::make_unique<prefixWriter>(job.ID);
  JobOutput out(buf, progress, trace.get());
  const std::chrono::steady_clock::time_point t1 = std::chrono::steady_clock::now();
  Result<std::vector<artifact::Ref>> artifacts =
      runner_->Build(build_ctx, job.ID, workspace, job.Spec, out);
  progress.Close();  // classifies an unterminated last line, also after a failure
  if (!artifacts.has_value()) return artifacts.error();
  log_.Info(
      "compiled",
      {{"job", job.ID}, {"artifacts", artifacts->size()}, {"compile_time", ElapsedSince(t1)}});
  return artifacts;
}

cvn::Status Queue::Publish(const Context& worker_ctx, Job& job,
                           std::vector<artifact::Ref> artifacts,
                           std::chrono::steady_clock::time_point started) {
  CVN_RETURN_IF_ERROR(setStatus(worker_ctx, job, kStatusPackaging, ""));
  job.Artifacts = std::move(artifacts);
  log_.Info("packaging", {{"job", job.ID}, {"artifacts", job.Artifacts.size()}});
  publicEvent(worker_ctx, job, publiclog::kKindPublishing);
  if (retention_ > Duration::zero()) {
    job.ExpiresAt = std::chrono::system_clock::now() + retention_;
  }
  CVN_RETURN_IF_ERROR(setStatus(worker_ctx, job, kStatusSucceeded, ""));

  std::vector<std::string> names;
  std::int64_t bytes = 0;
  for (const artifact::Ref& a : job.Artifacts) {
    names.push_back(a.Name);
    bytes += a.Size;
  }
  log_.Info("build succeeded", {{"job", job.ID},
                                {"artifacts", names},
                                {"bytes", bytes},
                                {"elapsed", ElapsedSince(started)}});
  return OkStatus();
}

void Queue::finish(const Context& worker_ctx, Job& job, const run& r, const Error& err,
                   const std::shared_ptr<LogBuffer>& buf) {
  bool lease_lost = false;
  bool canceled = false;
  {
    std::lock_guard lock(mu_);
    lease_lost = r.leaseLost;
    canceled = r.canceled;
  }
  if (lease_lost) {
    log_.Warn("not recording an outcome for a job whose lease was reclaimed",
              {{"job", job.ID}, {"worker", job.WorkerID}});
    return;
  }
  const Status outcome = canceled ? kStatusCanceled : kStatusFailed;
  const std::string text = canceled ? std::string("canceled") : err.Text();

  cvn::Status recorded = setStatus(worker_ctx, job, outcome, text);
  if (recorded.has_value()) {
    std::string path;
    std::vector<logging::Attr> attrs = {{"job", job.ID}};
    if (canceled) {
      for (const logging::Attr& a : logAttrs(job.ID, &path)) attrs.push_back(a);
      log_.Info("build canceled", attrs);
    } else {
      attrs.push_back({"error", err});
      for (const logging::Attr& a : logAttrs(job.ID, &path)) attrs.push_back(a);
      log_.Error("build failed", attrs);
    }
    // A cancel has no cause to name beyond itself: "cvn: build canceled".
    buf->Append(canceled ? std::string("cvn: build canceled")
                         : fmt::format("cvn: build {}: {}", outcome.Text(), text));
    return;
  }
  // A packaging job cannot become canceled; record it failed with the cancel text instead. (When
  // the first write failed in the store, the record already says canceled and this is refused.)
  if (outcome == kStatusCanceled && setStatus(worker_ctx, job, kStatusFailed, "canceled")) return;
  log_.Error("could not record a job's outcome", {{"job", job.ID}, {"error", recorded.error()}});
}

void Queue::publicEvent(const Context& ctx, const Job& job, const publiclog::Kind& kind) const {
  if (!publicLogs_) return;
  auto [event_ctx, cancel] = WithTimeout(ctx, kPublicEventTimeout);
  cvn::Status appended =
      publicLogs_->AppendPublicLog(event_ctx, job.ID, job.WorkerID, job.Attempts, kind);
  if (!appended.has_value()) {
    log_.Warn("could not persist public build progress",
              {{"job", job.ID}, {"error", appended.error()}});
  }
}

std::vector<logging::Attr> Queue::logAttrs(std::string_view id, std::string* path) const {
  Result<std::string> file = logs_.path(id);  // fails without a log directory
  if (!file.has_value()) return {};
  *path = std::move(*file);
  return {{"log", *path}};
}

}  // namespace cvn::job
