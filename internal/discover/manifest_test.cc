/*
 * Checks manifest decoding and what is derived from it, then the listing and selection of engine
 * tags, and last the errors and git calls of Discoverer::EngineVersions. The tests are mostly
 * tables of input and expected result, with a trace naming the row that failed. No real git
 * process is needed: the parsers take literal text, and EngineVersions runs against FakeGit, which
 * records its arguments.
 */
#include "internal/discover/manifest.h"

#include <gtest/gtest.h>

#include "internal/discover/discoverer.h"

namespace cvn::discover {
namespace {

using Strings = std::vector<std::string>;

TEST(ManifestTest, Parse) {
  struct Case {
    std::string name, yaml;
    Manifest want;
  };
  // Whole manifests are compared, so each row also checks that the fields it does not set stay
  // empty. In the first row true and 1 must come back as the texts "true" and "1", not as a
  // boolean and a number.
  const Case cases[] = {
      {"values are read as written, unknown keys ignored",
       "name: x\nmin_godot: 4.10\nmax_godot: 4.x\nplatforms: [Windows, linuxbsd]\n"
       "arches:\n  - x86_64\nruntimes: [true, 1]\nextra: {a: [1]}\n",
       {"4.10", "4.x", {"Windows", "linuxbsd"}, {"x86_64"}, {"true", "1"}}},
      {"an empty document is a manifest without keys", "", {}},
      {"a comment only", "# nothing\n", {}},
      {"null values are empty",
       "min_godot: ~\nmax_godot:\nplatforms: null\narches: [~, arm64]\n",
       {"", "", {}, {"", "arm64"}, {}}},
      {"a quoted tilde is text", "min_godot: '~'\n", {"~", "", {}, {}, {}}},
      {"only the first document is read",
       "min_godot: 4.1\n---\nmin_godot: 4.2\n",
       {"4.1", "", {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Manifest> got = ParseManifest(c.yaml);
    // Stops the test here on an error, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }

  const std::pair<std::string, std::string> bad[] = {
      {"platforms: windows\n", "yaml: line 1: platforms must be a list"},
      {"min_godot: [4.2]\n", "yaml: line 1: min_godot must be a single value"},
      {"min_godot: {a: 1}\n", "yaml: line 1: min_godot must be a single value"},
      {"arches: [[x86_64]]\n", "yaml: line 1: the items of arches must be single values"},
      {"min_godot: 4.1\nmin_godot: 4.2\n",
       "yaml: line 2: mapping key \"min_godot\" already defined"},
      {"- 4.2\n", "yaml: line 1: the manifest must be a mapping"},
      {"just text\n", "yaml: line 1: the manifest must be a mapping"},
      {"platforms: [windows\n", "yaml: line 2: end of sequence flow not found"},
  };
  for (const auto& [yaml, want] : bad) {
    SCOPED_TRACE(yaml);
    Result<Manifest> got = ParseManifest(yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(ManifestTest, EngineBounds) {
  struct Case {
    std::string min, max;
    std::optional<EngineMinimum> want_min;
    std::optional<EngineMaximum> want_max;
  };
  // The two bounds of a row are independent. An upper-case V is accepted in "V4.X", whose pattern
  // ignores case, but not in "V4.2", which goes to the engine version parser. The last row holds
  // the largest 64-bit number, which still fits as a maximum series, while 99999999999 is beyond
  // the int of a minimum.
  const Case cases[] = {
      {" 4.2.1 ", "4.x", EngineMinimum{4, 2}, EngineMaximum{4, std::nullopt}},
      {"v4.2", "V4.X", EngineMinimum{4, 2}, EngineMaximum{4, std::nullopt}},
      {"4.x", "4.3", std::nullopt, EngineMaximum{4, 3}},
      {"V4.2", "4", std::nullopt, std::nullopt},
      {"4.2-stable", "v4.3-rc1", EngineMinimum{4, 2}, EngineMaximum{4, 3}},
      {"", "99999999999999999999.x", std::nullopt, std::nullopt},
      {"99999999999.1", "9223372036854775807.x", std::nullopt,
       EngineMaximum{9223372036854775807, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min + " / " + c.max);
    Manifest m;
    m.MinGodot = c.min;
    m.MaxGodot = c.max;
    EXPECT_EQ(minimumFromManifest(m), c.want_min);
    EXPECT_EQ(maximumFromManifest(m), c.want_max);
  }
}

TEST(ManifestTest, Targets) {
  Manifest m;
  // Two spellings of one platform, an unknown one, an empty one and a known one given last: the
  // result must be merged and sorted, and only "ios" may leave a note.
  m.Platforms = {"Windows", " windows ", "ios", "", "linuxbsd"};
  m.Arches = {"universal"};
  m.Runtimes = {"MONO", "Standard "};
  const ManifestTargets t = targetsFromManifest(m);
  EXPECT_EQ(t.Targets.Platforms, (Strings{"linuxbsd", "windows"}));
  EXPECT_TRUE(t.Targets.Arches.empty());  // only universal: no restriction
  EXPECT_EQ(t.Targets.Runtimes, (Strings{"mono", "standard"}));
  // Platform notes come before arch notes because targetsFromManifest handles the lists in that
  // order. The empty platform is absent here.
  EXPECT_EQ(t.Notes, (Strings{"platform \"ios\", which this service does not build",
                              "arch \"universal\", which this service does not build"}));

  // Starts with an entry to show that notes are appended to, not replaced.
  Strings notes = {"earlier"};
  EXPECT_EQ(normaliseTarget({" Arm64\t", "RISCV "}, knownArches, "arch", notes),
            (Strings{"arm64"}));
  // The blank after RISCV survives in the note, although trimming took place before the
  // comparison.
  EXPECT_EQ(notes, (Strings{"earlier", "arch \"RISCV \", which this service does not build"}));
}

TEST(ManifestTest, MinimumFromRefName) {
  // In "v1.3-godot4.3" the module's own 1.3 is passed over because it does not follow "godot".
  // With two engine versions in a name, the first one, 4.2, counts.
  const std::pair<std::string, std::optional<EngineMinimum>> cases[] = {
      {"godot-4.2", EngineMinimum{4, 2}},
      {"Godot_v4.1", EngineMinimum{4, 1}},
      {"v1.3-godot4.3", EngineMinimum{4, 3}},
      {"2.0-GODOT 4.2-and-godot-4.4", EngineMinimum{4, 2}},
      {"1.0.0", std::nullopt},
      {"godot-4.x", std::nullopt},
      {"main", std::nullopt},
      {"godot-99999999999.1", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MinimumFromRefName(name), want);
  }
}

TEST(EngineTagsTest, ParseLsRemote) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // Only two names survive. The peeled "^{}" line and the repeated line add no second 4.2-stable,
  // and the branch, the blank line and the empty tag name are dropped. So are the lines whose hash
  // is too short, 64 digits long or in upper case. Blanks around a line, and spaces in place of
  // the tab, are accepted.
  const std::string out = a + "\trefs/tags/4.2-stable\n" + b + "\trefs/tags/4.2-stable^{}\n" + c +
                          "\trefs/heads/master\n\n" + "abc123\trefs/tags/short\n" +
                          std::string(64, 'd') + "\trefs/tags/sha256\n" + "  " + c +
                          "   refs/tags/v4.1-stable  \n" + a + "\trefs/tags/4.2-stable\n" +
                          std::string(40, 'A') + "\trefs/tags/upper\n" + a + "\trefs/tags/\n";
  EXPECT_EQ(ParseLsRemoteTags(out), (Strings{"4.2-stable", "v4.1-stable"}));
}

TEST(EngineTagsTest, Select) {
  // For each minor the highest patch wins, so 4.2.2 beats 4.2.1 and plain 4.2. The release
  // candidate, the tag without a status, the two 4.0 tags with a capital letter and the oversized
  // minor must all yield nothing.
  const Strings tags = {"4.2-stable", "4.2.2-stable", "4.2.1-stable", "4.3-stable",
                        "4.3-rc1",    "4.4",          "3.6-stable",   "v4.1-stable",
                        "4.0-Stable", "V4.0-stable",  "4.3.0-stable", "4.99999999999-stable"};
  // Ordered by rising version, whatever the order of the tags. The label leaves out the patch,
  // while the tag keeps its own spelling, "v" included.
  const std::vector<EngineCandidate> want = {
      {"4.1 stable", "v4.1-stable", 4, 1, 0},
      {"4.2 stable", "4.2.2-stable", 4, 2, 2},
      {"4.3 stable", "4.3-stable", 4, 3, 0},  // the first seen wins a tie
  };
  EXPECT_EQ(SelectEngineTags(tags, 4), want);
  // The same list with another major: only the 3.6 tag is left.
  EXPECT_EQ(SelectEngineTags(tags, 3),
            (std::vector<EngineCandidate>{{"3.6 stable", "3.6-stable", 3, 6, 0}}));
  EXPECT_TRUE(SelectEngineTags(tags, 5).empty());
}

// A runner that answers from a script and records the calls.
class FakeGit final : public GitRunner {
 public:
  Result<std::string> Run(const Context&, const std::vector<std::string>& args) const override {
    // Recorded before the failure check, so failed calls are counted too.
    calls.push_back(args);
    if (fail) return Error("exit status 128");
    // One listing line without a final newline, which gives exactly one candidate for major 4.
    return std::string(40, 'a') + "\trefs/tags/4.2-stable";
  }
  // Mutable because Run is const in the GitRunner interface.
  mutable std::vector<Strings> calls;
  bool fail = false;
};

TEST(EngineVersionsTest, ErrorsInOrderAndRepositoryChoice) {
  Discoverer none;
  // Everything is wrong at once: no runner, no repository and a negative major. The expected text
  // shows that the missing runner is reported first.
  none.EngineRepo = "";
  Result<std::vector<EngineCandidate>> r = none.EngineVersions(Context(), "", -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "discovery is not configured");

  // The test keeps its own pointer to the runner it hands to d, so it can read the calls and
  // switch on failure later.
  auto git = std::make_shared<FakeGit>();
  Discoverer d;
  d.Git = git;
  // Blank text counts as no repository, both here and in the argument, and is reported ahead of
  // the negative major.
  d.EngineRepo = " \t";
  r = d.EngineVersions(Context(), "  ", -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no engine repository is configured to discover from");

  d.EngineRepo = "https://example.com/engine.git";
  r = d.EngineVersions(Context(), "  ", -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "major version must not be negative");
  // None of the refused requests got as far as running git.
  EXPECT_TRUE(git->calls.empty());

  // A blank argument falls back to EngineRepo, as the first recorded call confirms below.
  r = d.EngineVersions(Context(), "   ", 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
  r = d.EngineVersions(Context(), " /srv/engine ", 4);  // used as given, blanks included
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(git->calls.size(), 2u);
  // The "--" keeps a repository that begins with "-" from being read as an option.
  EXPECT_EQ(git->calls[0],
            (Strings{"ls-remote", "--tags", "--", "https://example.com/engine.git"}));
  EXPECT_EQ(git->calls[1], (Strings{"ls-remote", "--tags", "--", " /srv/engine "}));

  // From here the runner answers "exit status 128", which must not show up in the returned error.
  git->fail = true;
  r = d.EngineVersions(Context(), "", 4);
  ASSERT_FALSE(r.has_value());
  // Git's own text goes to the log, not into the error.
  EXPECT_EQ(r.error().Text(),
            "list tags of https://example.com/engine.git: the repository could not be listed "
            "(git's message is in the server's log)");
}

}  // namespace
}  // namespace cvn::discover
