/*
 * Measures what a running build takes from the machine and stops the build once it goes past a
 * limit. A background thread runs one round of checks per interval, combining local file system
 * readings with figures that the probe callbacks supply. The first error a round returns is stored
 * under the mutex, then the stop callback runs and the thread ends. A failed measurement is in
 * general logged once and passed over, so a build goes on when its use cannot be read. The two
 * engine queries here return the kind of figures those probes deliver, each bounded by its own
 * timeout.
 */
#include "internal/runner/limits.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

namespace cvn::runner {

std::string ByteSize(std::int64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double v = static_cast<double>(bytes);
  // Starts at -1 because the first division is what reaches KiB: 1536 becomes 1.5 with unit 0,
  // "1.5 KiB". The bound of 3 keeps larger values in TiB.
  int unit = -1;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  std::string text = fmt::format("{:.1f}", v);
  // Whole values lose their fraction, so 1024 gives "1 KiB".
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return fmt::format("{} {}", text, kUnits[unit]);
}

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(10);

// The integer at `path` in the JSON `body`, or an error.
Result<std::int64_t> IntAt(std::string_view body, const nlohmann::json::json_pointer& path) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("the engine's reply is not JSON");
  // Checking presence and type first keeps at() and get() from throwing on an unexpected reply.
  if (!doc.contains(path) || !doc.at(path).is_number_integer()) {
    return Error(fmt::format("the engine's reply has no {}", path.to_string()));
  }
  return doc.at(path).get<std::int64_t>();
}

}  // namespace

Result<std::int64_t> WritableLayerSize(DockerClient& client, const Context& ctx,
                                       std::string_view id) {
  auto [probe_ctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  Result<HttpResponse> reply =
      client.Do(probe_ctx, DockerClient::Call{.Method = "GET",
                                              .Path = fmt::format("/containers/{}/json", id),
                                              .Query = {{"size", "1"}}});
  Result<std::int64_t> size =
      reply ? IntAt(reply->body, nlohmann::json::json_pointer("/SizeRw")) : reply.error();
  if (!size) return Wrap(size.error(), fmt::format("inspect container {} for its size", id));
  return size;
}

Result<std::int64_t> ProcessCount(DockerClient& client, const Context& ctx, std::string_view id) {
  auto [probe_ctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  Result<HttpResponse> reply = client.Do(
      probe_ctx, DockerClient::Call{.Method = "GET",
                                    .Path = fmt::format("/containers/{}/stats", id),
                                    .Query = {{"stream", "false"}, {"one-shot", "true"}}});
  Result<std::int64_t> count =
      reply ? IntAt(reply->body, nlohmann::json::json_pointer("/pids_stats/current"))
            : reply.error();
  if (!count) {
    return Wrap(count.error(), fmt::format("read the process count of container {}", id));
  }
  return count;
}

LimitWatch::LimitWatch(LimitWatchConfig config, LimitProbes probes, std::function<void()> stop,
                       job::Output& out, const logging::Logger& log)
    : config_(std::move(config)),
      probes_(std::move(probes)),
      stop_(std::move(stop)),
      out_(out),
      log_(log),
      thread_([this] { Loop(); }) {}

LimitWatch::~LimitWatch() { Stop(); }

// After the join no round is running, so the thread makes no further use of the callbacks or the
// output. Must not be called from within stop_, which runs on the watch thread and would then join
// itself.
void LimitWatch::Stop() {
  done_.Notify();
  if (thread_.joinable()) thread_.join();
}

std::optional<Error> LimitWatch::Exceeded() const {
  MutexLock lock(mu_);
  return exceeded_;
}

void LimitWatch::Loop() {
  // The wait comes first, so the first round runs one interval after the start; a notification
  // ends the wait early.
  while (!done_.WaitForNotificationWithTimeout(config_.Interval)) {
    std::optional<Error> passed = Round();
    if (!passed) continue;
    log_.Warn("build stopped at a limit", {{"job", config_.JobID}, {"error", *passed}});
    {
      // Stored before stop_ runs, so that code reacting to the stop already finds the reason in
      // Exceeded().
      MutexLock lock(mu_);
      exceeded_ = std::move(passed);
    }
    stop_();
    return;
  }
}

std::optional<Error> LimitWatch::Round() {
  CheckProcesses();
  // Checked before the build's own use: when both limits are passed, the free space error is
  // reported and the workspace walk is skipped.
  if (std::optional<Error> err = CheckFreeSpace()) return err;
  return CheckDisk();
}

// Each kind of measurement passes its own flag, so a lasting failure logs one line instead of one
// per round.
void LimitWatch::ProbeFailed(bool* logged, std::string_view what, const Error& err) {
  if (*logged) return;
  *logged = true;
  log_.Warn("could not measure a running build",
            {{"job", config_.JobID}, {"what", what}, {"error", err}});
}

std::optional<Error> LimitWatch::CheckDisk() {
  if (config_.DiskLimit <= 0) return std::nullopt;
  std::int64_t used = 0;
  if (Result<std::int64_t> tree = DiskUsage(config_.Workspace); tree) {
    used += *tree;
  } else if (Is(tree.error(), ErrDiskWalkTooDeep)) {
    // A tree too deep to walk cannot be held to the limit, so it ends the build, unlike other walk
    // errors, which count the workspace as 0 for this round.
    return Wrap(tree.error(), "build stopped");
  } else {
    ProbeFailed(&usage_failed_, "workspace", tree.error());
  }
  if (probes_.WritableLayer) {
    // Sizing the layer is the engine's own walk of it, a full comparison with the image under
    // some storage drivers: asked again only after ten times as long as it last took.
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_layer_probe_) {
      if (Result<std::int64_t> layer = probes_.WritableLayer(); layer) {
        layer_bytes_ = *layer;
      } else {
        ProbeFailed(&layer_failed_, "writable layer", layer.error());
      }
      // Counted from the start of the probe: one that took 3 s is repeated no sooner than 30 s
      // after it began. Failed probes are spaced out the same way.
      next_layer_probe_ = now + 10 * (std::chrono::steady_clock::now() - now);
    }
    // Between probes, and after a failed one, the last size read still counts.
    used += layer_bytes_;
  }
  if (used <= config_.DiskLimit) return std::nullopt;
  return Error(
      fmt::format("build stopped: it takes {} of disk, past the per-build disk limit of {} "
                  "(build.disk_limit)",
                  ByteSize(used), ByteSize(config_.DiskLimit)));
}

std::optional<Error> LimitWatch::CheckFreeSpace() {
  if (config_.Reserve <= 0) return std::nullopt;
  for (const std::string& dir : config_.FreeSpaceDirs) {
    struct statvfs vfs {};
    // A directory that is unnamed or cannot be queried is skipped, and the others are still
    // checked.
    if (dir.empty() || ::statvfs(dir.c_str(), &vfs) != 0) continue;
    const auto free =
        static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    if (free >= config_.Reserve) continue;
    return Error(
        fmt::format("build stopped: {} has {} free, below the reserve of {} "
                    "(build.disk_reserve)",
                    dir, ByteSize(free), ByteSize(config_.Reserve)));
  }
  return std::nullopt;
}

void LimitWatch::CheckProcesses() {
  // Once the notice is written the engine is not asked again.
  if (config_.PidsLimit <= 0 || !probes_.Processes || pids_noted_) return;
  Result<std::int64_t> count = probes_.Processes();
  if (!count) {
    ProbeFailed(&pids_failed_, "processes", count.error());
    return;
  }
  // Reaching the limit is enough, as the count cannot be expected to go past it. This only adds a
  // line to the build's output and never stops the build.
  if (*count < config_.PidsLimit) return;
  pids_noted_ = true;
  out_.Write(fmt::format(
      "cvn: this build reached its limit of {} processes (build.pids_limit); starting more fails "
      "inside the build\n",
      config_.PidsLimit));
}

}  // namespace cvn::runner
