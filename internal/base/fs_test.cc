#include "internal/base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testsupport/open_file_limit_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn {
namespace {

TEST(MkdirAllTest, MakesAncestorsAndAcceptsWhatExists) {
  const testsupport::TempDir tmp("cvn-mkdir");
  const std::string root = tmp.path();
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
}

TEST(ReadFileTest, ContentLimitAndErrors) {
  const testsupport::TempDir tmp("cvn-readfile");
  const std::string root = tmp.path();
  std::ofstream(root + "/f") << "hello";

  Result<std::string> all = ReadFile(root + "/f");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, "hello");
  Result<std::string> head = ReadFile(root + "/f", 2);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, "he");

  Result<std::string> missing = ReadFile(root + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + root + "/none: no such file or directory");

  Result<std::string> dir = ReadFile(root);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "read " + root + ": is a directory");
}

TEST(ListDirTest, SortedNamesWithoutDotEntries) {
  const testsupport::TempDir tmp("cvn-listdir");
  const std::string root = tmp.path();
  for (const char* name : {"b", ".hidden", "a"}) std::ofstream(root + "/" + name) << "x";
  ASSERT_TRUE(MkdirAll(root + "/c").has_value());

  Result<std::vector<std::string>> names = ListDir(root);
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "b", "c"}));

  Result<std::vector<std::string>> missing = ListDir(root + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  ASSERT_TRUE(RemoveAll(root).has_value());
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(RemoveAll(root).has_value()) << "a missing path is fine";
}

TEST(UniqueFdTest, ClosesOnceAndReportsASecondClose) {
  Result<UniqueFd> fd = OpenFile("/dev/null", O_RDONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  const int raw = fd->Get();
  UniqueFd moved = std::move(*fd);
  EXPECT_FALSE(fd->Valid());
  EXPECT_EQ(moved.Get(), raw);
  EXPECT_TRUE(moved.Close("/dev/null").has_value());
  Status again = moved.Close("/dev/null");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "close /dev/null: file already closed");
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the descriptor is closed";
}

// Builds a chain of `levels` directories named "d" under `top` with a file at the bottom, one
// descriptor at a time (the whole path is longer than a path may be).
void DeepChain(const std::string& top, int levels) {
  int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_PATH | O_DIRECTORY);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  int file = ::openat(fd, "x.h", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

using testsupport::OpenFileLimit;

TEST(RemoveAllTest, RemovesTreesDeeperThanTheOpenFileLimit) {
  const testsupport::TempDir tmp("cvn-removeall");
  const std::string top = tmp.path() + "/ws";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  DeepChain(top, 1100);
  // A directory that denies its owner writing and searching is emptied all the same.
  ASSERT_EQ(::mkdir((top + "/locked").c_str(), 0755), 0);
  std::ofstream(top + "/locked/f") << "x";
  ASSERT_EQ(::chmod((top + "/locked").c_str(), 0500), 0);
  {
    OpenFileLimit limit(64);
    Status removed = RemoveAll(top);
    ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  }
  struct stat st;
  EXPECT_NE(::lstat(top.c_str(), &st), 0);

  // A link is removed, never followed; a missing path is fine.
  ASSERT_EQ(::mkdir((tmp.path() + "/kept").c_str(), 0755), 0);
  std::ofstream(tmp.path() + "/kept/f") << "x";
  ASSERT_EQ(::symlink((tmp.path() + "/kept").c_str(), (tmp.path() + "/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(tmp.path() + "/link").has_value());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/kept/f"));
  EXPECT_TRUE(RemoveAll(tmp.path() + "/absent").has_value());
}

TEST(RemoveAllTest, ADirectoryMovedAwayStopsTheWalk) {
  // While the walk empties ws/a/b/c/d, something moves ws/a/b/c out of the tree. Back up through
  // "..", the walk finds c's parent is no longer the b it came down from, and stops: it deletes
  // nothing where ".." now leads. (The place it is moved to lies a few levels down, so that even
  // a walk that went on would stay inside the test's directory.)
  const testsupport::TempDir tmp("cvn-removeall-moved");
  const std::string top = tmp.path() + "/ws";
  const std::string away = tmp.path() + "/far/away/outside";
  std::filesystem::create_directories(top + "/a/b/c/d");
  std::filesystem::create_directories(away);
  for (const std::string dir : {"/a", "/a/b", "/a/b/c", "/a/b/c/d"}) {
    std::ofstream(top + dir + "/f") << "x";
  }
  std::ofstream(away + "/keep") << "keep";
  std::vector<std::string> entered;
  Status removed = RemoveAllObserved(top, [&](const std::string& at, std::size_t depth) {
    entered.push_back(at.substr(top.size()));
    if (depth == 4) std::filesystem::rename(top + "/a/b/c", away + "/c");
  });
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Text(), "unlinkat " + top + "/a/b/c: stale file handle");
  EXPECT_EQ(entered, (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a/b/c/d"}));
  EXPECT_TRUE(std::filesystem::exists(away + "/keep"));
  EXPECT_TRUE(std::filesystem::exists(top + "/a/b"));
}

}  // namespace
}  // namespace cvn
