// The runner's pure parts: the ssh command, the child environment, redaction and quoting.
#include "internal/gitcmd/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/gitcmd/git_fixture_test.h"

namespace cvn::gitcmd {
namespace {

using ::testing::Contains;
using ::testing::Not;
using testing::ScopedEnv;

std::vector<std::string> Named(const std::vector<std::string>& env, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (e.starts_with(std::string(name) + "=")) out.push_back(e);
  }
  return out;
}

TEST(SSHCommandTest, Forms) {
  struct Case {
    Runner runner;
    std::string want;
  } cases[] = {
      {Runner{}, ""},
      {Runner{"/keys/id", "/keys/known_hosts", false},
       "ssh -i /keys/id -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes -o "
       "UserKnownHostsFile=/keys/known_hosts"},
      {Runner{"/keys/id", "", true},
       "ssh -i /keys/id -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no -o "
       "UserKnownHostsFile=/dev/null"},
      // Git hands the text to a shell: a path with a blank, a quote or a command substitution
      // stays one word and runs nothing.
      {Runner{"/my keys/id'$(touch x)", "/k h/known", false},
       "ssh -i '/my keys/id'\"'\"'$(touch x)' -o IdentitiesOnly=yes -o BatchMode=yes -o "
       "StrictHostKeyChecking=yes -o 'UserKnownHostsFile=/k h/known'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runner.SSHKeyPath);
    EXPECT_EQ(c.runner.SSHCommand(), c.want);
  }

  // For a host the key is not meant for: no key, no agent, no configuration file, host keys
  // still checked.
  Runner anonymous{"/keys/id", "/keys/known_hosts", false};
  anonymous.AnonymousSSH = true;
  EXPECT_EQ(anonymous.SSHCommand(),
            "ssh -F /dev/null -o IdentityAgent=none -o PubkeyAuthentication=no -o BatchMode=yes "
            "-o StrictHostKeyChecking=yes -o UserKnownHostsFile=/keys/known_hosts");
  {
    ScopedEnv agent("SSH_AUTH_SOCK", "/run/agent.sock");
    EXPECT_THAT(Named(anonymous.env(), "SSH_AUTH_SOCK"), ::testing::IsEmpty());
    EXPECT_THAT(Named(Runner{}.env(), "SSH_AUTH_SOCK"), ::testing::SizeIs(1));
  }
  anonymous.SSHKeyPath.clear();
  anonymous.KnownHostsPath.clear();
  EXPECT_EQ(anonymous.SSHCommand(),
            "ssh -F /dev/null -o IdentityAgent=none -o PubkeyAuthentication=no -o BatchMode=yes");
}

// The configuration git reads from `env` (GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n), the last value
// of a key winning as it does for git.
std::map<std::string, std::string> ConfigOf(const std::vector<std::string>& env) {
  std::map<std::string, std::string> keys, values, out;
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    const std::string name = e.substr(0, eq);
    if (name.starts_with("GIT_CONFIG_KEY_")) keys[name.substr(15)] = e.substr(eq + 1);
    if (name.starts_with("GIT_CONFIG_VALUE_")) values[name.substr(17)] = e.substr(eq + 1);
  }
  for (int i = 0; keys.contains(std::to_string(i)); ++i) {
    out[keys[std::to_string(i)]] = values[std::to_string(i)];
  }
  return out;
}

// Configuration reaches every git command through the environment: a test's rewrite rules first,
// then the object checks, and what a call appends is numbered after them.
TEST(EnvTest, ConfigurationIsNumberedInOrder) {
  SetTestConfig({{"url.file:///x/.insteadOf", "https://example.com/"}});
  std::vector<std::string> env = Runner{}.env();
  SetTestConfig({});
  EXPECT_THAT(env, Contains("GIT_CONFIG_KEY_0=url.file:///x/.insteadOf"));
  EXPECT_THAT(env, Contains("GIT_CONFIG_KEY_1=transfer.fsckObjects"));
  EXPECT_THAT(env, Contains("GIT_CONFIG_VALUE_1=true"));
  // The object checks, the transport and credential rules and the two entries of the HTTPS
  // low-speed limit.
  const std::size_t ours =
      ObjectCheckConfig().size() + TransportConfig().size() + CredentialConfig().size() + 2;
  const std::string total = std::to_string(1 + ours);
  EXPECT_THAT(Named(env, "GIT_CONFIG_COUNT"), ::testing::ElementsAre("GIT_CONFIG_COUNT=" + total));

  AppendConfig(env, {{"http.https://h/r.git.extraHeader", "Authorization: Basic eDp5"}});
  EXPECT_THAT(env, Contains("GIT_CONFIG_KEY_" + total + "=http.https://h/r.git.extraHeader"));
  EXPECT_THAT(Named(env, "GIT_CONFIG_COUNT"),
              ::testing::ElementsAre("GIT_CONFIG_COUNT=" + std::to_string(2 + ours)));
  EXPECT_THAT(Runner{}.env(), Not(Contains("GIT_CONFIG_KEY_0=url.file:///x/.insteadOf")));
}

// Whatever the server's environment says about git's configuration and credentials, git gets
// none of it: an empty home of its own, no system or global configuration, no configuration
// variables, no askpass program and no credential helper. The proxy and CA settings pass.
TEST(EnvTest, NothingOfTheHostsUserReachesGit) {
  ScopedEnv home("HOME", "/home/cvn");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/home/cvn/.config");
  ScopedEnv global("GIT_CONFIG_GLOBAL", "/home/cvn/.gitconfig");
  ScopedEnv system("GIT_CONFIG_SYSTEM", "/etc/gitconfig");
  ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "0");
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "credential.helper");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "store");
  ScopedEnv parameters("GIT_CONFIG_PARAMETERS", "'http.extraheader'='Authorization: x'");
  ScopedEnv askpass("GIT_ASKPASS", "/usr/bin/askpass");
  ScopedEnv ssh_askpass("SSH_ASKPASS", "/usr/bin/askpass");
  ScopedEnv proxy("https_proxy", "http://proxy.internal:3128");
  ScopedEnv ca("GIT_SSL_CAINFO", "/etc/ssl/internal.pem");
  Runner keyed{"/keys/id", "/keys/kh", false};
  Runner anonymous = keyed;
  anonymous.AnonymousSSH = true;
  struct Case {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"plain", Runner{}.env()},
      {"keyed", keyed.env()},
      {"anonymous", anonymous.env()},
      {"base", BaseEnv()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Named(c.env, "HOME"), ::testing::ElementsAre("HOME=" + GitHome()));
    EXPECT_THAT(Named(c.env, "GIT_CONFIG_NOSYSTEM"),
                ::testing::ElementsAre("GIT_CONFIG_NOSYSTEM=1"));
    EXPECT_THAT(Named(c.env, "GIT_CONFIG_GLOBAL"),
                ::testing::ElementsAre("GIT_CONFIG_GLOBAL=/dev/null"));
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_PARAMETERS",
                             "GIT_ASKPASS", "SSH_ASKPASS"}) {
      EXPECT_THAT(Named(c.env, name), ::testing::IsEmpty()) << name;
    }
    // Set, and set empty: a key that is missing leaves git to its defaults.
    const std::map<std::string, std::string> config = ConfigOf(c.env);
    EXPECT_THAT(config, Contains(::testing::Pair("credential.helper", "")));
    EXPECT_THAT(config, Contains(::testing::Pair("core.askPass", "")));
    EXPECT_THAT(c.env, Not(Contains("GIT_CONFIG_VALUE_0=store")));
    EXPECT_THAT(c.env, Contains("https_proxy=http://proxy.internal:3128"));
    EXPECT_THAT(c.env, Contains("GIT_SSL_CAINFO=/etc/ssl/internal.pem"));
  }
  // The home is a directory that holds nothing and takes nothing.
  ASSERT_NE(GitHome(), "/dev/null");
  struct stat st;
  ASSERT_EQ(::stat(GitHome().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  EXPECT_TRUE(std::filesystem::is_empty(GitHome()));
}

// Whatever ssh set-up a runner has (none, the server's key, or a host the key is not meant for),
// its git checks every object, follows no redirect and speaks only the allowed transports, even
// where the operator's environment says otherwise; the stall limit reaches curl in seconds.
TEST(EnvTest, EveryRunnerChecksObjectsAndStaysOnItsTransports) {
  ScopedEnv count("GIT_CONFIG_COUNT", "2");
  ScopedEnv key0("GIT_CONFIG_KEY_0", "http.followRedirects");
  ScopedEnv value0("GIT_CONFIG_VALUE_0", "true");
  ScopedEnv key1("GIT_CONFIG_KEY_1", "protocol.ext.allow");
  ScopedEnv value1("GIT_CONFIG_VALUE_1", "always");
  ScopedEnv from_user("GIT_PROTOCOL_FROM_USER", "1");
  Runner keyed{"/keys/id", "/keys/kh", false};
  Runner anonymous = keyed;
  anonymous.AnonymousSSH = true;
  Runner short_stall;
  short_stall.FetchStallTimeout = std::chrono::milliseconds(1500);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string low_speed_time;
  } cases[] = {
      {"plain", Runner{}.env(), "300"},
      {"keyed", keyed.env(), "300"},
      {"anonymous", anonymous.env(), "300"},
      {"short stall", short_stall.env(), "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> config = ConfigOf(c.env);
    EXPECT_EQ(config["transfer.fsckObjects"], "true");
    EXPECT_EQ(config["fetch.fsck.hasDotgit"], "error");
    EXPECT_EQ(config["http.followRedirects"], "false");
    EXPECT_EQ(config["protocol.allow"], "never");
    EXPECT_EQ(config["protocol.ext.allow"], "never");
    EXPECT_EQ(config["protocol.http.allow"], "never");
    EXPECT_EQ(config["protocol.ssh.allow"], "always");
    EXPECT_EQ(config["http.lowSpeedLimit"], "1");
    EXPECT_EQ(config["http.lowSpeedTime"], c.low_speed_time);
    EXPECT_THAT(Named(c.env, "GIT_PROTOCOL_FROM_USER"),
                ::testing::ElementsAre("GIT_PROTOCOL_FROM_USER=0"));
  }
}

TEST(SSHCommandTest, PlainPathsGiveElevenWords) {
  std::string cmd = Runner{"/keys/id", "/keys/known_hosts", false}.SSHCommand();
  EXPECT_EQ(std::count(cmd.begin(), cmd.end(), ' '), 10);
}

TEST(EnvTest, MinimalEnvironmentWithTheRunnerEntriesLast) {
  ScopedEnv secret("CVN_DATABASE_PASSWORD", "hunter2");
  ScopedEnv aws("AWS_SECRET_ACCESS_KEY", "k");
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv ssh("GIT_SSH_COMMAND", "ssh -v");
  ScopedEnv lang("LC_ALL", "C.UTF-8");

  std::vector<std::string> plain = Runner{}.env();
  EXPECT_THAT(Named(plain, "CVN_DATABASE_PASSWORD"), ::testing::IsEmpty());
  EXPECT_THAT(Named(plain, "AWS_SECRET_ACCESS_KEY"), ::testing::IsEmpty());
  EXPECT_THAT(Named(plain, "GIT_TERMINAL_PROMPT"), ::testing::ElementsAre("GIT_TERMINAL_PROMPT=0"));
  // Without a key of ours, the operator's own ssh set-up stays.
  EXPECT_THAT(Named(plain, "GIT_SSH_COMMAND"), ::testing::ElementsAre("GIT_SSH_COMMAND=ssh -v"));
  EXPECT_THAT(plain, Contains("LC_ALL=C.UTF-8"));
  EXPECT_EQ(plain.back(), "GIT_TERMINAL_PROMPT=0");

  Runner keyed{"/keys/id", "/keys/kh", false};
  std::vector<std::string> env = keyed.env();
  EXPECT_THAT(Named(env, "GIT_SSH_COMMAND"),
              ::testing::ElementsAre("GIT_SSH_COMMAND=" + keyed.SSHCommand()));
  EXPECT_EQ(env.back(), "GIT_SSH_COMMAND=" + keyed.SSHCommand());
  EXPECT_THAT(Named(env, "GIT_TERMINAL_PROMPT"), ::testing::ElementsAre("GIT_TERMINAL_PROMPT=0"));
  EXPECT_THAT(BaseEnv(), Not(Contains("GIT_SSH_COMMAND=" + keyed.SSHCommand())));
}

// Work that starts git outside Run (a tree's listing, an archive stream) ends at the limit of
// local commands and says so; a parent that ends first keeps its own error, and work done in
// time, or without a limit, is returned as it is.
TEST(WithinLocalLimitTest, TheLimitNotTheParentIsNamed) {
  auto wait_for_end = [](const Context& c) -> Status {
    while (!c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return c.Err();
  };
  Status stopped =
      WithinLocalLimit(Context(), std::chrono::milliseconds(50), "list the tree", wait_for_end);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(),
            "list the tree: the command took longer than 50ms (modules.fetch_timeout)");
  ASSERT_NE(As<FetchStopped>(stopped.error()), nullptr);
  EXPECT_EQ(As<FetchStopped>(stopped.error())->Reason,
            "the command took longer than 50ms (modules.fetch_timeout)");

  auto [parent, cancel] = WithCancel(Context());
  cancel();
  Status cancelled = WithinLocalLimit(parent, std::chrono::hours(1), "list the tree", wait_for_end);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Text();
  EXPECT_EQ(As<FetchStopped>(cancelled.error()), nullptr);

  bool had_deadline = true;
  Status unlimited = WithinLocalLimit(Context(), Duration::zero(), "list the tree",
                                      [&](const Context& c) -> Status {
                                        had_deadline = c.Deadline().has_value();
                                        return OkStatus();
                                      });
  EXPECT_TRUE(unlimited.has_value());
  EXPECT_FALSE(had_deadline);
  Status failed = WithinLocalLimit(Context(), std::chrono::hours(1), "list the tree",
                                   [](const Context&) -> Status { return Error("bad tree"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "bad tree");
}

TEST(RedactURLsTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://example.com/x.git", "https://example.com/x.git"},
      {"https://user:tok@example.com/x.git", "https://xxxxx@example.com/x.git"},
      {"https://tok@example.com", "https://xxxxx@example.com"},
      {"git clone --mirror -- https://a:b@h/r.git /m: exit status 128: fatal: unable to access "
       "'https://a:b@h/r.git/': 403",
       "git clone --mirror -- https://xxxxx@h/r.git /m: exit status 128: fatal: unable to access "
       "'https://xxxxx@h/r.git/': 403"},
      {"ssh://git@host:22/r.git", "ssh://xxxxx@host:22/r.git"},
      {"git@github.com:org/r.git", "git@github.com:org/r.git"},  // no scheme, no credentials
      {"file:///srv/r.git", "file:///srv/r.git"},
      {"https://h/p?u=a@b", "https://h/p?u=a@b"},  // "@" after the authority is not user info
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURLs(c.in), c.want);
  }
}

TEST(ShellQuoteTest, Table) {
  EXPECT_EQ(ShellQuote("/keys/id_ed25519"), "/keys/id_ed25519");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(ShellQuote("$(id);x"), "'$(id);x'");
}

}  // namespace
}  // namespace cvn::gitcmd
