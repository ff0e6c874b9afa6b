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
  if (!opened.has_value()) return "";
  const int fd = opened->Get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return "fstat failed";
  if (S_ISDIR(st.st_mode)) {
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
  fs::create_directory_symlink("self/..", root + "/parent");  // the chain climbs on disk

  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    std::string path;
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
  EXPECT_EQ(up.error().Text(), "open sub/../../outside: invalid cross-device link");
  Result<UniqueFd> link = OpenBeneathByWalk(dir, "subdir/f", O_RDONLY);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Text(), "open subdir/f: too many levels of symbolic links");

  // Creating: exclusive, never through a link.
  for (auto open : {&OpenBeneath, &OpenBeneathByWalk}) {
    fs::remove(root + "/sub/new");
    Result<UniqueFd> made = open(dir, "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    EXPECT_EQ(fs::status(root + "/sub/new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(open(dir, "up", O_WRONLY | O_CREAT | O_EXCL, 0600).has_value());
  }
  Result<UniqueFd> self = OpenBeneath(dir, "", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(self.has_value());
  ::close(dir);
}

}  // namespace
}  // namespace cvn
