// Submodule URL handling: resolution of relative URLs and the remote-only rule.
#include "internal/source/submodules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace cvn::source {
namespace {

struct URLCase {
  std::string parent;
  std::string raw;
  std::string want;  // the resolved URL when err is empty
  std::string err;   // the exact error text
};

TEST(ResolveSubmoduleURLTest, ResolvesRelativeURLsAndRefusesAnythingNotRemote) {
  const std::string refused =
      " is not a remote repository; only https://, ssh://, git:// and user@host:path are fetched";
  const std::vector<URLCase> cases = {
      // Relative URLs, resolved against the parent's URL.
      {"https://host/owner/mod.git", "../lib", "https://host/owner/lib.git", ""},
      {"https://host/owner/mod.git", "./sub", "https://host/owner/mod/sub.git", ""},
      {"https://host/owner/mod.git", "../../x", "https://host/x.git", ""},
      {"https://host/owner/mod.git", "../../../x", "",
       R"(url "../../../x" reaches above https://host/owner/mod.git)"},
      {"https://host/owner/mod.git//", "../lib.git", "https://host/owner/lib.git", ""},
      {"https://host", "./x", "https://host/x.git", ""},
      {"https://host", "../x", "", R"(url "../x" reaches above https://host)"},
      {"git@host:owner/mod.git", "../lib", "git@host:owner/lib.git", ""},
      {"ssh://git@host:22/owner/mod", "../lib", "ssh://git@host:22/owner/lib.git", ""},
      {"", "../lib", "",
       R"(url "../lib" is relative, but the module it belongs to has no endpoint to resolve it against)"},
      // A relative URL against a module that lives on local disk resolves to a local path.
      {"/srv/git/mod.git", "../lib", "", R"(url "/srv/git/lib.git")" + refused},
      // Credentials in the parent never reach the message.
      {"https://user:secret@host/mod.git", "../../x", "",
       R"(url "../../x" reaches above https://xxxxx@host/mod.git)"},
      // Absolute URLs.
      {"", "  https://host/lib.git\n", "https://host/lib.git", ""},
      {"", "HTTPS://Host/lib.git", "HTTPS://Host/lib.git", ""},
      {"", "ssh://git@host/lib.git", "ssh://git@host/lib.git", ""},
      {"", "git://host/lib.git", "git://host/lib.git", ""},
      {"", "git@host:owner/lib.git", "git@host:owner/lib.git", ""},
      {"", "https://[::1]/lib.git", "https://[::1]/lib.git", ""},
      {"", " \t", "", "no url"},
      // Everything that is not a remote repository.
      {"", "http://host/lib.git", "", R"(url "http://host/lib.git")" + refused},
      {"", "file:///srv/lib.git", "", R"(url "file:///srv/lib.git")" + refused},
      {"", "/srv/lib.git", "", R"(url "/srv/lib.git")" + refused},
      {"", "lib", "", R"(url "lib")" + refused},
      // A local path that looks scp-like after its first "/" (git clones it from disk).
      {"", "/abs/dir/r@x:y", "", R"(url "/abs/dir/r@x:y")" + refused},
      {"", "a/b@host:x", "", R"(url "a/b@host:x")" + refused},
      // Transport helpers: "ext::" runs a command, "fd::" talks over a descriptor.
      {"", "ext::sh -c touch% /tmp/pwned@h:p", "",
       R"(url "ext::sh -c touch% /tmp/pwned@h:p")" + refused},
      {"", "fd::3@h:p", "", R"(url "fd::3@h:p")" + refused},
      {"", "user@host::x", "", R"(url "user@host::x")" + refused},
      {"", "@host:x", "", R"(url "@host:x")" + refused},
      {"", "user@:x", "", R"(url "user@:x")" + refused},
      {"", "host:x", "", R"(url "host:x")" + refused},
      {"", "http://user:secret@10.0.0.1/x.git", "",
       R"(url "http://xxxxx@10.0.0.1/x.git")" + refused},
  };
  for (const URLCase& c : cases) {
    SCOPED_TRACE(c.parent + " + " + c.raw);
    Result<std::string> got = resolveSubmoduleURL(c.parent, c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(SplitRepoPathTest, SplitsTheThreeForms) {
  struct Case {
    std::string url, prefix, path;
  };
  for (const Case& c : std::vector<Case>{
           {"https://host/owner/mod", "https://host/", "owner/mod"},
           {"https://host", "https://host/", ""},
           {"git@host:owner/mod", "git@host:", "owner/mod"},
           {"/srv/git/mod", "", "/srv/git/mod"},
       }) {
    SCOPED_TRACE(c.url);
    auto [prefix, path] = splitRepoPath(c.url);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(path, c.path);
  }
}

// The module's credentials, and the server's ssh key, serve the module's own host and port only.
TEST(SubmoduleFetchTest, CredentialsAndKeyStayWithTheModulesHost) {
  const struct {
    std::string module, url;
    SubmoduleFetch want;
  } cases[] = {
      // Same host and port: the module's user information goes along (and only to git).
      {"https://user:tok@git.example.com/org/m.git",
       "https://git.example.com/org/lib.git",
       {"https://user:tok@git.example.com/org/lib.git", false}},
      {"https://user:tok@git.example.com/org/m.git",
       "https://GIT.example.com:443/lib.git",
       {"https://user:tok@GIT.example.com:443/lib.git", false}},
      // The scheme in upper case is the same scheme.
      {"https://user:tok@git.example.com/org/m.git",
       "HTTPS://git.example.com/org/lib.git",
       {"HTTPS://user:tok@git.example.com/org/lib.git", false}},
      // A URL with its own user information keeps it.
      {"https://user:tok@git.example.com/m.git",
       "https://other@git.example.com/lib.git",
       {"https://other@git.example.com/lib.git", false}},
      // Another host, another port, another scheme's port: nothing of the module's.
      {"https://user:tok@git.example.com/m.git",
       "https://evil.example.com/lib.git",
       {"https://evil.example.com/lib.git", true}},
      {"https://user:tok@git.example.com/m.git",
       "https://git.example.com:8443/lib.git",
       {"https://git.example.com:8443/lib.git", true}},
      {"https://user:tok@git.example.com/m.git",
       "git@git.example.com:lib.git",
       {"git@git.example.com:lib.git", true}},
      // The key serves the module's ssh host.
      {"git@git.example.com:org/m.git",
       "ssh://git@git.example.com/org/lib.git",
       {"ssh://git@git.example.com/org/lib.git", false}},
      {"git@git.example.com:org/m.git", "git@127.0.0.1:lib.git", {"git@127.0.0.1:lib.git", true}},
      {"/srv/git/m.git",
       "https://git.example.com/lib.git",
       {"https://git.example.com/lib.git", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " " + c.url);
    FetchScope scope;
    scope.module_endpoint = c.module;
    EXPECT_EQ(submoduleFetch(scope, c.url), c.want);
  }
}

TEST(CheckSubmoduleHostTest, OnlyKnownHostsAndPorts) {
  FetchScope scope;
  scope.allowed = {*gitcmd::ParseHostRule("git.example.com:443"),
                   *gitcmd::ParseHostRule("mirror.example.org")};
  EXPECT_TRUE(checkSubmoduleHost(scope, "https://git.example.com/lib.git").has_value());
  EXPECT_TRUE(checkSubmoduleHost(scope, "git://mirror.example.org:9999/x.git").has_value());
  for (const auto& [url, where] : std::vector<std::pair<std::string, std::string>>{
           {"git://git.example.com/x.git", "git.example.com:9418"},
           {"https://127.0.0.1/x.git", "127.0.0.1:443"},
           {"ssh://u:p@[::1]:22/x.git", "[::1]:22"},
       }) {
    SCOPED_TRACE(url);
    Status got = checkSubmoduleHost(scope, url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "url \"" + gitcmd::RedactURLs(url) +
                  "\" is on a host this server does not fetch submodules from (" + where +
                  "); an operator may add it to modules.submodule_hosts");
  }
}

// What `git config -z --list` prints for `sections` submodules named n0, n1, ..., with a path and
// a URL each.
std::string Gitmodules(int sections) {
  std::string out;
  for (int i = 0; i < sections; ++i) {
    const std::string n = std::to_string(i);
    out += "submodule.n" + n + ".path\np" + n + '\0';
    out += "submodule.n" + n + ".url\nhttps://host/n" + n + ".git" + '\0';
  }
  return out;
}

TEST(ParseSubmoduleURLsTest, ReadsPathsAndURLsByName) {
  using namespace std::string_literals;
  const std::string config =
      "core.bare\nfalse\0"s
      "submodule.a.url\nhttps://host/a.git\0"s
      "submodule.a.path\n./lib//a\0"s
      "submodule.b.path\nb\0"s       // no URL: left out
      "submodule.c.branch\nmain\0"s  // neither path nor URL
      "submodule.d.path\nlib/a\0"s   // a path taken by an earlier name
      "submodule.d.url\nhttps://host/d.git\0"s
      "submodule.with blanks.path\nx y\0"s  // names and paths with blanks stay whole
      "submodule.with blanks.url\nhttps://host/x%20y.git\0"s
      "submodule.novalue.url\0"s;  // a key without a value
  Result<std::map<std::string, std::string>> got = ParseSubmoduleURLs(Context(), config);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"lib/a", "https://host/a.git"},
                                                      {"x y", "https://host/x%20y.git"}}));
}

// A third party decides how many entries its .gitmodules holds. The reader takes up to
// maxGitmodulesEntries submodules and refuses a file with more without reading on, however large
// (here the shape that held a worker for minutes: 400,000 sections, about 25 MB); a file of
// millions of other keys is read in linear time and gives up when the job's context ends.
TEST(ParseSubmoduleURLsTest, ABoundedLinearReadThatEndsWithTheJob) {
  Result<std::map<std::string, std::string>> at_bound =
      ParseSubmoduleURLs(Context(), Gitmodules(maxGitmodulesEntries));
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().Text();
  EXPECT_EQ(at_bound->size(), static_cast<std::size_t>(maxGitmodulesEntries));

  Result<std::map<std::string, std::string>> past =
      ParseSubmoduleURLs(Context(), Gitmodules(maxGitmodulesEntries + 1));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(Is(past.error(), ErrTooManyGitmodulesEntries));

  const std::string huge = Gitmodules(400000);
  auto start = std::chrono::steady_clock::now();
  Result<std::map<std::string, std::string>> refused = ParseSubmoduleURLs(Context(), huge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrTooManyGitmodulesEntries));

  // Keys the reader skips do not count toward the bound, so only the context stops them.
  std::string other;
  for (int i = 0; i < 2000000; ++i) other += "x.y\nz" + std::string(1, '\0');
  Result<std::map<std::string, std::string>> read = ParseSubmoduleURLs(Context(), other);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_TRUE(read->empty());
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  Result<std::map<std::string, std::string>> canceled = ParseSubmoduleURLs(ended, other);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().Text();
}

}  // namespace
}  // namespace cvn::source
