// Safe tar extraction on archives built in memory, hostile and benign.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/fs.h"
#include "internal/registry/export.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::registry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Writes a pax tar stream entry by entry, names and types exactly as given.
class TarBuilder {
 public:
  // Chained calls such as TarBuilder().File(...).Build() run on one temporary object, each call
  // returning a reference to it. The archive writes into out_ as entries are added, and the result
  // leaves by value through Build.
  TarBuilder() : a_(archive_write_new()) {
    archive_write_set_format_pax_restricted(a_);
    // Blocks of 512 bytes, the tar record size, keep the stream free of padding to a larger block,
    // so tests can cut it at offsets worked out by hand.
    archive_write_set_bytes_per_block(a_, 512);
    // The builder's own address is the callback data, so the object has to stay where it is while
    // the archive is open. Copying or moving it would leave Write appending to the old object.
    archive_write_open(a_, this, nullptr, &TarBuilder::Write, nullptr);
  }
  ~TarBuilder() { archive_write_free(a_); }

  TarBuilder& File(const std::string& name, const std::string& content, int mode = 0644) {
    return Add(name, AE_IFREG, mode, content, nullptr, nullptr);
  }
  TarBuilder& Dir(const std::string& name, int mode = 0755) {
    return Add(name, AE_IFDIR, mode, "", nullptr, nullptr);
  }
  TarBuilder& Symlink(const std::string& name, const std::string& target) {
    return Add(name, AE_IFLNK, 0777, "", target.c_str(), nullptr);
  }
  // A tar hard link is an entry without data of its own: a regular file type, size 0, and the name
  // of the earlier entry in the link field.
  TarBuilder& Hardlink(const std::string& name, const std::string& target) {
    return Add(name, AE_IFREG, 0644, "", nullptr, target.c_str());
  }
  TarBuilder& Fifo(const std::string& name) {
    return Add(name, AE_IFIFO, 0644, "", nullptr, nullptr);
  }

  std::string Build() {
    // Closing flushes what libarchive still holds and appends the end-of-archive blocks, so out_
    // is complete after this line and not before. No entry can be added afterwards, which makes
    // Build the last call of a chain.
    archive_write_close(a_);
    return out_;
  }

 private:
  static la_ssize_t Write(archive*, void* self, const void* buf, size_t n) {
    static_cast<TarBuilder*>(self)->out_.append(static_cast<const char*>(buf), n);
    // Returning the full count tells libarchive that the block was consumed; a smaller count would
    // make it offer the rest again.
    return static_cast<la_ssize_t>(n);
  }
  // Shared by the entry methods above. A null symlink or hardlink leaves that field unset, and the
  // name goes in unchanged, so "../x", "/etc/x" or a trailing slash reaches the extractor as the
  // test spelled it.
  TarBuilder& Add(const std::string& name, unsigned type, int mode, const std::string& content,
                  const char* symlink, const char* hardlink) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    // The size is part of the header, which precedes the data in the stream, so it has to be set
    // before archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    if (symlink) archive_entry_copy_symlink(e, symlink);
    if (hardlink) archive_entry_copy_hardlink(e, hardlink);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and this function
    // returns a reference.
    EXPECT_EQ(archive_write_header(a_, e), ARCHIVE_OK) << archive_error_string(a_);
    if (!content.empty()) archive_write_data(a_, content.data(), content.size());
    archive_entry_free(e);
    return *this;
  }

  archive* a_;
  std::string out_;
};

// Hands out `data` in pieces of `chunk` bytes, so entries straddle reads.
ReadFunc FromString(std::string data, std::size_t chunk = 700) {
  // The position lives behind a shared_ptr so that copies of the returned function go on reading
  // from one place instead of each starting over.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, chunk](char* buf, std::size_t size) -> Result<std::size_t> {
    auto& [d, pos] = *state;
    // The smallest of the caller's buffer, the chunk and what remains. With the default of 700,
    // the first read ends 188 bytes into the second 512-byte block. Once all the data is handed
    // out this yields 0, which is how the stream signals its end.
    std::size_t n = std::min({size, chunk, d.size() - pos});
    std::memcpy(buf, d.data() + pos, n);
    pos += n;
    return n;
  };
}

// Fixture with a fresh temporary directory for each test. The umask is fixed because the expected
// modes in these tests depend on it. The destination root_ is only named in SetUp and not created,
// so ExtractTar or the test itself has to make it.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    top_ = tmp_dir_.path();
    // The root lies one level below top_, so an entry such as "../x" that got out would land in
    // top_, where a test can look for it.
    root_ = top_ + "/dest";
  }

  // Every path below the root with what it is: "f 0644 <content>", "d 0755", "l <target>".
  std::map<std::string, std::string> Tree() {
    // An ordered map makes the comparison independent of the order in which the file system lists
    // entries.
    std::map<std::string, std::string> out;
    // The iterator does not follow directory symlinks by default, so a link back to the root, such
    // as "src/up", is listed once as a link and causes no endless walk.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      std::string rel = e.path().string().substr(root_.size() + 1);
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      char mode[8];
      // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so a setuid
      // bit that survived extraction would show as 4755 instead of 0755. Four octal digits and the
      // terminator fit in the buffer.
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      if (S_ISLNK(st.st_mode)) {
        out[rel] = "l " + fs::read_symlink(e.path()).string();
      } else if (S_ISDIR(st.st_mode)) {
        out[rel] = std::string("d ") + mode;
      } else {
        std::ifstream in(e.path());
        std::stringstream content;
        content << in.rdbuf();
        // The link count is appended only above 1, which lets a test tell a true hard link from a
        // second file with equal content.
        out[rel] = std::string("f ") + mode + " " + content.str() +
                   (st.st_nlink > 1 ? " nlink=" + std::to_string(st.st_nlink) : "");
      }
    }
    return out;
  }

  testsupport::TempDir tmp_dir_{"cvn-extract"};
  std::string top_, root_;
};

// The accepted side of the rules: odd but harmless names, unusual modes, and links whose targets
// stay inside, including those that pass through other links. "top" is the limit case: src/up
// leads back to the root each time, and the final src/.. ends on the root itself, which still
// counts as inside.
TEST_F(ExtractTest, BenignArchiveIsExtractedExactly) {
  std::string tar = TarBuilder()
                        .Dir("./")
                        .Dir("src/", 0750)
                        .File("src/main.c", "int main;\n")
                        .File("bin/run", "#!/bin/sh\n", 04755)
                        .File("zero", "z", 0)
                        .File("a/../b", "b")
                        .Dir("d0", 0)
                        .Symlink("src/lib", "sub/dir")
                        .Symlink("abs", root_ + "/src/main.c")
                        .Hardlink("src/main2.c", "src/main.c")
                        .Fifo("pipe")
                        // Links followed through other links, staying inside.
                        .Symlink("src/up", "..")
                        .Symlink("run", "src/up/bin/run")
                        .Symlink("top", "src/up/src/up/src/..")
                        .Symlink("absrun", root_ + "/src/up/bin/run")
                        .Build();
  auto got = ExtractTar(FromString(tar), root_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The whole tree is compared, so extra paths fail too. The setuid bit of bin/run is gone, mode 0
  // became 0644 for "zero" and 0755 for "d0", while 0750 was kept. "bin" had no entry of its own
  // and was created for its file. "a/../b" gave "b" without creating "a", and the fifo left
  // nothing behind.
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{
                        {"abs", "l " + root_ + "/src/main.c"},
                        {"absrun", "l " + root_ + "/src/up/bin/run"},
                        {"b", "f 0644 b"},
                        {"bin", "d 0755"},
                        {"bin/run", "f 0755 #!/bin/sh\n"},
                        {"d0", "d 0755"},
                        {"run", "l src/up/bin/run"},
                        {"src", "d 0750"},
                        {"src/lib", "l sub/dir"},
                        {"src/main.c", "f 0644 int main;\n nlink=2"},
                        {"src/main2.c", "f 0644 int main;\n nlink=2"},
                        {"src/up", "l .."},
                        {"top", "l src/up/src/up/src/.."},
                        {"zero", "f 0644 z"},
                    }));
}

// Each archive has to fail with exactly the given message, and the paths in `absent` must not have
// been created. Entries before the refused one may remain on disk: an extraction that fails is not
// rolled back, as the checks after the loop show.
TEST_F(ExtractTest, HostileArchivesAreRefused) {
  const std::string R = root_;
  struct Case {
    std::string label;
    std::string tar;
    std::string error;
    std::vector<std::string> absent;  // paths (from the top directory) that must not exist
  } cases[] = {
      {"parent",
       TarBuilder().File("../x", "x").Build(),
       "archive entry \"../x\" escapes " + R,
       {"x"}},
      {"parent inside",
       TarBuilder().File("a/../../x", "x").Build(),
       "archive entry \"a/../../x\" escapes " + R,
       {"x"}},
      {"absolute",
       TarBuilder().File("/etc/x", "x").Build(),
       "archive entry \"/etc/x\" is an absolute path",
       {}},
      {"symlink escape",
       TarBuilder().Dir("a/").Symlink("a/lib", "../../outside").Build(),
       "archive entry \"lib\" is a symlink to \"../../outside\", which escapes " + R,
       {"dest/a/lib"}},
      {"absolute symlink escape",
       TarBuilder().Symlink("etc", "/etc").Build(),
       "archive entry \"etc\" is a symlink to \"/etc\", which escapes " + R,
       {"dest/etc"}},
      {"file through an earlier symlink",
       TarBuilder().Dir("sub/").Symlink("link", "sub").File("link/x", "x").Build(),
       "archive entry \"link/x\" escapes " + R,
       {"dest/sub/x"}},
      {"directory through an earlier symlink",
       TarBuilder().Dir("sub/").Symlink("link", "sub").Dir("link/deeper/").Build(),
       "archive entry \"link/deeper/\" escapes " + R,
       {"dest/sub/deeper"}},
      {"hard link out of the root",
       TarBuilder().Hardlink("h", "../x").Build(),
       "archive entry \"../x\" escapes " + R,
       {"dest/h"}},
      {"hard link to an earlier symlink",
       TarBuilder().Dir("a/b/").Symlink("a/b/link", "../x").Hardlink("top", "a/b/link").Build(),
       "archive entry \"top\" is a hard link to \"a/b/link\", which is not a regular file "
       "extracted from this archive",
       {"dest/top"}},
      {"hard link to a directory",
       TarBuilder().Dir("d/").Hardlink("h", "d").Build(),
       "archive entry \"h\" is a hard link to \"d\", which is not a regular file extracted from "
       "this archive",
       {"dest/h"}},
      {"hard link through an earlier symlink",
       TarBuilder().Dir("d/").File("d/f", "f").Symlink("l", "d").Hardlink("h", "l/f").Build(),
       "archive entry \"l/f\" escapes " + R,
       {"dest/h"}},
      {"escaping fifo",
       TarBuilder().Fifo("../fifo").Build(),
       "archive entry \"../fifo\" escapes " + R,
       {"fifo"}},
      {"same file twice",
       TarBuilder().File("dup", "first").File("dup", "second").Build(),
       "create dup: open " + R + "/dup: file exists",
       {}},
      // Each link of a chain can look inside the root when its target is cleaned as text, while
      // on disk it follows the links before it: a -> . is the root, so a/.. is its parent.
      {"symlink chain",
       TarBuilder()
           .Symlink("a", ".")
           .Symlink("b", "a/..")
           .Symlink("c", "b/..")
           .Symlink("register_types.h", "c/etc/passwd")
           .Build(),
       "archive entry \"b\" is a symlink to \"a/..\", which escapes " + R,
       {"dest/b", "dest/c"}},
      {"link to a subdirectory, then up",
       TarBuilder()
           .Dir("sub/")
           .Dir("x/")
           .Symlink("x/l", "../sub")
           .Symlink("x/m", "l/../..")
           .Build(),
       "archive entry \"m\" is a symlink to \"l/../..\", which escapes " + R,
       {"dest/x/m"}},
      {"absolute target through a link",
       TarBuilder().Dir("sub/").Symlink("sub/up", "..").Symlink("esc", R + "/sub/up/../x").Build(),
       "archive entry \"esc\" is a symlink to \"" + R + "/sub/up/../x\", which escapes " + R,
       {"dest/esc"}},
      // What a missing element turns into later is not known yet: "..", after it, could climb
      // out of a link made by a later entry.
      {"up through what is not there yet",
       TarBuilder().Symlink("b", "a/..").Symlink("a", ".").Build(),
       "archive entry \"b\" is a symlink to \"a/..\", which escapes " + R,
       {"dest/b"}},
      {"file over an earlier symlink",
       TarBuilder().Symlink("s", "t").File("s", "x").Build(),
       "create s: open " + R + "/s: file exists",
       {"dest/t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starting from nothing keeps one case's leftovers from causing, or hiding, the result of the
    // next. The root goes as well and is created again by ExtractTar.
    fs::remove_all(top_);
    fs::create_directories(top_);
    auto got = ExtractTar(FromString(c.tar), root_);
    // An unexpected success has no error to compare, so the case is recorded as failed and the
    // loop moves on to the others.
    if (got.has_value()) {
      ADD_FAILURE() << "extracted";
      continue;
    }
    EXPECT_EQ(got.error().Text(), c.error);
    for (const std::string& p : c.absent) {
      // symlink_status looks at the path itself. A plain exists would follow a symlink and report
      // a dangling one as absent, although the refused link had been written.
      EXPECT_FALSE(fs::exists(fs::symlink_status(top_ + "/" + p))) << p;
    }
  }
  // The first of two equal paths stays as written.
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"s", "l t"}}));
  // The tree just compared came from the last case of the table. The "dup" case was wiped by the
  // loop, so it is run again here to look at what it leaves.
  fs::remove_all(root_);
  ASSERT_FALSE(
      ExtractTar(FromString(TarBuilder().File("dup", "first").File("dup", "2").Build()), root_)
          .has_value());
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"dup", "f 0644 first"}}));
}

TEST_F(ExtractTest, StreamEnds) {
  // Nothing at all, or a stream cut at an entry boundary: a clean end.
  EXPECT_TRUE(ExtractTar(FromString(""), root_).has_value());
  // Layout of this archive: header of "a" at 0, its 100 bytes padded to a block at 512, header of
  // "b" at 1024. Cutting at 1024 therefore ends the stream exactly between the two entries.
  std::string two = TarBuilder().File("a", std::string(100, 'a')).File("b", "b").Build();
  fs::remove_all(root_);
  EXPECT_TRUE(ExtractTar(FromString(two.substr(0, 1024)), root_).has_value());
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"a", "f 0644 " + std::string(100, 'a')}}));

  // Cut inside a file's content: the file's write fails.
  fs::remove_all(root_);
  // The first 2048 bytes hold the 512-byte header and 1536 of the 5000 bytes of content, so the
  // header is intact and the shortage appears while the content is being copied.
  std::string big = TarBuilder().File("big", std::string(5000, 'x')).Build();
  auto cut = ExtractTar(FromString(big.substr(0, 2048)), root_);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "write big: Truncated tar archive");

  // The reader's own failure.
  int calls = 0;
  ReadFunc failing = [&](char*, std::size_t) -> Result<std::size_t> {
    ++calls;
    return cvn::Error("read |0: input/output error");
  };
  auto bad = ExtractTar(failing, root_);
  ASSERT_FALSE(bad.has_value());
  // A failure of the reader keeps its own text behind "read archive: ", unlike the truncated file
  // above, whose message names the entry being written.
  EXPECT_EQ(bad.error().Text(), "read archive: read |0: input/output error");
}

TEST_F(ExtractTest, DestinationRoot) {
  // Relative destinations are made absolute; the root and its ancestors are created.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back at the end of the test.
  fs::current_path(top_);
  auto got = ExtractTar(FromString(TarBuilder().File("f", "x").Build()), "rel/dest");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(fs::is_regular_file(top_ + "/rel/dest/f"));

  std::ofstream(top_ + "/file") << "x";
  // The stream is empty and the call still fails, which shows that the root is created even when
  // no entry asks for it. The message names both the destination wanted and the ancestor on which
  // mkdir failed.
  auto blocked = ExtractTar(FromString(""), top_ + "/file/dest");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Text(),
            "create " + top_ + "/file/dest: mkdir " + top_ + "/file: not a directory");
  fs::current_path(cwd);
}

// Extracts `tar` beneath root_ (made here) with `budget`, as the workspace-relative place `rel`.
Status ExtractWith(const std::string& root, const std::string& tar, const std::string& rel,
                   ExportBudget* budget, const Context& ctx = Context()) {
  fs::create_directories(root);
  // `place` carries the bare descriptor number while `fd` keeps ownership, so `fd` has to live
  // until ExtractTar has returned.
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY));
  ExportPlace place;
  place.fd = fd.Get();
  place.path = root;
  place.rel = rel;
  place.budget = budget;
  return ExtractTar(ctx, FromString(tar), place);
}

TEST_F(ExtractTest, LimitsStopTheExportBeforeAnythingPastThemIsWritten) {
  // Small limits that each case exceeds by a little: 60 + 41 = 101 bytes against 100, a path of 5
  // levels against 4, and "modules/m/" plus 25 characters, 35 bytes, against 30. Depth and length
  // are measured on the workspace-relative path, so the "modules/m" prefix counts.
  const ExportLimits limits{.MaxBytes = 100, .MaxFiles = 5, .MaxDepth = 4, .MaxPathLength = 30};
  struct Case {
    std::string label;
    std::string tar;
    std::string error;
    std::string absent;  // below the root
  } cases[] = {
      {"bytes, from the header",
       TarBuilder().File("a", std::string(60, 'a')).File("b", std::string(41, 'b')).Build(),
       "\"modules/m/b\" (41 bytes) would take the build's sources past 100 bytes, the limit set by "
       "modules.export_max_bytes",
       "b"},
      {"files, directories and links",
       TarBuilder()
           .Dir("d/")
           .File("d/1", "")
           .File("d/2", "")
           .Symlink("l", "d")
           .File("f", "")
           .Build(),
       "\"modules/m/f\" would take the build's sources past 5 files, directories and links, the "
       "limit set by modules.export_max_files",
       "f"},
      {"depth", TarBuilder().Dir("a/").Dir("a/b/").Dir("a/b/c/").File("a/b/c/x", "").Build(),
       "\"modules/m/a/b/c\" is 5 levels deep, past the limit of 4 set by modules.export_max_depth",
       "a/b/c"},
      {"a link's target counts as bytes, as in the engine tree's count",
       TarBuilder().File("a", std::string(60, 'a')).Symlink("l", std::string(41, 't')).Build(),
       "\"modules/m/l\" (41 bytes) would take the build's sources past 100 bytes, the limit set by "
       "modules.export_max_bytes",
       "l"},
      {"path length", TarBuilder().File(std::string(25, 'p'), "").Build(),
       "\"modules/m/" + std::string(25, 'p') +
           "\" is 35 bytes long, past the limit of 30 set by modules.export_max_path_length",
       std::string(25, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(top_);
    ExportBudget budget(limits);
    // The engine tree counted before the module: one entry and no bytes so far.
    ASSERT_TRUE(budget.Charge("", "modules", 0).has_value());
    Status got = ExtractWith(root_, c.tar, "modules/m", &budget);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/" + c.absent)));
  }

  // The count runs on across exports (a module and its submodules): what one took, the next
  // cannot.
  fs::remove_all(top_);
  // One budget for both exports below: 70 bytes from the first and 31 from the second make 101,
  // although each alone would fit.
  ExportBudget budget(limits);
  ASSERT_TRUE(ExtractWith(root_ + "/one", TarBuilder().File("a", std::string(70, 'a')).Build(),
                          "modules/one", &budget)
                  .has_value());
  Status second = ExtractWith(root_ + "/two", TarBuilder().File("b", std::string(31, 'b')).Build(),
                              "modules/two", &budget);
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Text(), ::testing::HasSubstr("past 100 bytes"));
  // The refused file was not added to the totals, and the export's own root directory does not
  // count as an entry.
  EXPECT_EQ(budget.Bytes(), 70);
  EXPECT_EQ(budget.Files(), 1);
}

TEST_F(ExtractTest, MessagesNameWorkspacePathsRelativeToTheWorkspace) {
  // What a refused archive reads like to the build's user: paths from the workspace, never the
  // server's directories.
  struct Case {
    std::string label, tar, error;
  } cases[] = {
      {"parent", TarBuilder().File("../x", "x").Build(),
       "archive entry \"../x\" escapes modules/lb"},
      {"symlink escape", TarBuilder().Dir("a/").Symlink("a/inner", "../../outside").Build(),
       "archive entry \"inner\" is a symlink to \"../../outside\", which escapes modules/lb"},
      {"absolute symlink", TarBuilder().Symlink("etc", "/etc").Build(),
       "archive entry \"etc\" is a symlink to \"/etc\", which escapes modules/lb"},
      {"symlink chain", TarBuilder().Symlink("a", ".").Symlink("b", "a/..").Build(),
       "archive entry \"b\" is a symlink to \"a/..\", which escapes modules/lb"},
      {"file through an earlier symlink",
       TarBuilder().Dir("sub/").Symlink("link", "sub").File("link/x", "x").Build(),
       "archive entry \"link/x\" escapes modules/lb"},
      {"same file twice", TarBuilder().File("dup", "1").File("dup", "2").Build(),
       "create dup: open modules/lb/dup: file exists"},
      {"directory over a file", TarBuilder().File("f", "1").Dir("f/g/").Build(),
       "create directory f/g/: mkdir modules/lb/f: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(top_);
    ExportBudget unlimited;
    // The place has both an absolute path and the relative "modules/lb"; the expected messages
    // contain only the latter, where the same archives extracted straight into root_ report the
    // absolute root.
    Status got = ExtractWith(root_, c.tar, "modules/lb", &unlimited);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST_F(ExtractTest, ADirectoryMovedAwayStopsTheExtraction) {
  // While the cursor stands in a/b/c/d, something moves a/b/c out of the tree. The next entry
  // lies two levels up: on the way through "..", the cursor finds c's parent is no longer the b
  // it came down from, and stops: nothing is written where ".." now leads.
  const std::string away = top_ + "/far/away/outside";
  // The target lies under the same temporary directory, so the rename below stays on one file
  // system. Once moved, the ".." of c is this directory, which is where "x" would end up if the
  // climb were not checked.
  fs::create_directories(away);
  const std::string tar = TarBuilder()
                              .Dir("a/")
                              .Dir("a/b/")
                              .Dir("a/b/c/")
                              .Dir("a/b/c/d/")
                              .File("a/b/c/d/f", "f")
                              .File("a/b/x", "x")
                              .Build();
  fs::create_directories(root_);
  UniqueFd fd(::open(root_.c_str(), O_PATH | O_DIRECTORY));
  ExportPlace place;
  place.fd = fd.Get();
  place.path = root_;
  place.rel = "modules/m";
  std::vector<std::size_t> depths;
  // The hook is called with the new depth after a step down. Depth 4 is a/b/c/d, so the move
  // happens while the cursor stands inside the subtree being moved.
  place.after_descent = [&](std::size_t depth) {
    depths.push_back(depth);
    if (depth == 4) fs::rename(root_ + "/a/b/c", away + "/c");
  };
  Status got = ExtractTar(Context(), FromString(tar), place);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "create directory for a/b/x: open modules/m/a/b: stale file handle");
  // Four descents for six entries: the cursor stays where it is between entries and does not walk
  // down from the root again. No fifth descent follows, since a/b/x fails on the way up.
  EXPECT_THAT(depths, ElementsAre(1, 2, 3, 4));
  EXPECT_FALSE(fs::exists(away + "/x"));
  EXPECT_FALSE(fs::exists(root_ + "/a/b/x"));
  // "f" was still written, and into the moved directory, because the cursor holds d itself open
  // and not its path. The check concerns climbing, not work in the directory already reached.
  EXPECT_TRUE(fs::exists(away + "/c/d/f"));
}

TEST_F(ExtractTest, DeepTreesAreExtractedWithTheirContent) {
  // 2,000 levels with files at the bottom: written in full, each directory made once.
  TarBuilder tar;
  std::string dir;
  for (int i = 0; i < 2000; ++i) {
    // The path grows to 4000 bytes, far beyond the name fields of a plain tar header, so the
    // deeper entries also exercise long names carried in pax extended headers.
    dir += "d/";
    tar.Dir(dir);
  }
  for (int i = 0; i < 200; ++i) tar.File(dir + "f" + std::to_string(i), "x");
  // After the files at the bottom, this entry brings the extraction back up from level 2000 to the
  // root.
  tar.File("top", "t");
  ExportBudget unlimited;
  Status got = ExtractWith(root_, tar.Build(), "", &unlimited);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // 2000 directories + 200 files at the bottom + "top" = 2201, so no directory was charged twice.
  EXPECT_EQ(unlimited.Files(), 2201);
  int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY);
  for (int i = 0; i < 2000; ++i) {
    // Descending one name at a time keeps the check independent of the system's limit on path
    // length. O_NOFOLLOW makes the open fail if a level were a symlink instead of a real
    // directory.
    int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW);
    ASSERT_GE(next, 0) << i;
    ::close(fd);
    fd = next;
  }
  struct stat st;
  EXPECT_EQ(::fstatat(fd, "f199", &st, 0), 0);
  ::close(fd);
  EXPECT_TRUE(fs::is_regular_file(root_ + "/top"));
}

TEST_F(ExtractTest, CancellationStopsAnEndlessStreamAtOnce) {
  // A stream that never ends: the same directory entry over and over (an existing directory is
  // accepted), so only the context can stop it.
  std::string one = TarBuilder().Dir("d/").Build();
  one.resize(512);  // the entry's header block, without the end-of-archive blocks
  std::atomic<long> entries{0};
  std::size_t pos = 0;
  ReadFunc endless = [&](char* buf, std::size_t size) -> Result<std::size_t> {
    // A read stops at the end of the block and the position then wraps to 0, so the same header is
    // served again and a request for data does not get the 0 that would end the stream.
    std::size_t n = std::min(size, one.size() - pos);
    std::memcpy(buf, one.data() + pos, n);
    pos = (pos + n) % one.size();
    if (pos == 0) ++entries;
    return n;
  };
  auto [ctx, cancel] = WithCancel(Context());
  fs::create_directories(root_);
  UniqueFd fd(::open(root_.c_str(), O_PATH | O_DIRECTORY));
  ExportPlace place;
  place.fd = fd.Get();
  place.path = root_;
  std::atomic<std::chrono::steady_clock::rep> canceled_at{0};
  std::atomic<bool> ended{false};
  std::thread canceller([&] {
    // Waiting for 1000 entries ensures that extraction is well under way when it is cancelled. The
    // check of `ended` lets the thread finish if ExtractTar returns early, since otherwise the
    // join below would wait for ever.
    while (entries.load() < 1000 && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before cancel(), so the measured time covers the whole cancellation. It is atomic,
    // like the other values shared between the two threads.
    canceled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  Status got = ExtractTar(ctx, endless, place);
  ended = true;
  const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  // Joined before the first ASSERT: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the process. The end time was taken earlier so that the join is
  // not measured.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::duration(returned - canceled_at.load()),
            std::chrono::seconds(1));
}

// A destination is accepted when it is absent or an empty directory. The first argument goes into
// the message as given, so "m submodule lib" reads as "export module m submodule lib".
TEST(CheckDestEmptyTest, Cases) {
  const testsupport::TempDir tmp("cvn-destempty");
  std::string top = tmp.path();
  EXPECT_TRUE(checkDestEmpty("m", top + "/absent").has_value());
  EXPECT_TRUE(checkDestEmpty("m", top).has_value());
  std::ofstream(top + "/one") << "x";
  auto full = checkDestEmpty("m", top);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Text(), "export module m: " + top +
                                     " already exists and is not empty; it would collide with "
                                     "what is already there");
  auto file = checkDestEmpty("m submodule lib", top + "/one");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(),
            "export module m submodule lib: open " + top + "/one: not a directory");
}

// Names are cleaned as text and joined to the root; the test creates no /r. "a/../../x" goes down
// one level and up two, so it ends above the root, while "a/../b" comes back to the root and is
// accepted. An empty `error` marks a name that should succeed.
TEST(SafeJoinTest, Table) {
  struct Case {
    std::string name, want, error;
  } cases[] = {
      {"a/../b", "/r/b", ""},
      {".", "/r", ""},
      {"./", "/r", ""},
      {"a//b/", "/r/a/b", ""},
      {"..", "", "archive entry \"..\" escapes /r"},
      {"a/../../x", "", "archive entry \"a/../../x\" escapes /r"},
      {"/x", "", "archive entry \"/x\" is an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = safeJoin("/r", c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(CheckSymlinkTest, Table) {
  // A relative target is resolved from the directory that holds the link: /r/a with "../b" gives
  // /r/b. The next line reaches /r itself, which is allowed.
  EXPECT_TRUE(checkSymlink("/r", "/r/a/lib", "../b").has_value());
  EXPECT_TRUE(checkSymlink("/r", "/r/a/lib", "..").has_value());
  EXPECT_TRUE(checkSymlink("/r", "/r/lib", "/r/x").has_value());
  // From /r/a, "../../x" gives /x, outside the root. The message names the link by its last
  // component, "lib", and not by its full path.
  auto out = checkSymlink("/r", "/r/a/lib", "../../x");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(),
            "archive entry \"lib\" is a symlink to \"../../x\", which escapes /r");
  // "/rx" begins with the characters of "/r" but is a sibling, so being inside has to be decided
  // at a path separator and not by a bare string prefix.
  EXPECT_FALSE(checkSymlink("/r", "/r/lib", "/rx").has_value());
}

}  // namespace
}  // namespace cvn::registry
