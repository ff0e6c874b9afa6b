// Which files are documentation, how ls-tree output is read, how document evidence is scoped,
// where a module's wiki lives, and how ref listings are split.
#include "internal/discover/docs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::discover {
namespace {

TEST(ClassifyTest, Table) {
  struct Case {
    std::string path;
    bool in_wiki;
    std::string kind;  // "" for not documentation
  };
  const std::vector<Case> cases = {
      {"README", false, "readme"},
      {"readme.txt", false, "readme"},
      {"docs/README.rst", false, "readme"},
      {"src/deep/er/README.md", false, "readme"},  // base-name rules hold at any depth
      {"ReadMe.Markdown", false, "readme"},
      {"NEWS.md", false, "changelog"},
      {"History.txt", false, "changelog"},
      {"CHANGES", false, "changelog"},
      {"sub/changelog.md", false, "changelog"},
      {"docs/api/index.md", false, "docs"},
      {"Doc/guide.md", false, "docs"},
      {"documentation/install", false, "docs"},
      {"docs/api/v1/index.md", false, ""},  // three slashes
      {"LICENSE", false, ""},
      {"README.html", false, ""},
      {"readme.md.bak", false, ""},  // the extension is the last point's
      {"guide.md", false, ""},
      {"\"docs/\\303\\251t\\303\\251.md\"", false, ""},  // quoted paths never classify
      {"Home.md", true, "wiki"},
      {"Installation", true, "wiki"},
      {"README.md", true, "wiki"},
      {"image.png", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [kind, is_doc] = classify(c.path, c.in_wiki);
    EXPECT_EQ(is_doc, !c.kind.empty());
    EXPECT_EQ(kind, c.kind);
  }
}

std::string Line(std::string_view type, std::string_view size, std::string_view path,
                 std::string_view oid = "1111111111111111111111111111111111111111") {
  return "100644 " + std::string(type) + " " + std::string(oid) + " " + std::string(size) + "\t" +
         std::string(path) + "\n";
}

TEST(DocEntriesTest, FieldsSizesAndTheLimit) {
  std::string out;
  out += Line("blob", "262145", "README.md");  // over the cap: skipped, does not count
  out += Line("tree", "-", "docs");            // not a blob
  out += "100644 blob 1111111111111111111111111111111111111111\tNEWS\n";  // three fields
  out += Line("blob", "12x", "CHANGES");                                  // size does not read
  out += Line("blob", "262144", "docs/a.md", "aaaa");                     // exactly the cap
  out += Line("blob", "10", "main.cpp");                                  // not documentation
  for (int i = 0; i < 15; ++i) {
    out += Line("blob", "10", "docs/page" + std::to_string(i) + ".md", "p" + std::to_string(i));
  }
  const std::vector<docEntry> got = DocEntriesOf(out, false);
  ASSERT_EQ(got.size(), kMaxDocs);
  EXPECT_EQ(got.front(), (docEntry{"docs/a.md", "aaaa", "docs"}));
  EXPECT_EQ(got.back().path, "docs/page10.md");  // the 12th kept, in listing order

  EXPECT_EQ(
      DocEntriesOf(Line("blob", "5", "Home.md"), true),
      (std::vector<docEntry>{{"Home.md", "1111111111111111111111111111111111111111", "wiki"}}));
}

TEST(ScanDocsTest, ScopeAndRaisingOfBranchProse) {
  const std::vector<scannedDoc> docs = {
      {"readme", "README.md at 1.0", "Requires Godot 4.2 or later.\n"},
      {"changelog", "CHANGELOG.md at 1.0", "| Version | Godot |\n|--|--|\n| 1.0 | 4.3 |\n"},
  };
  struct Case {
    std::string kind;
    Scope scope;
    Confidence prose;  // the confidence the prose line ends with
  };
  const std::vector<Case> cases = {
      {"branch", Scope::VersionScope, Confidence::Exact},
      {"branch", Scope::ModuleScope, Confidence::Strong},
      {"tag", Scope::VersionScope, Confidence::Strong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + (c.scope == Scope::VersionScope ? " version" : " module"));
    const std::vector<Evidence> got = scanDocs(docs, "1.0", c.kind, c.scope);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Location, "README.md at 1.0 line 1");
    EXPECT_TRUE(got[0].Prose);
    EXPECT_EQ(got[0].Confidence, c.prose);
    EXPECT_EQ(got[1].Source, "changelog");
    EXPECT_EQ(got[1].Confidence, Confidence::Exact);  // a table row stays what Scan made it
    for (const Evidence& e : got) EXPECT_EQ(e.Scope, c.scope);
  }
}

TEST(WikiEndpointTest, Table) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> wiki;
  };
  const std::vector<Case> cases = {
      {"https://example.com/o/mod.git", "https://example.com/o/mod.wiki.git"},
      {"https://example.com/o/mod/", "https://example.com/o/mod.wiki.git"},
      {"  https://example.com/o/mod.git//  ", "https://example.com/o/mod.wiki.git"},
      {"https://example.com/o/mod.git.git", "https://example.com/o/mod.git.wiki.git"},
      {"git@example.com:o/mod.git", "git@example.com:o/mod.wiki.git"},
      {"https://example.com/o/mod.wiki.git", std::nullopt},
      {"file:///srv/mod.git", std::nullopt},
      {"/srv/mod.git", std::nullopt},
      {"./mod", std::nullopt},
      {"   ", std::nullopt},
      {".git", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(WikiEndpoint(c.endpoint), c.wiki);
  }
}

TEST(SplitRefsTest, TrimsSkipsAndKeepsOrder) {
  EXPECT_EQ(splitRefs("refs/tags/v2\n\n  refs/tags/v1 \nother\n", "refs/tags/"),
            (std::vector<std::string>{"v2", "v1", "other"}));
  EXPECT_TRUE(splitRefs("", "refs/heads/").empty());
}

}  // namespace
}  // namespace cvn::discover
