/*
 * Tests the forge code at two levels: tables for the functions that need no network, then whole
 * exchanges with a local HTTP server. In the second part a test stores a canned answer with Set,
 * calls ReleaseBody on a forge whose base address points at the server, and inspects the requests
 * the server recorded. Set replaces the answer for a path, so each call to ReleaseBody sees the
 * latest one. Because failures of every kind give the same empty text, several tests also count
 * requests or measure time to show which step stopped the exchange.
 */
#include "internal/discover/forge.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <mutex>

#include "internal/httpclient/http_fixture_test.h"

namespace cvn::discover {
namespace {

using httpclient::testing::FixtureRequest;
using httpclient::testing::FixtureResponse;
using httpclient::testing::HttpFixture;

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own format.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for this stream and has to come after deflateInit2.
  // With that much room, the single deflate call below can finish the stream, hence the expected
  // Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()), '\0');
  // The cast is needed because next_in is not a const pointer by default; deflate only reads from
  // it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so it is cut to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A release answer of exactly `size` bytes.
std::string AnswerOfSize(std::size_t size) {
  const std::string head = R"({"tag_name":"v1","body":")";
  const std::string tail = R"("})";
  // The head has 25 bytes and the tail 2, so size must be at least 27. A smaller one would wrap
  // around in the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'n') + tail;
}

TEST(ForgeTest, NewHTTPForge) {
  EXPECT_EQ(NewHTTPForge({}), nullptr);
  EXPECT_EQ(NewHTTPForge({{"git.example.org", "forgejo", " \t", ""}}), nullptr);
  EXPECT_EQ(NewHTTPForge({{"  ", "forgejo", "tok", ""}}), nullptr);

  // The middle entry has no token and is skipped. The first and third have the same key once
  // trimmed and lower-cased, so one host remains, holding the later token.
  auto forge = NewHTTPForge({{"Git.Example.org", "forgejo", "first", ""},
                             {"codeberg.org", "forgejo", "", ""},
                             {" git.example.org ", "forgejo", "second", ""}});
  ASSERT_NE(forge, nullptr);
  ASSERT_EQ(forge->Hosts.size(), 1u);
  EXPECT_EQ(forge->Hosts.at("git.example.org").Token, "second");
  EXPECT_NE(forge->Client, nullptr);
}

TEST(ForgeTest, SplitEndpoint) {
  const ForgeRepo want{"git.example.org", "Owner", "Repo"};
  const std::pair<std::string, std::optional<ForgeRepo>> cases[] = {
      {"https://GIT.Example.org/Owner/Repo.git", want},
      {"  ssh://git@git.example.org:2222/Owner/Repo.git/ ", want},
      {"git@git.example.org:Owner/Repo.git", want},
      {"http://git.example.org/Owner/Repo", want},
      {"https://git.example.org/Owner/My%20Repo", ForgeRepo{"git.example.org", "Owner", "My Repo"}},
      {"https://git.example.org/group/sub/repo", std::nullopt},
      {"https://git.example.org/repo", std::nullopt},
      {"git://git.example.org/Owner/Repo", std::nullopt},
      {"git://user@git.example.org/Owner/Repo", std::nullopt},
      {"/srv/git/Owner/Repo", std::nullopt},
      {"file:///srv/Owner/Repo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [endpoint, repo] : cases) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(splitEndpoint(endpoint), repo);
  }
}

TEST(ForgeTest, Requests) {
  HTTPForge forge;
  // The final slash must be trimmed, or the github.com row would get "//repos".
  forge.GitHubAPIBase = "https://api.test/";
  struct Case {
    std::string name;
    ForgeHost host;
    std::string tag;
    std::string url;  // empty: refused
    std::string authorization;
  };
  // The long tag shows which characters PathEscape leaves alone in a segment (: @ & = + $) and
  // which it encodes (; , ? and the blank). The github.com row sets a foreign base on purpose, and
  // its expected address shows that this base is ignored while the host name matches in any case.
  const Case cases[] = {
      {"forgejo with a base ending in a slash",
       {"git.example.org", "forgejo", "t", "https://git.example.org/forge//"},
       "release/1.0",
       "https://git.example.org/forge/api/v1/repos/o/r/releases/tags/release%2F1.0",
       "token t"},
      {"forgejo on its host",
       {"git.example.org", "forgejo", "t", ""},
       "v1:a@b&c=d+e$f;g,h?i j",
       "https://git.example.org/api/v1/repos/o/r/releases/tags/v1:a@b&c=d+e$f%3Bg%2Ch%3Fi%20j",
       "token t"},
      {"github.com always uses the public API",
       {"GitHub.com", "github", "t", "https://evil.example"},
       "v1",
       "https://api.test/repos/o/r/releases/tags/v1",
       "Bearer t"},
      {"a self-hosted github uses its own base",
       {"ghe.example.org", "github", "t", "https://ghe.example.org/api/v3/"},
       "v1",
       "https://ghe.example.org/api/v3/repos/o/r/releases/tags/v1",
       "Bearer t"},
      {"a self-hosted github without base",
       {"ghe.example.org", "github", "t", ""},
       "v1",
       "https://ghe.example.org/api/v3/repos/o/r/releases/tags/v1",
       "Bearer t"},
      {"plain http to loopback is allowed",
       {"git.example.org", "forgejo", "t", "http://127.0.0.1:3000"},
       "v1",
       "http://127.0.0.1:3000/api/v1/repos/o/r/releases/tags/v1",
       "token t"},
      {"plain http elsewhere is refused",
       {"git.example.org", "forgejo", "t", "http://git.example.org"},
       "v1",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ForgeRequest> req = forge.request("o", "r", c.tag, c.host);
    if (c.url.empty()) {
      ASSERT_FALSE(req.has_value());
      // One fixed message is enough here, since a single row expects a refusal. The message names
      // the base address, not the full request address.
      EXPECT_EQ(req.error().Text(),
                "forge address http://git.example.org is not https; the token is sent only over "
                "https or to a loopback address");
      continue;
    }
    ASSERT_TRUE(req.has_value()) << req.error().Text();
    EXPECT_EQ(req->URL, c.url);
    // The lists are compared as a whole, so an additional header or another order fails too.
    const httpclient::HttpHeaders want = {{"Authorization", c.authorization},
                                          {"Accept", "application/json"},
                                          {"User-Agent", "cvn-server"}};
    EXPECT_EQ(req->Headers, want);
  }
  // An unknown kind is an error and does not fall back to one of the two known APIs.
  Result<ForgeRequest> unknown = forge.request("o", "r", "v1", {"h", "gitlab", "t", ""});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown forge kind \"gitlab\"");
}

TEST(ForgeTest, ReleaseBodyMember) {
  // The second row shows that the last match wins in document order, the third that a null neither
  // wins nor clears earlier text. "null" is valid JSON but not an object, while the empty answer
  // does not parse at all; both give an empty text.
  const std::pair<std::string, std::string> cases[] = {
      {R"( {"body":"a"} )"
       "\n",
       "a"},
      {R"({"body":"a","BODY":"b"})", "b"},
      {R"({"body":"a","Body":null})", "a"},
      {R"({"bodies":"a"})", ""},
      {R"({"body":{"text":"a"}})", ""},
      {R"("body")", ""},
      {"null", ""},
      {"", ""},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(ReleaseBodyMember(answer), want);
  }
}

// A local server answering like a forge: canned answers by path, every request recorded.
class ForgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpFixture>([this](const FixtureRequest& r) { return Answer(r); });
  }

  FixtureResponse Answer(const FixtureRequest& r) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(r.Path());
    // A path without a stored answer behaves like a missing release, so a request to the wrong
    // address shows up as an empty text.
    if (it == answers_.end()) return {404, {}, R"({"message":"Not Found"})"};
    return it->second;
  }
  void Set(const std::string& path, FixtureResponse resp) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(resp);
  }

  // The forge is registered for git.example.org, but its base address is the local server, so that
  // host is never contacted. The default suffix leaves a slash at the end of the base, which
  // request has to trim. The token check applies here as well, so the server's address must pass
  // it.
  std::shared_ptr<HTTPForge> Forgejo(const std::string& base_suffix = "/") {
    auto forge = NewHTTPForge(
        {{"git.example.org", "forgejo", "secret-token", server_->Endpoint() + base_suffix}});
    EXPECT_NE(forge, nullptr);
    return forge;
  }

  std::string Body(const HTTPForge& forge, const std::string& tag = "v1.0",
                   const Context& ctx = Context()) {
    return forge.ReleaseBody(ctx, "https://git.example.org/Owner/Repo.git", tag);
  }

  std::mutex mu_;
  std::map<std::string, FixtureResponse> answers_;  // protected by mu_
  // Declared last, so that it is destroyed first, while the mutex and the map used by its handler
  // still exist.
  std::unique_ptr<HttpFixture> server_;
};

// The path that Body's endpoint and its default tag lead to; answers meant for a plain call to
// Body are stored here.
const char kRelease[] = "/api/v1/repos/Owner/Repo/releases/tags/v1.0";

TEST_F(ForgeServerTest, ForgejoRequestAndAnswers) {
  auto forge = Forgejo();
  // Larger than the limit of 262144 bytes once decoded, but one repeated letter packs into very
  // little. The case built from it shows that the limit applies to the decoded size.
  const std::string big = std::string(300000, 'x');
  struct Case {
    std::string name;
    FixtureResponse resp;
    std::string want;
  };
  // At exactly the limit the expected text has 262144 - 27 = 262117 letters, the 27 being the JSON
  // around it in AnswerOfSize. One byte more yields nothing, not a shortened text. The 500 row
  // holds a valid body to show that the status is checked before the JSON is read.
  const std::vector<Case> cases = {
      {"a release",
       {200, {}, R"({"body":"Requires Godot 4.2","name":"v1.0"})"},
       "Requires Godot 4.2"},
      {"no body member", {200, {}, R"({"name":"v1.0"})"}, ""},
      {"the member name in another case", {200, {}, R"({"Body":"Godot 4.1"})"}, "Godot 4.1"},
      {"a null body", {200, {}, R"({"body":null})"}, ""},
      {"a body that is not text", {200, {}, R"({"body":42})"}, ""},
      {"not an object", {200, {}, R"(["body"])"}, ""},
      {"malformed JSON", {200, {}, R"({"body":"x")"}, ""},
      {"trailing data", {200, {}, R"({"body":"x"} {})"}, ""},
      {"not found", {404, {}, R"({"message":"Not Found"})"}, ""},
      {"bad token", {401, {}, R"({"message":"token is required"})"}, ""},
      {"server error", {500, {}, R"({"body":"x"})"}, ""},
      {"exactly the limit",
       {200, {}, AnswerOfSize(kMaxReleaseBody)},
       std::string(kMaxReleaseBody - 27, 'n')},
      {"one byte over the limit", {200, {}, AnswerOfSize(kMaxReleaseBody + 1)}, ""},
      {"a gzip answer",
       {200, {{"Content-Encoding", "gzip"}}, Gzip(R"({"body":"Godot 4.3 only"})")},
       "Godot 4.3 only"},
      {"a small gzip answer that decodes beyond the limit",
       {200, {{"Content-Encoding", "gzip"}}, Gzip(R"({"body":")" + big + R"("})")},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(kRelease, c.resp);
    EXPECT_EQ(Body(*forge), c.want);
  }

  const std::vector<FixtureRequest> reqs = server_->Requests();
  // One request per case: a failure is not tried again. The assertion also guards the call to
  // front below.
  ASSERT_EQ(reqs.size(), cases.size());
  const FixtureRequest& r = reqs.front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, kRelease);  // no double slash from the base's trailing one
  EXPECT_EQ(r.Header("authorization"), "token secret-token");
  EXPECT_EQ(r.Header("accept"), "application/json");
  EXPECT_EQ(r.Header("user-agent"), "cvn-server");
  EXPECT_NE(r.Header("accept-encoding").find("gzip"), std::string::npos);
}

TEST_F(ForgeServerTest, PathsAndHosts) {
  // The tag is one escaped segment; endpoints of every shape reach the same repository.
  auto forge = Forgejo();
  // This answer sits under the path with a plain slash. If the tag were not escaped, the request
  // would find it and return "x"; the empty result and the recorded target show that it was
  // escaped.
  Set("/api/v1/repos/Owner/Repo/releases/tags/release/1.0", {200, {}, R"({"body":"x"})"});
  EXPECT_EQ(Body(*forge, "release/1.0"), "");
  EXPECT_EQ(server_->Requests().back().target,
            "/api/v1/repos/Owner/Repo/releases/tags/release%2F1.0");

  Set(kRelease, {200, {}, R"({"body":"found"})"});
  for (const std::string endpoint :
       {"https://GIT.EXAMPLE.ORG/Owner/Repo.git", "ssh://git@git.example.org:2222/Owner/Repo",
        "git@git.example.org:Owner/Repo.git"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(forge->ReleaseBody(Context(), endpoint, "v1.0"), "found");
  }
  // The two calls that follow must fail before anything is sent. Their empty result would not
  // prove that, so the number of recorded requests is compared.
  const std::size_t before = server_->Requests().size();
  EXPECT_EQ(forge->ReleaseBody(Context(), "https://other.example.org/Owner/Repo", "v1.0"), "");
  EXPECT_EQ(forge->ReleaseBody(Context(), "https://git.example.org/group/sub/repo", "v1.0"), "");
  EXPECT_EQ(server_->Requests().size(), before);  // nothing asked of an unknown host or shape

  // The github kind on github.com asks the public API, here pointed at the local server.
  auto github = NewHTTPForge({{"github.com", "github", "gh-token", "http://127.0.0.1:1/unused"}});
  ASSERT_NE(github, nullptr);
  github->GitHubAPIBase = server_->Endpoint();
  Set("/repos/Owner/Repo/releases/tags/v2", {200, {}, R"({"body":"Godot 4.2+"})"});
  EXPECT_EQ(github->ReleaseBody(Context(), "https://github.com/Owner/Repo", "v2"), "Godot 4.2+");
  const FixtureRequest r = server_->Requests().back();
  EXPECT_EQ(r.target, "/repos/Owner/Repo/releases/tags/v2");
  EXPECT_EQ(r.Header("authorization"), "Bearer gh-token");
  EXPECT_EQ(r.Header("accept"), "application/json");
}

TEST_F(ForgeServerTest, Redirects) {
  // A second server has an address of its own, which makes it another origin even on the same
  // machine. It answers every path alike, so only its recorded request shows what was carried
  // over.
  HttpFixture other([](const FixtureRequest&) {
    return FixtureResponse{200, {}, R"({"body":"from the other host"})"};
  });
  auto forge = Forgejo();

  // To another origin: followed, without the token.
  Set(kRelease, {302, {{"Location", other.Endpoint() + "/moved"}}, ""});
  EXPECT_EQ(Body(*forge), "from the other host");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].target, "/moved");
  EXPECT_EQ(other.Requests()[0].Header("authorization"), "");
  EXPECT_EQ(other.Requests()[0].Header("accept"), "application/json");

  // Within the origin: the token stays.
  Set(kRelease, {301, {{"Location", "/api/v1/repos/New/Repo/releases/tags/v1.0"}}, ""});
  // The redirect above names only a path, so it is resolved against the address of the request and
  // stays within the origin.
  Set("/api/v1/repos/New/Repo/releases/tags/v1.0", {200, {}, R"({"body":"renamed"})"});
  EXPECT_EQ(Body(*forge), "renamed");
  EXPECT_EQ(server_->Requests().back().Header("authorization"), "token secret-token");

  // A loop ends after ten redirects; other schemes are not followed.
  Set(kRelease, {307, {{"Location", kRelease}}, ""});
  const std::size_t before = server_->Requests().size();
  EXPECT_EQ(Body(*forge), "");
  // The path redirects to itself: one first request and ten followed redirects make eleven.
  EXPECT_EQ(server_->Requests().size() - before, 11u);
  // The target parses as an address but has no http or https origin, so the exchange ends there.
  Set(kRelease, {302, {{"Location", "file:///etc/passwd"}}, ""});
  EXPECT_EQ(Body(*forge), "");
  // A redirect without a Location header has nowhere to go and gives an empty text.
  Set(kRelease, {302, {}, ""});
  EXPECT_EQ(Body(*forge), "");
}

TEST_F(ForgeServerTest, TimeLimits) {
  auto forge = Forgejo();
  forge->Timeout = std::chrono::milliseconds(300);
  // The server waits 5 s and the forge allows 300 ms. The bound of 3 s lies between them, which
  // leaves a slow machine some room and still fails if the full delay is waited out.
  Set(kRelease, {200, {}, R"({"body":"late"})", std::chrono::milliseconds(5000)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Body(*forge), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // The caller's context bounds the request as well.
  forge->Timeout = std::chrono::seconds(10);
  // The forge's own limit is now 10 s, longer than the server's delay. Only the caller's 300 ms
  // can end the request early; if it were ignored, the text "late" would come back.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Body(*forge, "v1.0", ctx), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace cvn::discover
