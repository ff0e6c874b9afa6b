/*
 * Checks the openers against real trees made in a temporary directory, with a file or directory
 * just outside the root that a wrong open would reach. The first test runs one table of paths
 * through OpenBeneath and OpenBeneathByWalk and compares what was read, since the two differ on
 * links that stay inside. The second drives OpenDirBeneath, compares error texts and the reported
 * prefix, and ends by checking that the directory behind the link stayed empty.
 */
#include "internal/base/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testsupport/temp_dir_test.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;

// What an open gave: "" when it failed, a file's content, or a directory's entries as
// "[a,b]" (sorted), so that opening the wrong directory shows.
std::string Opened(const Result<UniqueFd>& opened) {
  // An empty file would also give "", so the files read in the table have content.
  if (!opened.has_value()) return "";
  const int fd = opened->Get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return "fstat failed";
  if (S_ISDIR(st.st_mode)) {
    // closedir closes the descriptor it was given, so it gets a duplicate and the Result keeps its
    // own.
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) return "fdopendir failed";
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::string out = "[";
    // The size is 1 while only the bracket is there, so the first name gets no comma: a and b give
    // "[a,b]".
    for (const std::string& n : names) out += (out.size() > 1 ? "," : "") + n;
    return out + "]";
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(OpenBeneathTest, StaysInsideTheDirectory) {
  const testsupport::TempDir tmp("cvn-beneath");
  const std::string top = tmp.path();
  const std::string root = top + "/root";
  fs::create_directories(root + "/sub/deep");
  std::ofstream(top + "/outside") << "outside";
  std::ofstream(root + "/sub/f") << "inside";
  fs::create_symlink("sub/f", root + "/inner");
  fs::create_directory_symlink("sub", root + "/subdir");
  fs::create_symlink("../outside", root + "/up");
  fs::create_symlink(top + "/outside", root + "/abs");
  fs::create_directory_symlink(".", root + "/self");
  // Read as text, "self/.." is the root again; on disk self leads to the root and ".." then to its
  // parent, so "parent/outside" would name the file outside.
  fs::create_directory_symlink("self/..", root + "/parent");  // the chain climbs on disk

  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    std::string path;
    // These expectations need a kernel with openat2: without it OpenBeneath walks too, and the
    // rows with links that stay inside would give "".
    std::string kernel;  // content read with openat2, or "" when the open must fail
    std::string walk;    // the same by the component walk, which follows no link at all
  };
  for (const Case& c : std::vector<Case>{
           {"sub/f", "inside", "inside"},
           {"sub/deep/../f", "inside", "inside"},
           {"./sub//f", "inside", "inside"},
           {"inner", "inside", ""},
           {"subdir/f", "inside", ""},
           {"self/self/sub/f", "inside", ""},
           {"../outside", "", ""},
           {"sub/../../outside", "", ""},
           // A final ".." goes back down the walk, never up by name.
           {"sub/deep/..", "[deep,f]", "[deep,f]"},
           {"..", "", ""},
           {"sub/../..", "", ""},
           {"up", "", ""},
           {"abs", "", ""},
           {top + "/outside", "", ""},
           {"parent/outside", "", ""},
           {"missing", "", ""},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Opened(OpenBeneath(dir, c.path, O_RDONLY)), c.kernel);
    EXPECT_EQ(Opened(OpenBeneathByWalk(dir, c.path, O_RDONLY)), c.walk);
  }

  // Errors name the path as given.
  Result<UniqueFd> up = OpenBeneathByWalk(dir, "sub/../../outside", O_RDONLY);
  ASSERT_FALSE(up.has_value());
  // The walk enters sub, the first ".." leaves it, and the second finds no directory to go back
  // to, which gives EXDEV.
  EXPECT_EQ(up.error().Text(), "open sub/../../outside: invalid cross-device link");
  Result<UniqueFd> link = OpenBeneathByWalk(dir, "subdir/f", O_RDONLY);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Text(), "open subdir/f: too many levels of symbolic links");

  // Creating: exclusive, never through a link.
  for (auto open : {&OpenBeneath, &OpenBeneathByWalk}) {
    // The file made in the first round would make O_EXCL fail for the second opener.
    fs::remove(root + "/sub/new");
    Result<UniqueFd> made = open(dir, "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    // Shows that the mode reaches the kernel by both routes.
    EXPECT_EQ(fs::status(root + "/sub/new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(open(dir, "up", O_WRONLY | O_CREAT | O_EXCL, 0600).has_value());
  }
  Result<UniqueFd> self = OpenBeneath(dir, "", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(self.has_value());
  ::close(dir);
}

TEST(OpenDirBeneathTest, MakesDirectoriesAndRefusesLinksOnTheWay) {
  const testsupport::TempDir tmp("cvn-opendir");
  const std::string top = tmp.path() + "/ws";
  const std::string host = tmp.path() + "/host";
  std::filesystem::create_directories(top + "/real");
  std::filesystem::create_directories(host);
  std::filesystem::create_symlink(host, top + "/modules");
  std::filesystem::create_symlink("real", top + "/inner");
  std::ofstream(top + "/file") << "x";
  // O_PATH is enough for the base of *at calls; OpenDirBeneath opens its own readable descriptor
  // from it.
  const UniqueFd ws(::open(top.c_str(), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(ws.Valid());

  // real exists already, so its mkdirat gives EEXIST and the walk goes on; a and b are new.
  Result<UniqueFd> made = OpenDirBeneath(ws.Get(), "real/a/b", /*create=*/true);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(top + "/real/a/b"));

  struct Case {
    std::string path;
    bool create;
    std::string error;
    // Empty where the path is refused for its form: a leading slash or a ".." returns before a
    // prefix is stored.
    std::string at;
  } cases[] = {
      {"modules/foo", true, "open modules: too many levels of symbolic links", "modules"},
      {"inner/foo", true, "open inner: too many levels of symbolic links", "inner"},
      {"real/a/b/../../../modules", true,
       "open real/a/b/../../../modules: invalid cross-device link", ""},
      {"/etc", true, "open /etc: invalid cross-device link", ""},
      {"file/x", true, "open file: not a directory", "file"},
      {"absent/x", false, "open absent: no such file or directory", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // New for each case, so that a prefix left by an earlier one cannot pass for this one's.
    std::string at;
    Result<UniqueFd> got = OpenDirBeneath(ws.Get(), c.path, c.create, 0755, &at);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(at, c.at);
  }
  // Nothing was made through the link.
  EXPECT_TRUE(std::filesystem::is_empty(host));
}

}  // namespace
}  // namespace cvn
