/*
 * Checks the path functions on literal inputs, mostly at the edges: empty text, the root, surplus
 * slashes and ".." with nothing left to remove. The cases need no files on disk, and AbsPath is
 * not exercised here.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn {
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
      {"./", "."},
      {"..", ".."},
      {"/a/../..", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// Two empty elements give "", unlike CleanPath, which turns empty text into ".". A ".." in the
// second element may remove the first: "/r/../x" becomes "/x".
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

// ".." is kept for the caller to resolve against what is on disk; nothing else names nothing.
TEST(PathElementsTest, DropsEmptyAndDotKeepsDotDot) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PathElements(""), V{});
  EXPECT_EQ(PathElements("/"), V{});
  EXPECT_EQ(PathElements("./."), V{});
  EXPECT_EQ(PathElements("a//./b/"), (V{"a", "b"}));
  EXPECT_EQ(PathElements("/r/../x"), (V{"r", "..", "x"}));
}

TEST(PathExtensionTest, FromTheLastDotOfTheLastElement) {
  EXPECT_EQ(PathExtension("bin/godot.linuxbsd.editor.x86_64"), ".x86_64");
  EXPECT_EQ(PathExtension("a/b.o"), ".o");
  EXPECT_EQ(PathExtension("x.tar.gz"), ".gz");
  // The search ends at the last slash, so the dot in the directory name does not count.
  EXPECT_EQ(PathExtension("dir.d/file"), "");
  EXPECT_EQ(PathExtension("noext"), "");
}

TEST(MatchPatternTest, StarStopsAtSlash) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"godot.*", "godot.linuxbsd.editor.x86_64", true},
      {"*.exe", "godot.windows.exe", true},
      {"*.exe", "godot.windows.exe.bak", false},
      {"*", "a/b", false},
      {"*/b", "a/b", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
      {"", "a", false},
      {"**", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    // "*.exe" against "godot.windows.exe" needs a retry: the first "." matches, then "w" differs
    // from "e", so the star grows until it covers "godot.windows". With ".bak" appended, text is
    // left over after each try and the match fails.
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.want);
  }
}

}  // namespace
}  // namespace cvn
