// The end-to-end build's world, shared by pipeline_e2e_test.cc and bench/e2e_build_bench.cc and
// therefore free of any test framework: every step returns an error instead of asserting.
//
//   - GitDaemon: git's own daemon on a loopback port. Module endpoints and the submodule URL are
//     git:// URLs served from a local directory, so the submodule passes the remote-only rule of
//     submodule URLs and is fetched over git's pack protocol like any upstream.
//   - MakeRepos: the stand-in engine repository (a copy of internal/runner/testdata/engine,
//     tagged "4.3-stable"), the module "alpha" (its register_types.h declares its initialise and
//     uninitialise functions; its tree pins the submodule thirdparty/lib, added with `git
//     submodule add` from the daemon), the module "beta" that requires alpha, and "lib".
//   - RegisterCatalog: engine version 4.3 and both modules (version "1.0" at tag v1.0) in the
//     store's catalog.
//   - Recorder: thin wrappers around the real preparer factories and the real runner that note,
//     per job, the status the store shows when preparation and the build start, the module files
//     the workspace held when Prepare returned, when each stage began and ended, and when Cleanup
//     ran. They change nothing the pipeline sees.
//   - NewStack: the source assembler over the store's live catalog, the Docker runner with a
//     file artifact store, and a QueueConfig wired through a Recorder.
//
// Thread-safety: GitDaemon and the Make/Register functions are for the set-up thread. A Recorder
// may be called from the queue's workers and the test thread at once.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/artifact/fs_store.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/catalog/catalog.h"
#include "internal/gitcmd/runner.h"
#include "internal/job/preparer.h"
#include "internal/job/queue.h"
#include "internal/registry/registry.h"
#include "internal/runner/runner.h"
#include "internal/source/assembler.h"
#include "internal/source/preparer.h"
#include "internal/store/postgres.h"

namespace cvn::job::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one fixture git command (the arguments after "git") and returns its trimmed output.
using GitFunc = std::function<Result<std::string>(const std::vector<std::string>& args)>;

// The engine version of the fixture.
inline constexpr std::string_view kEngineRef = "4.3-stable";

// `git daemon` serving every repository below a directory at git://127.0.0.1:<port>/<path>, for
// the life of the object. The daemon and whatever it forked are killed on destruction.
class GitDaemon {
 public:
  static Result<std::unique_ptr<GitDaemon>> Start(const std::string& base_dir) {
    Error last("git daemon: no attempt made");
    // The port is picked free and then handed to the daemon; another process may take it in
    // between, so a daemon that does not come up is tried again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      Result<int> port = FreePort();
      if (!port.has_value()) return port.error();
      auto daemon = std::unique_ptr<GitDaemon>(new GitDaemon(*port));
      ProcessOptions opts;
      opts.argv = {"git",
                   "daemon",
                   "--reuseaddr",
                   "--export-all",
                   "--informative-errors",
                   "--listen=127.0.0.1",
                   fmt::format("--port={}", *port),
                   "--base-path=" + base_dir,
                   base_dir};
      opts.env = Environ();
      opts.max_output = 1 << 16;
      Result<Process> proc = Process::Start(daemon->ctx_, std::move(opts));
      if (!proc.has_value()) return WrapProcessError(proc.error(), "start git daemon");
      daemon->proc_.emplace(std::move(*proc));
      for (int i = 0; i < 250; ++i) {
        if (Accepts(*port)) return daemon;
        std::this_thread::sleep_for(20ms);
      }
      last = Error(fmt::format("git daemon did not listen on 127.0.0.1:{}", *port));
    }
    return last;
  }

  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;
  ~GitDaemon() {
    cancel_();
    if (proc_) IgnoreError(proc_->Wait(), "killed: its error says so, and nobody needs it");
  }

  // The URL of the repository at `path` below the served directory.
  std::string URL(std::string_view path) const {
    return fmt::format("git://127.0.0.1:{}/{}", port_, path);
  }

 private:
  explicit GitDaemon(int port) : port_(port) {
    auto [ctx, cancel] = WithCancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  static Result<int> FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError("socket", "", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int err = errno;
      ::close(fd);
      return ErrnoError("bind", "127.0.0.1:0", err);
    }
    ::close(fd);
    return static_cast<int>(ntohs(addr.sin_port));
  }

  static bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  int port_;
  Context ctx_;
  CancelFunc cancel_;
  std::optional<Process> proc_;
};

// Writes `files` (path -> content) below `dir`.
inline cvn::Status WriteFiles(const std::string& dir,
                              const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    const fs::path p = fs::path(dir) / path;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return ErrnoError("mkdir", p.parent_path().string(), ec.value());
    std::ofstream out(p, std::ios::binary);
    out << content;
    if (!out.flush()) return Error("write " + p.string());
  }
  return OkStatus();
}

// The fixture's repositories. Module repositories and lib lie below `Served`, which the daemon
// serves; the engine is a local repository.
struct Repos {
  std::string Engine;        // local path of the engine repository
  std::string EngineCommit;  // the commit of tag 4.3-stable
  std::string Served;        // the daemon's base directory
  std::string AlphaCommit, BetaCommit, LibCommit;
};

// register_types.h of a module that declares the initialise and uninitialise functions of
// directory `name`, as an engine module does.
inline std::string RegisterTypes(std::string_view name) {
  return fmt::format(
      "#pragma once\n\n#include \"modules/register_module_types.h\"\n\n"
      "void initialize_{0}_module(ModuleInitializationLevel p_level);\n"
      "void uninitialize_{0}_module(ModuleInitializationLevel p_level);\n",
      name);
}

// The arguments of a commit of everything staged in `repo`. The server's git reads no
// configuration of the host's user, so the author is named on the command line.
inline std::vector<std::string> CommitArgs(const std::string& repo, const std::string& message) {
  return {
      "-C", repo, "-c",   "user.name=Fixture", "-c", "user.email=fixture@example.invalid", "commit",
      "-q", "-m", message};
}

// Makes the repositories below `root`: the engine from the stand-in tree at `engine_src`, and the
// modules below root/served, whose submodule URL names `daemon` (which must serve
// root/served).
inline Result<Repos> MakeRepos(const GitFunc& git, const std::string& root,
                               const std::string& engine_src, const GitDaemon& daemon) {
  Repos r;
  r.Engine = root + "/engine";
  r.Served = root + "/served";
  std::error_code ec;
  fs::create_directories(r.Engine, ec);
  if (!ec) fs::copy(engine_src, r.Engine, fs::copy_options::recursive, ec);
  if (ec) return ErrnoError("copy", engine_src, ec.value());

  auto commit = [&](const std::string& repo, const std::string& message,
                    const std::string& tag) -> Result<std::string> {
    CVN_RETURN_IF_ERROR(git({"-C", repo, "add", "-A"}));
    CVN_RETURN_IF_ERROR(git(CommitArgs(repo, message)));
    CVN_RETURN_IF_ERROR(git({"-C", repo, "tag", tag}));
    return git({"-C", repo, "rev-parse", "HEAD"});
  };
  auto init = [&](const std::string& repo) -> cvn::Status {
    CVN_RETURN_IF_ERROR(git({"init", "-q", "-b", "main", repo}));
    return OkStatus();
  };

  CVN_RETURN_IF_ERROR(init(r.Engine));
  CVN_ASSIGN_OR_RETURN(r.EngineCommit,
                       commit(r.Engine, "stand-in engine", std::string(kEngineRef)));

  const std::string lib = r.Served + "/lib.git";
  CVN_RETURN_IF_ERROR(init(lib));
  CVN_RETURN_IF_ERROR(WriteFiles(lib, {{"lib.h", "#define ALPHA_LIB 1\n"}}));
  CVN_ASSIGN_OR_RETURN(r.LibCommit, commit(lib, "lib", "v1.0"));

  const std::string alpha = r.Served + "/alpha.git";
  CVN_RETURN_IF_ERROR(init(alpha));
  CVN_RETURN_IF_ERROR(WriteFiles(alpha, {{"register_types.h", RegisterTypes("alpha")},
                                         {"config.py",
                                          "def can_build(env, platform):\n    return True\n\n\n"
                                          "def configure(env):\n    pass\n"}}));
  CVN_RETURN_IF_ERROR(
      git({"-C", alpha, "submodule", "add", "-q", daemon.URL("lib.git"), "thirdparty/lib"}));
  CVN_ASSIGN_OR_RETURN(r.AlphaCommit, commit(alpha, "alpha with lib", "v1.0"));

  const std::string beta = r.Served + "/beta.git";
  CVN_RETURN_IF_ERROR(init(beta));
  CVN_RETURN_IF_ERROR(WriteFiles(beta, {{"register_types.h", RegisterTypes("beta")}}));
  CVN_ASSIGN_OR_RETURN(r.BetaCommit, commit(beta, "beta", "v1.0"));
  return r;
}

// Registers engine version "4.3 stable" (ref 4.3-stable, repository `engine_repo`, 4.3) and the
// modules alpha and beta (endpoints on `daemon`; version "1.0" at refs/tags/v1.0 for Godot 4.0
// and later; beta requires alpha). Returns the engine version's id.
inline Result<std::int64_t> RegisterCatalog(const Context& ctx, store::Postgres& pg,
                                            const std::string& engine_repo,
                                            const GitDaemon& daemon) {
  CVN_ASSIGN_OR_RETURN(
      store::GodotVersion engine,
      pg.UpsertGodotVersion(
          ctx, store::GodotVersion{
                   0, "4.3 stable", std::string(kEngineRef), engine_repo, 4, 3, true, {}}));
  for (const std::string name : {"alpha", "beta"}) {
    store::Module m;
    m.Name = name;
    m.Endpoint = daemon.URL(name + ".git");
    m.Description = "the " + name + " module";
    CVN_RETURN_IF_ERROR(pg.UpsertModule(ctx, m));
    store::ModuleVersion v;
    v.Version = "1.0";
    v.Ref = "refs/tags/v1.0";
    v.MinGodotMajor = 4;
    v.MinGodotMinor = 0;
    if (name == "beta") v.Requires = {"alpha"};
    CVN_RETURN_IF_ERROR(pg.AddModuleVersion(ctx, name, v));
  }
  return engine.ID;
}

// What one job's run looked like from inside the pipeline.
struct Trace {
  std::string StatusAtPrepare;  // the stored status when Prepare was called
  std::string StatusAtBuild;    // the stored status when Build was called
  std::string Dir;              // the workspace directory Prepare returned
  // Regular files below <workspace>/modules when Prepare returned, relative to the workspace.
  std::vector<std::string> ModuleFiles;
  Time PrepareStart{}, Prepared{}, BuildStart{}, Built{}, CleanedUp{};
  int Prepares = 0, Builds = 0, Cleanups = 0;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  explicit Recorder(std::shared_ptr<job::Store> store) : store_(std::move(store)) {}

  // The factories' preparers, observed.
  PreparerFactory Observe(PreparerFactory inner) {
    return [self = shared_from_this(), inner = std::move(inner)](
               const EngineSource& engine, ProgressWriter log) -> std::unique_ptr<Preparer> {
      return std::make_unique<ObservingPreparer>(inner(engine, std::move(log)), self);
    };
  }
  SnapshotPreparerFactory Observe(SnapshotPreparerFactory inner) {
    return [self = shared_from_this(), inner = std::move(inner)](
               const catalog::Snapshot& snapshot, ProgressWriter log) -> std::unique_ptr<Preparer> {
      return std::make_unique<ObservingPreparer>(inner(snapshot, std::move(log)), self);
    };
  }
  // The runner, observed.
  std::shared_ptr<job::Runner> Observe(std::shared_ptr<job::Runner> inner) {
    return std::make_shared<ObservingRunner>(std::move(inner), shared_from_this());
  }

  Trace Of(const std::string& job_id) {
    std::lock_guard lock(mu_);
    return traces_[job_id];
  }

  // Waits until Cleanup of the job's workspace has returned; false after `timeout`.
  bool WaitCleanedUp(const std::string& job_id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return traces_[job_id].Cleanups > 0; });
  }

 private:
  class ObservingPreparer final : public Preparer {
   public:
    ObservingPreparer(std::unique_ptr<Preparer> inner, std::shared_ptr<Recorder> rec)
        : inner_(std::move(inner)), rec_(std::move(rec)) {}

    cvn::Status Cleanup(const Workspace& workspace) override {
      cvn::Status st = inner_->Cleanup(workspace);
      rec_->update(job_id_, [](Trace& t) {
        t.CleanedUp = std::chrono::system_clock::now();
        ++t.Cleanups;
      });
      return st;
    }

    Result<Workspace> Prepare(const Context& ctx, std::string_view job_id,
                              const spec::BuildSpec& spec) override {
      job_id_ = std::string(job_id);
      const std::string status = rec_->StatusOf(ctx, job_id_);
      rec_->update(job_id_, [&](Trace& t) {
        t.StatusAtPrepare = status;
        t.PrepareStart = std::chrono::system_clock::now();
        ++t.Prepares;
      });
      Result<Workspace> ws = inner_->Prepare(ctx, job_id, spec);
      const Time done = std::chrono::system_clock::now();
      std::vector<std::string> files;
      if (ws.has_value()) files = ModuleFiles(ws->Dir);
      rec_->update(job_id_, [&](Trace& t) {
        t.Prepared = done;
        if (ws.has_value()) t.Dir = ws->Dir;
        t.ModuleFiles = std::move(files);
      });
      return ws;
    }

   private:
    static std::vector<std::string> ModuleFiles(const std::string& dir) {
      std::vector<std::string> out;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(fs::path(dir) / "modules", ec), end;
           !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
          out.push_back(fs::relative(it->path(), dir).generic_string());
        }
      }
      std::sort(out.begin(), out.end());
      return out;
    }

    std::unique_ptr<Preparer> inner_;
    std::shared_ptr<Recorder> rec_;
    std::string job_id_;
  };

  class ObservingRunner final : public job::Runner {
   public:
    ObservingRunner(std::shared_ptr<job::Runner> inner, std::shared_ptr<Recorder> rec)
        : inner_(std::move(inner)), rec_(std::move(rec)) {}

    Result<std::vector<artifact::Ref>> Build(const Context& ctx, std::string_view job_id,
                                             const Workspace& workspace,
                                             const spec::BuildSpec& spec, Output& out) override {
      const std::string id(job_id);
      const std::string status = rec_->StatusOf(ctx, id);
      rec_->update(id, [&](Trace& t) {
        t.StatusAtBuild = status;
        t.BuildStart = std::chrono::system_clock::now();
        ++t.Builds;
      });
      Result<std::vector<artifact::Ref>> refs = inner_->Build(ctx, job_id, workspace, spec, out);
      rec_->update(id, [](Trace& t) { t.Built = std::chrono::system_clock::now(); });
      return refs;
    }

   private:
    std::shared_ptr<job::Runner> inner_;
    std::shared_ptr<Recorder> rec_;
  };

  std::string StatusOf(const Context& ctx, const std::string& job_id) {
    Result<Job> job = store_->Get(ctx, job_id);
    return job.has_value() ? job->Status.Text() : "error: " + job.error().Text();
  }

  void update(const std::string& job_id, const std::function<void(Trace&)>& fn) {
    {
      std::lock_guard lock(mu_);
      fn(traces_[job_id]);
    }
    cv_.notify_all();
  }

  const std::shared_ptr<job::Store> store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Trace> traces_;  // protected by mu_
};

// Everything a queue over the fixture needs.
struct Stack {
  // The shared assembler, as start-up builds it.
  source::Assembler Assembler = source::NewAssembler("", "", "");
  std::shared_ptr<runner::DockerRunner> Docker;
  std::shared_ptr<artifact::FSStore> Artifacts;
  std::shared_ptr<e2e::Recorder> Recorder;
  QueueConfig Config;
};

// The stack below `root` (workspaces/, artifacts/, logs/) with its mirror cache at `cache_dir`:
// the assembler of engine repository `engine_repo` with the registry over `pg`'s live catalog,
// the Docker runner on `docker_host` with the local builder images (cvn/<platform>:latest) and
// bind-mounted workspaces, and a QueueConfig with both preparer factories, the engine-version
// lookup, public progress in `pg`, log files and a 200 ms poll interval.
inline Result<Stack> NewStack(const Context& ctx, const std::shared_ptr<store::Postgres>& pg,
                              const std::string& docker_host, const std::string& root,
                              const std::string& engine_repo, const std::string& cache_dir,
                              logging::Logger log = {}) {
  Stack s;
  for (const char* dir : {"/workspaces", "/artifacts", "/logs"}) {
    std::error_code ec;
    fs::create_directories(root + dir, ec);
    if (ec) return ErrnoError("mkdir", root + dir, ec.value());
  }
  s.Assembler = source::NewAssembler(engine_repo, cache_dir, root + "/workspaces",
                                     std::make_shared<const registry::Registry>(
                                         registry::Registry::New(pg, gitcmd::Runner{}, cache_dir)),
                                     gitcmd::Runner{});

  s.Artifacts = artifact::NewFSStore(root + "/artifacts");
  runner::Options o;
  o.Host = docker_host;
  o.ImagePrefix = "cvn/";
  o.ImageTag = "latest";
  o.Jobs = 2;
  o.Store = s.Artifacts;
  o.WorkspaceMount = std::string(runner::kWorkspaceMountBind);
  o.Log = log;
  CVN_ASSIGN_OR_RETURN(s.Docker, runner::NewDockerRunner(ctx, std::move(o)));

  s.Recorder = std::make_shared<e2e::Recorder>(pg);
  QueueConfig& c = s.Config;
  c.PublicLogs = pg;
  c.Store = pg;
  c.Runner = s.Recorder->Observe(std::shared_ptr<job::Runner>(s.Docker));
  c.NewPreparer = s.Recorder->Observe(source::NewSourcePreparerFactory(s.Assembler));
  c.NewSnapshotPreparer =
      s.Recorder->Observe(source::NewSourceSnapshotPreparerFactory(s.Assembler));
  c.Versions = [pg](const Context& vctx, std::string_view ref) -> Result<EngineSource> {
    CVN_ASSIGN_OR_RETURN(store::GodotVersion v, pg->GodotVersionByRef(vctx, ref));
    return EngineSource{.Repo = v.Repo, .Major = v.Major, .Minor = v.Minor};
  };
  c.LogDir = root + "/logs";
  c.PollInterval = 200ms;
  c.Log = std::move(log);
  return s;
}

// Polls the store until the job is terminal; the last record read, or an error after `timeout`.
inline Result<Job> WaitTerminal(const Context& ctx, job::Store& store, const std::string& job_id,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    CVN_ASSIGN_OR_RETURN(Job job, store.Get(ctx, job_id));
    if (job.Status.Terminal()) return job;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(fmt::format("job {} is still {} after {}s", job_id, job.Status.Text(),
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace cvn::job::e2e
