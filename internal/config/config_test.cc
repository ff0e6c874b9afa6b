/*
 * Exercises the configuration record from its defaults to a complete load, including the YAML file
 * that ships with the server. Decoder tests call decodeStrict directly on a record, which keeps
 * the environment, secret files and validation out of the result. Tests of Load use a fixture that
 * clears the configuration variables first, because Load reads the process environment. Most
 * comparisons cover the whole record or the exact error text, so an unintended side change or a
 * reworded message fails too. Two key walkers, one over the C++ record and one over the parsed
 * YAML, are compared to keep the shipped file and the record in step.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "internal/config/config_fixture_test.h"
#include "internal/config/decode.h"
#include "internal/config/fields.h"

namespace cvn::config {
namespace {

using testing::EnvTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Trailing parameters default to empty, so a test row spells out only the forge fields it cares
// about.
ForgeConfig Forge(std::string host, std::string kind, std::string token = "",
                  std::string token_file = "", std::string base_url = "") {
  ForgeConfig f;
  f.Host = std::move(host);
  f.Kind = std::move(kind);
  f.Token = std::move(token);
  f.TokenFile = std::move(token_file);
  f.BaseURL = std::move(base_url);
  return f;
}

// The shipped configuration file. Found from the source tree's root rather than from this
// file's name: a compiler cache may compile it under a relative name.
const std::string kConfigYAML = std::string(CVN_SOURCE_DIR) + "/configs/config.yaml";

TEST(DefaultTest, PassesValidation) {
  Config cfg = Default();
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful status.
  EXPECT_TRUE(cfg.Validate().has_value()) << cfg.Validate().error().Text();
  // A plain Config holds 0 jobs, so a value of at least 1 shows that Default filled in the CPU
  // count.
  EXPECT_GE(cfg.Build.Jobs, 1);
}

// Pins a thread to a single CPU and expects Default to count 1, whatever the number of CPUs in the
// machine.
TEST(DefaultTest, JobsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = -1;
  // Looks for the lowest CPU this process may use. CPU 0 cannot be assumed, since a container or a
  // batch system may exclude it, and pinning to an excluded CPU would fail.
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &all)) first = i;
  }
  ASSERT_GE(first, 0);
  // The affinity mask is per thread: narrow it in a thread of our own.
  std::int64_t jobs = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // A failed ASSERT returns from the lambda only, not from the test. In that case jobs keeps its
    // 0 and the comparison after the join fails as well.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    jobs = Default().Build.Jobs;
  });
  // The join must come before jobs is read: it ends the other thread's write and keeps the
  // captured locals alive for as long as the thread uses them.
  t.join();
  EXPECT_EQ(jobs, 1);
}

TEST(DerivedDirsTest, JoinAndClean) {
  struct Row {
    std::string data_dir, artifacts, cache, logs, work;
  };
  // The rows cover a leading "./", a trailing slash, doubled slashes with an inner "..", a leading
  // ".." that has nothing to cancel, and the root. For example "a//b/../c" first loses b and
  // becomes "a/c", then gains "/artifacts".
  const Row rows[] = {
      {"./data", "data/artifacts", "data/cache", "data/logs", "data/workspaces"},
      {"/var/lib/cvn/", "/var/lib/cvn/artifacts", "/var/lib/cvn/cache", "/var/lib/cvn/logs",
       "/var/lib/cvn/workspaces"},
      {"a//b/../c", "a/c/artifacts", "a/c/cache", "a/c/logs", "a/c/workspaces"},
      {"..", "../artifacts", "../cache", "../logs", "../workspaces"},
      {"/", "/artifacts", "/cache", "/logs", "/workspaces"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data_dir);
    Config cfg;
    cfg.DataDir = r.data_dir;
    EXPECT_EQ(cfg.ArtifactDir(), r.artifacts);
    EXPECT_EQ(cfg.CacheDir(), r.cache);
    EXPECT_EQ(cfg.LogDir(), r.logs);
    EXPECT_EQ(cfg.WorkDir(), r.work);
  }
}

// Decodes `yaml` onto the defaults.
Result<Config> DecodeOnDefaults(std::string_view yaml) {
  // Starts from Default rather than Config{}, so build.jobs is already set and the result can be
  // compared with another Default record.
  Config cfg = Default();
  CVN_RETURN_IF_ERROR(decodeStrict(yaml, cfg));
  return cfg;
}

TEST(DecodeStrictTest, AcceptedFilesChangeOnlyWhatTheyName) {
  struct Row {
    std::string name;
    std::string yaml;
    std::function<void(Config&)> expect;  // applied to the defaults to give the expected record
  };
  // Some rows expect no change because the file repeats a default: a lease of 90s is the built-in
  // one, and retention.artifacts is already zero, so only logs changes in the "0s" row. Others pin
  // down conversions: 1m0.5s is 60500 ms, 0x10 is 16, 0o17 is 15, and 1.0 read as a string keeps
  // its text instead of becoming "1".
  const Row rows[] = {
      {"empty file", "", [](Config&) {}},
      {"only comments", "# nothing here\n   # still nothing\n", [](Config&) {}},
      {"empty document", "---\n...\n", [](Config&) {}},
      {"partial build section", "build:\n  workers: 3\n", [](Config& c) { c.Build.Workers = 3; }},
      {"lease unquoted", "build:\n  lease: 90s\n", [](Config&) {}},
      {"lease quoted", "build:\n  lease: \"2m30s\"\n",
       [](Config& c) { c.Build.Lease = std::chrono::seconds(150); }},
      {"zero written 0s", "retention:\n  artifacts: 0s\n  logs: 0s\n",
       [](Config& c) { c.Retention.Logs = Duration::zero(); }},
      {"quoted zero is duration text", "retention:\n  logs: \"0\"\n",
       [](Config& c) { c.Retention.Logs = Duration::zero(); }},
      {"fractions and several units", "build:\n  timeout: 1.5h\n  poll_interval: 1m0.5s\n",
       [](Config& c) {
         c.Build.Timeout = std::chrono::minutes(90);
         c.Build.PollInterval = std::chrono::milliseconds(60500);
       }},
      {"second document ignored", "addr: \":1\"\n---\naddr: \":2\"\ndata_dir: /elsewhere\n",
       [](Config& c) { c.Addr = ":1"; }},
      {"null scalar and null section keep defaults", "addr:\ndata_dir: ~\ndatabase: null\n",
       [](Config&) {}},
      {"numbers as strings", "addr: 8080\nbuild:\n  image_tag: 1.0\n",
       [](Config& c) {
         c.Addr = "8080";
         c.Build.ImageTag = "1.0";
       }},
      {"signed, hex and octal integers", "build:\n  workers: +4\n  memory: 0x10\n  jobs: 0o17\n",
       [](Config& c) {
         c.Build.Workers = 4;
         c.Build.Memory = 16;
         c.Build.Jobs = 15;
       }},
      {"int32 at its limit", "database:\n  max_conns: 2147483647\n",
       [](Config& c) { c.Database.MaxConns = 2147483647; }},
      {"floats", "build:\n  cpus: 1.5\nrate_limit:\n  per_ip_rps: 3\n  per_token_rps: 2e1\n",
       [](Config& c) {
         c.Build.CPUs = 1.5;
         c.RateLimit.PerIPRPS = 3;
         c.RateLimit.PerTokenRPS = 20;
       }},
      {"lists and maps",
       "artifacts:\n  s3:\n    credentials_files: [a, \"b c\"]\ndatabase:\n  params:\n"
       "    connect_timeout: 10\n    target_session_attrs: read-write\n",
       [](Config& c) {
         c.Artifacts.S3.CredentialsFiles = {"a", "b c"};
         c.Database.Params = {{"connect_timeout", "10"}, {"target_session_attrs", "read-write"}};
       }},
      {"forges",
       "modules:\n  forges:\n    - host: github.com\n      kind: github\n      token_file: /t\n"
       "    - {host: codeberg.org, kind: forgejo, base_url: \"https://codeberg.org/api/v1\"}\n",
       [](Config& c) {
         c.Modules.Forges = {
             Forge("github.com", "github", "", "/t"),
             Forge("codeberg.org", "forgejo", "", "", "https://codeberg.org/api/v1")};
       }},
      {"block scalar", "edge:\n  header: |-\n    X-Edge\n",
       [](Config& c) { c.Edge.Header = "X-Edge"; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = DecodeOnDefaults(r.yaml);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // The expected record is a fresh set of defaults with the row's edit applied. Comparing whole
    // records therefore also catches a decoder that touches a field the file does not name.
    Config want = Default();
    r.expect(want);
    EXPECT_TRUE(*got == want);
  }
}

TEST(DecodeStrictTest, Booleans) {
  // Each word is accepted in lower case, capitalised or in upper case, and quoting it makes no
  // difference, as the last row shows.
  const std::pair<std::string, bool> words[] = {
      {"true", true}, {"True", true},   {"TRUE", true},    {"y", true},      {"Y", true},
      {"yes", true},  {"Yes", true},    {"YES", true},     {"on", true},     {"On", true},
      {"ON", true},   {"false", false}, {"False", false},  {"FALSE", false}, {"n", false},
      {"N", false},   {"no", false},    {"No", false},     {"NO", false},    {"off", false},
      {"Off", false}, {"OFF", false},   {"\"yes\"", true},
  };
  for (const auto& [word, want] : words) {
    SCOPED_TRACE(word);
    // Start from the opposite value so that every row shows a change.
    Config cfg;
    cfg.RateLimit.Enabled = !want;
    auto st = decodeStrict("rate_limit:\n  enabled: " + word + "\n", cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(cfg.RateLimit.Enabled, want);
  }
  // Numbers are not booleans here, and mixed case such as tRUE or yES is refused although the same
  // letters in a regular case are accepted.
  for (std::string bad : {"1", "0", "tRUE", "maybe", "yES"}) {
    SCOPED_TRACE(bad);
    Config cfg;
    auto st = decodeStrict("rate_limit:\n  enabled: " + bad + "\n", cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), StartsWith("yaml: line 2: rate_limit.enabled: cannot use"));
  }
}

TEST(DecodeStrictTest, RefusedFilesNameTheLineAndTheKey) {
  struct Row {
    std::string name;
    std::string yaml;
    std::string error;
  };
  const Row rows[] = {
      {"bare number for a duration", "build:\n  workers: 2\n  lease: 90\n",
       "yaml: line 3: build.lease: cannot use the number 90 as a duration (write it with a unit, "
       "such as 90s or 0s)"},
      {"bare zero for a duration", "retention:\n  artifacts: 0\n",
       "yaml: line 2: retention.artifacts: cannot use the number 0 as a duration (write it with a "
       "unit, such as 90s or 0s)"},
      {"duration without syntax", "auth:\n  session_ttl: soon\n",
       "yaml: line 2: auth.session_ttl: time: invalid duration \"soon\""},
      {"unknown top-level key", "addr: \":1\"\nbogus: 1\n", "yaml: line 2: unknown key \"bogus\""},
      {"unknown nested key", "database:\n  hots: db\n",
       "yaml: line 2: unknown key \"hots\" in database"},
      {"unknown forge key",
       "modules:\n  forges:\n    - host: github.com\n      kind: github\n    - host: x.org\n"
       "      owner: me\n",
       "yaml: line 6: unknown key \"owner\" in modules.forges[1]"},
      {"unknown key deep down", "artifacts:\n  s3:\n    tls:\n      verify: true\n",
       "yaml: line 4: unknown key \"verify\" in artifacts.s3.tls"},
      {"key given twice", "addr: a\ndata_dir: d\naddr: b\n",
       "yaml: line 3: mapping key \"addr\" already defined at line 1"},
      {"int32 overflow", "database:\n  max_conns: 2147483648\n",
       "yaml: line 2: database.max_conns: 2147483648 is out of range (want -2147483648 to "
       "2147483647)"},
      {"int64 overflow", "build:\n  memory: 9223372036854775808\n",
       "yaml: line 2: build.memory: 9223372036854775808 is out of range (want "
       "-9223372036854775808 to 9223372036854775807)"},
      {"quoted integer", "build:\n  workers: \"2\"\n",
       "yaml: line 2: build.workers: cannot use \"2\" as an integer"},
      {"fraction for an integer", "build:\n  workers: 1.5\n",
       "yaml: line 2: build.workers: cannot use \"1.5\" as an integer"},
      {"word for a float", "build:\n  cpus: many\n",
       "yaml: line 2: build.cpus: cannot use \"many\" as a number"},
      {"sequence for a section", "build: [1, 2]\n",
       "yaml: line 1: build: want a mapping, found a sequence"},
      {"mapping for a string", "addr:\n  host: x\n",
       "yaml: line 2: addr: want a string, found a mapping"},
      {"scalar for a list", "artifacts:\n  s3:\n    config_files: /a\n",
       "yaml: line 3: artifacts.s3.config_files: want a sequence of strings, found a scalar"},
      {"scalar at the top", "just text\n",
       "yaml: line 1: the configuration must be a mapping, found a scalar"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = DecodeOnDefaults(r.yaml);
    ASSERT_FALSE(got.has_value());
    // The full text is compared because the line number and key path are what lets an operator
    // find the mistake.
    EXPECT_EQ(got.error().Text(), r.error);
  }
}

TEST(DecodeStrictTest, MalformedYAMLNamesTheLine) {
  // The flow sequence is never closed, so the text fails as YAML before any key can be checked.
  // Just the prefix is compared, leaving the reported line and the wording open.
  auto got = DecodeOnDefaults("addr: \":1\"\nbuild: [1,\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("yaml: line "));
}

TEST(DecodeStrictTest, NullEmptiesListsAndMaps) {
  // Lists and maps start out filled, since with the empty defaults a decoder that ignored null
  // would pass unnoticed.
  Config cfg;
  cfg.Artifacts.S3.CredentialsFiles = {"a"};
  cfg.Database.Params = {{"k", "v"}};
  cfg.Modules.Forges = {Forge("h", "github")};
  cfg.Addr = ":9";
  auto st = decodeStrict(
      "addr:\nartifacts:\n  s3:\n    credentials_files:\ndatabase:\n  params: ~\n"
      "modules:\n  forges: null\n",
      cfg);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(cfg.Artifacts.S3.CredentialsFiles.empty());
  EXPECT_TRUE(cfg.Database.Params.empty());
  EXPECT_TRUE(cfg.Modules.Forges.empty());
  // A null scalar behaves differently from a null list or map: the earlier value stays instead of
  // being cleared.
  EXPECT_EQ(cfg.Addr, ":9");
}

// Inherits the environment fixture because a CVN_ variable left in the developer's shell would
// override what these tests write to their files.
class LoadTest : public EnvTest {};

TEST_F(LoadTest, MissingEmptyAndCommentOnlyFilesGiveTheDefaults) {
  TempDir dir;
  // The four paths reach the defaults by different routes: the empty one skips reading, the absent
  // one is forgiven as not existing, and the last two are read and decoded but name no key.
  const std::string paths[] = {"", dir.path() + "/absent.yaml", dir.Write("empty.yaml", ""),
                               dir.Write("comments.yaml", "# only a comment\n")};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    auto cfg = Load(p);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_TRUE(*cfg == Default());
  }
}

TEST_F(LoadTest, ErrorsNameThePath) {
  TempDir dir;
  // A directory opens but cannot be read.
  auto got = Load(dir.path());
  ASSERT_FALSE(got.has_value());
  // The path appears twice because the read error already carries it and Load puts its own "read"
  // prefix in front.
  EXPECT_EQ(got.error().Text(), "read " + dir.path() + ": read " + dir.path() + ": is a directory");

  std::string bad = dir.Write("bad.yaml", "build:\n  lease: 90\n");
  got = Load(bad);
  ASSERT_FALSE(got.has_value());
  // The decoder knows only line and key, so Load supplies the file name ahead of them.
  EXPECT_THAT(got.error().Text(), StartsWith("parse " + bad + ": yaml: line 2: build.lease: "));

  // Validation problems come back unchanged.
  got = Load(dir.Write("zero.yaml", "build:\n  workers: 0\n"));
  ASSERT_FALSE(got.has_value());
  // Zero workers decodes without complaint and is refused later by Validate, whose message gets no
  // file name: by then the value could have come from the file or the environment.
  EXPECT_EQ(got.error().Text(), "build.workers must be at least 1");
}

TEST_F(LoadTest, EnvironmentOverridesTheFile) {
  TempDir dir;
  std::string path = dir.Write("c.yaml", "addr: \":1\"\nbuild:\n  workers: 2\n");
  Set("CVN_WORKERS", "5");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // The variable replaces just its own setting: addr still comes from the file, while workers goes
  // from the file's 2 to 5.
  EXPECT_EQ(cfg->Addr, ":1");
  EXPECT_EQ(cfg->Build.Workers, 5);
}

TEST(ImageTagWarningTest, OnlyReleaseTagsAreQuiet) {
  const std::string warning =
      "build.image_tag is not a release version, and no release publishes a tag of any other "
      "shape (scripts/publish-toolchain-images.sh and scripts/release.sh both require "
      "vMAJOR.MINOR.PATCH); the toolchain images must have been pushed by hand, or the first "
      "build will fail pulling them";
  // The second member tells whether a warning is due. "Latest" warns because the comparison is
  // case-sensitive, and "v1.2.3\n" warns because the match must cover the whole tag, trailing
  // newline included.
  const std::pair<std::string, bool> rows[] = {
      {"", false},        {"latest", false}, {"v1.2.3", false}, {"v10.20.300", false},
      {"1.2.3", true},    {"v1.2", true},    {"Latest", true},  {"v1.2.3-rc1", true},
      {"v1.2.3\n", true}, {"dev", true},
  };
  for (const auto& [tag, warns] : rows) {
    SCOPED_TRACE(tag);
    BuildConfig b;
    b.ImageTag = tag;
    EXPECT_EQ(b.ImageTagWarning(), warns ? warning : "");
  }
}

TEST(StringTest, ForgeAndRegistryHideTheirSecrets) {
  ForgeConfig f = Forge("github.com", "github", "ghp_secret", "/run/t", "https://api.example");
  // The token file's path stays readable, as it says where the secret came from without giving it
  // away.
  EXPECT_EQ(f.String(),
            "{Host:github.com Kind:github Token:[redacted] TokenFile:/run/t "
            "BaseURL:https://api.example}");
  // An unset token renders as nothing rather than as "[redacted]", so a log still shows whether
  // one was configured.
  f.Token.clear();
  EXPECT_EQ(f.String(),
            "{Host:github.com Kind:github Token: TokenFile:/run/t BaseURL:https://api.example}");

  RegistryConfig r;
  r.Server = "ghcr.io";
  r.Username = "bot";
  r.Password = "hunter2";
  EXPECT_EQ(r.String(), "{Server:ghcr.io Username:bot Password:[redacted] PasswordFile:}");
  r.Password.clear();
  EXPECT_EQ(r.String(), "{Server:ghcr.io Username:bot Password: PasswordFile:}");
}

// Every key path of a record, sections included, in declaration order.
template <Record T>
void KeyPaths(T& rec, const std::string& prefix, std::vector<std::string>& out) {
  // A section's own path is added before those of its fields, so build comes ahead of
  // build.workers. Names are joined with dots, the same form the YAML walker below produces, which
  // is what makes the two sets comparable.
  Fields(rec, [&](std::string_view name, auto& field) {
    std::string path = prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
    out.push_back(path);
    // The lambda is instantiated for each field type, so the test must be made at compile time: a
    // recursive call on a plain string or number would not satisfy the Record constraint and would
    // not compile.
    if constexpr (Record<std::remove_cvref_t<decltype(field)>>) KeyPaths(field, path, out);
  });
}

void FileKeyPaths(const YAML::Node& n, const std::string& prefix, std::set<std::string>& out) {
  // Scalars, nulls and sequences end the walk, so keys inside list items are not collected. For a
  // list of forges only modules.forges itself is recorded.
  if (!n.IsMap()) return;
  for (const auto& kv : n) {
    std::string path = prefix.empty() ? kv.first.Scalar() : prefix + "." + kv.first.Scalar();
    out.insert(path);
    FileKeyPaths(kv.second, path, out);
  }
}

TEST(ConfigFileTest, ListsEveryKeyWithItsDefault) {
  Config defaults;
  std::vector<std::string> keys;
  KeyPaths(defaults, "", keys);
  std::set<std::string> in_file;
  FileKeyPaths(YAML::LoadFile(kConfigYAML), "", in_file);
  std::set<std::string> declared(keys.begin(), keys.end());
  // Equality works in both directions: a field added to the record without a line in the file
  // fails, and so does a leftover key in the file that the record no longer has.
  EXPECT_EQ(in_file, declared);

  auto data = std::string();
  {
    std::ifstream in(kConfigYAML);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The file is decoded again through the real decoder, because the set above compares names only
  // and would hide a wrong value or a repeated key.
  Config cfg = Default();
  auto st = decodeStrict(data, cfg);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Settings where the file departs from the defaults must be listed here. As build.jobs comes
  // from Default on both sides, a fixed number for it in the file would fail on machines with
  // another CPU count.
  Config want = Default();
  want.Artifacts.Backend = "fs";
  // The shipped file suits a server on the same machine as its Docker daemon.
  want.Build.WorkspaceMount = "bind";
  EXPECT_TRUE(cfg == want);
  // Checks the decoded file by itself, without environment overrides or secret files.
  EXPECT_TRUE(cfg.Validate().has_value());
}

// Needs the cleared environment: a CVN_DATABASE_DSN set outside the test could configure a
// database and turn the expected failure into a success.
TEST_F(LoadTest, ShippedConfigLoads) {
  auto cfg = Load(kConfigYAML);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Artifacts.Backend, "fs");
  // Start-up then stops at its database requirement.
  auto db = cfg->RequireDatabase();
  // Load succeeds without a database because Validate does not demand one; the requirement is a
  // separate check that the caller makes.
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Text(),
            "no database is configured: set database.dsn or database.host in the config file, or "
            "CVN_DATABASE_DSN");
}

}  // namespace
}  // namespace cvn::config
