/*
 * Runs the store against a real temporary directory and checks both its answers and the names,
 * bytes and modes left on disk. The root does not exist when a test starts, so the first Put has
 * to make the whole path. Several tests write through the store, then change the job's directory
 * behind its back and look at what Stat, Open, List or Delete make of the result. That works
 * because the store keeps no state in memory: the files are all it knows.
 */
#include "internal/artifact/fs_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::artifact {
namespace {

// Members are destroyed in reverse order of declaration, so the store goes before the temporary
// directory it works in.
class FSStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = tmp_dir_.path();
    root_ = tmp_ + "/data/artifacts";
    store_ = NewFSStore(root_);
  }

  // The reader only views `content`, which outlives the call. Tests that need a misbehaving reader
  // call store_->Put directly.
  Result<Ref> Put(std::string_view job, std::string_view name, std::string_view content) {
    StringReader r(content);
    return store_->Put(ctx_, job, name, r);
  }

  // A file that cannot be opened reads as "", so a missing file shows up as a failed comparison,
  // not as an error of its own.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file-type bits: a regular file's 0100600 becomes 0600. If stat failed, the zeroed
    // struct gives 0 and the test goes on, as EXPECT does not return.
    return st.st_mode & 07777;
  }
  // Hidden names are included, so a leftover ".a.<suffix>" would break an exact comparison. The
  // set hides the unspecified order of directory iteration. The iterator throws if the job has no
  // directory.
  std::set<std::string> Files(const std::string& job) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/" + job)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  Context ctx_;
  testsupport::TempDir tmp_dir_{"cvn-fsstore"};
  std::string tmp_, root_;
  std::shared_ptr<FSStore> store_;
};

TEST_F(FSStoreTest, LayoutModesAndSidecar) {
  // The umask filters the requested modes: 022 leaves 0755 and 0644 whole, while 077 would turn
  // them into 0700 and 0600. It belongs to the whole process, so it is put back before the first
  // ASSERT, which may leave the test early.
  const mode_t old_mask = ::umask(022);
  Result<Ref> ref = Put("job-7", "godot.exe", "MZ binary");
  ::umask(old_mask);
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();

  const std::string dir = root_ + "/job-7";
  EXPECT_EQ(Files("job-7"), (std::set<std::string>{"godot.exe", "godot.exe.meta.json"}));
  EXPECT_EQ(Mode(dir), 0755u);
  EXPECT_EQ(Mode(dir + "/godot.exe"), 0600u);
  EXPECT_EQ(Mode(dir + "/godot.exe.meta.json"), 0644u);
  EXPECT_EQ(Slurp(dir + "/godot.exe"), "MZ binary");

  // The sidecar is the Ref's compact JSON, keys in order, no trailing newline.
  const std::string sidecar = Slurp(dir + "/godot.exe.meta.json");
  // Nine is the length of "MZ binary". The time comes from the returned Ref because the test does
  // not control the clock.
  EXPECT_EQ(sidecar, "{\"job_id\":\"job-7\",\"name\":\"godot.exe\",\"size\":9,\"sha256\":\"" +
                         Sha256Hex("MZ binary") + "\",\"created_at\":\"" +
                         FormatRFC3339Nano(ref->CreatedAt) + "\"}");
  // Equality after decoding also shows that the returned Ref holds no detail, such as a finer
  // time, that the sidecar would lose.
  Result<Ref> decoded = DecodeRef(sidecar);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *ref);
}

TEST_F(FSStoreTest, StatNeedsSidecarAndOpenNeedsContent) {
  ASSERT_TRUE(Put("j", "a", "aaa").has_value());
  ASSERT_TRUE(Put("j", "b", "bbb").has_value());
  const std::string dir = root_ + "/j";
  // The two artifacts lose opposite halves: "a" keeps only its content, "b" only its sidecar.
  ASSERT_EQ(::unlink((dir + "/a.meta.json").c_str()), 0);
  ASSERT_EQ(::unlink((dir + "/b").c_str()), 0);

  Result<Ref> stat = store_->Stat(ctx_, "j", "a");
  ASSERT_FALSE(stat.has_value());
  EXPECT_TRUE(stat.error().SameAs(ErrArtifactNotFound)) << stat.error().Text();
  ASSERT_FALSE(store_->Open(ctx_, "j", "a").has_value());

  // The sidecar alone is enough for Stat; Open needs the content too.
  EXPECT_TRUE(store_->Stat(ctx_, "j", "b").has_value());
  Result<Opened> opened = store_->Open(ctx_, "j", "b");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().SameAs(ErrArtifactNotFound)) << opened.error().Text();
}

TEST_F(FSStoreTest, BrokenSidecarIsAnErrorNotNotFound) {
  ASSERT_TRUE(Put("j", "a", "aaa").has_value());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Stat reads it. The text stops after the first key, so it is not valid JSON.
  std::ofstream(root_ + "/j/a.meta.json", std::ios::trunc) << "{\"job_id\":";
  Result<Ref> stat = store_->Stat(ctx_, "j", "a");
  ASSERT_FALSE(stat.has_value());
  EXPECT_TRUE(stat.error().Text().starts_with("read artifact metadata: ")) << stat.error().Text();
  EXPECT_FALSE(Is(stat.error(), ErrArtifactNotFound));
  Result<Opened> opened = store_->Open(ctx_, "j", "a");
  ASSERT_FALSE(opened.has_value());
  // Open fails with the same text as Stat even though the content is intact: a readable record is
  // a condition for opening.
  EXPECT_EQ(opened.error().Text(), stat.error().Text());
}

TEST_F(FSStoreTest, StatReturnsTheRecordAsStored) {
  ASSERT_TRUE(Put("j", "a", "aaa").has_value());
  // The record contradicts the three bytes stored beside it, so a size or hash worked out from the
  // content would show up as 3 or a full digest.
  std::ofstream(root_ + "/j/a.meta.json", std::ios::trunc)
      << R"({"job_id":"j","name":"a","size":99,"sha256":"ab","created_at":"2026-01-02T03:04:05.5Z"})";
  Result<Ref> stat = store_->Stat(ctx_, "j", "a");
  ASSERT_TRUE(stat.has_value()) << stat.error().Text();
  EXPECT_EQ(stat->Size, 99);
  EXPECT_EQ(stat->SHA256, "ab");
  EXPECT_EQ(FormatRFC3339Nano(stat->CreatedAt), "2026-01-02T03:04:05.5Z");
}

// A reader that yields some bytes and then fails.
class FailingReader final : public Reader {
 public:
  // The first call delivers one byte, so Put already has content in hand when the second call
  // fails. That is the case where a temporary file could be left behind.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return std::size_t{1};
    }
    return Error("source went away");
  }

 private:
  int calls_ = 0;
};

TEST_F(FSStoreTest, FailedPutLeavesEarlierArtifactAndNoTemporaryFile) {
  ASSERT_TRUE(Put("j", "a", "old").has_value());
  FailingReader r;
  Result<Ref> ref = store_->Put(ctx_, "j", "a", r);
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().Text(), "write artifact: source went away");
  // Both old files survive because the old sidecar is removed only once the new content has been
  // read in full.
  EXPECT_EQ(Files("j"), (std::set<std::string>{"a", "a.meta.json"}));
  Result<Opened> opened = store_->Open(ctx_, "j", "a");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ReadAll(*opened->body).value_or(""), "old");
}

TEST_F(FSStoreTest, FileSystemFailuresCarryTheirStep) {
  // A file where the job's directory would go (ENOTDIR works as root, unlike permissions).
  ASSERT_TRUE(std::filesystem::create_directories(root_));
  // No Put has run yet, so the root had to be made by hand before this file could be placed in it.
  std::ofstream(root_ + "/blocked") << "x";
  Result<Ref> ref = Put("blocked", "a", "x");
  ASSERT_FALSE(ref.has_value());
  EXPECT_TRUE(ref.error().Text().starts_with("create artifact dir: mkdir " + root_ + "/blocked"))
      << ref.error().Text();

  // A directory where the content would go, beside the sidecar of an earlier artifact: the
  // rename fails and nothing else is left; the old sidecar went before the content was touched,
  // so it cannot describe other bytes.
  ASSERT_TRUE(Put("j", "a", "old").has_value());
  // The file has to go first, since a directory of the same name cannot be made over it. The
  // sidecar stays, which sets up the replacement case.
  ASSERT_TRUE(std::filesystem::remove(root_ + "/j/a"));
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/j/a/sub"));
  ref = Put("j", "a", "x");
  ASSERT_FALSE(ref.has_value());
  EXPECT_TRUE(ref.error().Text().starts_with("commit artifact: ")) << ref.error().Text();
  // The one entry left is the directory made above: the sidecar and the temporary file are both
  // gone.
  EXPECT_EQ(Files("j"), std::set<std::string>{"a"});

  // Reading through a file where the job directory would be.
  Result<Ref> stat = store_->Stat(ctx_, "blocked", "a");
  // Looking up a path through a regular file gives ENOTDIR, not ENOENT, so this must not pass for
  // a missing artifact.
  ASSERT_FALSE(stat.has_value());
  EXPECT_FALSE(Is(stat.error(), ErrArtifactNotFound)) << stat.error().Text();
}

TEST_F(FSStoreTest, DeleteRemovesLeftoverTemporaryFiles) {
  ASSERT_TRUE(Put("j", "a", "x").has_value());
  // Follows the temporary-file pattern from the store's layout, as if a Put had been cut off while
  // writing.
  std::ofstream(root_ + "/j/.a.deadbeef") << "partial";
  std::ofstream(root_ + "/j/b") << "content without sidecar";
  // Three entries besides the sidecar, yet one artifact, since List goes by sidecars. A failed
  // List counts as 0 and fails the check too.
  EXPECT_EQ(store_->List(ctx_, "j").value_or(std::vector<Ref>{}).size(), 1u);
  ASSERT_TRUE(store_->Delete(ctx_, "j").has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/j"));
}

}  // namespace
}  // namespace cvn::artifact
