// Looking an engine version's ref up in a listing of its repository's refs.
#include "internal/discover/engine_ref.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/discover/remote.h"

namespace cvn::discover {
namespace {

using Strings = std::vector<std::string>;

// The names a revision is looked up under, each answered from a listing that holds a branch, an
// annotated tag (with its peeled line), a pull request's head, a remote-tracking ref and HEAD.
TEST(EngineRefTest, NamesAsGitLooksThemUp) {
  const std::string a(40, 'a'), b(40, 'b');
  const std::string listing = a + "\tHEAD\n" + a + "\trefs/heads/fork/4.4\n" + b +
                              "\trefs/tags/4.3-stable\n" + a + "\trefs/tags/4.3-stable^{}\n" + a +
                              "\trefs/pull/7/head\n" + a + "\trefs/remotes/up/HEAD\n" +
                              std::string(64, 'c') + "\trefs/tags/sha256\n" + "  " + a +
                              "   refs/tags/spaced  \n" + "abc\trefs/tags/short-id\n";
  const std::pair<std::string, bool> cases[] = {
      {"4.3-stable", true},           // refs/tags/<name>
      {"fork/4.4", true},             // refs/heads/<name>
      {"refs/heads/fork/4.4", true},  // the full name
      {"heads/fork/4.4", true},       // refs/<name>
      {"tags/4.3-stable", true},      // refs/<name>
      {"pull/7/head", true},          // refs/<name>, neither branch nor tag
      {"HEAD", true},                 // the name itself
      {"up", true},                   // refs/remotes/<name>/HEAD
      {"sha256", true},               // a SHA-256 repository's object ids
      {"spaced", true},               // blanks around a line
      {"4.3-stable^{}", false},       // a peeled line names no ref
      {"4.3", false},                 // part of a name
      {"stable", false},              // the tail of a name
      {"4.4", false},                 // the last segment of a branch
      {"refs/tags/4.5-stable", false},
      {"short-id", false},  // a line without a whole object id
      {"", false},
  };
  for (const auto& [ref, listed] : cases) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(ListsRef(listing, ref), listed);
  }
  EXPECT_FALSE(ListsRef("", "HEAD"));
}

TEST(EngineRefTest, CommitIDs) {
  for (const std::string ref : {"abcd", "0123456789abcdef0123456789abcdef01234567", "ABCDEF12"}) {
    EXPECT_TRUE(MayBeCommitID(ref)) << ref;
  }
  for (const std::string& ref :
       Strings{"abc", "4.3-stable", "abcdefg", std::string(65, 'a'), "dead/beef", ""}) {
    EXPECT_FALSE(MayBeCommitID(ref)) << ref;
  }
}

// A runner that answers each "git ls-remote" from a listing for its arguments and records the
// calls and the configuration the context hands git.
class ListingGit final : public GitRunner {
 public:
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) const override {
    calls.push_back(args);
    deadlines.push_back(ctx.Deadline());
    if (fail) return Error("git ls-remote: exit status 128");
    const bool narrowed = args.size() > 1 && args[1] == "--heads";
    return std::string(40, 'a') + (narrowed ? "\trefs/tags/4.3-stable" : "\trefs/pull/7/head");
  }
  mutable std::vector<Strings> calls;
  mutable std::vector<std::optional<Context::Clock::time_point>> deadlines;
  bool fail = false;
};

// Branches and tags are asked for first; every ref only when the name is none of them and
// cannot be a commit id; both listings together wait at most kRemoteAnswerTimeout. Credentials
// never reach git's command line or the error, and neither does git's own text.
TEST(EngineRefTest, ListsBranchesAndTagsFirst) {
  const std::string repo = "https://user:s3cret@example.com/engine.git";
  const Strings narrowed = {"ls-remote", "--heads", "--tags", "--",
                            "https://example.com/engine.git"};
  const Strings every = {"ls-remote", "--", "https://example.com/engine.git"};
  const struct {
    std::string ref;
    EngineRefState want;
    std::vector<Strings> calls;
  } cases[] = {
      {"4.3-stable", EngineRefState::kFound, {narrowed}},
      {"0123abcd", EngineRefState::kCommitID, {narrowed}},
      {"pull/7/head", EngineRefState::kFound, {narrowed, every}},
      {"4.5-stable", EngineRefState::kMissing, {narrowed, every}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    ListingGit git;
    const auto start = Context::Clock::now();
    Result<EngineRefState> got = LookUpEngineRef(Context(), git, repo, c.ref);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(git.calls, c.calls);
    for (const auto& deadline : git.deadlines) {
      ASSERT_TRUE(deadline.has_value());
      EXPECT_EQ(*deadline, *git.deadlines.front());
      EXPECT_LE(*deadline, start + kRemoteAnswerTimeout + std::chrono::seconds(1));
    }
  }

  ListingGit broken;
  broken.fail = true;
  Result<EngineRefState> got = LookUpEngineRef(Context(), broken, repo, "4.3-stable");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "list refs of https://xxxxx@example.com/engine.git: the repository could not be listed "
            "(git's message is in the server's log)");
}

}  // namespace
}  // namespace cvn::discover
