#include "internal/gitcmd/mirror.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/disk_usage.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/gitcmd/mirror_cache.h"
#include "internal/logging/logger.h"

namespace cvn::gitcmd {

namespace {

namespace fs = std::filesystem;

// Whether gc.pid in `repo` names a process that is still running.
// The file holds "<pid> <host name>"; an unreadable or malformed one names no process.
bool GcRunning(const std::string& repo) {
  Result<std::string> text = ReadFile(repo + "/gc.pid", 4096);
  if (!text) return false;
  const std::string_view digits = TrimAsciiSpace(*text);
  long pid = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() ||
      pid <= 0) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Status RemoveLock(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return ErrnoError("remove stale lock file", path.string(), ec.value());
  return OkStatus();
}

// Lock files directly in `dir` and, with `recursive`, below it.
Status RemoveLocksIn(const fs::path& dir, bool recursive) {
  std::error_code ec;
  std::vector<fs::path> found;
  if (recursive) {
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".lock" && !it->is_directory(ec)) found.push_back(it->path());
    }
  } else {
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".lock" && !it->is_directory(ec)) found.push_back(it->path());
    }
  }
  for (const fs::path& p : found) CVN_RETURN_IF_ERROR(RemoveLock(p));
  return OkStatus();
}

}  // namespace

bool IsRemoteURL(std::string_view url) {
  // A word that starts with "-" would be read as an option by git or by ssh (the user or host
  // of an ssh URL is handed to ssh as one word).
  if (url.starts_with('-')) return false;
  const std::string lower = AsciiLower(url);
  for (std::string_view scheme : remoteSchemes) {
    if (lower.starts_with(scheme)) return url.size() == scheme.size() || url[scheme.size()] != '-';
  }
  // The scp-like form, read the way git reads it: only when no "/" stands before the first ":"
  // is the text a host and a path rather than a local path. A "::" anywhere would let git pick a
  // transport helper ("ext::", "fd::") instead.
  if (url.find("::") != std::string_view::npos) return false;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view head = url.substr(0, colon);
  if (head.find('/') != std::string_view::npos) return false;
  const std::size_t at = head.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < colon;
}

bool IsRepositoryURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (IsRemoteURL(url)) return true;
  if (url.find("::") != std::string_view::npos) return false;
  return url.starts_with('/') || AsciiLower(url).starts_with("file://");
}

Error NotARepositoryURL(std::string_view what, std::string_view url) {
  return Error(fmt::format(
      "{} {} is not a git repository URL (https://, ssh://, git://, user@host:path, file:// or an "
      "absolute path)",
      what, Quote(url)));
}

std::string MirrorEntryPath(std::string_view root, std::string_view kind, std::string_view name) {
  std::string_view dir = kind;
  for (const auto& [k, d] : mirrorDirs) {
    if (k == kind) dir = d;
  }
  std::string joined = JoinPath(root, dir, name);
  Result<std::string> abs = AbsPath(joined);
  return abs.has_value() ? *abs : joined;
}

namespace {

bool IsSSHURL(std::string_view url) {
  if (AsciiLower(url).starts_with("ssh://")) return true;
  return IsRemoteURL(url) && url.find("://") == std::string_view::npos;
}

// The user an ssh URL names ("" when it names none), without any password.
std::string SSHUser(std::string_view url) {
  std::string_view authority;
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  } else {
    authority = url.substr(0, url.find(':'));
  }
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  const std::string_view userinfo = authority.substr(0, at);
  return std::string(userinfo.substr(0, userinfo.find(':')));
}

}  // namespace

std::string CredentialScope(std::string_view url, const Runner& git) {
  if (IsSSHURL(url)) {
    if (git.AnonymousSSH) return "";
    // The server's identity answers for every such fetch: the key it is configured with, or
    // whatever ssh finds by itself (default keys, the agent).
    const std::string identity = git.SSHKeyPath.empty() ? "ssh's own set-up" : git.SSHKeyPath;
    return fmt::format("ssh user {} identity {}", Quote(SSHUser(url)), Quote(identity));
  }
  // The header git is given, not the configuration key it is given under: the key holds the URL
  // as spelt, and every spelling of one repository with the same user information is one scope.
  std::string scope;
  for (const ConfigEntry& entry : SplitCredentials(url).Config) scope += entry.Value + "\n";
  return scope;
}

std::string MirrorPath(std::string_view root, std::string_view kind, std::string_view url,
                       const Runner& git) {
  std::string named = NormalisedAddress(url);
  if (const std::string scope = CredentialScope(url, git); !scope.empty()) {
    named += "\ncredentials " + Sha256Hex(scope);
  }
  return MirrorEntryPath(root, kind, Sha256Hex(named).substr(0, 16) + ".git");
}

std::string MirrorPath(std::string_view root, std::string_view kind, std::string_view url) {
  return MirrorPath(root, kind, url, Runner{});
}

bool IsScopedMirror(const std::string& mirror) {
  struct stat st;
  return ::lstat((mirror + "/" + std::string(kScopeMarker)).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

Status RemoveStaleLockFiles(const std::string& repo) {
  std::error_code ec;
  if (!fs::is_directory(repo, ec)) return OkStatus();
  if (GcRunning(repo)) return OkStatus();
  CVN_RETURN_IF_ERROR(RemoveLocksIn(repo, false));
  for (const char* sub : {"refs", "logs", "objects/info"}) {
    CVN_RETURN_IF_ERROR(RemoveLocksIn(fs::path(repo) / sub, true));
  }
  return OkStatus();
}

namespace {

// Percent-decoding of user information; a malformed escape stays as written.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether the stored remote URLs in the configuration of `mirror` hold user information that
// RedactURLs would hide.
bool StoredURLHasCredentials(const std::string& mirror) {
  Result<std::string> config = ReadFile(mirror + "/config", 1 << 20);
  if (!config) return false;
  std::string_view rest = *config;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = TrimAsciiSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("url") && !line.starts_with("pushurl")) continue;
    if (RedactURLs(line) != line) return true;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = TrimAsciiSpace(line.substr(eq + 1));
    if (SplitCredentials(value).URL != value) return true;
  }
  return false;
}

// The message id of the first object check that failed in git's error text ("error: object
// <id>: hasDotgit: contains '.git'" gives "hasDotgit"); "" when the text holds none, or none
// that names an id.
std::string FsckMessageID(std::string_view text) {
  constexpr std::string_view kObject = "error: object ";
  for (std::size_t at = text.find(kObject); at != std::string_view::npos;
       at = text.find(kObject, at + 1)) {
    std::string_view rest = text.substr(at + kObject.size());
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 2);
    std::size_t end = 0;
    while (end < rest.size() && std::isalnum(static_cast<unsigned char>(rest[end]))) ++end;
    if (end > 0 && end < rest.size() && rest[end] == ':') return std::string(rest.substr(0, end));
  }
  if (text.find("fsck error") != std::string_view::npos) return "fsck";
  return "";
}

// Marks `mirror` as filled under its credential scope (IsScopedMirror) once a sync with the
// scope's own rights succeeded. A marker that cannot be written is logged: the mirror is then
// synced again before its next use, which costs a fetch and serves nothing it should not.
void MarkScoped(const std::string& mirror) {
  const std::string path = mirror + "/" + std::string(kScopeMarker);
  Result<UniqueFd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!fd.has_value()) {
    logging::Default().Warn("cannot mark a mirror's credential scope",
                            {{"mirror", mirror}, {"error", fd.error().Text()}});
  }
}

// Sleeps between two looks at a mirror's disk use.
constexpr std::chrono::milliseconds kWatchInterval(50);

}  // namespace

namespace {

// "host", "host:port", "[v6]" or "[v6]:port" split; the port text empty when there is none.
// nullopt for an empty host or a bracket that is not closed.
std::optional<std::pair<std::string, std::string_view>> SplitHost(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(AsciiLower(host), port);
}

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

int DefaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  if (scheme == "git") return 9418;
  return 22;
}

std::string HostPort::String() const {
  if (Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", Host, Port);
  return fmt::format("{}:{}", Host, Port);
}

std::optional<HostPort> RemoteHostPort(std::string_view url) {
  if (!IsRemoteURL(url)) return std::nullopt;
  std::string_view authority;
  int default_port = 22;
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = AsciiLower(url.substr(0, sep));
    default_port = DefaultPort(scheme);
    authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
  } else {
    // user@host:path; a bracketed IPv6 host keeps its colons inside the brackets.
    std::string_view rest = url.substr(url.find('@') + 1);
    if (rest.starts_with('[')) {
      const std::size_t close = rest.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      authority = rest.substr(0, close + 1);
    } else {
      authority = rest.substr(0, rest.find(':'));
    }
  }
  auto split = SplitHost(authority);
  if (!split) return std::nullopt;
  HostPort hp{std::move(split->first), default_port};
  if (!split->second.empty()) {
    // The scp-like form has no port of its own.
    if (url.find("://") == std::string_view::npos) return std::nullopt;
    std::optional<int> port = ParsePort(split->second);
    if (!port) return std::nullopt;
    hp.Port = *port;
  }
  return hp;
}

std::optional<HostRule> ParseHostRule(std::string_view entry) {
  entry = TrimAsciiSpace(entry);
  if (entry.find_first_of("/@ \t") != std::string_view::npos) return std::nullopt;
  // A bare IPv6 address is written in brackets; without them its colons read as a port.
  auto split = SplitHost(entry);
  if (!split) return std::nullopt;
  HostRule rule{std::move(split->first), std::nullopt};
  if (!split->second.empty()) {
    rule.Port = ParsePort(split->second);
    if (!rule.Port) return std::nullopt;
  }
  return rule;
}

FetchURL SplitCredentials(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return FetchURL{std::string(url), {}};
  // A URL's scheme is case-insensitive, git's choice of transport is not: "HTTPS://" would be
  // refused as a transport that is not allowed, so git sees the scheme in lower case.
  const std::string scheme = AsciiLower(url.substr(0, sep));
  FetchURL out{scheme + std::string(url.substr(sep)), {}};
  const std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = url.substr(start, at);
  const std::string rest(url.substr(start + at + 1));
  if (scheme == "ssh") {
    const std::string_view user = userinfo.substr(0, userinfo.find(':'));
    out.URL = scheme + "://" + std::string(user) + "@" + rest;
    return out;
  }
  out.URL = scheme + "://" + rest;
  if (scheme == "http" || scheme == "https") {
    const std::size_t colon = userinfo.find(':');
    const std::string user = PercentDecoded(userinfo.substr(0, colon));
    const std::string password =
        colon == std::string_view::npos ? "" : PercentDecoded(userinfo.substr(colon + 1));
    out.Config.push_back({"http." + out.URL + ".extraHeader",
                          "Authorization: Basic " + Base64Encode(user + ":" + password)});
  }
  return out;
}

std::int64_t DiskUsage(const std::string& path) {
  Result<std::int64_t> used = cvn::DiskUsage(path);
  if (used.has_value()) return *used;
  // A mirror nested deeper than the walk measures counts as past any bound.
  return Is(used.error(), ErrDiskWalkTooDeep) ? std::numeric_limits<std::int64_t>::max() : 0;
}

void RemoveFetchLeftovers(const std::string& repo) {
  for (const char* sub : {"objects", "objects/pack"}) {
    std::error_code ec;
    std::vector<fs::path> found;
    fs::directory_iterator it(fs::path(repo) / sub, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("tmp_") || name.starts_with(".tmp-") || name.starts_with("incoming-")) {
        found.push_back(it->path());
      }
    }
    for (const fs::path& p : found) IgnoreError(RemoveAll(p.string()), "best effort clean-up");
  }
}

Error MirrorLimitError(const MirrorLimit& limit) {
  return Error(
      fmt::format("the mirror passed its limit of {} bytes ({})", limit.MaxBytes, limit.Setting));
}

Error FetchFailed(const Error& err, std::string_view endpoint, std::string_view mirror,
                  std::string_view what) {
  logging::Default().Warn(
      "git fetch failed",
      {{"what", std::string(what)}, {"mirror", std::string(mirror)}, {"error", err.Text()}});
  if (std::string reason = RemoteFailureReason(err); !reason.empty()) {
    return Error::WithCause(
        fmt::format("could not fetch from {}: {}", RedactURLs(endpoint), reason), err);
  }
  for (const Error* e : {&ErrCanceled, &ErrDeadlineExceeded}) {
    if (Is(err, *e)) return Error::WithCause(e->Text(), err);
  }
  if (std::string id = FsckMessageID(err.Text()); !id.empty()) {
    return Error::WithCause(
        fmt::format("{} holds objects that fail git's object checks ({}); nothing of it was kept",
                    RedactURLs(endpoint), id),
        err);
  }
  return Error::WithCause("could not fetch from " + RedactURLs(endpoint), err);
}

Result<std::string> RunWatched(const Context& ctx, const RunFunc& run, const std::string& mirror,
                               const MirrorLimit& limit, const std::vector<std::string>& args,
                               bool* over) {
  *over = false;
  if (limit.MaxBytes <= 0) return run(ctx, args);
  auto [inner, cancel] = WithCancel(ctx);
  std::atomic<bool> passed{false};
  Notification done;
  Result<std::string> out = Error("not run");
  {
    std::jthread watch([&, cancel = cancel] {
      while (!done.WaitForNotificationWithTimeout(kWatchInterval)) {
        if (DiskUsage(mirror) > limit.MaxBytes) {
          passed = true;
          cancel();
          return;
        }
      }
    });
    out = run(inner, args);
    done.Notify();
  }
  *over = passed || DiskUsage(mirror) > limit.MaxBytes;
  cancel();
  return out;
}

namespace {

// What the steps of one SyncMirror share.
struct Sync {
  const Context& ctx;
  const std::string& endpoint;
  const std::string& mirror;
  const MirrorWording& wording;
  const MirrorLimit& limit;
  const RunFunc& run;
  const std::function<void(std::string_view text)>& progress;
  FetchURL remote;
  Context fetch_ctx;

  void Write(const std::string& line) const {
    if (progress && !line.empty()) progress(line + "\n");
  }
};

void LogLimitPassed(const std::string& mirror, const MirrorLimit& limit) {
  logging::Default().Warn("mirror passed its limit",
                          {{"mirror", mirror}, {"limit", limit.MaxBytes}});
}

Status UpdateMirror(const Sync& s) {
  s.Write(s.wording.Updating);
  // A git process killed while it updated the mirror (a cancelled job) may have left lock files
  // that would make this and every later update fail; we hold the mirror's lock, so none of
  // ours is running. Best effort: whatever stays, git reports below.
  IgnoreError(RemoveStaleLockFiles(s.mirror), "best effort: whatever stays, git reports below");
  if (StoredURLHasCredentials(s.mirror)) {
    Result<std::string> set =
        s.run(s.ctx, {"-C", s.mirror, "config", "remote.origin.url", s.remote.URL});
    if (!set.has_value()) {
      return Wrap(FetchFailed(set.error(), s.endpoint, s.mirror, s.wording.Update),
                  s.wording.Update);
    }
  }
  bool over = false;
  Result<std::string> out = RunWatched(s.fetch_ctx, s.run, s.mirror, s.limit,
                                       {"-C", s.mirror, "remote", "update", "--prune"}, &over);
  if (over) {
    // Killed halfway, the mirror keeps what it had; completed past the limit, it goes.
    if (out.has_value()) {
      IgnoreError(RemoveAll(s.mirror), "the limit is the error to report");
    } else {
      RemoveFetchLeftovers(s.mirror);
    }
    LogLimitPassed(s.mirror, s.limit);
    return Wrap(MirrorLimitError(s.limit), s.wording.Update);
  }
  if (!out.has_value()) {
    RemoveFetchLeftovers(s.mirror);
    return Wrap(FetchFailed(out.error(), s.endpoint, s.mirror, s.wording.Update), s.wording.Update);
  }
  MarkScoped(s.mirror);
  return OkStatus();
}

// A fresh name for a clone of `mirror` (kCloneInfix).
std::string CloneTempPath(const std::string& mirror) {
  static std::atomic<std::uint32_t> counter{0};
  Result<std::string> random = RandomBytes(4);
  const std::string suffix = random.has_value()
                                 ? HexEncode(*random)
                                 : fmt::format("{:08x}", counter.fetch_add(1) ^ ::getpid());
  return mirror + std::string(kCloneInfix) + suffix;
}

// Renames the finished clone at `temp` to `mirror`.
Status PutCloneInPlace(const Sync& s, const std::string& temp) {
  if (::rename(temp.c_str(), s.mirror.c_str()) == 0) return OkStatus();
  Error cause = ErrnoError("rename", temp);
  IgnoreError(RemoveAll(temp), "the rename's failure is the one to report");
  logging::Default().Warn("cannot put a clone in place", {{"error", cause.Text()}});
  return Wrap(Error::WithCause("cannot put the clone in place", cause), s.wording.Clone);
}

// Clones the endpoint beside the mirror and renames the clone into place once it is whole.
Status CloneMirror(const Sync& s) {
  if (Status made = MkdirAll(DirPath(s.mirror)); !made.has_value()) {
    logging::Default().Warn("cannot create a mirror's directory", {{"error", made.error().Text()}});
    return Wrap(Error::WithCause("cannot create the cache directory", made.error()),
                s.wording.CreateDir);
  }
  s.Write(s.wording.Cloning);
  const std::string temp = CloneTempPath(s.mirror);
  bool over = false;
  Result<std::string> out =
      RunWatched(s.fetch_ctx, s.run, temp, s.limit,
                 {"clone", "--mirror", "--no-local", "--", s.remote.URL, temp}, &over);
  if (over || !out.has_value()) {
    IgnoreError(RemoveAll(temp), "the clone's failure is the one to report");
    if (over) {
      LogLimitPassed(s.mirror, s.limit);
      return Wrap(MirrorLimitError(s.limit), s.wording.Clone);
    }
    return Wrap(FetchFailed(out.error(), s.endpoint, s.mirror, s.wording.Clone), s.wording.Clone);
  }
  MarkScoped(temp);
  return PutCloneInPlace(s, temp);
}

// Removes what lies under the mirror's name without being a mirror that may be used: anything
// without a HEAD (what a failed clone of an earlier version left) and an earlier version's
// unfinished clone. Returns whether a mirror is left to update.
bool DropWhatIsNoMirror(const std::string& mirror, bool has_head) {
  struct stat st;
  if (has_head && !IsUnfinishedClone(mirror)) return true;
  if (!has_head && ::lstat(mirror.c_str(), &st) != 0) return false;  // nothing there
  logging::Default().Warn("removing the remains of a clone that did not finish; cloning afresh",
                          {{"mirror", mirror}});
  IgnoreError(RemoveAll(mirror), "a clone into what stays fails and reports it");
  return false;
}

}  // namespace

std::optional<std::string> CloneTempOwner(std::string_view name) {
  const std::size_t at = name.rfind(kCloneInfix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view suffix = name.substr(at + kCloneInfix.size());
  if (suffix.empty() ||
      !std::all_of(suffix.begin(), suffix.end(), [](char c) { return HexDigitValue(c) >= 0; })) {
    return std::nullopt;
  }
  return std::string(name.substr(0, at));
}

void RemoveCloneLeftovers(const std::string& mirror) {
  const std::string dir = DirPath(mirror);
  const std::string own = BasePath(mirror);
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.has_value()) return;
  for (const std::string& name : *names) {
    if (CloneTempOwner(name) != own) continue;
    const std::string path = JoinPath(dir, name);
    Status gone = RemoveAll(path);
    logging::Default().Info("removed what an interrupted clone left",
                            {{"path", path}, {"removed", gone.has_value()}});
  }
}

bool IsUnfinishedClone(const std::string& mirror) {
  struct stat st;
  if (::stat((mirror + "/HEAD").c_str(), &st) != 0 || IsScopedMirror(mirror)) return false;
  Result<std::string> packed = ReadFile(mirror + "/packed-refs", 64 << 10);
  if (packed.has_value()) {
    // Lines other than the header ("# pack-refs with: ...") and peeled ids ("^<id>") are refs.
    std::string_view rest = *packed;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (!line.empty() && !line.starts_with('#') && !line.starts_with('^')) return false;
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(mirror) / "refs", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) return false;
  }
  return true;
}

Status SyncMirror(const Context& ctx, const std::string& endpoint, const std::string& mirror,
                  const MirrorWording& wording, const MirrorLimit& limit, const RunFunc& run,
                  const std::function<void(std::string_view text)>& progress) {
  FetchURL remote = SplitCredentials(endpoint);
  Context fetch_ctx = WithConfig(ctx, remote.Config);
  const Sync s{ctx, endpoint, mirror, wording, limit, run, progress, std::move(remote), fetch_ctx};
  RemoveCloneLeftovers(mirror);
  const std::string head = mirror + "/HEAD";
  struct stat st;
  const bool has_head = ::stat(head.c_str(), &st) == 0;
  // Failures of the file system name host paths: they go to the server's log, and the user
  // learns what failed.
  if (const int err = errno; !has_head && err != ENOENT) {
    Error cause = ErrnoError("stat", head, err);
    logging::Default().Warn("cannot examine a mirror", {{"error", cause.Text()}});
    return Wrap(Error::WithCause("cannot examine the mirror", cause), wording.Stat);
  }
  if (DropWhatIsNoMirror(mirror, has_head)) return UpdateMirror(s);
  return CloneMirror(s);
}

}  // namespace cvn::gitcmd
