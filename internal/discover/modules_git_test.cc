// Module version discovery, documentation sources, tag messages and wikis against real local
// repositories and real mirrors.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "internal/base/format.h"
#include "internal/discover/discoverer.h"
#include "internal/discover/docs.h"
#include "internal/discover/manifest.h"
#include "internal/gitcmd/git_fixture_test.h"
#include "internal/gitcmd/mirror.h"

namespace cvn::discover {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs git through the real runner and records every process it starts; cancels `cancel` once
// `cancel_after` processes have run.
class Recorder {
 public:
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  int Count(std::string_view subcommand) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(commands_.begin(), commands_.end(), subcommand));
  }
  int Total() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(commands_.size());
  }
  void CancelAfter(int n, CancelFunc cancel) {
    cancel_after_ = n;
    cancel_ = std::move(cancel);
  }

 protected:
  void Note(const std::vector<std::string>& args) const {
    std::lock_guard lock(mu_);
    // "-C <mirror> <subcommand> ...": the subcommand, with a batch flag when there is one.
    std::string what = args.size() > 2 && args[0] == "-C" ? args[2] : args[0];
    if (what == "cat-file" && args.size() > 3 && args[3].starts_with("--batch")) what = args[3];
    commands_.push_back(what);
    if (static_cast<int>(commands_.size()) == cancel_after_) cancel_();
  }
  GitCmdRunner inner_{gitcmd::Runner{}};

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> commands_;
  int cancel_after_ = 0;
  CancelFunc cancel_;
};

// Reads one object per process.
class PlainRunner : public GitRunner, public Recorder {
 public:
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) const override {
    Note(args);
    return inner_.Run(ctx, args);
  }
};

// Reads in batches where it can.
class BatchRunner : public PlainRunner, public GitInputRunner {
 public:
  Result<std::string> RunInput(const Context& ctx, const std::vector<std::string>& args,
                               std::string input) const override {
    Note(args);
    return inner_.RunInput(ctx, args, std::move(input));
  }
};

// Counts the mirrors asked for.
class CountingMirror : public Mirror {
 public:
  explicit CountingMirror(registry::Registry reg) : inner_(std::move(reg)) {}
  Status WithMirror(const Context& ctx, std::string_view endpoint,
                    const std::function<Status(const std::string&)>& fn) const override {
    ++calls;
    return inner_.WithMirror(ctx, endpoint, fn);
  }
  mutable std::atomic<int> calls{0};

 private:
  RegistryMirror inner_;
};

// A forge that knows the release notes of some tags and counts the questions.
class FakeForge : public Forge {
 public:
  std::string ReleaseBody(const Context&, std::string_view, std::string_view tag) const override {
    std::lock_guard lock(mu_);
    asked.emplace_back(tag);
    auto it = bodies.find(std::string(tag));
    return it == bodies.end() ? "" : it->second;
  }
  std::map<std::string, std::string> bodies;
  mutable std::vector<std::string> asked;

 private:
  mutable std::mutex mu_;
};

// A candidate in one comparable line per field.
std::string Summary(const ModuleCandidate& c) {
  std::string s = c.Version + " | " + c.Ref + " | " + c.Kind + " | " + c.Bounds.String() + " | " +
                  c.Source + " | " + c.Note + " | " + c.ModuleDir;
  for (const std::string& n : c.Notes) s += " | note: " + n;
  for (const std::string& n : c.TargetNotes) s += " | target: " + n;
  s += " | platforms: " + fmt::format("{}", fmt::join(c.Targets.Platforms, ","));
  if (c.Evidence) s += " | applied: " + c.Evidence->Location + ": " + c.Evidence->Excerpt;
  if (c.Suggestions) {
    for (const Evidence& e : *c.Suggestions) {
      s += " | suggests " + e.Bounds.String() + " (" + std::string(String(e.Confidence)) + ", " +
           e.Location + ")";
    }
  }
  return s;
}

class ModulesGitTest : public gitcmd::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cache_ = dir_ + "/cache";
    // Remote-looking endpoints under https://fixture.invalid/ are the directories of dir_.
    RewriteToDir({"https://fixture.invalid/"});
  }

  // Commits `files` (a null content removes the file) at `date`.
  void CommitAt(const std::string& repo, const std::string& date,
                const std::map<std::string, std::optional<std::string>>& files) {
    for (const auto& [path, content] : files) {
      if (content) {
        WriteFiles(repo, {{path, *content}});
      } else {
        fs::remove(fs::path(repo) / path);
      }
    }
    Git({"-C", repo, "add", "-A"});
    DatedGit(date, {"-C", repo, "commit", "-q", "--allow-empty", "-m", "at " + date});
  }
  // Git with every date at `date` (the fixture runner fixes them otherwise).
  void DatedGit(const std::string& date, const std::vector<std::string>& args) {
    gitcmd::testing::FixtureGit(dir_, args, date);
  }
  void TagAt(const std::string& repo, const std::string& date, const std::string& name,
             std::optional<std::string> message = std::nullopt) {
    if (message) {
      DatedGit(date, {"-C", repo, "tag", "-a", "-m", *message, name});
    } else {
      DatedGit(date, {"-C", repo, "tag", name});
    }
  }

  // The module repository of the end-to-end cases, at dir_/o/mod.git:
  //   1.0 (annotated, oldest): cvn.yaml min 4.1 max 4.x, platforms windows and ios
  //   2.0-godot4.2 (lightweight): no manifest; the name names the engine
  //   3.0 (annotated): cvn.yaml without min_godot; the message requires Godot 4.3
  //   4.0 (lightweight, newest tag): only the README's prose
  //   branches: main (the default, no evidence), feature-godot4.4 (named), stale (nothing)
  std::string ModuleRepo() {
    const std::string repo = NewRepo("o/mod.git");
    CommitAt(repo, "2024-01-01T00:00:00Z",
             {{"cvn.yaml", "min_godot: 4.1\nmax_godot: 4.x\nplatforms: [windows, ios]\n"},
              {"register_types.h", "void initialize_bar_module(int level);\n"}});
    TagAt(repo, "2024-01-01T00:00:00Z", "1.0", "Release 1.0");
    CommitAt(repo, "2024-02-01T00:00:00Z",
             {{"cvn.yaml", std::nullopt}, {"README.md", "Requires Godot 4.2 or later.\n"}});
    TagAt(repo, "2024-02-01T00:00:00Z", "2.0-godot4.2");
    CommitAt(repo, "2024-03-01T00:00:00Z", {{"cvn.yaml", "platforms: [linuxbsd]\n"}});
    TagAt(repo, "2024-03-01T00:00:00Z", "3.0", "Release 3.0\n\nRequires Godot 4.3");
    CommitAt(repo, "2024-04-01T00:00:00Z", {{"cvn.yaml", std::nullopt}});
    TagAt(repo, "2024-04-01T00:00:00Z", "4.0");
    Git({"-C", repo, "branch", "stale", "2.0-godot4.2"});
    CommitAt(repo, "2024-05-01T00:00:00Z", {{"NOTES", "x"}});
    Git({"-C", repo, "branch", "feature-godot4.4"});
    Git({"-C", repo, "reset", "-q", "--hard", "4.0"});
    return repo;
  }

  // A discoverer over the runner and a fresh counting mirror of the registry; the test owns it.
  Discoverer& Make(std::shared_ptr<const GitRunner> git) {
    auto& d = owned_.emplace_back(std::make_unique<Discoverer>());
    d->Git = std::move(git);
    mirror_ = std::make_shared<CountingMirror>(
        registry::Registry::New(nullptr, gitcmd::Runner{}, cache_));
    d->Mirrors = mirror_;
    return *d;
  }
  std::vector<std::unique_ptr<Discoverer>> owned_;

  std::string cache_;
  std::shared_ptr<CountingMirror> mirror_;
};

constexpr std::string_view kEndpoint = "https://fixture.invalid/o/mod.git";

TEST_F(ModulesGitTest, CandidatesOfTagsAndBranches) {
  ModuleRepo();
  auto forge = std::make_shared<FakeForge>();
  forge->bodies["4.0"] = "Works with Godot 4.2 and Godot 4.3.";
  Discoverer& d = Make(std::make_shared<BatchRunner>());
  d.Forge = forge;
  ModuleOptions opts;
  opts.Deep = opts.Wiki = opts.Directory = true;
  Result<std::vector<ModuleCandidate>> got = d.ModuleVersions(Context(), kEndpoint, opts);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> lines;
  for (const ModuleCandidate& c : *got) lines.push_back(Summary(c));
  EXPECT_THAT(
      lines,
      ElementsAre(
          "4.0 | 4.0 | tag |  |  | readme says 4.2 or newer (README.md at 4.0 line 1), which "
          "describes the module rather than naming 4.0; accept it to apply | bar | note: the "
          "wiki at https://fixture.invalid/o/mod.wiki.git could not be read; nothing in it was "
          "used | platforms:  | suggests 4.2 or newer (strong, README.md at 4.0 line 1) | suggests "
          "4.2 or newer (strong, the 4.0 release notes line 1)",
          "3.0 | 3.0 | tag | 4.3 or newer | tag-message |  |  | platforms: linuxbsd | applied: the "
          "3.0 tag message line 3: Requires Godot 4.3",
          "2.0-godot4.2 | 2.0-godot4.2 | tag | 4.2 or newer | tag |  |  | platforms:  | applied: "
          "the tag name: 2.0-godot4.2",
          "1.0 | 1.0 | tag | 4.1 to 4.x | manifest |  |  | target: cvn.yaml at 1.0 lists platform "
          "\"ios\", which this service does not build; the restriction was ignored | platforms: "
          "windows | applied: cvn.yaml at 1.0: min_godot: 4.1, max_godot: 4.x",
          "feature-godot4.4 | refs/heads/feature-godot4.4 | branch | 4.4 or newer | tag |  |  | "
          "platforms:  | applied: the tag name: feature-godot4.4",
          // A branch's own documents are about that very branch: its prose applies.
          "main | refs/heads/main | branch | 4.2 or newer | readme |  |  | platforms:  | applied: "
          "README.md at main line 1: Requires Godot 4.2 or later.",
          "stale | refs/heads/stale | branch | 4.2 or newer | readme |  |  | platforms:  | "
          "applied: README.md at stale line 1: Requires Godot 4.2 or later."));
  // Release notes only for the deep-scanned tag still without a minimum.
  EXPECT_EQ(forge->asked, (std::vector<std::string>{"4.0"}));
}

TEST_F(ModulesGitTest, BatchReadsGiveWhatSingleReadsGive) {
  ModuleRepo();
  auto batch = std::make_shared<BatchRunner>();
  auto plain = std::make_shared<PlainRunner>();
  ModuleOptions opts;
  opts.Deep = opts.Wiki = opts.Directory = true;
  auto a = Make(batch).ModuleVersions(Context(), kEndpoint, opts);
  auto b = Make(plain).ModuleVersions(Context(), kEndpoint, opts);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) EXPECT_EQ(Summary((*a)[i]), Summary((*b)[i]));
  EXPECT_LT(batch->Total(), plain->Total());
  EXPECT_EQ(batch->Count("--batch-check"), 1);
}

TEST_F(ModulesGitTest, KnownRefsAndQuotasLimitDeepScans) {
  ModuleRepo();
  struct Case {
    std::string name;
    std::set<std::string> known;
    int max_tags;
    int ls_trees;  // the default branch, then one per deep-scanned ref
  };
  const std::vector<Case> cases = {
      {"everything", {}, 0, 1 + 4 + 3},
      {"known tags cost no quota", {"4.0", "3.0"}, 2, 1 + 2 + 3},
      {"newest tag only", {}, 1, 1 + 1 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto git = std::make_shared<PlainRunner>();
    ModuleOptions opts;
    opts.Deep = true;
    opts.Known = c.known;
    opts.MaxTags = c.max_tags;
    auto got = Make(git).ModuleVersions(Context(), kEndpoint, opts);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size(), 7u);  // every tag, every branch with a minimum
    EXPECT_EQ(git->Count("ls-tree"), c.ls_trees);
  }

  // Branch limit: only the most recently committed branch is examined.
  ModuleOptions opts;
  opts.MaxBranches = 1;
  auto got = Make(std::make_shared<PlainRunner>()).ModuleVersions(Context(), kEndpoint, opts);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->back().Version, "feature-godot4.4");
}

TEST_F(ModulesGitTest, ErrorsAndCancellation) {
  ModuleRepo();
  Discoverer none;
  EXPECT_EQ(none.ModuleVersions(Context(), kEndpoint, {}).error().Text(),
            "module discovery is not configured");
  auto git = std::make_shared<PlainRunner>();
  Discoverer& d = Make(git);
  EXPECT_EQ(d.ModuleVersions(Context(), " \t", {}).error().Text(),
            "this module has no endpoint to discover from");
  auto missing = d.ModuleVersions(Context(), "https://fixture.invalid/o/none.git", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(),
              ::testing::StartsWith("discover releases of https://fixture.invalid/o/none.git: "));

  // Cancelled after a few reads in the middle of the refs, or at the very last read.
  for (int after : {12, 0}) {
    SCOPED_TRACE(after);
    auto probe = std::make_shared<PlainRunner>();
    ModuleOptions opts;
    opts.Deep = true;
    ASSERT_TRUE(Make(probe).ModuleVersions(Context(), kEndpoint, opts).has_value());
    auto [ctx, cancel] = WithCancel(Context());
    auto counted = std::make_shared<PlainRunner>();
    counted->CancelAfter(after > 0 ? after : probe->Total(), cancel);
    auto got = Make(counted).ModuleVersions(ctx, kEndpoint, opts);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              std::string("discover releases of ") + std::string(kEndpoint) + ": context canceled");
    EXPECT_TRUE(Is(got.error(), ErrCanceled));
  }

  // No tags and no branches: nothing, and no error.
  NewRepo("o/empty.git");
  auto nothing = d.ModuleVersions(Context(), "https://fixture.invalid/o/empty.git", {});
  ASSERT_TRUE(nothing.has_value()) << nothing.error().Text();
  EXPECT_TRUE(nothing->empty());
}

TEST_F(ModulesGitTest, DocumentListingSkipsLargeFilesAndStopsAtTwelve) {
  const std::string repo = NewRepo("docs");
  std::map<std::string, std::string> files;
  files["README.md"] = "# big\n" + std::string(300 * 1024, 'x');
  for (int i = 0; i < 20; ++i)
    files[fmt::format("docs/p{:02}.md", i)] = "page " + std::to_string(i);
  files["src/main.cpp"] = "int main() {}";
  Commit(repo, files, "docs");
  Discoverer& d = Make(std::make_shared<BatchRunner>());
  const std::vector<docEntry> got = d.listDocs(Context(), repo, "HEAD", false);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.front().path, "docs/p00.md");
  EXPECT_EQ(got.back().path, "docs/p11.md");

  blobReader blobs(*d.Git, repo);
  const std::vector<scannedDoc> docs = d.docsAt(Context(), blobs, "HEAD", "at v1", false);
  ASSERT_EQ(docs.size(), 12u);
  EXPECT_EQ(docs[3], (scannedDoc{"docs", "docs/p03.md at v1", "page 3"}));
  // The second reading of the same revision is served from the cache: only the listing runs.
  auto* rec = dynamic_cast<const Recorder*>(d.Git.get());
  const int before = rec->Total();
  d.docsAt(Context(), blobs, "HEAD", "at v1", false);
  EXPECT_EQ(rec->Total(), before + 1);
  // An unreadable revision has no documents.
  EXPECT_TRUE(d.listDocs(Context(), repo, "no-such-rev", false).empty());
}

TEST_F(ModulesGitTest, TagMessages) {
  const std::string repo = NewRepo("tags");
  Commit(repo, {{"a", "a"}}, "one");
  Git({"-C", repo, "tag", "-a", "-m", "Release 1.0\n\nThis release requires Godot 4.2.", "v1.0"});
  Git({"-C", repo, "tag", "-a", "-m", "Release 2.0\n\nRequires Godot 4.2 or Godot 4.3.", "v2.0"});
  Git({"-C", repo, "tag", "-a", "-m", "Requires Godot 4.4", "v3.0"});
  Git({"-C", repo, "tag", "light"});
  Discoverer& d = Make(std::make_shared<BatchRunner>());
  const std::optional<RefObjects> objects =
      RefObjects::Load(Context(), *d.Git, repo, {"v1.0", "v2.0", "v3.0", "light"});
  ASSERT_TRUE(objects.has_value());
  for (const RefObjects* o : {static_cast<const RefObjects*>(nullptr), &*objects}) {
    SCOPED_TRACE(o == nullptr ? "single reads" : "prefetched");
    std::vector<Evidence> got = d.tagMessageEvidence(Context(), repo, "v1.0", o);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Bounds.String(), "4.2 or newer");
    EXPECT_EQ(got[0].Confidence, Confidence::Exact);
    EXPECT_EQ(got[0].Scope, Scope::VersionScope);
    EXPECT_EQ(got[0].Source, "tag-message");
    // The message starts after the tag object's header lines.
    EXPECT_EQ(got[0].Location, "the v1.0 tag message line 3");

    got = d.tagMessageEvidence(Context(), repo, "v2.0", o);
    ASSERT_FALSE(got.empty());
    for (const Evidence& e : got) {
      EXPECT_EQ(e.Confidence, Confidence::Strong);
      EXPECT_EQ(e.Why, "one of several engine versions named in the tag message");
    }
    got = d.tagMessageEvidence(Context(), repo, "v3.0", o);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Location, "the v3.0 tag message line 1");
    EXPECT_TRUE(d.tagMessageEvidence(Context(), repo, "light", o).empty());
  }
}

TEST_F(ModulesGitTest, WikiIsReadOrRememberedAsUnreadable) {
  ModuleRepo();
  Discoverer& d = Make(std::make_shared<PlainRunner>());

  // No wiki repository: the note, then nothing and no clone attempt.
  auto [docs, note] = d.wikiDocs(Context(), kEndpoint);
  EXPECT_TRUE(docs.empty());
  EXPECT_EQ(note,
            "the wiki at https://fixture.invalid/o/mod.wiki.git could not be read; nothing in it "
            "was used");
  const int calls = mirror_->calls;
  auto [again, again_note] = d.wikiDocs(Context(), kEndpoint);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again_note, "");
  EXPECT_EQ(mirror_->calls, calls);

  // A wiki that fails only because the request ended is tried again next time.
  Discoverer& fresh = Make(std::make_shared<PlainRunner>());
  const std::string wiki = NewRepo("o/mod.wiki.git");
  Commit(wiki, {{"Home.md", "Requires Godot 4.2 or later.\n"}, {"logo.png", "png"}}, "wiki");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto [none, cancelled_note] = fresh.wikiDocs(ctx, kEndpoint);
  EXPECT_TRUE(none.empty());
  EXPECT_NE(cancelled_note, "");
  EXPECT_FALSE(fresh.noWiki("https://fixture.invalid/o/mod.wiki.git"));

  auto [pages, ok_note] = fresh.wikiDocs(Context(), kEndpoint);
  EXPECT_EQ(ok_note, "");
  EXPECT_EQ(
      pages,
      (std::vector<scannedDoc>{{"wiki", "Home.md in the wiki", "Requires Godot 4.2 or later."}}));

  // The wiki's statement reaches a candidate as a module-wide suggestion.
  ModuleOptions opts;
  opts.Deep = opts.Wiki = true;
  auto got = fresh.ModuleVersions(Context(), kEndpoint, opts);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->front().Suggestions.has_value());
  EXPECT_THAT(Summary(got->front()), HasSubstr("(strong, Home.md in the wiki line 1)"));
  EXPECT_TRUE(got->front().Notes.empty());

  // A local endpoint has no wiki at all.
  auto [local, local_note] = fresh.wikiDocs(Context(), dir_ + "/o/mod.git");
  EXPECT_TRUE(local.empty());
  EXPECT_EQ(local_note, "");
}

}  // namespace
}  // namespace cvn::discover
