#include "internal/gitcmd/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cvn::gitcmd {
namespace {

TEST(CleanPathTest, GoRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a/../b", "b"},
      {"a//b/./c/", "a/b/c"},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//a//", "/a"},
      {"a/b/..", "a"},
      {"modules/foo/", "modules/foo"},
      {"modules/../x", "x"},
      {"./..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPathTest, SkipsEmptyElements) {
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("/r", "../x"), "/x");
  EXPECT_EQ(JoinPath("/r", "", "n.git"), "/r/n.git");
  EXPECT_EQ(JoinPath("", "modules", "n.git"), "modules/n.git");
}

TEST(BaseDirPathTest, GoRules) {
  EXPECT_EQ(BasePath("/r/a/lib"), "lib");
  EXPECT_EQ(BasePath("a/"), "a");
  EXPECT_EQ(BasePath(""), ".");
  EXPECT_EQ(DirPath("/r/a/lib"), "/r/a");
  EXPECT_EQ(DirPath("lib"), ".");
  EXPECT_EQ(DirPath("/lib"), "/");
}

TEST(MkdirAllTest, MakesAncestorsAndAcceptsWhatExists) {
  char tmpl[] = "/tmp/cvn-mkdir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string deep = root + "/a/b/c";
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(MkdirAll(deep).has_value());
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(MkdirAll(deep).has_value());
  std::filesystem::create_directory_symlink(root + "/a", root + "/link");
  EXPECT_TRUE(MkdirAll(root + "/link/b").has_value());

  std::ofstream(root + "/file") << "x";
  auto blocked = MkdirAll(root + "/file/sub/dir");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Text(), "mkdir " + root + "/file: not a directory");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace cvn::gitcmd
