// Submodule URL handling: resolution of relative URLs and the remote-only rule.
#include "internal/source/submodules.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cvn::source
