// Hostile trees through workspace assembly: engine trees and modules that try to write outside
// the workspace, fill the disk, nest past any clean-up, rewrite their own content or hold the
// worker after a cancel. Each is refused with an error that names what stopped it, and leaves
// nothing behind.
#include "internal/testsupport/hostile_git_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/gitcmd/mirror.h"
#include "internal/source/assembler.h"
#include "internal/source/git_fixture_test.h"
#include "internal/testsupport/open_file_limit_test.h"

namespace cvn::source {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testsupport::OpenFileLimit;

// Limits a real engine with a few dozen modules stays far under, scaled down where a row needs
// to reach one quickly.
constexpr registry::ExportLimits kLimits{
    .MaxBytes = std::int64_t{1} << 30, .MaxFiles = 100000, .MaxDepth = 64, .MaxPathLength = 1024};

class HostileTreesTest : public testing::SourceGitTest {
 protected:
  void SetUp() override {
    testing::SourceGitTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    work_ = dir_ + "/workspaces";
    host_ = dir_ + "/host";
    fs::create_directories(host_);
  }

  std::vector<std::string> GitEnv() const {
    return {"PATH=" + std::string(::getenv("PATH")), "HOME=" + dir_, "GIT_CONFIG_NOSYSTEM=1"};
  }

  // Commits `repo` (everything in its work tree first, unless `add` is false) and tags it
  // 4.3-stable.
  std::string CommitAndTag(const std::string& repo, bool add = true) {
    if (add) Git({"-C", repo, "add", "-A"});
    Git({"-C", repo, "commit", "-q", "--allow-empty", "-m", "hostile"});
    Git({"-C", repo, "tag", "-f", "4.3-stable"});
    return Git({"-C", repo, "rev-parse", "HEAD"});
  }

  // Stages the work tree, then the 10 GB blob of zeros at `path` without writing the file (so
  // commit without staging again).
  void StageSparse(const std::string& repo, const std::string& path) {
    Git({"-C", repo, "add", "-A"});
    ASSERT_TRUE(testsupport::WriteSparseBlob(repo + "/.git"));
    Git({"-C", repo, "update-index", "--add", "--cacheinfo",
         "100644," + std::string(testsupport::kSparseBlob) + "," + path});
  }

  // A module repository committed through fast-import (paths of any depth).
  std::string ImportModule(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string repo = Repo(name);
    const std::string out = testsupport::RunGit(GitEnv(), {"-C", repo, "fast-import", "--quiet"},
                                                testsupport::FastImport("main", true, files));
    EXPECT_FALSE(out.starts_with("git failed")) << out;
    return repo;
  }

  // An engine repository committed through fast-import and tagged 4.3-stable; its commit.
  std::string ImportEngine(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string repo = ImportModule(name, files);
    Git({"-C", repo, "tag", "-f", "4.3-stable", "main"});
    return Git({"-C", repo, "rev-parse", "main"});
  }

  // Makes the module mirror of `name` a local copy of its repository (its objects hard-linked),
  // as if it had been fetched: a fetch of a 10 GB blob is not what these tests are about.
  void SeedModuleMirror(const std::string& name) {
    const std::string mirror = gitcmd::MirrorPath(cache_, "module", URL(name));
    fs::create_directories(fs::path(mirror).parent_path());
    Git({"clone", "-q", "--mirror", dir_ + "/" + name + ".git", mirror});
    Git({"-C", mirror, "remote", "set-url", "origin", URL(name)});
  }

  Assembler For(const std::string& engine, const std::vector<catalog::Entry>& entries,
                registry::ExportLimits limits, testing::LineLog& log) {
    return NewAssembler(engine, cache_, work_, Over(entries), {}, limits)
        .ForJob({"", 4, 3}, log.Writer());
  }

  static spec::BuildSpec Spec(std::vector<std::string> modules) {
    spec::BuildSpec s;
    s.GodotRef = "4.3-stable";
    for (std::string& m : modules) s.Modules.push_back({std::move(m), "", ""});
    return s;
  }

  // The worktrees the engine mirror of `engine` still records.
  std::vector<std::string> Records(const std::string& engine) {
    const std::string mirror = gitcmd::MirrorPath(cache_, "engine", engine);
    std::vector<std::string> out;
    if (!Exists(mirror + "/worktrees")) return out;
    for (const auto& e : fs::directory_iterator(mirror + "/worktrees")) {
      out.push_back(e.path().filename());
    }
    return out;
  }

  std::string work_, host_;
};

TEST_F(HostileTreesTest, TreesThatReachOutOrOverflowAreRefusedAndLeaveNothing) {
  // Engines.
  const std::string plain_engine = Repo("engine");
  WriteFiles(plain_engine, {{"SConstruct", "# engine\n"}, {"modules/SCsub", "# modules\n"}});
  CommitAndTag(plain_engine);

  const std::string link_engine = Repo("link-engine");
  WriteFiles(link_engine, {{"SConstruct", "# engine\n"}});
  fs::create_symlink(host_, link_engine + "/modules");
  CommitAndTag(link_engine);

  const std::string fork_engine = Repo("fork-engine");
  WriteFiles(fork_engine, {{"SConstruct", "# engine\n"}});
  fs::create_symlink("../../host", fork_engine + "/thirdparty");
  CommitAndTag(fork_engine);

  // The engine check reaches below the top level: the 10 GB file sits in a subdirectory, and
  // the paths past the depth and the length limits are nested.
  const std::string sparse_engine = Repo("sparse-engine");
  WriteFiles(sparse_engine, {{"SConstruct", "# engine\n"}});
  StageSparse(sparse_engine, "thirdparty/zlib/big.bin");
  const std::string sparse_engine_c = CommitAndTag(sparse_engine, false);
  const std::string deep_engine_c = ImportEngine(
      "deep-engine",
      {{"SConstruct", "# engine\n"}, {"thirdparty/" + testsupport::DeepDir(70) + "x.h", "//\n"}});
  const std::string part(250, 'p');
  const std::string long_engine_c = ImportEngine(
      "long-engine",
      {{"SConstruct", "# engine\n"},
       {"src/" + part + "/" + part + "/" + part + "/" + part + "/" + part + "/x.h", "//\n"}});

  // Modules.
  Commit(Repo("plain"), {{"register_types.h", "void initialize_plain_module();\n"}}, "plain");
  const std::string linker = Repo("linker");
  fs::create_symlink(".", linker + "/up");
  Commit(linker, {{"register_types.h", "void initialize_linker_module();\n"}}, "linker");
  Commit(Repo("rider"), {{"rider.txt", "rider\n"}}, "rider");
  const std::string sparse = Repo("sparse");
  WriteFiles(sparse, {{"register_types.h", "void initialize_sparse_module();\n"}});
  StageSparse(sparse, "big.bin");
  Git({"-C", sparse, "commit", "-q", "-m", "sparse"});
  const std::string sparse_c = Git({"-C", sparse, "rev-parse", "HEAD"});
  SeedModuleMirror("sparse");
  // git's own archive dies on SIGSEGV in a tree this deep before it writes a byte.
  const std::string deep_path = testsupport::DeepDir(5000) + "x.h";
  ImportModule("deep", {{deep_path, "//\n"}});
  const std::string deep_c = Git({"-C", dir_ + "/deep.git", "rev-parse", "main"});

  catalog::Entry fork_target = Module("plain", URL("plain"));
  fork_target.Path = "thirdparty/plain";
  catalog::Entry rider = Module("rider", URL("rider"));
  rider.Path = "modules/linker/up/rider";
  rider.Requires = {"linker"};

  struct Case {
    std::string label;
    std::string engine;
    std::vector<catalog::Entry> entries;
    std::string module;
    std::string error;
  } cases[] = {
      {"engine modules is a link to a host directory",
       link_engine,
       {Module("plain", URL("plain"))},
       "plain",
       "module plain would be grafted to modules/plain, but modules in the workspace is a symbolic "
       "link; a module is never written through a link"},
      {"module path through an engine link that leaves the workspace",
       fork_engine,
       {fork_target},
       "plain",
       "module plain would be grafted to thirdparty/plain, but thirdparty in the workspace is a "
       "symbolic link; a module is never written through a link"},
      {"module path through another module's link",
       plain_engine,
       {Module("linker", URL("linker")), rider},
       "rider",
       "module rider would be grafted to modules/linker/up/rider, but modules/linker/up in the "
       "workspace is a symbolic link; a module is never written through a link"},
      {"a 10 GB sparse file in an engine subdirectory",
       sparse_engine,
       {},
       "",
       "check the engine tree of 4.3-stable at " + sparse_engine_c.substr(0, 12) +
           ": \"thirdparty/zlib/big.bin\" (10000000000 bytes) would take the build's sources "
           "past 1073741824 bytes, the limit set by modules.export_max_bytes"},
      {"an engine path past the depth limit, nested",
       dir_ + "/deep-engine.git",
       {},
       "",
       "check the engine tree of 4.3-stable at " + deep_engine_c.substr(0, 12) + ": \"thirdparty/" +
           testsupport::DeepDir(64).substr(0, 2 * 64 - 1) +
           "\" is 65 levels deep, past the limit of 64 set by modules.export_max_depth"},
      {"an engine path past the length limit, nested",
       dir_ + "/long-engine.git",
       {},
       "",
       "check the engine tree of 4.3-stable at " + long_engine_c.substr(0, 12) + ": \"src/" +
           (part + "/" + part).substr(0, 156) +
           "...\" is 1258 bytes long, past the limit of 1024 set by "
           "modules.export_max_path_length"},
      {"a 10 GB sparse file in a module",
       plain_engine,
       {Module("sparse", URL("sparse"))},
       "sparse",
       "export module sparse at " + sparse_c.substr(0, 12) +
           ": \"modules/sparse/big.bin\" (10000000000 bytes) would take the build's sources past "
           "1073741824 bytes, the limit set by modules.export_max_bytes"},
      {"a module 5,000 levels deep, refused before git's archive runs",
       plain_engine,
       {Module("deep", URL("deep"))},
       "deep",
       "export module deep at " + deep_c.substr(0, 12) + ": \"modules/deep/" +
           testsupport::DeepDir(63).substr(0, 2 * 63 - 1) +
           "\" is 65 levels deep, past the limit of 64 set by modules.export_max_depth"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string job_id = "JOB" + std::to_string(++n);
    testing::LineLog log;
    Assembler job = For(c.engine, c.entries, kLimits, log);
    const spec::BuildSpec spec =
        Spec(c.module.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.module});
    // A first build fills the mirrors: a fetch hashes (and checks) every object it receives,
    // the 10 GB one too, which takes the better part of a minute on a loaded machine. What is
    // timed below is the refusal itself, on mirrors that are already there.
    const auto first_start = std::chrono::steady_clock::now();
    if (Result<job::Workspace> first = job.Prepare(Context(), job_id + "W", spec);
        first.has_value()) {
      ADD_FAILURE() << "prepared";
      ASSERT_TRUE(job.Cleanup(*first).has_value());
      continue;
    }
    std::printf(
        "%s: first build, fetches included, refused after %.2f s\n", c.label.c_str(),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first_start).count());
    const auto start = std::chrono::steady_clock::now();
    Result<job::Workspace> got = job.Prepare(Context(), job_id, spec);
    const auto took = std::chrono::steady_clock::now() - start;
    if (got.has_value()) {
      ADD_FAILURE() << "prepared";
      ASSERT_TRUE(job.Cleanup(*got).has_value());
      continue;
    }
    EXPECT_EQ(got.error().Text(), c.error);
    std::printf("%s: refused after %.2f s\n", c.label.c_str(),
                std::chrono::duration<double>(took).count());
    // Refused from the first entry past the limit, not after writing or reading the rest.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_FALSE(Exists(work_ + "/" + job_id));
    EXPECT_FALSE(Exists(work_ + "/" + job_id + "W"));
    EXPECT_THAT(Records(c.engine), IsEmpty());
    EXPECT_TRUE(fs::is_empty(host_)) << fs::directory_iterator(host_)->path();
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr(work_)));
  }
}

TEST_F(HostileTreesTest, TheEngineAndItsModulesShareOneBudget) {
  // The engine takes 9 entries (SConstruct, core, 5 files in it, modules, modules/SCsub), the
  // module 5: each passes a limit of 12 alone, together they do not.
  const std::string engine = Repo("engine");
  WriteFiles(engine, {{"SConstruct", "# engine\n"},
                      {"core/1", "1"},
                      {"core/2", "2"},
                      {"core/3", "3"},
                      {"core/4", "4"},
                      {"core/5", "5"},
                      {"modules/SCsub", "# modules\n"}});
  CommitAndTag(engine);
  const std::string tiny = Repo("tiny");
  WriteFiles(tiny, {{"SConstruct", "# engine\n"}});
  CommitAndTag(tiny);
  const std::string plain_c = Commit(Repo("plain"),
                                     {{"a.txt", "a"},
                                      {"b.txt", "b"},
                                      {"c.txt", "c"},
                                      {"d.txt", "d"},
                                      {"register_types.h", "void initialize_plain_module();\n"}},
                                     "plain");
  const registry::ExportLimits limits{.MaxFiles = 12};
  const std::vector<catalog::Entry> entries = {Module("plain", URL("plain"))};

  testing::LineLog log;
  for (const auto& [label, repo, modules] :
       {std::tuple{"the engine alone", engine, std::vector<std::string>{}},
        std::tuple{"the module alone, on an engine of one file", tiny,
                   std::vector<std::string>{"plain"}}}) {
    SCOPED_TRACE(label);
    Assembler job = For(repo, entries, limits, log);
    Result<job::Workspace> alone = job.Prepare(Context(), "ALONE", Spec(modules));
    ASSERT_TRUE(alone.has_value()) << alone.error().Text();
    ASSERT_TRUE(job.Cleanup(*alone).has_value());
  }

  Assembler job = For(engine, entries, limits, log);
  Result<job::Workspace> got = job.Prepare(Context(), "JOB1", Spec({"plain"}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "export module plain at " + plain_c.substr(0, 12) +
                ": \"modules/plain/d.txt\" would take the build's sources past 12 files, "
                "directories and links, the limit set by modules.export_max_files");
  EXPECT_FALSE(Exists(work_ + "/JOB1"));

  // Each entry is counted once: together they may fill the limit, or stay one under it.
  for (const std::int64_t max_files : {14, 15}) {
    SCOPED_TRACE(max_files);
    Assembler fits = For(engine, entries, {.MaxFiles = max_files}, log);
    Result<job::Workspace> both = fits.Prepare(Context(), "BOTH", Spec({"plain"}));
    ASSERT_TRUE(both.has_value()) << both.error().Text();
    ASSERT_TRUE(fits.Cleanup(*both).has_value());
  }
}

TEST_F(HostileTreesTest, LinksCountTheSameInTheEngineAndInAModule) {
  // One tree, a 10-byte file and a link whose target is 40 bytes long, under a limit of 45
  // bytes: as the engine and as a module it is refused at the link, which counts its target.
  const std::string target(40, 't');
  const std::string engine = Repo("link-engine");
  WriteFiles(engine, {{"a.txt", std::string(10, 'a')}});
  fs::create_symlink(target, engine + "/z");
  const std::string engine_c = CommitAndTag(engine);
  const std::string module = Repo("lk");
  WriteFiles(module, {{"a.txt", std::string(10, 'a')}});
  fs::create_symlink(target, module + "/z");
  const std::string module_c = Commit(module, {}, "lk");
  const std::string tiny = Repo("tiny");
  WriteFiles(tiny, {{"SConstruct", "#\n"}});  // 2 bytes
  CommitAndTag(tiny);

  const registry::ExportLimits limits{.MaxBytes = 45};
  testing::LineLog log;
  Result<job::Workspace> as_engine =
      For(engine, {}, limits, log).Prepare(Context(), "JOB1", Spec({}));
  ASSERT_FALSE(as_engine.has_value());
  EXPECT_EQ(as_engine.error().Text(),
            "check the engine tree of 4.3-stable at " + engine_c.substr(0, 12) +
                ": \"z\" (40 bytes) would take the build's sources past 45 bytes, the limit set "
                "by modules.export_max_bytes");
  Result<job::Workspace> as_module =
      For(tiny, {Module("lk", URL("lk"))}, limits, log).Prepare(Context(), "JOB2", Spec({"lk"}));
  ASSERT_FALSE(as_module.has_value());
  EXPECT_EQ(as_module.error().Text(),
            "export module lk at " + module_c.substr(0, 12) +
                ": \"modules/lk/z\" (40 bytes) would take the build's sources past 45 bytes, the "
                "limit set by modules.export_max_bytes");
}

TEST_F(HostileTreesTest, RefusalsNameWorkspacePathsRelativeToTheWorkspace) {
  // An engine that already holds a module's directory, a module with a link that escapes, and a
  // module whose submodule has one.
  const std::string engine = Repo("engine");
  WriteFiles(engine, {{"SConstruct", "# engine\n"}, {"modules/core_stub/README", "stub\n"}});
  CommitAndTag(engine);
  Commit(Repo("core_stub"), {{"register_types.h", "void initialize_core_stub_module();\n"}},
         "core_stub");
  const std::string lb = Repo("lb");
  fs::create_symlink("../../../../x", lb + "/inner");
  const std::string lb_c =
      Commit(lb, {{"register_types.h", "void initialize_lb_module();\n"}}, "lb");
  const std::string inner = Repo("inner_lib");
  fs::create_symlink("/etc", inner + "/up");
  const std::string inner_c = Commit(inner, {{"README", "inner\n"}}, "inner");
  CommitWithLinks(Repo("outer"), {{"register_types.h", "void initialize_outer_module();\n"}},
                  {{"lib", "lib", URL("inner_lib")}}, {{"lib", inner_c}}, "outer");
  catalog::Entry escape = Module("escape", URL("lb"));
  escape.Path = "modules/../../x";

  struct Case {
    std::string label;
    catalog::Entry entry;
    std::string error;
  } cases[] = {
      {"collision with the engine tree", Module("core_stub", URL("core_stub")),
       "export module core_stub: modules/core_stub already exists and is not empty; it would "
       "collide with what is already there"},
      {"a module's link that escapes", Module("lb", URL("lb")),
       "export module lb at " + lb_c.substr(0, 12) +
           ": archive entry \"inner\" is a symlink to \"../../../../x\", which escapes "
           "modules/lb"},
      {"a submodule's link that escapes", Module("outer", URL("outer")),
       "export module outer submodule lib at " + inner_c.substr(0, 12) +
           ": archive entry \"up\" is a symlink to \"/etc\", which escapes modules/outer/lib"},
      {"a module path outside the workspace", escape,
       "module escape would be grafted to ../x, outside the workspace"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LineLog log;
    Result<job::Workspace> got =
        For(engine, {c.entry}, kLimits, log)
            .Prepare(Context(), "JOB" + std::to_string(++n), Spec({c.entry.Name}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr(dir_)));
    // The build's output names the engine repository as registered (here a local path), never
    // the workspace.
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr(work_)));
  }
}

// What git writes itself names the workspace relatively too: a git that cannot create a
// directory in it says so with the directory's full path.
TEST_F(HostileTreesTest, GitsOwnWordsNameWorkspacePathsRelativeToTheWorkspace) {
  const std::string engine = Repo("engine");
  WriteFiles(engine, {{"SConstruct", "# engine\n"}});
  CommitAndTag(engine);
  const std::string path = ::getenv("PATH");
  std::string real_git;
  for (std::size_t at = 0; real_git.empty() && at <= path.size();) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::string candidate = path.substr(at, end - at) + "/git";
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) real_git = candidate;
    at = end + 1;
  }
  ASSERT_FALSE(real_git.empty());
  // A stand-in first on PATH: "worktree add" fails as git does when it cannot make a directory
  // of the new worktree; everything else goes to git.
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  Script(bin + "/git",
         "#!/bin/sh\n"
         "adding=\n"
         "dir=\n"
         "prev=\n"
         "for a in \"$@\"; do\n"
         "  [ \"$prev\" = worktree ] && [ \"$a\" = add ] && adding=1\n"
         "  [ \"$prev\" = --detach ] && dir=$a\n"
         "  prev=$a\n"
         "done\n"
         "if [ -n \"$adding\" ]; then\n"
         "  echo \"fatal: could not create directory '$dir/x'\" >&2\n"
         "  exit 128\n"
         "fi\n"
         "exec " +
             real_git + " \"$@\"\n");
  SetEnv("PATH", bin + ":" + path);

  testing::LineLog log;
  Result<job::Workspace> got = For(engine, {}, kLimits, log).Prepare(Context(), "JOB1", Spec({}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "create worktree for 4.3-stable: exit status 128: fatal: could not create directory "
            "'x'");
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr(dir_)));
  EXPECT_FALSE(Exists(work_ + "/JOB1"));
}

TEST_F(HostileTreesTest, RepositoriesDoNotRewriteTheirOwnContent) {
  // The engine asks for keyword expansion and line-ending conversion on checkout, the module for
  // export-subst with a blow-up; both are written as committed.
  const std::string engine = Repo("engine");
  WriteFiles(engine, {{"SConstruct", "# engine\n"},
                      {".gitattributes", "*.txt ident eol=crlf\n"},
                      {"core/id.txt", "$Id$\nline\n"}});
  CommitAndTag(engine);
  std::string blowup;
  for (int i = 0; i < 4000; ++i) blowup += "$Format:%>(16384)%h$";
  Commit(Repo("subst"),
         {{".gitattributes", "* export-subst\n"},
          {"version.txt", "$Format:%H$\n"},
          {"blowup.txt", blowup},
          {"register_types.h", "void initialize_subst_module();\n"}},
         "subst");

  testing::LineLog log;
  Assembler job = For(engine, {Module("subst", URL("subst"))}, kLimits, log);
  Result<job::Workspace> got = job.Prepare(Context(), "JOB1", Spec({"subst"}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Read(got->Dir + "/core/id.txt"), "$Id$\nline\n");
  EXPECT_EQ(Read(got->Dir + "/modules/subst/version.txt"), "$Format:%H$\n");
  EXPECT_EQ(fs::file_size(got->Dir + "/modules/subst/blowup.txt"), blowup.size());
  ASSERT_TRUE(job.Cleanup(*got).has_value());
}

TEST_F(HostileTreesTest, ADeepModuleIsRemovedUnderALowOpenFileLimit) {
  const std::string engine = Repo("engine");
  WriteFiles(engine, {{"SConstruct", "# engine\n"}});
  CommitAndTag(engine);
  ImportModule("deep", {{testsupport::DeepDir(1100) + "x.h", "//\n"},
                        {"register_types.h", "void initialize_deep_module();\n"}});

  testing::LineLog log;
  Assembler job = For(engine, {Module("deep", URL("deep"))}, {}, log);
  Result<job::Workspace> got = job.Prepare(Context(), "JOB1", Spec({"deep"}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  {
    // A common service default is 1,024; a quarter of it shows that the walk does not hold a
    // descriptor per level.
    OpenFileLimit limit(256);
    Status removed = job.Cleanup(*got);
    ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  }
  EXPECT_FALSE(Exists(got->Dir));
  EXPECT_THAT(Records(engine), IsEmpty());
}

TEST_F(HostileTreesTest, ACancelStopsTheExportOfADeepTreeAtOnce) {
  const std::string engine = Repo("engine");
  WriteFiles(engine, {{"SConstruct", "# engine\n"}});
  CommitAndTag(engine);
  std::vector<std::pair<std::string, std::string>> files;
  const std::string deep = testsupport::DeepDir(2000);
  for (int i = 0; i < 2000; ++i) files.emplace_back(deep + "f" + std::to_string(i), "x");
  ImportModule("deep", files);

  testing::LineLog log;
  Assembler job = For(engine, {Module("deep", URL("deep"))}, {}, log);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<std::chrono::steady_clock::rep> canceled_at{0};
  std::thread canceller([&, cancel = cancel] {
    // Once the module's directory is there, the export is running.
    while (!Exists(work_ + "/JOB1/modules/deep/d")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    canceled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  Result<job::Workspace> got = job.Prepare(ctx, "JOB1", Spec({"deep"}));
  const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  if (got.has_value()) {
    ASSERT_TRUE(job.Cleanup(*got).has_value());
    GTEST_SKIP() << "the export finished before the cancel";
  }
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Text();
  // The export stops within a second; removing what it wrote comes on top.
  EXPECT_LT(std::chrono::steady_clock::duration(returned - canceled_at.load()),
            std::chrono::seconds(5));
  EXPECT_FALSE(Exists(work_ + "/JOB1"));
}

// A fixed answer for the sweep.
class FixedOwners final : public JobOwners {
 public:
  explicit FixedOwners(std::vector<std::string> live) : live_(std::move(live)) {}
  Result<bool> JobLive(const Context&, std::string_view id) override {
    if (id == "UNKNOWN") return Error("store unreachable");
    return std::find(live_.begin(), live_.end(), id) != live_.end();
  }

 private:
  std::vector<std::string> live_;
};

TEST_F(HostileTreesTest, TheSweepRemovesWorkspacesNoJobOwns) {
  const std::string engine = Repo("engine");
  WriteFiles(engine, {{"SConstruct", "# engine\n"}});
  CommitAndTag(engine);
  ImportModule("deep", {{testsupport::DeepDir(1100) + "x.h", "//\n"}});

  testing::LineLog log;
  // An earlier process left a deep workspace whose job has ended (its clean-up never ran), one
  // of a live job and one whose owner cannot be told; this process is using a fourth.
  Assembler earlier = NewAssembler(engine, cache_, work_, Over({Module("deep", URL("deep"))}))
                          .ForJob({"", 4, 3}, log.Writer());
  ASSERT_TRUE(earlier.Prepare(Context(), "ENDED", Spec({"deep"})).has_value());
  ASSERT_TRUE(earlier.Prepare(Context(), "LIVE", Spec({})).has_value());
  ASSERT_TRUE(earlier.Prepare(Context(), "UNKNOWN", Spec({})).has_value());
  Assembler base = NewAssembler(engine, cache_, work_, Over({Module("deep", URL("deep"))}));
  Assembler job = base.ForJob({"", 4, 3}, log.Writer());
  Result<job::Workspace> in_use = job.Prepare(Context(), "INUSE", Spec({}));
  ASSERT_TRUE(in_use.has_value());
  ASSERT_THAT(Records(engine),
              ::testing::UnorderedElementsAre("ENDED", "LIVE", "UNKNOWN", "INUSE"));

  FixedOwners owners({"LIVE"});
  Result<int> swept = [&] {
    OpenFileLimit limit(256);
    return base.SweepWorkspaces(Context(), owners);
  }();
  ASSERT_TRUE(swept.has_value()) << swept.error().Text();
  EXPECT_EQ(*swept, 1);
  EXPECT_FALSE(Exists(work_ + "/ENDED"));
  EXPECT_TRUE(Exists(work_ + "/LIVE"));
  EXPECT_TRUE(Exists(work_ + "/UNKNOWN"));
  EXPECT_TRUE(Exists(work_ + "/INUSE"));
  EXPECT_THAT(Records(engine), ::testing::UnorderedElementsAre("LIVE", "UNKNOWN", "INUSE"));

  // Once cleaned up, a workspace is no longer in use; a later sweep takes what is left of it.
  ASSERT_TRUE(job.Cleanup(*in_use).has_value());
  fs::create_directories(work_ + "/INUSE/left");
  ASSERT_TRUE(base.SweepWorkspaces(Context(), owners).has_value());
  EXPECT_FALSE(Exists(work_ + "/INUSE"));
}

}  // namespace
}  // namespace cvn::source
