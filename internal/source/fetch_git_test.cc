// What a repository's server can do to the build host through a fetch, through workspace
// assembly and the real git client: send it elsewhere with a redirect, hold the worker with a
// connection that never answers, receive the server's ssh key or agent, or bring in a tree that
// git's object checks refuse over another transport. Each is refused with an error that names the
// repository and what stopped it, and leaves no mirror behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/remote_fixture_test.h"
#include "internal/httpclient/http_fixture_test.h"
#include "internal/source/assembler.h"
#include "internal/source/git_fixture_test.h"
#include "internal/source/submodules.h"
#include "internal/testsupport/https_git_test.h"

namespace cvn::source {
namespace {

namespace fs = std::filesystem;
using gitcmd::testing::Listener;
using httpclient::testing::FixtureRequest;
using httpclient::testing::FixtureResponse;
using httpclient::testing::FixtureTLS;
using httpclient::testing::HttpFixture;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::LineLog;
using ::testing::Not;

// The repositories a deployment's catalog knows, as the database would list them.
class KnownList final : public registry::RepositoryList {
 public:
  explicit KnownList(std::vector<std::string> repos) : repos_(std::move(repos)) {}
  Result<std::vector<std::string>> KnownRepositories(const Context&) const override {
    return repos_;
  }

 private:
  std::vector<std::string> repos_;
};

class FetchGitTest : public testing::SourceGitTest {
 protected:
  Status ResolveOne(const registry::Registry& reg, const std::string& name,
                    const std::string& ref = "") {
    auto got = reg.Resolve(Context(), 4, 3, {{name, "", ref}});
    if (!got.has_value()) return got.error();
    return OkStatus();
  }

  Status ExportRef(const registry::Registry& reg, const std::string& name, const std::string& ref,
                   const std::string& dest) {
    auto got = reg.Resolve(Context(), 4, 3, {{name, "", ref}});
    if (!got.has_value()) return got.error();
    return Export(Context(), reg, dest, got->at(0));
  }

  // A certificate for 127.0.0.1 made for this test, which git trusts through GIT_SSL_CAINFO.
  FixtureTLS TestCertificate() {
    const testsupport::LoopbackCertificate cert = testsupport::MakeLoopbackCertificate(dir_);
    SetEnv("GIT_SSL_CAINFO", cert.cert_file);
    return cert.TLS();
  }

  // Puts an `ssh` first on PATH that writes one line per call to dir_/ssh.log ("host=<host>
  // agent=<SSH_AUTH_SOCK> argv=<arguments>") and then serves the repository that git asks for
  // from dir_ with the local git-upload-pack: a real ssh transport without an ssh server.
  std::string FakeSSH() {
    const std::string bin = dir_ + "/fakebin";
    fs::create_directories(bin);
    const std::string log = dir_ + "/ssh.log";
    Script(bin + "/ssh",
           "#!/bin/sh\n"
           "for a; do host=$cmd; cmd=$a; done\n"
           "{ printf 'host=%s agent=%s argv=' \"$host\" \"${SSH_AUTH_SOCK:-}\"; "
           "printf '%s ' \"$@\"; printf '\\n'; } >> '" +
               log +
               "'\n"
               "path=${cmd#git-upload-pack \\'}\n"
               "path=${path%\\'}\n"
               "path=${path#/}\n"
               "exec git-upload-pack '" +
               dir_ + "'/\"$path\"\n");
    SetEnv("PATH", bin + ":" + std::string(::getenv("PATH")));
    return log;
  }

  // The lines of the fake ssh's log whose host is `host` and whose arguments hold `has`.
  std::vector<std::string> SSHCalls(const std::string& host, const std::string& has = "") {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/ssh.log");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("host=" + host + " ") && line.find(has) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Serves the repositories under dir_ over git's smart HTTP protocol through the real
  // "git http-backend". A path that starts with "/priv/" answers 401 unless the request carries
  // Basic `user`:`password`.
  HttpFixture::Handler GitHTTP(const std::string& user, const std::string& password) {
    const std::string allowed = "Basic " + Base64Encode(user + ":" + password);
    return [this, allowed](const FixtureRequest& req) {
      if (req.Path().starts_with("/priv/") && req.Header("authorization") != allowed) {
        return FixtureResponse{401, {{"WWW-Authenticate", "Basic realm=\"test\""}}};
      }
      ProcessOptions opts;
      opts.argv = {"git", "http-backend"};
      opts.env = {"PATH=" + std::string(::getenv("PATH")),
                  "GIT_PROJECT_ROOT=" + dir_,
                  "GIT_HTTP_EXPORT_ALL=1",
                  "REQUEST_METHOD=" + req.method,
                  "PATH_INFO=" + req.Path(),
                  "QUERY_STRING=" + req.Query(),
                  "CONTENT_TYPE=" + req.Header("content-type"),
                  "HTTP_CONTENT_ENCODING=" + req.Header("content-encoding"),
                  "GIT_PROTOCOL=" + req.Header("git-protocol")};
      opts.stdin_data = req.body;
      auto ran = RunProcess(Context(), std::move(opts));
      if (!ran.has_value() || !ran->status.Success()) return FixtureResponse{500};
      // CGI output: header lines, a blank line, the body.
      const std::string& out = ran->stdout_data;
      const std::size_t end = out.find("\r\n\r\n");
      if (end == std::string::npos) return FixtureResponse{500};
      FixtureResponse resp;
      std::string_view head(out.data(), end);
      while (!head.empty()) {
        const std::size_t nl = head.find("\r\n");
        const std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        const std::string name(line.substr(0, colon));
        const std::string value(line.substr(colon + 2));
        if (name == "Status") {
          resp.status = std::stoi(value);
        } else {
          resp.headers.emplace_back(name, value);
        }
      }
      resp.body = out.substr(end + 4);
      return resp;
    };
  }

  // A repository whose only commit's root tree holds one entry named `name`, which git itself
  // would never write.
  void HostileRepo(const std::string& repo_name, const std::string& name) {
    const std::string up = Repo(repo_name);
    const std::string blob_file = dir_ + "/blob-" + repo_name;
    std::ofstream(blob_file) << "x\n";
    const std::string blob_hex = Git({"-C", up, "hash-object", "-w", "--no-filters", blob_file});
    std::string blob;
    for (std::size_t i = 0; i < blob_hex.size(); i += 2) {
      blob.push_back(static_cast<char>(std::stoi(blob_hex.substr(i, 2), nullptr, 16)));
    }
    const std::string tree_file = dir_ + "/tree-" + repo_name;
    std::ofstream(tree_file, std::ios::binary) << "100644 " + name + std::string(1, '\0') + blob;
    const std::string tree =
        Git({"-C", up, "hash-object", "-t", "tree", "--literally", "-w", tree_file});
    const std::string commit = Git({"-C", up, "commit-tree", tree, "-m", "evil"});
    Git({"-C", up, "update-ref", "refs/heads/main", commit});
  }
};

// A module's server, and a submodule's on a host the catalog knows, that answer every request
// with a redirect to another port of the build host: git connects to nothing but the address
// the module or submodule names, and the build fails saying why.
TEST_F(FetchGitTest, RedirectsAreNotFollowedFromModulesOrSubmodules) {
  Listener elsewhere(Listener::kCount);
  HttpFixture redirecting(
      [&](const FixtureRequest& req) {
        return FixtureResponse{
            302,
            {{"Location", "https://127.0.0.1:" + std::to_string(elsewhere.Port()) + req.target}}};
      },
      TestCertificate());
  const std::string server = redirecting.Endpoint();  // https://127.0.0.1:<port>
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib"}}, "lib");
  const std::string m = Repo("m");
  CommitWithLinks(m, {}, {{"sub", "sub", server + "/sub.git"}}, {{"sub", lib_c}}, "m");
  auto reg = Over({Module("rmod", server + "/rmod.git"), Module("m", URL("m"))});
  // The redirecting server's host and port are allowed because a known module uses them.
  reg->Repositories = std::make_shared<KnownList>(std::vector<std::string>{server + "/rmod.git"});

  Status module = ResolveOne(*reg, "rmod");
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error().Text(), "clone module rmod: could not fetch from " + server +
                                       "/rmod.git: the repository answered with a redirect");
  EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "module", server + "/rmod.git")));

  Status submodule = ExportRef(*reg, "m", "", dir_ + "/ws/modules/m");
  ASSERT_FALSE(submodule.has_value());
  EXPECT_EQ(submodule.error().Text(), "clone module m submodule sub: could not fetch from " +
                                          server +
                                          "/sub.git: the repository answered with a redirect");
  EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "submodule", server + "/sub.git")));

  EXPECT_GE(redirecting.Count("GET", "/rmod.git/info/refs"), 1);
  EXPECT_GE(redirecting.Count("GET", "/sub.git/info/refs"), 1);
  EXPECT_EQ(elsewhere.Accepted(), 0);
}

// A URL's scheme is case-insensitive while git's choice of transport is not: a module and a
// submodule named "HTTPS://..." are fetched over https like any other, into the mirror of the
// lower-case spelling.
TEST_F(FetchGitTest, AnUpperCaseSchemeIsFetchedOverItsOwnTransport) {
  HttpFixture server(GitHTTP("", ""), TestCertificate());
  const std::string host = server.Endpoint();  // https://127.0.0.1:<port>
  const std::string upper = "HTTPS://" + host.substr(8);
  const std::string leaf = Repo("pub/leaf");
  const std::string leaf_c = Commit(leaf, {{"leaf.txt", "leaf"}}, "leaf");
  const std::string m = Repo("m");
  CommitWithLinks(m, {}, {{"leaf", "leaf", upper + "/pub/leaf.git"}}, {{"leaf", leaf_c}}, "m");
  auto reg = Over({Module("up", upper + "/pub/up.git"), Module("m", URL("m"))});
  Commit(Repo("pub/up"), {{"up.txt", "up"}}, "up");
  reg->Repositories = std::make_shared<KnownList>(std::vector<std::string>{host});

  Status module = ResolveOne(*reg, "up");
  ASSERT_TRUE(module.has_value()) << module.error().Text();
  EXPECT_TRUE(Exists(gitcmd::MirrorPath(cache_, "module", host + "/pub/up.git") + "/HEAD"));

  Status got = ExportRef(*reg, "m", "", dir_ + "/ws/modules/m");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Read(dir_ + "/ws/modules/m/leaf/leaf.txt"), "leaf");
  EXPECT_TRUE(Exists(gitcmd::MirrorPath(cache_, "submodule", host + "/pub/leaf.git") + "/HEAD"));
  EXPECT_GE(server.Count("GET", "/pub/up.git/info/refs"), 1);
  EXPECT_GE(server.Count("GET", "/pub/leaf.git/info/refs"), 1);
}

// The engine, a module and a submodule each come from a server that accepts and never answers:
// every one of those fetches stops at the stall limit of the runner it was given, names the
// repository and the setting, and leaves no mirror.
TEST_F(FetchGitTest, EveryFetchStopsAtTheStallLimit) {
  Listener silent(Listener::kSilent);
  const std::string server = "git://127.0.0.1:" + std::to_string(silent.Port());
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib"}}, "lib");
  const std::string m = Repo("m");
  CommitWithLinks(m, {}, {{"sub", "sub", server + "/sub.git"}}, {{"sub", lib_c}}, "m");
  const std::string engine = Repo("engine");
  Commit(engine, {{"SConstruct", "# engine\n"}}, "4.3");
  Git({"-C", engine, "tag", "4.3-stable"});
  gitcmd::Runner git;
  git.FetchStallTimeout = std::chrono::seconds(1);
  git.SubmoduleHosts = {"127.0.0.1:" + std::to_string(silent.Port())};
  auto reg = Over({Module("hang", server + "/hang.git"), Module("m", URL("m"))});
  reg->Git = git;
  const std::string stalled = ": no data received for 1s (modules.fetch_stall_timeout)";

  Status module = ResolveOne(*reg, "hang");
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error().Text(),
            "clone module hang: could not fetch from " + server + "/hang.git" + stalled);
  EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "module", server + "/hang.git")));

  Status submodule = ExportRef(*reg, "m", "", dir_ + "/ws/modules/m");
  ASSERT_FALSE(submodule.has_value());
  EXPECT_EQ(submodule.error().Text(),
            "clone module m submodule sub: could not fetch from " + server + "/sub.git" + stalled);
  EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "submodule", server + "/sub.git")));

  Assembler assembler = NewAssembler(server + "/engine.git", cache_, dir_ + "/work", reg, git);
  spec::BuildSpec spec;
  spec.GodotRef = "4.3-stable";
  auto ws = assembler.ForJob({"", 4, 3}, {}).Prepare(Context(), "job1", spec);
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().Text(),
            "clone engine mirror: could not fetch from " + server + "/engine.git" + stalled);
  EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "engine", server + "/engine.git")));
  EXPECT_GE(silent.Accepted(), 3);
}

// The same for the engine at the default stall limit (the configured value, five minutes), which
// also measures the time from a silent server to the job's failure.
TEST_F(FetchGitTest, EngineFetchStopsAtTheDefaultStallLimit) {
  Listener silent(Listener::kSilent);
  const std::string repo = "git://127.0.0.1:" + std::to_string(silent.Port()) + "/engine.git";
  Assembler assembler = NewAssembler(repo, cache_, dir_ + "/work", Over({}), gitcmd::Runner{});
  spec::BuildSpec spec;
  spec.GodotRef = "4.3-stable";
  const auto start = std::chrono::steady_clock::now();
  auto ws = assembler.ForJob({"", 4, 3}, {}).Prepare(Context(), "job1", spec);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().Text(), "clone engine mirror: could not fetch from " + repo +
                                   ": no data received for 5m0s (modules.fetch_stall_timeout)");
  EXPECT_GE(took, gitcmd::Runner::kDefaultFetchStallTimeout);
  EXPECT_LT(took, gitcmd::Runner::kDefaultFetchStallTimeout + std::chrono::minutes(1));
  std::cout << "silent server to failure: "
            << FormatDuration(std::chrono::duration_cast<Duration>(took)) << "\n";
}

// With an ssh key configured, the key goes to the module's own ssh host and port only: a
// submodule on another port or another host is fetched without the key, without the agent and
// without an ssh configuration file.
TEST_F(FetchGitTest, TheSSHKeyAndAgentServeTheModulesOwnHostOnly) {
  FakeSSH();
  SetEnv("SSH_AUTH_SOCK", dir_ + "/agent.sock");
  const std::string own = Repo("own");
  const std::string own_c = Commit(own, {{"own.txt", "own"}}, "own");
  const std::string port = Repo("port");
  const std::string port_c = Commit(port, {{"port.txt", "port"}}, "port");
  const std::string host = Repo("host");
  const std::string host_c = Commit(host, {{"host.txt", "host"}}, "host");
  const std::string m = Repo("m");
  CommitWithLinks(m, {},
                  {{"own", "own", "ssh://git@fixture.invalid/own.git"},
                   {"port", "port", "ssh://git@fixture.invalid:2222/port.git"},
                   {"host", "host", "git@elsewhere.invalid:host.git"}},
                  {{"own", own_c}, {"port", port_c}, {"host", host_c}}, "m");
  auto reg = Over({Module("m", "ssh://git@fixture.invalid/m.git")});
  reg->Git.SSHKeyPath = "/keys/id";
  reg->Git.KnownHostsPath = "/keys/known_hosts";
  reg->Git.SubmoduleHosts = {"fixture.invalid:2222", "elsewhere.invalid"};

  const std::string dest = dir_ + "/ws/modules/m";
  Status got = ExportRef(*reg, "m", "", dest);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Read(dest + "/own/own.txt"), "own");
  EXPECT_EQ(Read(dest + "/port/port.txt"), "port");
  EXPECT_EQ(Read(dest + "/host/host.txt"), "host");

  const std::string agent = "agent=" + dir_ + "/agent.sock ";
  const auto keyed = AllOf(HasSubstr("-i /keys/id "), HasSubstr(agent));
  const auto anonymous =
      AllOf(Not(HasSubstr("-i ")), HasSubstr("agent= "), HasSubstr("-F /dev/null "),
            HasSubstr("-o IdentityAgent=none "), HasSubstr("-o PubkeyAuthentication=no "));
  // The module and its submodule on the same host and port.
  const auto on_own = SSHCalls("git@fixture.invalid", "/own.git");
  ASSERT_EQ(on_own.size(), 1u);
  EXPECT_THAT(on_own[0], Not(HasSubstr("-p 2222")));
  EXPECT_THAT(on_own[0], keyed);
  ASSERT_EQ(SSHCalls("git@fixture.invalid", "/m.git").size(), 1u);
  EXPECT_THAT(SSHCalls("git@fixture.invalid", "/m.git")[0], keyed);
  // The same host on another port, and another host.
  const auto on_port = SSHCalls("git@fixture.invalid", "/port.git");
  ASSERT_EQ(on_port.size(), 1u);
  EXPECT_THAT(on_port[0], HasSubstr("-p 2222"));
  EXPECT_THAT(on_port[0], anonymous);
  const auto on_host = SSHCalls("git@elsewhere.invalid");
  ASSERT_EQ(on_host.size(), 1u);
  EXPECT_THAT(on_host[0], anonymous);
}

// What the server's key fetched is not served to a fetch without it. Module a's submodule lies on
// a's own ssh host and port and is fetched with the key; module b, on another port of that host,
// pins the same commit by the same URL: its fetch shows no key, gets a mirror of its own and asks
// the repository again, without the key.
TEST_F(FetchGitTest, AnAnonymousSSHSubmoduleIsNotServedFromTheKeyedMirror) {
  FakeSSH();
  const std::string lib = Repo("lib");
  const std::string lib_c = Commit(lib, {{"lib.txt", "lib"}}, "lib");
  const std::string sub_url = "ssh://git@fixture.invalid/lib.git";
  for (const char* name : {"a", "b"}) {
    CommitWithLinks(Repo(name), {}, {{"lib", "lib", sub_url}}, {{"lib", lib_c}}, name);
  }
  auto reg = Over({Module("a", "ssh://git@fixture.invalid/a.git"),
                   Module("b", "ssh://git@fixture.invalid:2222/b.git")});
  reg->Git.SSHKeyPath = "/keys/id";
  reg->Git.KnownHostsPath = "/keys/known_hosts";
  // The catalog knows a, so its host and port serve submodules of b too.
  reg->Repositories =
      std::make_shared<KnownList>(std::vector<std::string>{"ssh://git@fixture.invalid/a.git"});

  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    const std::string dest = dir_ + "/ws-" + name + "/modules/" + name;
    Status got = ExportRef(*reg, name, "", dest);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Read(dest + "/lib/lib.txt"), "lib");
  }
  const auto calls = SSHCalls("git@fixture.invalid", "/lib.git");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], HasSubstr("-i /keys/id "));
  EXPECT_THAT(calls[1], AllOf(Not(HasSubstr("-i ")), HasSubstr("-o PubkeyAuthentication=no ")));
}

// Object checks hold over ssh as over any transport: with the server's key (the module's own
// host) and without it (a submodule on another host), a tree with a ".git" or ".." entry is
// refused and nothing of it is kept.
TEST_F(FetchGitTest, ObjectChecksHoldOverSSHWithAndWithoutTheKey) {
  FakeSSH();
  HostileRepo("dotgit", ".git");
  HostileRepo("dotdot", "..");
  struct Case {
    std::string entry, id;
  } cases[] = {{".git", "hasDotgit"}, {"..", "hasDotdot"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string repo = c.id == "hasDotgit" ? "dotgit.git" : "dotdot.git";
    const std::string keyed = "ssh://git@fixture.invalid/" + repo;
    const std::string anonymous = "git@elsewhere.invalid:" + repo;
    const std::string m = Repo("m-" + c.id);
    const std::string m_c = CommitWithLinks(m, {}, {{"evil", "evil", anonymous}},
                                            {{"evil", std::string(40, 'a')}}, "m");
    auto reg = Over({Module("evil", keyed), Module("m", URL("m-" + c.id))});
    reg->Git.SSHKeyPath = "/keys/id";
    reg->Git.KnownHostsPath = "/keys/known_hosts";
    reg->Git.SubmoduleHosts = {"elsewhere.invalid"};
    const std::string refused =
        " holds objects that fail git's object checks (" + c.id + "); nothing of it was kept";

    Status module = ResolveOne(*reg, "evil");
    ASSERT_FALSE(module.has_value());
    EXPECT_EQ(module.error().Text(),
              "clone module evil: ssh://xxxxx@fixture.invalid/" + repo + refused);
    EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "module", keyed, reg->Git)));
    EXPECT_THAT(SSHCalls("git@fixture.invalid", "/" + repo).at(0), HasSubstr("-i /keys/id "));

    Status submodule = ExportRef(*reg, "m", m_c, dir_ + "/ws/" + c.id);
    ASSERT_FALSE(submodule.has_value());
    EXPECT_EQ(submodule.error().Text(), "clone module m submodule evil: " + anonymous + refused);
    gitcmd::Runner without_key = reg->Git;
    without_key.AnonymousSSH = true;
    EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "submodule", anonymous, without_key)));
    EXPECT_THAT(SSHCalls("git@elsewhere.invalid", repo).at(0), HasSubstr("-F /dev/null "));
  }
}

// What a module's credentials fetched is served only to fetches that show the same credentials.
// A private module brings in its private submodule with its own user and password (its host and
// port); a public module on another host that pins the same commit by the same URL, with no
// credentials or with a user of its own, fails as it did before any credentialed fetch and never
// sees the submodule's files, even when a mirror kept by an earlier version of the server holds
// them under the repository's address alone. Fetches without credentials still share one mirror.
TEST_F(FetchGitTest, WhatCredentialsFetchedIsServedOnlyWithTheSameCredentials) {
  HttpFixture server(GitHTTP("u7", "s3cret"), TestCertificate());
  const std::string host = server.Endpoint();  // https://127.0.0.1:<port>
  const std::string with_password = "https://u7:s3cret@" + host.substr(8);
  const std::string privlib = Repo("priv/privlib");
  const std::string secret_c = Commit(privlib, {{"secret.txt", "swordfish"}}, "secret");
  const std::string leaf = Repo("pub/leaf");
  const std::string leaf_c = Commit(leaf, {{"leaf.txt", "leaf"}}, "leaf");
  const std::string pmod = Repo("priv/pmod");
  CommitWithLinks(pmod, {}, {{"lib", "lib", host + "/priv/privlib.git"}}, {{"lib", secret_c}},
                  "pmod");
  const std::string pub = Repo("pub");
  CommitWithLinks(pub, {}, {{"lib", "lib", host + "/priv/privlib.git"}}, {{"lib", secret_c}},
                  "pub");
  const std::string nobody = Repo("nobody");
  CommitWithLinks(nobody, {},
                  {{"lib", "lib", "https://nobody@" + host.substr(8) + "/priv/privlib"}},
                  {{"lib", secret_c}}, "nobody");
  // One public repository spelt two ways.
  const std::string leafa = Repo("leafa");
  CommitWithLinks(leafa, {}, {{"leaf", "leaf", host + "/pub/leaf.git"}}, {{"leaf", leaf_c}}, "a");
  const std::string leafb = Repo("leafb");
  CommitWithLinks(leafb, {}, {{"leaf", "leaf", host + "/pub/leaf"}}, {{"leaf", leaf_c}}, "b");
  auto reg = Over({Module("pmod", with_password + "/priv/pmod.git"), Module("pub", URL("pub")),
                   Module("nobody", URL("nobody")), Module("leafa", URL("leafa")),
                   Module("leafb", URL("leafb"))});
  reg->Repositories = std::make_shared<KnownList>(std::vector<std::string>{with_password});
  const std::string refused =
      "clone module pub submodule lib: could not fetch from " + host + "/priv/privlib.git";
  auto export_pub = [&](const std::string& dest) {
    Status got = ExportRef(*reg, "pub", "", dest);
    EXPECT_FALSE(Exists(dest + "/lib/secret.txt"));
    return got;
  };

  // Before any fetch with credentials.
  Status before = export_pub(dir_ + "/ws0/modules/pub");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Text(), refused);

  // The private module and its private submodule, with the module's credentials.
  Status private_build = ExportRef(*reg, "pmod", "", dir_ + "/ws1/modules/pmod");
  ASSERT_TRUE(private_build.has_value()) << private_build.error().Text();
  EXPECT_EQ(Read(dir_ + "/ws1/modules/pmod/lib/secret.txt"), "swordfish");

  // After it: the public module is refused as before, and the server was asked again.
  const int asked = server.Count("GET", "/priv/privlib.git/info/refs");
  Status after = export_pub(dir_ + "/ws2/modules/pub");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), refused);
  EXPECT_GT(server.Count("GET", "/priv/privlib.git/info/refs"), asked);

  // A user of its own is another scope: refused too.
  Status as_nobody = ExportRef(*reg, "nobody", "", dir_ + "/ws3/modules/nobody");
  ASSERT_FALSE(as_nobody.has_value());
  EXPECT_THAT(as_nobody.error().Text(), HasSubstr("could not fetch from https://xxxxx@"));
  EXPECT_FALSE(Exists(dir_ + "/ws3/modules/nobody/lib/secret.txt"));

  // A mirror that an earlier version kept under the address alone, filled with the module's
  // credentials, serves nothing until the repository answered this fetch.
  const std::string scoped = SubmoduleMirror(
      *reg, submoduleFetch(submoduleScope(Context(), *reg, with_password + "/priv/pmod.git"),
                           host + "/priv/privlib.git"));
  const std::string unscoped = gitcmd::MirrorPath(cache_, "submodule", host + "/priv/privlib.git");
  ASSERT_NE(scoped, unscoped);
  ASSERT_TRUE(Exists(scoped + "/HEAD"));
  fs::remove_all(unscoped);
  fs::copy(scoped, unscoped, fs::copy_options::recursive);
  fs::remove(unscoped + "/" + std::string(gitcmd::kScopeMarker));
  // Twice: a refused update leaves the mirror answering for nothing.
  for (const char* ws : {"/ws4/modules/pub", "/ws4b/modules/pub"}) {
    SCOPED_TRACE(ws);
    Status legacy = export_pub(dir_ + ws);
    ASSERT_FALSE(legacy.has_value());
    EXPECT_THAT(legacy.error().Text(),
                HasSubstr("could not fetch from " + host + "/priv/privlib.git"));
  }

  // Two fetches without credentials, spelt two ways, share one mirror: the second is served
  // from it without asking the server.
  const std::string leaf_mirror = gitcmd::MirrorPath(cache_, "submodule", host + "/pub/leaf.git");
  ASSERT_TRUE(ExportRef(*reg, "leafa", "", dir_ + "/ws5/modules/leafa").has_value());
  ASSERT_TRUE(Exists(leaf_mirror + "/HEAD"));
  const int leaf_asked = server.Count("GET", "/pub/leaf");
  Status shared = ExportRef(*reg, "leafb", "", dir_ + "/ws6/modules/leafb");
  ASSERT_TRUE(shared.has_value()) << shared.error().Text();
  EXPECT_EQ(Read(dir_ + "/ws6/modules/leafb/leaf/leaf.txt"), "leaf");
  EXPECT_EQ(server.Count("GET", "/pub/leaf"), leaf_asked);
}

// The server's own HOME holds a .netrc for the private host, as an operator might put one there
// to reach a private engine: a submodule that names the private repository without user
// information is fetched without it and refused as it would be without the file, and nothing of
// it is kept for a later fetch once the file is gone.
TEST_F(FetchGitTest, TheServersNetrcAnswersForNoSubmodule) {
  HttpFixture server(GitHTTP("u7", "s3cret"), TestCertificate());
  const std::string host = server.Endpoint();  // https://127.0.0.1:<port>
  const std::string privlib = Repo("priv/privlib");
  const std::string secret_c = Commit(privlib, {{"secret.txt", "swordfish"}}, "secret");
  const std::string pub = Repo("pub");
  CommitWithLinks(pub, {}, {{"lib", "lib", host + "/priv/privlib.git"}}, {{"lib", secret_c}},
                  "pub");
  const std::string home = dir_ + "/operator";
  WriteFiles(home, {{".netrc", "machine 127.0.0.1 login u7 password s3cret\n"}});
  ::chmod((home + "/.netrc").c_str(), 0600);
  SetEnv("HOME", home);
  auto reg = Over({Module("pub", URL("pub"))});
  reg->Repositories = std::make_shared<KnownList>(std::vector<std::string>{host + "/priv/x.git"});
  const std::string refused =
      "clone module pub submodule lib: could not fetch from " + host + "/priv/privlib.git";

  Status with_netrc = ExportRef(*reg, "pub", "", dir_ + "/ws1/modules/pub");
  EXPECT_FALSE(with_netrc.has_value());
  if (!with_netrc.has_value()) {
    EXPECT_EQ(with_netrc.error().Text(), refused);
  }
  EXPECT_FALSE(Exists(dir_ + "/ws1/modules/pub/lib/secret.txt"));

  fs::remove(home + "/.netrc");
  const int asked = server.Count("GET", "/priv/privlib.git/info/refs");
  Status later = ExportRef(*reg, "pub", "", dir_ + "/ws2/modules/pub");
  EXPECT_FALSE(later.has_value());
  if (!later.has_value()) {
    EXPECT_EQ(later.error().Text(), refused);
  }
  EXPECT_FALSE(Exists(dir_ + "/ws2/modules/pub/lib/secret.txt"));
  EXPECT_GT(server.Count("GET", "/priv/privlib.git/info/refs"), asked);
}

// An engine repository registered with credentials has a mirror of its own: a version whose
// repository holds user and password builds; a version of the same repository without them
// clones a mirror of its own, which the server refuses, and the first mirror stays as it was.
TEST_F(FetchGitTest, AnEngineRepositoryWithCredentialsHasAMirrorOfItsOwn) {
  HttpFixture server(GitHTTP("u7", "s3cret"), TestCertificate());
  const std::string plain = server.Endpoint() + "/priv/engine.git";
  const std::string with_password = "https://u7:s3cret@" + plain.substr(8);
  const std::string engine = Repo("priv/engine");
  const std::string engine_c = Commit(engine, {{"SConstruct", "# engine\n"}}, "4.3");
  Git({"-C", engine, "tag", "4.3-stable"});
  Assembler assembler = NewAssembler("", cache_, dir_ + "/work", Over({}), gitcmd::Runner{});
  spec::BuildSpec spec;
  spec.GodotRef = "4.3-stable";

  LineLog keyed_log;
  auto built =
      assembler.ForJob({with_password, 4, 3}, keyed_log.Writer()).Prepare(Context(), "keyed", spec);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_EQ(built->GodotCommit, engine_c);
  const std::string keyed_mirror = built->Mirror;
  EXPECT_NE(keyed_mirror, gitcmd::MirrorPath(cache_, "engine", plain));

  LineLog plain_log;
  auto refused =
      assembler.ForJob({plain, 4, 3}, plain_log.Writer()).Prepare(Context(), "plain", spec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "clone engine mirror: could not fetch from " + plain);
  EXPECT_THAT(plain_log.Lines(),
              Contains("cloning engine mirror from " + plain + " (several minutes, ~6 GB)"));
  EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "engine", plain)));
  EXPECT_EQ(Git({"-C", keyed_mirror, "rev-parse", "4.3-stable^{commit}"}), engine_c);
}

// A submodule whose pinned commit no ref reaches is fetched by id. When the server, not the
// commit, makes that fetch fail (a redirect, or silence past the stall limit), the build says so
// rather than that the commit is gone.
TEST_F(FetchGitTest, AFetchByIdStoppedByTheServerSaysSo) {
  Listener elsewhere(Listener::kCount);
  enum class Fetch { kServe, kRedirect, kStall };
  std::atomic<Fetch> fetch{Fetch::kServe};
  HttpFixture::Handler backend = GitHTTP("", "");
  HttpFixture server(
      [&](const FixtureRequest& req) {
        // Only the request for objects; the listing of refs before it is answered.
        if (req.method == "POST" && req.body.find("command=fetch") != std::string::npos) {
          if (fetch == Fetch::kRedirect) {
            return FixtureResponse{
                302,
                {{"Location",
                  "https://127.0.0.1:" + std::to_string(elsewhere.Port()) + req.target}}};
          }
          if (fetch == Fetch::kStall) return FixtureResponse{200, {}, "", std::chrono::seconds(10)};
        }
        return backend(req);
      },
      TestCertificate());
  const std::string url = server.Endpoint() + "/lib.git";
  const std::string lib = Repo("lib");
  const std::string kept = Commit(lib, {{"lib.txt", "kept"}}, "kept");
  std::vector<std::string> unreachable;
  for (const char* text : {"one", "two"}) {
    unreachable.push_back(Commit(lib, {{"lib.txt", text}}, text));
    Git({"-C", lib, "reset", "-q", "--hard", kept});
  }
  const std::string m = Repo("m");
  const std::string m_kept = CommitWithLinks(m, {}, {{"lib", "lib", url}}, {{"lib", kept}}, "kept");
  std::vector<std::string> pins;
  for (const std::string& c : unreachable) {
    pins.push_back(CommitWithLinks(m, {}, {{"lib", "lib", url}}, {{"lib", c}}, "pins " + c));
  }
  auto reg = Over({Module("m", URL("m"))});
  reg->Repositories = std::make_shared<KnownList>(std::vector<std::string>{url});
  reg->Git.FetchStallTimeout = std::chrono::seconds(1);
  // The mirror is there and up to date: only the fetch by id goes to the server for objects.
  ASSERT_TRUE(ExportRef(*reg, "m", m_kept, dir_ + "/ws0/modules/m").has_value());

  const struct {
    Fetch fetch;
    std::string reason;
  } cases[] = {
      {Fetch::kRedirect, "the repository answered with a redirect"},
      {Fetch::kStall, "no data received for 1s (modules.fetch_stall_timeout)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].reason);
    fetch = cases[i].fetch;
    const std::string dest = dir_ + "/ws" + std::to_string(i + 1) + "/modules/m";
    Status got = ExportRef(*reg, "m", pins[i], dest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "update mirror of module m submodule lib: could not fetch from " +
                                      url + ": " + cases[i].reason);
    EXPECT_FALSE(Exists(dest + "/lib/lib.txt"));
  }
  EXPECT_EQ(elsewhere.Accepted(), 0);
}

}  // namespace
}  // namespace cvn::source
