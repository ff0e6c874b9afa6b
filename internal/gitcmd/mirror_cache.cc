#include "internal/gitcmd/mirror_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"

namespace cvn::gitcmd {

namespace {

// `path` with every run of "/" written as one.
std::string CollapseSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

void DropTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

// The path of a remote URL (from its first "/", "?" or "#" after the authority; "" when there is
// none), or, for the scp-like form, what follows the host's ":" with a "/" put in front, written
// as a URL path: that form takes every character as it stands, so "%", "?" and "#" are
// percent-encoded.
std::string RemotePath(std::string_view url) {
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    const std::string_view rest = url.substr(sep + 3);
    const std::size_t end = rest.find_first_of("/?#");
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  }
  std::string_view rest = url.substr(url.find('@') + 1);
  if (rest.starts_with('[')) rest = rest.substr(rest.find(']') + 1);
  rest = rest.substr(rest.find(':') + 1);
  std::string out = rest.starts_with('/') ? "" : "/";
  for (char c : rest) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The characters that mean the same percent-encoded or not.
bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// `path` with each percent-encoded unreserved character decoded and every other percent-encoding
// written with upper-case hexadecimal digits; a "%" not followed by two of them stays.
std::string NormalisePercentEncoding(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const int hi = path[i] == '%' && i + 2 < path.size() ? HexDigitValue(path[i + 1]) : -1;
    const int lo = hi < 0 ? -1 : HexDigitValue(path[i + 2]);
    if (lo < 0) {
      out.push_back(path[i]);
      continue;
    }
    const char c = static_cast<char>(hi * 16 + lo);
    if (Unreserved(c)) {
      out.push_back(c);
    } else {
      out += {'%', kHex[hi], kHex[lo]};
    }
    i += 2;
  }
  return out;
}

// Drops the last segment of `out` and the "/" before it.
void DropLastSegment(std::string& out) {
  const std::size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// `path` without its dot segments, the way a URL path is resolved: "." segments go, a ".."
// segment takes the one before it with it, and a ".." at the root stays at the root.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      DropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      DropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The first segment, with the "/" before it, moves to the output.
      const std::size_t end = in.find('/', 1);
      const std::size_t n = end == std::string_view::npos ? in.size() : end;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

std::optional<std::string> NormalisedRemote(std::string_view url) {
  const std::optional<HostPort> hp = RemoteHostPort(url);
  if (!hp) return std::nullopt;
  const std::size_t sep = url.find("://");
  const std::string scheme =
      sep == std::string_view::npos ? std::string("ssh") : AsciiLower(url.substr(0, sep));
  std::string out = scheme + "://";
  out += hp->Host.find(':') != std::string::npos ? "[" + hp->Host + "]" : hp->Host;
  if (hp->Port != DefaultPort(scheme)) out += fmt::format(":{}", hp->Port);
  std::string path = RemotePath(url);
  std::string query;  // and fragment: as written
  if (const std::size_t q = path.find_first_of("?#"); q != std::string::npos) {
    query = path.substr(q);
    path.resize(q);
  }
  path = CollapseSlashes(RemoveDotSegments(NormalisePercentEncoding(path)));
  DropTrailingSlashes(path);
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  DropTrailingSlashes(path);
  if (path == "/") path.clear();
  return out + path + query;
}

std::string NormalisedLocal(std::string_view url) {
  constexpr std::string_view kFile = "file://";
  std::string scheme;
  if (AsciiLower(url.substr(0, kFile.size())) == kFile) {
    scheme = std::string(kFile);
    url.remove_prefix(kFile.size());
  }
  std::string path = CollapseSlashes(url);
  DropTrailingSlashes(path);
  return scheme + path;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The URL of the remote "origin" as the configuration file of `mirror` stores it, read the way
// "clone --mirror" writes it ("[remote "origin"]" and then "url = <url>"); nullopt when the file
// or the line is not there. A value git had to quote reads as another URL, which only costs
// setting it again.
std::optional<std::string> StoredOriginURL(const std::string& mirror) {
  Result<std::string> config = ReadFile(mirror + "/config", 1 << 20);
  if (!config) return std::nullopt;
  std::string_view rest = *config;
  bool in_origin = false;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = TrimAsciiSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with('[')) {
      in_origin = line == "[remote \"origin\"]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_origin || eq == std::string_view::npos ||
        AsciiLower(TrimAsciiSpace(line.substr(0, eq))) != "url") {
      continue;
    }
    return std::string(TrimAsciiSpace(line.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace

std::string NormalisedAddress(std::string_view url) {
  if (IsRemoteURL(url)) {
    if (std::optional<std::string> remote = NormalisedRemote(url)) return *remote;
    return std::string(url);
  }
  if (url.starts_with('/') || AsciiLower(url).starts_with("file://")) return NormalisedLocal(url);
  return std::string(url);
}

std::string LegacyMirrorPath(std::string_view root, std::string_view kind, std::string_view url) {
  return MirrorEntryPath(root, kind, Sha256Hex(url).substr(0, 16) + ".git");
}

void TouchMirror(const std::string& path) {
  // Best effort: a stamp that does not move only makes the mirror look older than it is.
  static_cast<void>(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0));
}

bool MirrorHolds::WithIdle(const std::string& path, const std::function<void()>& fn) {
  std::unique_ptr<Hold> held = HoldIdle(path);
  if (held == nullptr) return false;
  fn();
  return true;
}

bool TakeOverLegacyMirror(MirrorHolds& holds, std::string_view root, std::string_view kind,
                          std::string_view url, const std::string& mirror) {
  const std::string legacy = LegacyMirrorPath(root, kind, url);
  if (legacy == mirror || Exists(mirror)) return false;
  bool taken = false;
  holds.WithIdle(legacy, [&] {
    struct stat st;
    if (::stat((legacy + "/HEAD").c_str(), &st) != 0) return;
    if (::rename(legacy.c_str(), mirror.c_str()) != 0) {
      logging::Default().Warn(
          "cannot take over a mirror kept under its old name; it is cloned "
          "again",
          {{"from", legacy}, {"to", mirror}, {"error", ErrnoError("rename", legacy).Text()}});
      return;
    }
    logging::Default().Info("took over a mirror kept under its old name",
                            {{"from", legacy}, {"to", mirror}});
    taken = true;
  });
  return taken;
}

void PointMirrorAt(const Context& ctx, const RunFunc& run, const std::string& mirror,
                   std::string_view endpoint) {
  const std::optional<std::string> stored = StoredOriginURL(mirror);
  const std::string url = SplitCredentials(endpoint).URL;
  if (!stored || *stored == url) return;
  Result<std::string> set = run(ctx, {"-C", mirror, "config", "remote.origin.url", url});
  if (!set.has_value()) {
    logging::Default().Warn("cannot point a mirror at the repository's spelling in use",
                            {{"mirror", mirror}, {"error", set.error().Text()}});
  }
}

// What MakeRoom keeps between calls: the settings and the reservations of the syncs that run.
struct MirrorCacheState {
  std::string root;
  std::int64_t max_bytes = 0;

  std::mutex mu;
  // Protected by mu. The lock table of each kind.
  std::map<std::string, std::shared_ptr<MirrorHolds>, std::less<>> holds;
  // Protected by mu. The mirrors being synced, each with what it counts at as least: its disk use
  // when its room was made plus what the room reserved.
  std::map<std::string, std::int64_t, std::less<>> reserved;
};

MirrorRoom::MirrorRoom(std::shared_ptr<MirrorCacheState> state, std::string mirror,
                       MirrorLimit limit)
    : state_(std::move(state)), mirror_(std::move(mirror)), limit_(std::move(limit)) {}

MirrorRoom::MirrorRoom(MirrorRoom&& other) noexcept
    : state_(std::move(other.state_)),
      mirror_(std::move(other.mirror_)),
      limit_(std::move(other.limit_)) {
  other.state_ = nullptr;
}

MirrorRoom& MirrorRoom::operator=(MirrorRoom&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::exchange(other.state_, nullptr);
    mirror_ = std::move(other.mirror_);
    limit_ = std::move(other.limit_);
  }
  return *this;
}

MirrorRoom::~MirrorRoom() { Release(); }

void MirrorRoom::Release() {
  if (state_ == nullptr) return;
  std::lock_guard guard(state_->mu);
  state_->reserved.erase(mirror_);
  state_ = nullptr;
}

MirrorCache::MirrorCache(std::string root, std::int64_t max_bytes)
    : state_(std::make_shared<MirrorCacheState>()) {
  state_->root = std::move(root);
  state_->max_bytes = max_bytes;
}

std::int64_t MirrorCache::MaxBytes() const { return state_->max_bytes; }

void MirrorCache::AddHolds(std::string_view kind, std::shared_ptr<MirrorHolds> holds) {
  std::lock_guard guard(state_->mu);
  state_->holds[std::string(kind)] = std::move(holds);
}

namespace {

// a + b, held at the largest value instead of overflowing (DiskUsage gives that value for a tree
// it cannot measure).
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}

// One mirror of a kind's sub-directory as the bound sees it, with the clone temporaries made for
// it (kCloneInfix), which count as part of it; or whatever else lies there.
struct Kept {
  std::string path;
  std::string kind;
  bool exists = false;          // something lies under the name itself
  std::int64_t bytes = 0;       // under the name itself
  std::int64_t temp_bytes = 0;  // in its clone temporaries
  struct timespec used {};

  std::int64_t Total() const { return SaturatingAdd(bytes, temp_bytes); }
};

// Every entry of the kinds' sub-directories under `root`, clone temporaries folded into the
// mirror they are made for.
std::vector<Kept> ListKept(const std::string& root) {
  std::vector<Kept> out;
  for (const auto& [kind, dir] : mirrorDirs) {
    Result<std::vector<std::string>> names = ListDir(JoinPath(root, dir));
    if (!names.has_value()) continue;
    std::map<std::string, std::size_t, std::less<>> index;  // entry name to its place in `out`
    auto entry = [&](const std::string& name) -> Kept& {
      auto [it, added] = index.try_emplace(name, out.size());
      if (added) out.push_back(Kept{MirrorEntryPath(root, kind, name), std::string(kind)});
      return out[it->second];
    };
    for (const std::string& name : *names) {
      const std::string path = MirrorEntryPath(root, kind, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      if (std::optional<std::string> owner = CloneTempOwner(name)) {
        Kept& k = entry(*owner);
        k.temp_bytes = SaturatingAdd(k.temp_bytes, DiskUsage(path));
        continue;
      }
      Kept& k = entry(name);
      k.exists = true;
      k.used = st.st_mtim;
      k.bytes = DiskUsage(path);
    }
  }
  return out;
}

// What the mirror at `mirror` counts at while it syncs within `bound`: a mirror still to be
// cloned (no HEAD) at its whole bound on top of whatever lies there, one that exists at its disk
// use plus what it may still grow by (its bound less that use, at least 0). A clone runs under a
// temporary name, which this ceiling covers: the sync keeps the clone within its bound and
// renames it into place whole.
std::int64_t SyncCeiling(const std::vector<Kept>& kept, const std::string& mirror,
                         std::int64_t bound) {
  for (const Kept& k : kept) {
    if (k.path != mirror) continue;
    struct stat st;
    const bool exists = ::stat((mirror + "/HEAD").c_str(), &st) == 0;
    const std::int64_t reserve = exists ? std::max<std::int64_t>(0, bound - k.bytes) : bound;
    return SaturatingAdd(k.Total(), reserve);
  }
  return bound;
}

// The disk that the mirrors would take with the sync of `mirror` counted at `ceiling`: the other
// mirrors being synced at what their rooms reserved (or their use now, when more), every other
// entry at its use now.
std::int64_t CountedTotal(const MirrorCacheState& s, const std::vector<Kept>& kept,
                          const std::string& mirror, std::int64_t ceiling) {
  std::int64_t total = ceiling;
  for (const auto& [path, reserved] : s.reserved) {
    if (path != mirror) total = SaturatingAdd(total, reserved);
  }
  for (const Kept& k : kept) {
    if (k.path == mirror) continue;
    auto reserved = s.reserved.find(k.path);
    total = SaturatingAdd(total, reserved == s.reserved.end()
                                     ? k.Total()
                                     : std::max<std::int64_t>(0, k.Total() - reserved->second));
  }
  return total;
}

// The mirrors the bound may remove to make room for `mirror`, least recently used first: neither
// that mirror nor one being synced, nor a name that only clone temporaries stand for.
std::vector<const Kept*> Candidates(const MirrorCacheState& s, const std::vector<Kept>& kept,
                                    const std::string& mirror) {
  std::vector<const Kept*> out;
  for (const Kept& k : kept) {
    if (k.exists && k.path != mirror && !s.reserved.contains(k.path)) out.push_back(&k);
  }
  std::sort(out.begin(), out.end(), [](const Kept* a, const Kept* b) {
    return std::tie(a->used.tv_sec, a->used.tv_nsec, a->path) <
           std::tie(b->used.tv_sec, b->used.tv_nsec, b->path);
  });
  return out;
}

// A mirror chosen for removal, held idle until it is removed.
struct Victim {
  const Kept* kept = nullptr;
  std::unique_ptr<MirrorHolds::Hold> hold;
};

// Holds the least recently used idle candidates, in order, until they add up to `excess` bytes
// (nothing when it is not positive), or all idle candidates when they do not. A candidate whose
// kind has no lock table is never taken for idle.
std::vector<Victim> HoldVictims(const MirrorCacheState& s,
                                const std::vector<const Kept*>& candidates, std::int64_t excess) {
  std::vector<Victim> out;
  std::int64_t held = 0;
  for (const Kept* k : candidates) {
    if (held >= excess) break;
    auto holds = s.holds.find(k->kind);
    if (holds == s.holds.end() || holds->second == nullptr) continue;
    std::unique_ptr<MirrorHolds::Hold> hold = holds->second->HoldIdle(k->path);
    if (hold == nullptr) continue;
    out.push_back(Victim{k, std::move(hold)});
    held = SaturatingAdd(held, k->Total());
  }
  return out;
}

// Removes the clone temporaries that interrupted clones left beside the idle mirrors of `kept`
// (not beside `mirror`, whose own the caller removes, nor beside one being synced, whose clone may
// be running); returns whether any went.
bool SweepCloneLeftovers(const MirrorCacheState& s, const std::vector<Kept>& kept,
                         const std::string& mirror) {
  bool swept = false;
  for (const Kept& k : kept) {
    if (k.temp_bytes == 0 || k.path == mirror || s.reserved.contains(k.path)) continue;
    auto holds = s.holds.find(k.kind);
    if (holds == s.holds.end() || holds->second == nullptr) continue;
    swept |= holds->second->WithIdle(k.path, [&] { RemoveCloneLeftovers(k.path); });
  }
  return swept;
}

// Removes the held victim `v`; returns the bytes that no longer take room (all of them, or, for a
// removal that stopped halfway, what went).
std::int64_t RemoveVictim(const Victim& v, std::int64_t limit) {
  const Kept& k = *v.kept;
  if (k.temp_bytes > 0) RemoveCloneLeftovers(k.path);
  Status removed = RemoveAll(k.path);
  if (!removed.has_value()) {
    logging::Default().Warn("cannot remove a mirror to make room",
                            {{"mirror", k.path}, {"error", removed.error().Text()}});
    return std::max<std::int64_t>(0, k.bytes - DiskUsage(k.path));
  }
  logging::Default().Info("removed the least recently used mirror to make room",
                          {{"mirror", k.path}, {"bytes", k.Total()}, {"limit", limit}});
  return k.Total();
}

Error NoRoom(const std::string& mirror, std::int64_t needed, std::int64_t limit,
             std::int64_t bound) {
  logging::Default().Warn(
      "no room for a mirror's sync",
      {{"mirror", mirror}, {"needed", needed}, {"limit", limit}, {"bound", bound}});
  return Error(fmt::format("the mirrors would pass their limit of {} bytes ({})", limit,
                           MirrorCache::kSetting));
}

}  // namespace

Result<MirrorRoom> MirrorCache::MakeRoom(const std::string& mirror, const MirrorLimit& limit) {
  MirrorCacheState& s = *state_;
  if (s.max_bytes <= 0) return MirrorRoom(nullptr, mirror, limit);
  MirrorLimit own = limit;
  if (own.MaxBytes <= 0 || own.MaxBytes > s.max_bytes) {
    own = MirrorLimit{s.max_bytes, std::string(kSetting)};
  }

  std::lock_guard guard(s.mu);
  RemoveCloneLeftovers(mirror);
  std::vector<Kept> kept = ListKept(s.root);
  if (SweepCloneLeftovers(s, kept, mirror)) kept = ListKept(s.root);
  const std::int64_t ceiling = SyncCeiling(kept, mirror, own.MaxBytes);
  const std::int64_t total = CountedTotal(s, kept, mirror, ceiling);
  std::vector<const Kept*> candidates = Candidates(s, kept, mirror);
  std::vector<Victim> victims = HoldVictims(s, candidates, total - s.max_bytes);
  std::int64_t left = total;
  for (const Victim& v : victims) left -= std::min(left, v.kept->Total());
  if (left > s.max_bytes) {
    // Even removing every idle mirror would not make room: none is removed, and the holds go.
    return NoRoom(mirror, total, s.max_bytes, own.MaxBytes);
  }
  left = total;
  for (const Victim& v : victims) left -= std::min(left, RemoveVictim(v, s.max_bytes));
  victims.clear();
  if (left > s.max_bytes) return NoRoom(mirror, left, s.max_bytes, own.MaxBytes);
  s.reserved[mirror] = ceiling;
  return MirrorRoom(state_, mirror, own);
}

Result<MirrorRoom> MakeMirrorRoom(MirrorCache* cache, const std::string& mirror,
                                  const MirrorLimit& limit, const MirrorWording& wording) {
  if (cache == nullptr) return MirrorRoom(nullptr, mirror, limit);
  Result<MirrorRoom> room = cache->MakeRoom(mirror, limit);
  if (room.has_value()) return room;
  struct stat st;
  const bool exists = ::stat((mirror + "/HEAD").c_str(), &st) == 0;
  return Wrap(room.error(), exists ? wording.Update : wording.Clone);
}

}  // namespace cvn::gitcmd
