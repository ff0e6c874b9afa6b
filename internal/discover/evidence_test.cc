/*
 * Pins down how version bounds print and compare, how excerpts are trimmed, how duplicate evidence
 * is dropped, and how Resolve turns a list of evidence into a module candidate. The helpers B and
 * E build the inputs, so that each table row states only what matters to it. The Resolve tests
 * follow one question: whether a record is strong enough to set the candidate's bounds, or whether
 * the records are only offered as suggestions with a note. Expected orders rest on sourceRank,
 * where a lower number comes first.
 */
#include "internal/discover/evidence.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/discover/candidate.h"

namespace cvn::discover {
namespace {

using std::nullopt;

// The maximum defaults to absent, so B(4, 2) is open-ended and prints as "4.2 or newer". The
// values are passed on by position and rely on the member order of Bounds.
Bounds B(std::optional<std::int64_t> min_major, std::optional<std::int64_t> min_minor,
         std::optional<std::int64_t> max_major = nullopt,
         std::optional<std::int64_t> max_minor = nullopt) {
  return Bounds{min_major, min_minor, max_major, max_minor};
}

TEST(BoundsTest, StringForms) {
  struct Case {
    Bounds b;
    std::string want;
  };
  // A maximum without a minor covers its whole major series. That is why B(4, 0, 4) is "4.x only",
  // while B(4, 0, 4, 0) is "4.0 only" and B(4, 1, 4) needs the range form "4.1 to 4.x".
  const Case cases[] = {
      {B(nullopt, nullopt), ""},
      {B(nullopt, nullopt, 3), "3.x or older"},
      {B(nullopt, nullopt, 3, 2), "3.2 or older"},
      {B(4, 2), "4.2 or newer"},
      {B(4, 2, 4, 2), "4.2 only"},
      {B(4, 1, 4, 3), "4.1 to 4.3"},
      {B(4, 0, 4), "4.x only"},
      {B(4, 1, 4), "4.1 to 4.x"},
      {B(3, 0, 4), "3.0 to 4.x"},
      {B(4, 0, 4, 0), "4.0 only"},
      // Halves lost to an overflow print as "?" and never fail.
      {B(4, nullopt), "4.? or newer"},
      {B(nullopt, 2, 4, 3), "?.2 to 4.3"},
      {B(4, nullopt, 4), "4.? to 4.x"},
      {B(nullopt, nullopt, nullopt, 7), ""},
      {B(std::numeric_limits<std::int64_t>::max(), 0), "9223372036854775807.0 or newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.b.String(), c.want);
  }
}

TEST(BoundsTest, EmptyAndSameAs) {
  EXPECT_TRUE(B(nullopt, nullopt).empty());
  EXPECT_TRUE(B(nullopt, 2, nullopt, 3).empty());  // minors alone say nothing
  EXPECT_FALSE(B(4, nullopt).empty());
  EXPECT_FALSE(B(nullopt, nullopt, 3).empty());

  EXPECT_TRUE(B(4, 2).sameAs(B(4, 2)));
  EXPECT_FALSE(B(4, 2).sameAs(B(4, 2, 4)));        // absent against present
  EXPECT_FALSE(B(4, 0, 4).sameAs(B(4, 0, 4, 0)));  // the whole series is not 4.0 only
  // A lost minor is unknown, not zero, so "4.?" must not count as equal to 4.0.
  EXPECT_FALSE(B(4, nullopt).sameAs(B(4, 0)));
}

TEST(EvidenceTest, ConfidenceTextAndSourceRank) {
  EXPECT_EQ(String(Confidence::Weak), "weak");
  EXPECT_EQ(String(Confidence::Strong), "strong");
  EXPECT_EQ(String(Confidence::Exact), "exact");
  // A value outside the three checked above falls back to the lowest confidence instead of
  // failing.
  EXPECT_EQ(String(static_cast<Confidence>(7)), "weak");

  // The position in this array is the expected rank, from 0 for manifest to 7 for wiki.
  const std::string_view order[] = {"manifest", "tag",         "changelog", "readme",
                                    "docs",     "tag-message", "release",   "wiki"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sourceRank(order[i]), i) << order[i];
  // An unknown source shares rank 0 with manifest, so a rank of 0 alone does not identify a
  // manifest.
  EXPECT_EQ(sourceRank("forum"), 0);
}

TEST(EvidenceTest, TrimExcerpt) {
  const std::string a400(400, 'a');
  // "é" is two bytes; 299 ASCII letters put byte 300 on its second byte.
  const std::string split = std::string(299, 'b') + "\xC3\xA9" + "tail";
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"collapses Unicode spaces", " \tRequires\u00a0Godot\u3000 4.2\u2028or\u0085later \n",
       "Requires Godot 4.2 or later"},
      {"zero-width space is not white space", "a\u200bb c", "a\u200bb c"},
      {"invalid bytes are not white space", "a \xff b", "a \xff b"},
      {"300 bytes kept", std::string(300, 'x'), std::string(300, 'x')},
      {"400 letters cut at 300", a400, std::string(300, 'a') + "\u2026"},
      {"cut moves back to a character's start", split, std::string(299, 'b') + "\u2026"},
      {"trailing blank before the cut removed", std::string(299, 'c') + " " + a400,
       std::string(299, 'c') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimExcerpt(c.in), c.want);
  }
}

// Excerpt is part of the key that dedupe compares. Rows with the same source and bounds therefore
// need different excerpts if both are to survive; the default "x" would merge them.
Evidence E(std::string source, Bounds b, Confidence conf, Scope scope, std::string excerpt = "x",
           std::string location = "loc") {
  Evidence e;
  e.Bounds = b;
  e.Source = std::move(source);
  e.Confidence = conf;
  e.Scope = scope;
  e.Excerpt = std::move(excerpt);
  e.Location = std::move(location);
  return e;
}

constexpr Confidence kExact = Confidence::Exact;
constexpr Confidence kStrong = Confidence::Strong;
constexpr Scope kVersion = Scope::VersionScope;
constexpr Scope kModule = Scope::ModuleScope;

TEST(EvidenceTest, DedupeKeysOnSourceBoundsTextAndExcerpt) {
  const std::vector<Evidence> in = {
      E("readme", B(4, 2), kExact, kVersion, "a", "line 1"),
      E("readme", B(4, 2), kStrong, kModule, "a", "line 9"),  // same key: dropped
      E("docs", B(4, 2), kExact, kVersion, "a"),
      E("readme", B(4, 2, 4), kExact, kVersion, "a"),
      E("readme", B(4, 2), kExact, kVersion, "b"),
      E("readme", B(4, nullopt), kExact, kVersion, "a"),  // half-present bounds are fine
  };
  const std::vector<Evidence> out = dedupe(in);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].Location, "line 1");
  EXPECT_EQ(out[1].Source, "docs");
  EXPECT_EQ(out[4].Bounds, B(4, nullopt));
}

TEST(ResolveTest, RefAndKind) {
  // A branch name is expanded to a full ref while a tag is used as it stands; Version keeps the
  // bare name.
  ModuleCandidate branch = Resolve("4.x-support", "branch", {});
  EXPECT_EQ(branch.Ref, "refs/heads/4.x-support");
  EXPECT_EQ(branch.Kind, "branch");
  EXPECT_EQ(branch.Version, "4.x-support");
  ModuleCandidate tag = Resolve("v1.0", "tag", {});
  EXPECT_EQ(tag.Ref, "v1.0");
  EXPECT_EQ(tag.Kind, "tag");
}

TEST(ResolveTest, Outcomes) {
  struct Case {
    std::string name;
    std::vector<Evidence> evidence;
    Bounds bounds;
    std::string source;
    std::string note;
    std::vector<std::string> suggestion_sources;  // empty: no suggestions at all
  };
  // An exact manifest record wins outright. Otherwise exact records scoped to the version must all
  // agree before one is applied, and a single different one turns them all into suggestions. Once
  // a record is applied the rest are not suggested, as the wiki record in the agreeing case shows.
  // A module-scoped exact record counts as no more than strong, so it cannot set bounds by itself.
  const Case cases[] = {
      {"manifest wins over an exact readme row",
       {E("readme", B(4, 1, 4, 1), kExact, kVersion), E("manifest", B(4, 2), kExact, kVersion)},
       B(4, 2),
       "manifest",
       "",
       {}},
      {"manifest ranks before the tag name",
       {E("tag", B(4, 3), kExact, kVersion), E("manifest", B(4, 2), kExact, kVersion)},
       B(4, 2),
       "manifest",
       "",
       {}},
      {"disagreeing exact records name the first two by rank",
       {E("readme", B(4, 2), kExact, kVersion), E("changelog", B(4, 1), kExact, kVersion)},
       {},
       "",
       "changelog and readme disagree about which Godot 2.1 needs",
       {"changelog", "readme"}},
      {"the first two agree, a third differs: still the first two named",
       {E("readme", B(4, 2), kExact, kVersion, "r"), E("docs", B(4, 3), kExact, kVersion, "d"),
        E("readme", B(4, 2), kExact, kVersion, "r2")},
       {},
       "",
       "readme and readme disagree about which Godot 2.1 needs",
       {"readme", "readme", "docs"}},
      {"agreeing exact records: the first by rank is applied",
       {E("docs", B(4, 2), kExact, kVersion, "d"), E("readme", B(4, 2), kExact, kVersion, "r"),
        E("wiki", B(4, 0), kStrong, kModule)},
       B(4, 2),
       "readme",
       "",
       {}},
      {"module-scoped exact row is lowered and suggested",
       {E("readme", B(4, 2), kExact, kModule, "| 2.1 | 4.2+ |",
          "README.md on the default branch line 7")},
       {},
       "",
       "readme says 4.2 or newer (README.md on the default branch line 7), which describes the "
       "module rather than naming 2.1; accept it to apply",
       {"readme"}},
      {"strong version evidence sorts before strong module evidence",
       {E("wiki", B(4, 0), kStrong, kModule, "w", "Home.md in the wiki line 1"),
        E("release", B(4, 3), kStrong, kVersion, "r", "the 2.1 release notes")},
       {},
       "",
       "release says 4.3 or newer (the 2.1 release notes), which describes the module rather "
       "than naming 2.1; accept it to apply",
       {"release", "wiki"}},
      {"empty bounds are ignored entirely",
       {E("manifest", B(nullopt, nullopt), kExact, kVersion),
        E("readme", B(nullopt, 3, nullopt, 4), kStrong, kVersion)},
       {},
       "",
       "",
       {}},
      {"a half-present minimum resolves like any other",
       {E("readme", B(4, nullopt), kExact, kVersion)},
       B(4, nullopt),
       "readme",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModuleCandidate got = Resolve("2.1", "tag", c.evidence);
    EXPECT_EQ(got.Bounds, c.bounds);
    EXPECT_EQ(got.Source, c.source);
    EXPECT_EQ(got.Note, c.note);
    // A candidate carries its evidence exactly when a source was applied; a disagreement or a mere
    // suggestion leaves it unset.
    EXPECT_EQ(got.Evidence.has_value(), !c.source.empty());
    if (got.Evidence) {
      EXPECT_EQ(got.Evidence->Bounds, c.bounds);
    }
    // Suggestions is optional, and having none means absent, not a present but empty list.
    if (c.suggestion_sources.empty()) {
      EXPECT_FALSE(got.Suggestions.has_value());
      continue;
    }
    ASSERT_TRUE(got.Suggestions.has_value());
    std::vector<std::string> sources;
    for (const Evidence& e : *got.Suggestions) sources.push_back(e.Source);
    EXPECT_EQ(sources, c.suggestion_sources);
  }
}

TEST(ResolveTest, SuggestionsAreDistinctCappedAndSorted) {
  std::vector<Evidence> in;
  for (int i = 0; i < 3; ++i) in.push_back(E("wiki", B(4, 0), kStrong, kModule, "same"));
  in.push_back(E("docs", B(4, 1), kStrong, kModule, "d1"));
  in.push_back(E("readme", B(4, 2), kStrong, kModule, "r1"));
  in.push_back(E("changelog", B(4, 3), kStrong, kModule, "c1"));
  in.push_back(E("release", B(4, 4), kStrong, kVersion, "rel"));
  in.push_back(E("readme", B(3, 0), kStrong, kModule, "r2"));

  const ModuleCandidate got = Resolve("1.0", "tag", in);
  ASSERT_TRUE(got.Suggestions.has_value());
  std::vector<std::string> excerpts;
  for (const Evidence& e : *got.Suggestions) excerpts.push_back(e.Excerpt);
  // Eight records go in, and the three equal wiki ones count once, which leaves six for five
  // places. The version-scoped release comes first despite its rank of 6. Then rank decides:
  // changelog 2, readme 3, docs 4. The two readme records keep their input order, and wiki, with
  // rank 7, falls off the end.
  EXPECT_EQ(excerpts, (std::vector<std::string>{"rel", "c1", "r1", "r2", "d1"}));
  // The records handed in are not changed by the lowering of module-scoped exact evidence.
  const std::vector<Evidence> module_exact = {E("readme", B(4, 2), kExact, kModule)};
  Resolve("1.0", "tag", module_exact);
  EXPECT_EQ(module_exact[0].Confidence, kExact);
}

TEST(ResolveTest, NeedsReview) {
  EXPECT_TRUE(Resolve("1.0", "tag", {}).NeedsReview());
  // A maximum alone, here "4.x or older", is not enough even from an exact manifest; with the
  // minimum 4.1 below, nothing is left to check.
  EXPECT_TRUE(Resolve("1.0", "tag", {E("manifest", B(nullopt, nullopt, 4), kExact, kVersion)})
                  .NeedsReview());
  EXPECT_FALSE(Resolve("1.0", "tag", {E("manifest", B(4, 1), kExact, kVersion)}).NeedsReview());
}

}  // namespace
}  // namespace cvn::discover
