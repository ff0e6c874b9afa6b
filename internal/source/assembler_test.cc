// Workspace assembly without git: argument checks, the containment check, the registration rule
// and the per-job copies.
#include "internal/source/assembler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/registry/catalog.h"
#include "internal/source/assembler_peer_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::source {
namespace {

namespace fs = std::filesystem;
using job::Workspace;

using testsupport::TempDir;

// Parent directories are made first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed before the function returns and the code under test can
// read the file at once.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The rows run in the order of the checks. Each message is reached only once the settings named by
// the earlier ones are filled in, and a row may lack several: the first has no repository, cache
// or job id, and the cache error wins. The two modules are set throughout, so the "J1" row without
// a repository also shows that GodotRepo is checked before the registry.
TEST(PrepareTest, RefusesMissingSettingsInOrderBeforeAnyGit) {
  spec::BuildSpec spec;
  spec.GodotRef = "4.3-stable";
  spec.Modules = {{"a", "", ""}, {"b", "", ""}};
  struct Case {
    std::string repo, cache, work, job, err;
  };
  // The git runner cannot be reached from here: every case fails before the first git command,
  // which would otherwise need a cache directory that does not exist.
  for (const Case& c : std::vector<Case>{
           {"", "", "/w", "", "source: CacheDir and WorkDir are required"},
           {"", "/c", "", "", "source: CacheDir and WorkDir are required"},
           {"", "/c", "/w", "", "source: job id is required"},
           {"", "/c", "/w", "..", R"(source: invalid job id "..")"},
           {"", "/c", "/w", "a/b", R"(source: invalid job id "a/b")"},
           {"", "/c", "/w", "J1", "source: GodotRepo is required"},
           {"/r", "/c", "/w", "J1",
            "source: 2 module(s) were requested but no registry is configured"},
       }) {
    SCOPED_TRACE(c.err);
    // No registry is passed, which is what the last row relies on: everything else is set there,
    // and the count in its message is the size of spec.Modules.
    Assembler a = NewAssembler(c.repo, c.cache, c.work);
    auto got = a.Prepare(Context(), c.job, spec);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

// A default Workspace names no worktree and no mirror, so Cleanup has to report success even
// though none of the assembler's directories exist.
TEST(CleanupTest, EmptyWorkspaceNeedsNothing) {
  Assembler a = NewAssembler("/nonexistent/engine", "/nonexistent/cache", "/nonexistent/work");
  EXPECT_TRUE(a.Cleanup(Workspace{}).has_value());
}

// The check works on the normalized path relative to the workspace, not on the text.
// "/ws/J1/modules/../../x" begins with the workspace but resolves to /ws/x, hence "../x".
// "/ws/J10/modules/m" shares the characters "/ws/J1" but is a sibling directory, so a bare prefix
// comparison would let one job write into another's tree.
TEST(CheckUnderTest, KeepsModulesInsideTheWorkspace) {
  struct Case {
    std::string dest, err;
  };
  for (const Case& c : std::vector<Case>{
           {"/ws/J1/modules/m", ""},
           {"/ws/J1", ""},  // passes here; the export then finds the engine tree not empty
           {"/ws/J1/modules/../../x", "module m would be grafted to ../x, outside the workspace"},
           {"/ws/J10/modules/m",
            "module m would be grafted to ../J10/modules/m, outside the workspace"},
           {"/etc", "module m would be grafted to ../../etc, outside the workspace"},
       }) {
    SCOPED_TRACE(c.dest);
    // The root is given with a trailing slash while the destinations have none; "/ws/J1" must
    // still count as the workspace itself.
    Status got = checkUnder("/ws/J1/", c.dest, "m");
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// The workspace path alone becomes ".", and the path followed by a slash is dropped, leaving the
// rest relative. A match must end at a path boundary: in "/data/workspaces/J10/x" the next
// character is "0", so the text stays whole.
TEST(RelativeToWorkspaceTest, NamesWorkspacePathsFromTheWorkspace) {
  const std::string ws = "/data/workspaces/J1";
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{
           {"remove workspace " + ws + ": unlinkat " + ws + "/modules/m/x: stale file handle",
            "remove workspace .: unlinkat modules/m/x: stale file handle"},
           {"fatal: '" + ws + "' already exists", "fatal: '.' already exists"},
           // Another job's directory that starts alike, and a text without the workspace.
           {"open " + ws + "0/x: permission denied", "open " + ws + "0/x: permission denied"},
           {"create worktree for 4.3: exit status 128", "create worktree for 4.3: exit status 128"},
       }) {
    SCOPED_TRACE(c.text);
    // The cause is an ENOENT error whose own words are absent from the expected texts, so the
    // rewriting and the survival of the cause are checked separately.
    const Error err = Error::WithCause(c.text, ErrnoError("open", "x", ENOENT));
    const Error got = RelativeToWorkspace(err, ws);
    EXPECT_EQ(got.Text(), c.want);
    EXPECT_TRUE(Is(got, ErrNotExist));  // the chain stays for the caller and the log
  }
}

TEST(CheckRegisterTypesTest, DirectoryNameMustMatchTheDeclaredInitializer) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The second line holds "initialize_foo_module" inside a longer word; the message must still
  // name that initializer just once.
  const std::string one =
      "void initialize_foo_module(ModuleInitializationLevel p_level);\n"
      "void uninitialize_foo_module(ModuleInitializationLevel p_level);\n";
  // Declared zeta first and with a space before one parenthesis, while the expected message lists
  // alpha first: the names are found despite the spacing and reported in sorted order. With two
  // candidates no single directory can be suggested, unlike the case with one.
  const std::string two = "void initialize_zeta_module();\nvoid initialize_alpha_module ();\n";
  struct Case {
    std::string dest_path, content, err;  // content "-": no register_types.h
  };
  for (const Case& c : std::vector<Case>{
           {"modules/bar", one,
            "module m was grafted to modules/bar, but its register_types.h declares "
            "initialize_foo_module; godot generates the module registration from the directory "
            "name and would call initialize_bar_module, which does not exist. set this module's "
            "path to \"modules/foo\""},
           {"./modules//bar/", two,
            "module m was grafted to modules/bar, but its register_types.h declares "
            "initialize_alpha_module, initialize_zeta_module and not initialize_bar_module; godot "
            "generates the module registration from the directory name, so the build would not "
            "link. set this module's path to the directory its register_types.h expects"},
           {"modules/foo", one, ""},
           {"modules/alpha", two, ""},
           {"thirdparty/bar", one, ""},  // not directly under modules/
           {"modules/x/bar", one, ""},   // deeper under modules/
           {"modules/bar", "-", ""},     // no register_types.h
           {"modules/bar", "// nothing declared\n", ""},
       }) {
    SCOPED_TRACE(c.dest_path);
    // Several cases share modules/bar. Without this, the case with no header would find the one
    // left by the second case and be refused for its alpha and zeta initializers.
    fs::remove_all(tmp.path() + "/ws");
    const std::string dest = tmp.path() + "/ws/" + c.dest_path;
    fs::create_directories(dest);
    if (c.content != "-") Write(dest + "/register_types.h", c.content);
    Status got = checkRegisterTypes("m", c.dest_path, dest);
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// The two halves place the same declaration on either side of the read limit: cut in two it must
// go unnoticed, and ending exactly at the limit it must be seen.
TEST(CheckRegisterTypesTest, ReadsOnlyTheFirstMebibyte) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dest = tmp.path() + "/modules/bar";
  // 30 bytes long, so half of it is 15: in the first file the bytes read end with "void
  // initialize", which names no module.
  const std::string decl = "void initialize_foo_module();\n";
  // The declaration straddles the limit: its first half is read, the rest is not.
  std::string content(kRegisterTypesLimit - decl.size() / 2, ' ');
  Write(dest + "/register_types.h", content + decl);
  EXPECT_TRUE(checkRegisterTypes("m", "modules/bar", dest).has_value());

  // Shrinks the padding by another 15 bytes, so the last byte of the declaration is the last one
  // read. The 100 spaces after it keep the file longer than the limit, which gives the size check
  // below its meaning.
  content.resize(kRegisterTypesLimit - decl.size(), ' ');
  Write(dest + "/register_types.h", content + decl + std::string(100, ' '));
  Status seen = checkRegisterTypes("m", "modules/bar", dest);
  ASSERT_FALSE(seen.has_value());
  EXPECT_NE(seen.error().Text().find("declares initialize_foo_module;"), std::string::npos);

  auto read = readRegisterTypes(dest, "register_types.h");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), kRegisterTypesLimit);
}

// Whether the header was read shows in the result: both headers declare an initializer other than
// bar's, so reading either one yields an error, and success means that the link was not followed.
TEST(CheckRegisterTypesTest, FollowsLinksOnlyInsideTheModule) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  Write(tmp.path() + "/host.h", "void initialize_host_module();\n");
  const std::string dest = tmp.path() + "/ws/modules/bar";
  Write(dest + "/src/register_types.h", "void initialize_foo_module();\n");
  // A chain that climbs one level per link on disk: a is the module, b its parent, and so on.
  fs::create_directory_symlink(".", dest + "/a");
  // On disk b is the modules directory, c is ws and d is the temporary directory, so d/host.h is
  // the outside header. Judged by text alone, "a/.." collapses to the module itself and the escape
  // would be missed; the links have to be resolved one by one.
  fs::create_directory_symlink("a/..", dest + "/b");
  fs::create_directory_symlink("b/..", dest + "/c");
  fs::create_directory_symlink("c/..", dest + "/d");
  struct Case {
    std::string target;  // of register_types.h
    bool read;
  };
  for (const Case& c : std::vector<Case>{
           {"src/register_types.h", true},
           {"a/src/register_types.h", true},
           {tmp.path() + "/host.h", false},
           {"../../../host.h", false},
           {"d/host.h", false},
       }) {
    SCOPED_TRACE(c.target);
    // Removes the link itself and not its target, so src/register_types.h survives for the next
    // case. create_symlink fails if the name is still taken.
    fs::remove(dest + "/register_types.h");
    fs::create_symlink(c.target, dest + "/register_types.h");
    Status got = checkRegisterTypes("m", "modules/bar", dest);
    if (c.read) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find("declares initialize_foo_module;"), std::string::npos);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    }
  }
}

// Views are derived in two steps, shared to base to job, so that the settings and the lock table
// are shown to pass through both ForJob and ForSnapshot.
TEST(ForSnapshotTest, CopiesTheSnapshotEngineAndSharesTheLocks) {
  gitcmd::Runner git;
  git.SSHKeyPath = "/keys/id";
  Assembler shared = NewAssembler(
      "https://host/godot.git", "/c", "/w",
      std::make_shared<const registry::Registry>(registry::Registry::New(nullptr, git, "/c")), git);
  // The version is 4.2 here and 4.3 in the snapshot, and the repositories differ too, so a value
  // that leaked from base into the job would be noticed.
  Assembler base = shared.ForJob({"", 4, 2}, nullptr);

  catalog::Snapshot snap;
  snap.Repo = "https://host/fork.git";
  snap.Major = 4;
  snap.Minor = 3;
  catalog::Entry e;
  e.Name = "m";
  e.Endpoint = "https://host/m.git";
  e.Version = "1.0";
  e.Ref = "v1";
  snap.Entries = {e};
  std::string written;
  Assembler job = base.ForSnapshot(snap, [&](std::string_view s) { written += s; });

  EXPECT_EQ(AssemblerPeer::GodotRepo(job), "https://host/fork.git");
  EXPECT_EQ(AssemblerPeer::Major(job), 4);
  EXPECT_EQ(AssemblerPeer::Minor(job), 3);
  EXPECT_EQ(AssemblerPeer::CacheDir(job), "/c");
  EXPECT_EQ(AssemblerPeer::WorkDir(job), "/w");
  EXPECT_EQ(AssemblerPeer::Git(job).SSHKeyPath, "/keys/id");
  ASSERT_TRUE(AssemblerPeer::Log(job));
  ASSERT_NE(AssemblerPeer::Registry(job), nullptr);
  // The snapshot's entries go into a registry of the job's own. Writing them into the common one
  // would change what other views select from.
  EXPECT_NE(AssemblerPeer::Registry(job), AssemblerPeer::Registry(base));
  // The request gives neither version nor ref, so "v1" can only come from the snapshot's single
  // entry.
  auto sel = AssemblerPeer::Registry(job)->Select(Context(), 4, 3, {{"m", "", ""}});
  ASSERT_TRUE(sel.has_value()) << sel.error().Text();
  ASSERT_EQ(sel->size(), 1u);
  EXPECT_EQ(sel->at(0).Ref, "v1");
  EXPECT_EQ(AssemblerPeer::Registry(base)->Catalog, nullptr);  // the shared registry is untouched
  // Compares pointers, not contents: views that use one engine mirror exclude each other only if
  // they hold the very same lock table.
  EXPECT_EQ(AssemblerPeer::Locks(job), AssemblerPeer::Locks(shared));
  EXPECT_EQ(AssemblerPeer::Locks(base), AssemblerPeer::Locks(shared));

  // A snapshot with entries does not create a registry where the assembler had none, and a null
  // writer stays empty, so code that logs must test it before calling.
  Assembler without_registry = NewAssembler("r", "/c", "/w").ForSnapshot(snap, nullptr);
  EXPECT_EQ(AssemblerPeer::Registry(without_registry), nullptr);
  EXPECT_FALSE(AssemblerPeer::Log(without_registry));
}

}  // namespace
}  // namespace cvn::source
