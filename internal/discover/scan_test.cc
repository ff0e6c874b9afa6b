/*
 * Checks the document scanner at two levels: whole documents go through `Scan` and the records
 * that come back are compared with expected ones, while the smaller steps, from `normalise` to
 * `versionCellMatches`, are called directly on short inputs. Most tests loop over a table of cases
 * and put the case into the failure trace, so a broken expectation names its input. The last two
 * tests guard against cost and robustness problems instead, with a large repetitive table and with
 * seeded random documents.
 */
#include "internal/discover/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace cvn::discover {
namespace {

using std::nullopt;

// The maximum defaults to absent, so `B(4, 2)` means "4.2 and later". `B(4, 0, 4)` caps the major
// alone and so stands for the whole 4.x series, while `B(4, 1, 4, 3)` is closed at both ends.
Bounds B(std::optional<std::int64_t> min_major, std::optional<std::int64_t> min_minor,
         std::optional<std::int64_t> max_major = nullopt,
         std::optional<std::int64_t> max_minor = nullopt) {
  return Bounds{min_major, min_minor, max_major, max_minor};
}

// What a test expects of one record; the source is always "readme" and the scope module.
struct Want {
  Bounds bounds;
  Confidence confidence;
  // One-based line in the original document. Lines that the scanner blanks out still count, so a
  // record after a fenced block keeps its true position.
  int line;
  std::string excerpt;
  std::string why;
  // False for records read from a support table, true for those from prose lines and changelog
  // sections.
  bool prose;
};

constexpr Confidence kExact = Confidence::Exact;
constexpr Confidence kStrong = Confidence::Strong;

const char kSupportTable[] =
    "# my_module\n"
    "\n"
    "## Compatibility\n"
    "\n"
    "| Version | Godot |\n"
    "|---------|:-----:|\n"
    "| 1.2     | 4.2+  |\n"
    "| 1.1     | 4.1   |\n";

TEST(ScanTest, Documents) {
  struct Case {
    std::string name;
    std::string body;
    std::string version;
    std::vector<Want> want;
  };
  // Confidence depends on the other rows. For 1.3 no row names the version, so the 1.x row is the
  // best answer and is Exact; for v1.2 the 1.2 row takes that place and the same 1.x row drops to
  // Strong. The form of a series matters too: "4.x" in a cell gives 4.0 with a maximum major of 4,
  // "Works with Godot 4.x." gives only the minimum 4.0, and "Godot 3.x only." has its maximum back
  // because of the word "only".
  const std::vector<Case> cases = {
      {"support table row named exactly",
       kSupportTable,
       "1.2",
       {{B(4, 2), kExact, 7, "| 1.2 | 4.2+ |", "support table row for 1.2", false}}},
      {"a series row covering the version",
       std::string(kSupportTable) + "| 1.x | 4.0 - 4.1 |\n",
       "1.3",
       {{B(4, 0, 4, 1), kExact, 9, "| 1.x | 4.0 - 4.1 |",
         "support table row for 1.x, the series this release belongs to", false}}},
      {"a series row while another row names the version",
       std::string(kSupportTable) + "| 1.x | 4.0 - 4.1 |\n",
       "v1.2",
       {{B(4, 2), kExact, 7, "| 1.2 | 4.2+ |", "support table row for 1.2", false},
        {B(4, 0, 4, 1), kStrong, 9, "| 1.x | 4.0 - 4.1 |",
         "support table row for 1.x, a series this release belongs to; a row elsewhere names it "
         "exactly",
         false}}},
      {"Godot version is an engine column, never the version column",
       "| Godot version | Notes |\n|---|---|\n| 4.2 | fine |\n",
       "4.2",
       {}},
      {"the module column is preferred over the GDExtension one",
       "| Release | Godot (module) | Godot (GDExtension) |\n"
       "| --- | --- | --- |\n"
       "| 2.0 | 4.1 | **Godot 4.3** |\n",
       "2.0",
       {{B(4, 1), kExact, 3, "| 2.0 | 4.1 | Godot 4.3 |", "support table row for 2.0", false},
        {B(4, 3), kStrong, 3, "| 2.0 | 4.1 | Godot 4.3 |",
         "support table row for 2.0, from the \"Godot (GDExtension)\" column rather than the "
         "module one",
         false}}},
      {"engine columns found by their cells, one beyond the header",
       "| Tag | Notes |\n|--|--|\n| 3.0 | first | Godot 4.2 |\n",
       "3.0",
       {{B(4, 2), kExact, 3, "| 3.0 | first | Godot 4.2 |", "support table row for 3.0", false}}},
      {"an engine column beyond the header is named by its position",
       "| Tag | Notes |\n|--|--|\n| 3.0 | Godot 4.1 | Godot 4.2 |\n",
       "3.0",
       {{B(4, 1), kExact, 3, "| 3.0 | Godot 4.1 | Godot 4.2 |", "support table row for 3.0", false},
        {B(4, 2), kStrong, 3, "| 3.0 | Godot 4.1 | Godot 4.2 |",
         "support table row for 3.0, from column 3 rather than the module one", false}}},
      {"cell forms: series, list, open range with words; latest gives nothing",
       "| Version | Godot | Engine | Godot Engine | Godot too |\n"
       "|--|--|--|--|--|\n"
       "| 5.0 | 4.x | 4.1, 4.2, 4.3 | Godot Engine: 4.2 or newer | latest |\n",
       "5.0",
       {{B(4, 0, 4), kExact, 3,
         "| 5.0 | 4.x | 4.1, 4.2, 4.3 | Godot Engine: 4.2 or newer | latest |",
         "support table row for 5.0", false},
        {B(4, 1, 4, 3), kStrong, 3,
         "| 5.0 | 4.x | 4.1, 4.2, 4.3 | Godot Engine: 4.2 or newer | latest |",
         "support table row for 5.0, from the \"Engine\" column rather than the module one", false},
        {B(4, 2), kStrong, 3, "| 5.0 | 4.x | 4.1, 4.2, 4.3 | Godot Engine: 4.2 or newer | latest |",
         "support table row for 5.0, from the \"Godot Engine\" column rather than the module one",
         false}}},
      {"upper-case range words are not the range form",
       "| Version | Godot |\n|--|--|\n| 1.0 | 4.1 TO 4.3 |\n| 1.1 | 4.1 to 4.3 |\n",
       "1.1",
       {{B(4, 1, 4, 3), kExact, 4, "| 1.1 | 4.1 to 4.3 |", "support table row for 1.1", false}}},
      {"a range version cell covers the version and is never exact",
       "| Plugin release | Godot |\n|--|--|\n| 1.x - 2.x | 3.5 |\n| 2.5...3.0 | 4.0 |\n",
       "2.7.1",
       {{B(3, 5), kExact, 3, "| 1.x - 2.x | 3.5 |",
         "support table row for 1.x - 2.x, the series this release belongs to", false},
        {B(4, 0), kExact, 4, "| 2.5...3.0 | 4.0 |",
         "support table row for 2.5...3.0, the series this release belongs to", false}}},
      {"1.2.x covers 1.2.5 but not 1.2",
       "| Version | Godot |\n|--|--|\n| 1.2.x | 4.2 |\n",
       "1.2",
       {}},
      {"tables in fences and comments are ignored and keep line numbers",
       "```\n| Version | Godot |\n|--|--|\n| 1.0 | 4.0 |\n```\n"
       "<!--\n| Version | Godot |\n|--|--|\n| 1.0 | 4.0 |\n-->\n"
       "    | Version | Godot |\n    |--|--|\n    | 1.0 | 4.1 |\n"
       "    Requires Godot 4.4\n",
       "1.0",
       {{B(4, 1), kExact, 13, "| 1.0 | 4.1 |", "support table row for 1.0", false}}},
      {"a table row is never prose, even without a version column",
       "| Feature | Notes |\n|--|--|\n| x | Requires Godot 4.2 |\n",
       "1.0",
       {}},
      {"prose kinds",
       "Requires Godot 4.2 or later.\n"
       "Godot 3.x only.\n"
       "Works with Godot 4.x.\n"
       "Supports Godot 4.1 \u2013 4.3.\n"
       "Tested up to Godot 4.2\n"
       "Made for `Godot` v4.1 and above\n"
       "Godot 4.2 is great\n",
       "1.0",
       {{B(4, 2), kStrong, 1, "Requires Godot 4.2 or later.", "a stated requirement", true},
        {B(3, 0, 3), kStrong, 2, "Godot 3.x only.", "a series named as the only one supported",
         true},
        {B(4, 0), kStrong, 3, "Works with Godot 4.x.", "a series, read as its first minor", true},
        {B(4, 1, 4, 3), kStrong, 4, "Supports Godot 4.1 - 4.3.", "a stated range", true},
        {B(nullopt, nullopt, 4, 2), kStrong, 5, "Tested up to Godot 4.2", "a stated maximum", true},
        {B(4, 1), kStrong, 6, "Made for Godot v4.1 and above", "a stated requirement", true}}},
      {"numbers beyond 64 bits leave their field absent",
       "Requires Godot 99999999999999999999.2\n"
       "Supports Godot 4.1 to 99999999999999999999.3\n",
       "1.0",
       {{B(nullopt, 2), kStrong, 1, "Requires Godot 99999999999999999999.2", "a stated requirement",
         true},
        {B(4, 1), kStrong, 2, "Supports Godot 4.1 to 99999999999999999999.3", "a stated range",
         true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Evidence> got = Scan(c.body, "readme", "README.md at v1", c.version);
    // Must be an ASSERT: the loop below indexes `c.want` by the position in `got`, so surplus
    // records would read past its end. A failure here also ends the test, leaving later cases
    // unchecked.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const Want& w = c.want[i];
      EXPECT_EQ(got[i].Bounds, w.bounds) << got[i].Bounds.String();
      EXPECT_EQ(got[i].Confidence, w.confidence);
      // `Scan` appends " line <n>" to the location it was given, so the caller's text has to come
      // back unchanged in front of it.
      EXPECT_EQ(got[i].Location, "README.md at v1 line " + std::to_string(w.line));
      EXPECT_EQ(got[i].Excerpt, w.excerpt);
      EXPECT_EQ(got[i].Why, w.why);
      EXPECT_EQ(got[i].Prose, w.prose);
      EXPECT_EQ(got[i].Source, "readme");
      EXPECT_EQ(got[i].Scope, Scope::ModuleScope);
    }
  }
}

const char kChangelog[] =
    "# Changelog\n"
    "\n"
    "## [Unreleased]\n"
    "- Requires Godot 4.4\n"
    "\n"
    "## [1.2.0] - 2024-05-01\n"
    "\n"
    "### Added\n"
    "- Now requires Godot 4.2\n"
    "\n"
    "## [1.2.0]\n"
    "Requires Godot 4.3\n"
    "## [1.1.0]\n"
    "- Works with Godot 3.x\n";

TEST(ScanTest, ChangelogSections) {
  struct Case {
    std::string version;
    std::vector<std::pair<int, std::string>> exact;  // line, why
  };
  // A heading must carry the full version: neither 1.2 nor 1.2.0-beta finds the [1.2.0] section.
  // This is stricter than a table's version cell, where 2.1.0 does match v2.1.0-beta. A leading
  // "v" makes no difference, as v1.2.0 shows.
  const Case cases[] = {
      // The level-3 heading ends the 1.2.0 section; the second [1.2.0] heading is its own.
      {"v1.2.0", {{12, "the [1.2.0] section of the changelog"}}},
      {"1.1.0", {{14, "the [1.1.0] section of the changelog"}}},
      {"1.2", {}},
      {"1.2.0-beta", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::vector<Evidence> got = Scan(kChangelog, "changelog", "CHANGELOG.md at x", c.version);
    std::vector<std::pair<int, std::string>> exact;
    int prose = 0;
    for (const Evidence& e : got) {
      EXPECT_TRUE(e.Prose);
      // In this document an Exact record can only come from a version's section, so confidence is
      // enough to separate the section records from the general prose ones, which are Strong.
      if (e.Confidence == kExact) {
        exact.emplace_back(std::stoi(e.Location.substr(e.Location.rfind(' ') + 1)), e.Why);
      } else {
        ++prose;
      }
    }
    EXPECT_EQ(exact, c.exact);
    EXPECT_EQ(prose, 4);  // every prose line of the file, in any case
  }

  // A changelog whose [1.2.0] section holds the line directly.
  const std::string direct =
      "# Changelog\n## [Unreleased]\n\n## [1.2.0] - 2024-05-01\n- Now requires Godot 4.2\n"
      "## [1.1.0]\n";
  const std::vector<Evidence> got = Scan(direct, "changelog", "CHANGELOG.md at v1.2.0", "v1.2.0");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Confidence, kExact);
  EXPECT_EQ(got[0].Why, "the [1.2.0] - 2024-05-01 section of the changelog");
  EXPECT_EQ(got[0].Location, "CHANGELOG.md at v1.2.0 line 5");
  EXPECT_EQ(got[0].Excerpt, "- Now requires Godot 4.2");
  EXPECT_EQ(got[0].Bounds, B(4, 2));
  EXPECT_EQ(got[1].Confidence, kStrong);
  EXPECT_EQ(got[1].Location, "CHANGELOG.md at v1.2.0 line 5");
  EXPECT_EQ(got[1].Why, "a stated requirement");
}

TEST(ScanTest, LoneHashTakesTheNextLineAsTitle) {
  // The heading's blank run crosses line breaks, so a lone "#" heads the next non-empty line.
  const std::string body = "#\n\n1.0\nRequires Godot 4.1\n#\n";
  const std::vector<Evidence> got = Scan(body, "changelog", "NEWS", "1.0");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Why, "the 1.0 section of the changelog");
  EXPECT_EQ(got[0].Location, "NEWS line 4");
}

TEST(ScanTest, CrLfGivesTheSameRecordsAsLf) {
  const std::string lf = std::string(kSupportTable) + "\nRequires Godot 4.1\n" + kChangelog;
  std::string crlf;
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  std::string cr = lf;
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  const auto want = Scan(lf, "readme", "R", "1.2.0");
  // Without this check the two comparisons below would also hold if the scanner found nothing in
  // any of the three forms.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Scan(crlf, "readme", "R", "1.2.0"), want);
  EXPECT_EQ(Scan(cr, "readme", "R", "1.2.0"), want);
}

TEST(ScanTest, NormaliseAndStripNoise) {
  // CR LF has to be replaced before a lone CR. In "h\r\r\n" the first CR is a break of its own and
  // the pair is a second one, so two line feeds result; the other order would make three.
  EXPECT_EQ(normalise("a\u2013b\u2014c\u2212d\u2192e\u00a0f\r\ng\rh\r\r\n"),
            "a-b-c-d-e f\ng\nh\n\n");
  // The comment spans two line breaks and both survive, which keeps later line numbers right. Of
  // the indented lines only plain text is blanked: a list item behind four blanks and a line
  // indented by a tab stay, so nested lists are still read.
  EXPECT_EQ(stripNoise("a<!-- x\ny\n -->b\n~~~\ncode\n~~~\n    indented\n    - item\n\tTab"),
            "a\n\nb\n\n\n\n\n    - item\n\tTab");
  // Markers are deleted wherever they occur, not just in pairs around words, so an identifier such
  // as `__init__` loses its underscores as well.
  EXPECT_EQ(stripInline("**Godot** `4.2` __init__"), "Godot 4.2 init");
}

TEST(ScanTest, TableRowsAndCells) {
  // A backslash does not protect a pipe: "b \| c" is split into two cells and the backslash stays
  // in the first. Doubled pipes at the ends are stripped as a run and leave no empty cells.
  EXPECT_EQ(tableRow("  || a | b \\| c ||  "), (std::vector<std::string>{"a", "b \\", "c"}));
  EXPECT_TRUE(tableRow("a | b").empty());
  EXPECT_TRUE(isSeparatorRow(tableRow("|:--|--:|:--:|")));
  // The single hyphen in ":-:" is one too few, and one bad cell disqualifies the whole row.
  EXPECT_FALSE(isSeparatorRow(tableRow("| :-: | -- |")));
  // A line that is no table row has no cells, so the empty list must not pass as "every cell
  // fits".
  EXPECT_FALSE(isSeparatorRow({}));

  struct Cell {
    std::string cell;
    std::optional<Bounds> want;
  };
  // The whole cell has to fit one form, so "4.2 (beta)" gives nothing rather than 4.2. A patch
  // number is accepted but dropped: "4.2.1" becomes 4.2. Letter case is ignored for "V4.X" but not
  // for the range word, so "4.1 TO 4.3" is rejected. A list turns into the range it spans, 4.1 to
  // 4.3.
  const Cell cells[] = {
      {"**Godot 4.3**", B(4, 3)},   {"4.x", B(4, 0, 4)},
      {"V4.X", B(4, 0, 4)},         {"4.1, 4.2, 4.3", B(4, 1, 4, 3)},
      {"4.1 - 4.3", B(4, 1, 4, 3)}, {"v4.0...v4.2", B(4, 0, 4, 2)},
      {"4.2 and higher", B(4, 2)},  {"4.2.1", B(4, 2)},
      {"_godot_: 4.2", B(4, 2)},    {"latest", nullopt},
      {"Godot", nullopt},           {"4.1 TO 4.3", nullopt},
      {"4.2 (beta)", nullopt},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(boundsFromCell(c.cell), c.want);
  }
}

TEST(ScanTest, VersionCells) {
  struct Case {
    std::string cell, version;
    bool matches, exact;
  };
  // A leading "v" and a pre-release suffix are ignored, so 2.1.0 names v2.1.0-beta exactly. A
  // series end takes in the whole series: "1.x to 2.x" holds 2.9 but not 3.0. The series 1.2.x
  // needs a patch number to match, hence 1.2.5 is in and plain 1.2 is out. A branch name such as
  // "main" has no numbers to compare and matches no version cell here.
  const Case cases[] = {
      {"1.2", "1.2", true, true},
      {"v1.2", "1.2", true, true},
      {"**1.2.0**", "2.1.0-beta", false, false},
      {"2.1.0", "v2.1.0-beta", true, true},
      {"1.x", "1.0", true, false},
      {"1.x", "1.7.2", true, false},
      {"1.2.x", "1.2.5", true, false},
      {"1.2.x", "1.2", false, false},
      {"1.x to 2.x", "2.9", true, false},
      {"1.x to 2.x", "3.0", false, false},
      {"1.5 - 1.8", "1.4", false, false},
      {"1.2", "main", false, false},
      {"", "1.2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell + " / " + c.version);
    const CellMatch m = versionCellMatches(c.cell, c.version);
    EXPECT_EQ(m.matches, c.matches);
    EXPECT_EQ(m.exact, c.exact);
  }
}

TEST(ScanTest, CountEngineVersions) {
  struct Case {
    std::string text;
    int want;
  };
  // Distinct texts are counted, not distinct meanings: 4.2 and 4.x make two although the series
  // contains the version, while 4.2 named twice makes one.
  const Case cases[] = {
      {"Needs Godot 4.2; also fine on Godot 4.3.", 2},
      {"Godot 4.2 now, Godot 4.x later", 2},
      {"Godot 4.2 and again Godot 4.2", 1},
      {"**Godot** 4.2", 0},  // inline markup stays for counting
      {"```\nGodot 4.1\n```\nGodot 4.2", 1},
      {"nothing here", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(countEngineVersions(c.text), c.want);
  }
}

TEST(ScanTest, NestedTableHeadersStayLinear) {
  // Header-and-separator pairs repeated inside one table body: each line is read as a data row
  // once, so the records do not grow with the square of the table.
  std::string body;
  // This builds 4000 blocks of three lines, each with one matching row. If every inner header
  // started a new table running to the end, the last row would be read 4000 times and the total
  // would be 4000 * 4001 / 2, about eight million records instead of 4000.
  for (int i = 0; i < 4000; ++i) body += "| Version | Godot |\n|--|--|\n| 1.0 | 4.2 |\n";
  const std::vector<Evidence> got = Scan(body, "readme", "R", "1.0");
  EXPECT_EQ(got.size(), 4000u);
}

TEST(ScanTest, ArbitraryBytesGiveWellFormedRecords) {
  // Random documents built from the characters the patterns care about, plus invalid UTF-8:
  // every record points at a line of the text and its excerpt respects the cut.
  std::mt19937 rng(27);
  // The generator has a fixed seed, so a failing document comes up again on the next run. The
  // pieces include truncated UTF-8 and openers without closers, such as "<!--" and "```".
  const std::vector<std::string> pieces = {
      "|",      " | ",           "--",       ":-",     "\n",     "\r\n",    "# ",   "## [1.0]",
      "Godot ", "godot engine ", "4.2",      "1.0",    "1.x",    " - ",     " to ", "+",
      " only",  "requires ",     "up to ",   "```",    "<!--",   "-->",     "    ", "**",
      "`",      "\xff",          "\xe2\x80", "\u2013", "\u00a0", "Version", "v",    "x",
      "."};
  for (int round = 0; round < 300; ++round) {
    std::string body;
    const int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) body += pieces[rng() % pieces.size()];
    // Every fiftieth round ends with a statement behind 400 letters, because the short pieces
    // alone would seldom give a line long enough to test the excerpt limit.
    if (round % 50 == 0) body += std::string(400, 'G') + " requires Godot 4.1";
    const std::string normal = normalise(body);
    // Lines are counted on the normalised text, since a "\r\n" piece is one break there. The text
    // after the last break counts as a line too, hence the added one.
    const auto lines = static_cast<std::size_t>(std::count(normal.begin(), normal.end(), '\n') + 1);
    for (const Evidence& e : Scan(body, "readme", "R", "1.0")) {
      SCOPED_TRACE(body);
      ASSERT_TRUE(e.Location.starts_with("R line "));
      // The prefix "R line " is seven characters long, so the number starts at index 7.
      const std::size_t line = std::stoul(e.Location.substr(7));
      EXPECT_GE(line, 1u);
      EXPECT_LE(line, lines);
      EXPECT_LE(e.Excerpt.size(), 303u);
    }
    EXPECT_GE(countEngineVersions(body), 0);
  }
}

}  // namespace
}  // namespace cvn::discover
