#include "internal/gitcmd/path.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cvn::gitcmd
