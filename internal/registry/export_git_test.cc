// Tree export from real mirrors through git's archive stream.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/registry/export.h"
#include "internal/registry/git_fixture_test.h"
#include "internal/testsupport/hostile_git_test.h"

namespace cvn::registry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExportGitTest : public testing::GitTest {
 protected:
  void SetUp() override {
    testing::GitTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ::umask(022);
  }

  // A mirror of `repo`, as the registry keeps them.
  std::string Mirror(const std::string& repo) {
    std::string m = dir_ + "/mirror.git";
    Git({"clone", "-q", "--mirror", "--", repo, m});
    return m;
  }
};

TEST_F(ExportGitTest, ExportsTheTreeAtTheCommit) {
  const std::string up = NewRepo("up");
  const std::string deep = std::string(120, 'd') + "/caf\xc3\xa9.txt";  // needs a pax header
  const std::string first = Commit(up,
                                   {{"register_types.h", "// m\n"},
                                    {"SCsub", "Import('env')\n"},
                                    {"doc/classes/X.xml", "<class/>\n"},
                                    {deep, "long\n"}},
                                   "first");
  fs::permissions(up + "/SCsub", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("doc/classes", up + "/classes");
  const std::string head = Commit(up, {{"later.txt", "not in the first commit"}}, "second");
  const std::string mirror = Mirror(up);
  const std::string dest = dir_ + "/ws/modules/m";

  ASSERT_TRUE(exportTree(Context(), mirror, first, dest, "m").has_value());
  EXPECT_EQ(Read(dest + "/register_types.h"), "// m\n");
  EXPECT_EQ(Read(dest + "/" + deep), "long\n");
  EXPECT_FALSE(fs::exists(dest + "/later.txt"));
  EXPECT_FALSE(fs::exists(dest + "/.git"));
  EXPECT_FALSE(fs::exists(dest + "/pax_global_header"));  // git's commit header is not a file

  const std::string dest2 = dir_ + "/ws/modules/m2";
  ASSERT_TRUE(exportTree(Context(), mirror, head, dest2, "m2").has_value());
  struct stat st;
  ASSERT_EQ(::stat((dest2 + "/SCsub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dest2 + "/register_types.h").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(fs::read_symlink(dest2 + "/classes"), "doc/classes");
  EXPECT_EQ(Read(dest2 + "/later.txt"), "not in the first commit");
}

TEST_F(ExportGitTest, GitFailureAfterPartialOutputKeepsItsMessage) {
  const std::string up = NewRepo("up");
  // git writes its output in 10240-byte blocks: the pax header of the commit (1024 bytes) and
  // a.txt (512 + 8704 bytes) fill the first block exactly, so the stream ends at an entry
  // boundary when git dies reading b.txt.
  const std::string commit =
      Commit(up, {{"a.txt", std::string(8704, 'a')}, {"b.txt", "lost\n"}}, "first");
  const std::string mirror = Mirror(up);
  const std::string blob = Git({"-C", mirror, "rev-parse", commit + ":b.txt"});
  fs::remove(mirror + "/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));

  const std::string dest = dir_ + "/ws/m";
  auto got = exportTree(Context(), mirror, commit, dest, "m");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("export module m at " + commit.substr(0, 12) +
                                             ": exit status 255: error: "));
  EXPECT_THAT(got.error().Text(), HasSubstr(blob));
  EXPECT_EQ(Read(dest + "/a.txt"), std::string(8704, 'a'));
  EXPECT_FALSE(fs::exists(dest + "/b.txt"));
}

TEST_F(ExportGitTest, ExtractionErrorWinsAndUnknownCommitsFail) {
  const std::string up = NewRepo("up");
  const std::string commit = Commit(up, {{"a.txt", "a"}}, "first");
  const std::string mirror = Mirror(up);

  // The destination already holds a.txt: extraction fails, git's later exit does not matter.
  const std::string dest = dir_ + "/ws/m";
  fs::create_directories(dest);
  std::ofstream(dest + "/a.txt") << "engine file";
  auto clash = exportTree(Context(), mirror, commit, dest, "m submodule lib");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Text(), "export module m submodule lib at " + commit.substr(0, 12) +
                                      ": create a.txt: open " + dest + "/a.txt: file exists");
  EXPECT_EQ(Read(dest + "/a.txt"), "engine file");

  const std::string missing(40, 'f');
  auto unknown = exportTree(Context(), mirror, missing, dir_ + "/ws/x", "m");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "export module m at ffffffffffff: exit status 128: fatal: not "
            "a tree object: " +
                missing);
}

// Sets the process's soft stack limit to at most `most` bytes for the object's lifetime; git
// inherits it. A common default; where a machine allows more, git's recursion would outlast a
// tree that crashes it under the default.
class StackLimit {
 public:
  explicit StackLimit(rlim_t most) {
    ::getrlimit(RLIMIT_STACK, &saved_);
    struct rlimit lower = saved_;
    if (lower.rlim_cur == RLIM_INFINITY || lower.rlim_cur > most) lower.rlim_cur = most;
    ::setrlimit(RLIMIT_STACK, &lower);
  }
  ~StackLimit() { ::setrlimit(RLIMIT_STACK, &saved_); }
  StackLimit(const StackLimit&) = delete;
  StackLimit& operator=(const StackLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

TEST_F(ExportGitTest, ATreeTooDeepForGitIsRefusedBeforeGitArchiveRuns) {
  // A few kB of objects: 5,000 nested directories, committed through git's plumbing.
  const std::string up = NewRepo("deep");
  const std::string path = testsupport::DeepDir(5000) + "x.h";
  const std::string imported =
      testsupport::RunGit({"PATH=" + std::string(::getenv("PATH")), "HOME=" + dir_},
                          {"-C", up, "fast-import", "--quiet"},
                          testsupport::FastImport("main", true, {{path, "//\n"}}));
  ASSERT_FALSE(imported.starts_with("git failed")) << imported;
  const std::string mirror = Mirror(up);
  const std::string commit = Git({"-C", mirror, "rev-parse", "main"});
  const StackLimit stack(8 << 20);

  // Counted from git's listing, the tree is refused at the first level past the limit; git's
  // archive, which would die on it, never runs and nothing is written.
  const std::string dest = dir_ + "/ws/modules/deep";
  fs::create_directories(dest);
  UniqueFd fd(::open(dest.c_str(), O_PATH | O_DIRECTORY));
  ExportBudget budget(ExportLimits{.MaxDepth = 64});
  ExportPlace place;
  place.fd = fd.Get();
  place.path = dest;
  place.rel = "modules/deep";
  place.budget = &budget;
  Status refused = exportTree(Context(), mirror, commit, place, "deep");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "export module deep at " + commit.substr(0, 12) +
                                        ": \"modules/deep/" +
                                        testsupport::DeepDir(63).substr(0, 2 * 63 - 1) +
                                        "\" is 65 levels deep, past the limit of 64 set by "
                                        "modules.export_max_depth");
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_EQ(budget.Files(), 0);

  // Without limits git's archive runs and crashes; the user reads that git stopped on a signal.
  Status crashed = exportTree(Context(), mirror, commit, dir_ + "/ws/unlimited", "deep");
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error().Text(), "git stopped on signal 11 while exporting deep");
}

TEST_F(ExportGitTest, CancelStopsTheExport) {
  const std::string up = NewRepo("up");
  const std::string commit = Commit(up, {{"a.txt", "a"}}, "first");
  const std::string mirror = Mirror(up);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto got = exportTree(ctx, mirror, commit, dir_ + "/ws/m", "m");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "export module m: context canceled");
}

}  // namespace
}  // namespace cvn::registry
