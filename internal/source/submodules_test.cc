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

}  // namespace
}  // namespace cvn::source
