// What a repository's server can do to the build host through a fetch, through workspace
// assembly and the real git client: send it elsewhere with a redirect, hold the worker with a
// connection that never answers, receive the server's ssh key or agent, or bring in a tree that
// git's object checks refuse over another transport. Each is refused with an error that names the
// repository and what stopped it, and leaves no mirror behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/gitcmd/mirror.h"
#include "internal/gitcmd/remote_fixture_test.h"
#include "internal/httpclient/http_fixture_test.h"
#include "internal/source/assembler.h"
#include "internal/source/git_fixture_test.h"
#include "internal/source/submodules.h"

namespace cvn::source {
namespace {

namespace fs = std::filesystem;
using gitcmd::testing::Listener;
using httpclient::testing::FixtureRequest;
using httpclient::testing::FixtureResponse;
using httpclient::testing::FixtureTLS;
using httpclient::testing::HttpFixture;
using ::testing::AllOf;
using ::testing::HasSubstr;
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
    ProcessOptions opts;
    opts.argv = {"openssl",  "req",
                 "-x509",    "-newkey",
                 "rsa:2048", "-nodes",
                 "-keyout",  dir_ + "/tls.key",
                 "-out",     dir_ + "/tls.crt",
                 "-days",    "1",
                 "-subj",    "/CN=127.0.0.1",
                 "-addext",  "subjectAltName=IP:127.0.0.1"};
    opts.env = {"PATH=" + std::string(::getenv("PATH"))};
    auto made = RunProcess(Context(), std::move(opts));
    EXPECT_TRUE(made.has_value()) << WrapProcessError(made.error(), "openssl").Text();
    SetEnv("GIT_SSL_CAINFO", dir_ + "/tls.crt");
    return FixtureTLS{dir_ + "/tls.crt", dir_ + "/tls.key"};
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
    EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "module", keyed)));
    EXPECT_THAT(SSHCalls("git@fixture.invalid", "/" + repo).at(0), HasSubstr("-i /keys/id "));

    Status submodule = ExportRef(*reg, "m", m_c, dir_ + "/ws/" + c.id);
    ASSERT_FALSE(submodule.has_value());
    EXPECT_EQ(submodule.error().Text(), "clone module m submodule evil: " + anonymous + refused);
    EXPECT_FALSE(Exists(gitcmd::MirrorPath(cache_, "submodule", anonymous)));
    EXPECT_THAT(SSHCalls("git@elsewhere.invalid", repo).at(0), HasSubstr("-F /dev/null "));
  }
}

}  // namespace
}  // namespace cvn::source
