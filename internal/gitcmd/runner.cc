#include "internal/gitcmd/runner.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/logging/logger.h"

namespace cvn::gitcmd {

namespace {

// Variables passed on by name: what git needs to run at all, the ssh set-up (see SSHCommand),
// and the proxy and CA settings of the HTTPS transport. Nothing that points git at configuration
// or credentials of the host's user (HOME, XDG_CONFIG_HOME, GIT_CONFIG_*) is among them.
constexpr std::string_view kPassedNames[] = {
    "PATH",           "TMPDIR",          "TZ",
    "LANG",           "LANGUAGE",        "SSH_AUTH_SOCK",
    "GIT_SSH",        "GIT_SSH_COMMAND", "GIT_SSH_VARIANT",
    "http_proxy",     "https_proxy",     "no_proxy",
    "all_proxy",      "HTTP_PROXY",      "HTTPS_PROXY",
    "NO_PROXY",       "ALL_PROXY",       "GIT_SSL_CAINFO",
    "GIT_SSL_CAPATH", "SSL_CERT_FILE",   "SSL_CERT_DIR",
    "CURL_CA_BUNDLE", "GIT_EXEC_PATH",
};

// Variables passed on by prefix.
constexpr std::string_view kPassedPrefixes[] = {"LC_"};

std::string_view NameOf(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool Passed(std::string_view name) {
  for (std::string_view n : kPassedNames) {
    if (n == name) return true;
  }
  for (std::string_view p : kPassedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// The allowed entries of the server's environment, without any named in `replaced`.
std::vector<std::string> Filtered(std::initializer_list<std::string_view> replaced) {
  std::vector<std::string> out;
  for (std::string& entry : Environ()) {
    std::string_view name = NameOf(entry);
    if (!Passed(name)) continue;
    bool drop = false;
    for (std::string_view r : replaced) drop = drop || r == name;
    if (!drop) out.push_back(std::move(entry));
  }
  return out;
}

bool IsSafeShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// Where the authority of a URL in free text ends.
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == ' ' || c == '\t' ||
         c == '\n' || c == '\r' || c == '<' || c == '>';
}

}  // namespace

std::string RedactURLs(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
      out.append(text.substr(pos, end - pos));
    } else {
      out.append(text.substr(pos, start - pos));
      out.append("xxxxx");
      out.append(text.substr(start + at, end - start - at));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string ShellQuote(std::string_view word) {
  bool safe = !word.empty();
  for (char c : word) safe = safe && IsSafeShellChar(c);
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string Runner::SSHCommand() const {
  if (AnonymousSSH) {
    std::string cmd =
        "ssh -F /dev/null -o IdentityAgent=none -o PubkeyAuthentication=no -o BatchMode=yes";
    if (InsecureSkipHostKeyCheck) {
      cmd += " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null";
    } else if (!KnownHostsPath.empty()) {
      cmd +=
          " -o StrictHostKeyChecking=yes -o " + ShellQuote("UserKnownHostsFile=" + KnownHostsPath);
    }
    return cmd;
  }
  if (SSHKeyPath.empty()) return "";
  std::string cmd = "ssh -i " + ShellQuote(SSHKeyPath) +
                    " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=";
  if (InsecureSkipHostKeyCheck) {
    cmd += "no -o UserKnownHostsFile=/dev/null";
  } else {
    cmd += "yes -o " + ShellQuote("UserKnownHostsFile=" + KnownHostsPath);
  }
  return cmd;
}

const std::vector<ConfigEntry>& ObjectCheckConfig() {
  static const std::vector<ConfigEntry> entries = [] {
    std::vector<ConfigEntry> out = {{"transfer.fsckObjects", "true"}};
    // Names a checkout would write outside its tree or into git's own directory, which git only
    // warns about, are errors here.
    for (const char* id : {"hasDot", "hasDotdot", "hasDotgit", "fullPathname", "emptyName",
                           "gitmodulesPath", "gitmodulesUrl", "gitmodulesName"}) {
      out.push_back({std::string("fetch.fsck.") + id, "error"});
    }
    // Complaints about the person and date lines of commits and tags: histories written by
    // early or odd tools carry them, and they change nothing in the files a build sees.
    for (const char* id : {"badDate", "badDateOverflow", "badEmail", "badName", "badTimezone",
                           "missingEmail", "missingNameBeforeEmail", "missingSpaceBeforeDate",
                           "missingSpaceBeforeEmail", "zeroPaddedDate"}) {
      out.push_back({std::string("fetch.fsck.") + id, "ignore"});
    }
    return out;
  }();
  return entries;
}

const std::vector<ConfigEntry>& TransportConfig() {
  // A transport's own entry wins over protocol.allow: the ones that run a command or speak plain
  // http are named as well, so that no configuration handed over before these allows them.
  static const std::vector<ConfigEntry> entries = {
      {"http.followRedirects", "false"},  {"protocol.allow", "never"},
      {"protocol.https.allow", "always"}, {"protocol.ssh.allow", "always"},
      {"protocol.git.allow", "always"},   {"protocol.file.allow", "always"},
      {"protocol.ext.allow", "never"},    {"protocol.fd.allow", "never"},
      {"protocol.http.allow", "never"},
  };
  return entries;
}

std::string LocalFailureReason(const Error& err) {
  if (const FetchStopped* stopped = As<FetchStopped>(err)) return stopped->Reason;
  for (const Error* e : {&ErrCanceled, &ErrDeadlineExceeded}) {
    if (Is(err, *e)) return e->Text();
  }
  return std::string();
}

std::string RemoteFailureReason(const Error& err) {
  if (const FetchStopped* stopped = As<FetchStopped>(err)) return stopped->Reason;
  // With redirects off, curl hands git the redirect itself, which git reports as a failed
  // request with the 3xx status.
  static constexpr std::string_view kStatus = "The requested URL returned error: 30";
  const std::string_view text = err.Text();
  for (std::size_t at = text.find(kStatus); at != std::string_view::npos;
       at = text.find(kStatus, at + 1)) {
    const std::size_t digit = at + kStatus.size();
    if (digit < text.size() && text[digit] >= '0' && text[digit] <= '9') {
      return "the repository answered with a redirect";
    }
  }
  return "";
}

void AppendConfig(std::vector<std::string>& env, const std::vector<ConfigEntry>& entries) {
  if (entries.empty()) return;
  long count = 0;
  for (auto it = env.begin(); it != env.end();) {
    if (NameOf(*it) != "GIT_CONFIG_COUNT") {
      ++it;
      continue;
    }
    count = std::max(0L, std::strtol(it->c_str() + sizeof("GIT_CONFIG_COUNT"), nullptr, 10));
    it = env.erase(it);
  }
  for (const ConfigEntry& e : entries) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", count, e.Key));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", count, e.Value));
    ++count;
  }
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", count));
}

namespace {

constexpr std::string_view kConfigKey = "cvn.gitcmd.config";

// The entries of every WithConfig on the way from `ctx` to the root, outermost first.
using ConfigList = std::vector<ConfigEntry>;

}  // namespace

Context WithConfig(const Context& ctx, std::vector<ConfigEntry> entries) {
  ConfigList all;
  if (const auto* outer = ctx.ValueAs<ConfigList>(kConfigKey)) all = *outer;
  all.insert(all.end(), std::make_move_iterator(entries.begin()),
             std::make_move_iterator(entries.end()));
  return WithValue(ctx, std::string(kConfigKey), std::move(all));
}

const std::vector<ConfigEntry>& CredentialConfig() {
  // An empty value clears the helper list: only what a call hands over itself (WithConfig, after
  // these) answers a server that asks for credentials, and nothing asks a person or a program.
  static const std::vector<ConfigEntry> entries = {{"credential.helper", ""}, {"core.askPass", ""}};
  return entries;
}

namespace {

// The configuration of SetTestConfig; the server sets none.
struct TestConfigState {
  Mutex mu;
  std::vector<ConfigEntry> entries CVN_GUARDED_BY(mu);
};

TestConfigState& TestConfigs() {
  static TestConfigState state;
  return state;
}

std::vector<ConfigEntry> TestConfig() {
  TestConfigState& state = TestConfigs();
  MutexLock lock(state.mu);
  return state.entries;
}

// git's HOME: a directory of this process's own, made empty and without write permission, so
// that nothing that git or curl looks for there (.gitconfig, .netrc, .git-credentials, the XDG
// files under .config) can exist. Removed when the process exits normally; a crash leaves an
// empty directory in the temporary directory.
class GitHomeDir {
 public:
  GitHomeDir() {
    const char* tmp = ::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/cvn-git-home-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      NotMade(dir, errno);
      return;
    }
    if (::chmod(dir.c_str(), 0500) != 0) {
      NotMade(dir, errno);
      ::rmdir(dir.c_str());
      return;
    }
    path_ = std::move(dir);
    made_ = true;
  }
  ~GitHomeDir() {
    if (made_) ::rmdir(path_.c_str());
  }
  GitHomeDir(const GitHomeDir&) = delete;
  GitHomeDir& operator=(const GitHomeDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  // Nothing can lie beneath a device file either, so git still finds no files of anyone's there.
  static void NotMade(const std::string& dir, int err) {
    logging::Default().Error("cannot make an empty home directory for git; /dev/null stands in",
                             {{"dir", dir}, {"error", std::string(std::strerror(err))}});
  }

  std::string path_ = "/dev/null";
  bool made_ = false;
};

// The environment of BaseEnv and Runner::env from the allowed entries `passed`, with `extra`
// configuration after the fixed one.
std::vector<std::string> GitEnv(std::vector<std::string> passed,
                                const std::vector<ConfigEntry>& extra) {
  passed.push_back("HOME=" + GitHome());
  passed.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  passed.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  AppendConfig(passed, TestConfig());
  AppendConfig(passed, ObjectCheckConfig());
  AppendConfig(passed, TransportConfig());
  AppendConfig(passed, CredentialConfig());
  AppendConfig(passed, extra);
  passed.emplace_back("GIT_PROTOCOL_FROM_USER=0");
  passed.emplace_back("GIT_TERMINAL_PROMPT=0");
  return passed;
}

}  // namespace

const std::string& GitHome() {
  static const GitHomeDir home;
  return home.Path();
}

void SetTestConfig(std::vector<ConfigEntry> entries) {
  TestConfigState& state = TestConfigs();
  MutexLock lock(state.mu);
  state.entries = std::move(entries);
}

std::vector<std::string> BaseEnv() { return GitEnv(Filtered({"GIT_TERMINAL_PROMPT"}), {}); }

std::vector<std::string> Runner::env() const {
  std::vector<ConfigEntry> low_speed;
  if (FetchStallTimeout > Duration::zero()) {
    // curl counts whole seconds; a limit below one second still gives it one.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(FetchStallTimeout).count();
    low_speed = {{"http.lowSpeedLimit", "1"},
                 {"http.lowSpeedTime", std::to_string(std::max<std::int64_t>(1, seconds))}};
  }
  const std::string ssh = SSHCommand();
  if (ssh.empty()) return GitEnv(Filtered({"GIT_TERMINAL_PROMPT"}), low_speed);
  std::vector<std::string> env =
      GitEnv(AnonymousSSH
                 ? Filtered({"GIT_TERMINAL_PROMPT", "GIT_SSH_COMMAND", "GIT_SSH", "SSH_AUTH_SOCK"})
                 : Filtered({"GIT_TERMINAL_PROMPT", "GIT_SSH_COMMAND"}),
             low_speed);
  env.push_back("GIT_SSH_COMMAND=" + ssh);
  return env;
}

namespace {

// Whether `args` (after "git") run a subcommand that talks to a remote repository.
bool IsFetchCommand(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && (args[i] == "-C" || args[i] == "-c")) i += 2;
  if (i >= args.size()) return false;
  const std::string& sub = args[i];
  return sub == "clone" || sub == "fetch" || sub == "pull" || sub == "remote" || sub == "ls-remote";
}

std::string StallReason(Duration limit) {
  return fmt::format("no data received for {} (modules.fetch_stall_timeout)",
                     FormatDuration(limit));
}

std::string OverallReason(Duration limit) {
  return fmt::format("the fetch took longer than {} (modules.fetch_timeout)",
                     FormatDuration(limit));
}

std::string LocalReason(Duration limit) {
  return fmt::format("the command took longer than {} (modules.fetch_timeout)",
                     FormatDuration(limit));
}

// Runs a command that reads a local repository under the overall limit (see the header comment);
// on a stop at it, `*stopped` is set to its reason.
Result<ProcessOutput> RunLocal(const Context& ctx, ProcessOptions opts, Duration limit,
                               std::string* stopped) {
  if (limit <= Duration::zero()) return RunProcess(ctx, std::move(opts));
  auto [inner, stop] = WithTimeout(ctx, limit);
  Result<ProcessOutput> out = RunProcess(inner, std::move(opts));
  if (!out.has_value() && inner.Done() && !ctx.Done()) *stopped = LocalReason(limit);
  return out;
}

// What a process group has done so far, as far as the stall watch can tell.
struct Activity {
  std::uint64_t bytes = 0;    // bytes read and written by its processes (rchar + wchar)
  std::uint64_t members = 0;  // the sum of its process ids, which changes as processes come and go
  bool readable = false;      // the counters of at least one member could be read

  friend bool operator==(const Activity&, const Activity&) = default;
};

// The value of the line "<name>: <n>" of a /proc/<pid>/io text.
std::uint64_t IOField(std::string_view io, std::string_view name) {
  const std::size_t at = io.find(name);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = TrimAsciiSpace(io.substr(at + name.size()));
  std::uint64_t n = 0;
  (void)std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return n;
}

// The activity of every process of group `pgid` (a process that git started may have outlived
// its parent; all of them stay in the group).
Activity GroupActivity(pid_t pgid) {
  Activity a;
  for (const pid_t pid : ProcessGroupMembers(pgid)) {
    a.members += static_cast<std::uint64_t>(pid);
    // A process that ended meanwhile has no files left to read.
    Result<std::string> io = ReadFile("/proc/" + std::to_string(pid) + "/io", 1024);
    if (!io.has_value() || io->empty()) continue;
    a.bytes += IOField(*io, "rchar:") + IOField(*io, "wchar:");
    a.readable = true;
  }
  return a;
}

// Runs `opts` with the stall and overall limits of the header comment; on a stop at either,
// `*stopped` is set to its reason (and the process error is the cancellation that stopped it).
Result<ProcessOutput> RunLimited(const Context& ctx, ProcessOptions opts, Duration stall,
                                 Duration overall, std::string* stopped) {
  auto [inner, cancel] = WithCancel(ctx);
  std::atomic<std::uint64_t> chunks{0};
  opts.on_output = [&chunks](OutputStream, std::string_view) { ++chunks; };
  Result<Process> proc = Process::Start(inner, std::move(opts));
  if (!proc.has_value()) return proc.error();
  const pid_t pgid = proc->Pid();
  // A tenth of the shorter limit, between 10 ms and a second: a stop comes at most that late.
  const Duration shortest =
      stall > Duration::zero() && (overall <= Duration::zero() || stall < overall) ? stall
                                                                                   : overall;
  const Duration interval =
      std::clamp<Duration>(shortest / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
  Notification done;
  std::string reason;  // written by the watch before it cancels, read after it is joined
  std::jthread watch([&, cancel = cancel] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    Activity seen = GroupActivity(pgid);
    std::uint64_t seen_chunks = chunks;
    static std::atomic<bool> warned{false};
    while (!done.WaitForNotificationWithTimeout(interval)) {
      const Clock::time_point now = Clock::now();
      const Activity a = GroupActivity(pgid);
      const std::uint64_t c = chunks;
      if (!a.readable && a.members != 0 && !warned.exchange(true)) {
        logging::Default().Warn(
            "cannot read the i/o counters of git; only https fetches have a stall limit",
            {{"pid", static_cast<std::int64_t>(pgid)}});
      }
      if (!a.readable || !(a == seen) || c != seen_chunks) {
        last = now;
        seen = a;
        seen_chunks = c;
      }
      if (stall > Duration::zero() && now - last >= stall) {
        reason = StallReason(stall);
      } else if (overall > Duration::zero() && now - start >= overall) {
        reason = OverallReason(overall);
      } else {
        continue;
      }
      cancel();
      return;
    }
  });
  Result<ProcessOutput> out = proc->Wait();
  done.Notify();
  watch.join();
  cancel();
  if (!reason.empty() && !ctx.Done()) *stopped = reason;
  return out;
}

}  // namespace

Result<std::string> Runner::Run(const Context& ctx, const std::vector<std::string>& args) const {
  ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.emplace_back("git");
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env();
  if (const auto* extra = ctx.ValueAs<ConfigList>(kConfigKey)) AppendConfig(opts.env, *extra);
  const bool fetch = IsFetchCommand(args);
  const bool limited =
      fetch && (FetchStallTimeout > Duration::zero() || FetchTimeout > Duration::zero());
  std::string stopped;
  Result<ProcessOutput> out =
      limited ? RunLimited(ctx, std::move(opts), FetchStallTimeout, FetchTimeout, &stopped)
      : fetch ? RunProcess(ctx, std::move(opts))
              : RunLocal(ctx, std::move(opts), FetchTimeout, &stopped);
  if (out.has_value() && stopped.empty()) return std::string(TrimAsciiSpace(out->stdout_data));

  std::string what = "git";
  for (const std::string& a : args) {
    what.push_back(' ');
    what.append(a);
  }
  // A command the watch stopped may still have exited on its own.
  const std::string text =
      out.has_value() ? RedactURLs(what) : RedactURLs(WrapProcessError(out.error(), what).Text());
  if (stopped.empty() && limited && FetchStallTimeout > Duration::zero() && !ctx.Done() &&
      text.find("Operation too slow.") != std::string::npos) {
    stopped = StallReason(FetchStallTimeout);  // curl's own low-speed limit, which is ours
  }
  if (!stopped.empty()) {
    // The command line names the server's directories: it goes to the server's log, and the
    // caller words the stop as its own step and the limit.
    logging::Default().Warn("git command stopped at its limit",
                            {{"command", RedactURLs(what)}, {"reason", stopped}, {"error", text}});
    return Error::WithPayload(FetchStopped{stopped}, stopped);
  }
  return Error::WithCause(text, out.error());
}

Status WithinLocalLimit(const Context& ctx, Duration limit, std::string_view what,
                        const std::function<Status(const Context&)>& fn) {
  if (limit <= Duration::zero()) return fn(ctx);
  auto [inner, stop] = WithTimeout(ctx, limit);
  Status done = fn(inner);
  if (done.has_value() || !inner.Done() || ctx.Done()) return done;
  const std::string reason = LocalReason(limit);
  return Error::WithPayload(FetchStopped{reason}, fmt::format("{}: {}", what, reason));
}

}  // namespace cvn::gitcmd
