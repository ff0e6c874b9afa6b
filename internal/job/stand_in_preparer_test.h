// Test support for the queue's runs against a real Docker Engine: a preparer that lays out the
// stand-in engine tree (internal/runner/testdata/engine: an SConstruct that builds a small real
// program into bin/) in a workspace directory, with no git and no modules. Shared by the
// queue's docker tests and their worker program (internal/testsupport/queue_worker).
//
// A positive `hold` makes every build of the tree wait that long before it builds: the
// SConstruct is prefixed with a sleep. Unlike the stand_in_sleep SCons argument this is a
// property of the one process's preparer, not of the job, so a later attempt of the same job in
// another process builds at once.
//
// Thread-safety: one preparer serves one job from one thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "internal/job/preparer.h"

namespace cvn::job::testing {

class StandInPreparer final : public Preparer {
 public:
  // `work_dir`: where workspaces go (one directory per job id); `engine_dir`: the stand-in tree
  // to copy; `log`: the job's log (may be empty).
  StandInPreparer(std::string work_dir, std::string engine_dir, std::chrono::seconds hold,
                  ProgressWriter log)
      : work_dir_(std::move(work_dir)),
        engine_dir_(std::move(engine_dir)),
        hold_(hold),
        log_(std::move(log)) {}

  cvn::Status Cleanup(const Workspace& workspace) override {
    if (workspace.Dir.empty()) return OkStatus();
    std::error_code ec;
    std::filesystem::remove_all(workspace.Dir, ec);
    if (ec) return Error(fmt::format("remove {}: {}", workspace.Dir, ec.message()));
    return OkStatus();
  }

  Result<Workspace> Prepare(const Context& ctx, std::string_view job_id,
                            const spec::BuildSpec& spec) override {
    namespace fs = std::filesystem;
    CVN_RETURN_IF_ERROR(ctx.Err());
    std::error_code ec;
    const fs::path dir = fs::absolute(fs::path(work_dir_) / std::string(job_id), ec);
    if (ec) return Error(fmt::format("resolve work dir: {}", ec.message()));
    // An earlier attempt may have left its tree (and its container may still be running in it:
    // removing the directory leaves that container on the old, unlinked tree).
    fs::remove_all(dir, ec);
    if (ec) return Error(fmt::format("remove {}: {}", dir.string(), ec.message()));
    fs::create_directories(dir, ec);
    if (!ec) fs::copy(engine_dir_, dir, fs::copy_options::recursive, ec);
    if (ec) return Error(fmt::format("lay out {}: {}", dir.string(), ec.message()));
    if (hold_.count() > 0) {
      std::ifstream in(dir / "SConstruct");
      std::stringstream original;
      original << in.rdbuf();
      in.close();
      std::ofstream out(dir / "SConstruct", std::ios::trunc);
      out << "import time\n"
          << fmt::format("print(\"stand-in engine: holding {}s\", flush=True)\n", hold_.count())
          << fmt::format("time.sleep({})\n", hold_.count()) << original.str();
      if (!out) return Error(fmt::format("write {}/SConstruct", dir.string()));
    }
    Workspace ws;
    ws.Dir = dir.string();
    ws.GodotCommit = std::string(40, 'e');
    if (log_) {
      log_(fmt::format("laid out the stand-in engine for {} at {}\n", spec.GodotRef, ws.Dir));
    }
    return ws;
  }

 private:
  const std::string work_dir_;
  const std::string engine_dir_;
  const std::chrono::seconds hold_;
  const ProgressWriter log_;
};

}  // namespace cvn::job::testing
