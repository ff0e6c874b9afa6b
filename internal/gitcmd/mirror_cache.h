// The mirror cache: under which name a repository's mirror is kept, and how much all mirrors
// together may keep.
//
// Names. A mirror is named from the normalised address of its repository (NormalisedAddress),
// so that every spelling of one repository's URL finds the same mirror: a module whose gitlinks
// name one repository eight ways keeps one mirror, not eight. Mirrors kept by earlier versions of
// the server under the digest of the URL exactly as written are taken over on their first use
// (TakeOverLegacyMirror); one that no spelling takes over is idle and goes under the bound below.
// Since one mirror now serves several spellings, a fetch is pointed at the spelling in hand
// (PointMirrorAt), so that the credentials git is given for that spelling apply.
//
// The bound. `MirrorCache` holds the setting modules.mirrors_max_bytes: the disk that the engine,
// module and submodule mirrors under the cache root may take together. Before a sync, the syncing
// task asks for room (MakeRoom) for what the sync may add: a clone reserves the mirror's whole
// own bound, and an update of an existing mirror what it may still grow by, its bound minus its
// current disk use (at least 0), its current use counting already. A sync never leaves its mirror
// larger than its bound (the fetch is watched and stopped past it, whatever was reserved), so a
// syncing mirror counts at most at its bound for as long as the sync runs, whatever arrives, and
// no measurement during the fetch is needed. Every other mirror counts at its measured disk use,
// except those with a sync in progress, which count at what their own room reserved (their use
// when it was made plus their reservation) or at their use now when that is more. When the sum
// passes the setting, the least recently used mirrors are removed, oldest first, until it fits;
// a mirror is removed only when its lock table (MirrorHolds) says that no task holds its lock and
// no job uses it, checked and kept under the lock without waiting for it. Whether the removals
// can make enough room is decided before any is made: the idle mirrors to remove are held first,
// and when even all the idle ones would not be enough, none is removed, the holds go, and the
// sync is refused with "the mirrors would pass their limit of <n> bytes
// (modules.mirrors_max_bytes)", and nothing is fetched. A build marks the mirrors it will read
// used (registry::MirrorUse) from the start of its preparation, so that the room one of them
// needs is never made by removing another. A mirror's "last used" stamp is the modification time
// of its directory, set to now by TouchMirror whenever a job uses it (git's own writes into the
// directory move it too).
//
// Clones in progress. A mirror is cloned under a temporary name beside its own (kCloneInfix);
// the bound counts such a temporary as part of the mirror it is made for, so a clone is covered
// by its room like any sync, and never takes a temporary for a mirror: it is not removed as an
// idle mirror, and a name that only temporaries stand for is no mirror to remove. What an
// interrupted clone left (its temporary, with no sync of that mirror running) is removed by the
// next sync of the mirror and, for an idle one, by MakeRoom.
//
// Sound while this server is the one process writing the cache directory. Git may overshoot a
// mirror's bound by what arrives between two looks of the fetch's watch, and a "git gc" that git
// starts in the background after a fetch may briefly hold two copies of a mirror's packs; neither
// is counted ahead.
//
// Thread-safety: the free functions may be called from any thread; those that change a mirror
// want its lock. A MirrorCache may be used from any number of threads at once: one mutex
// serialises the measuring, the removals and the reservations of MakeRoom, and is never held
// while waiting for a mirror's lock. A MirrorRoom belongs to the task that syncs its mirror.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gitcmd/mirror.h"

namespace cvn::gitcmd {

// The address that names a repository's mirror (MirrorPath hashes it).
//   - A remote URL (IsRemoteURL) becomes "<scheme>://<host>[:<port>]<path>": scheme and host in
//     lower case (an IPv6 host in brackets), the port only when it is not the scheme's default
//     (https 443, ssh 22, git 9418) and without leading zeros, user information left out. The
//     scp-like user@host:path is ssh to that host on port 22, its path made absolute and written
//     as a URL path ("%", "?" and "#" percent-encoded: that form decodes nothing). The path, up
//     to a "?" or "#" (what follows stays as written), keeps its case (servers tell paths apart
//     by case) and is rewritten in this order: a percent-encoded unreserved character (a letter,
//     a digit, "-", ".", "_" or "~") is decoded, every other percent-encoding is written with
//     upper-case hexadecimal digits, and a "%" not followed by two of them stays as written; dot
//     segments are removed as from any URL path ("." goes, ".." takes the segment before it with
//     it, and at the root stays there); repeated "/" are collapsed; and a trailing "/" and then
//     one trailing ".git" are dropped.
//   - A "file://" URL or a local path keeps its text except that the scheme is written in lower
//     case, repeated "/" are collapsed and a trailing "/" is dropped: "x" and "x.git" are two
//     directories there, and no percent-encoding or dot segment is rewritten.
//   - Anything else, and a remote URL whose host or port cannot be read, stays as written.
std::string NormalisedAddress(std::string_view url);

// Where earlier versions of the server kept the mirror of `url` of that kind: named by the first
// 8 bytes of the SHA-256 of the URL exactly as written. Made absolute as MirrorPath is.
std::string LegacyMirrorPath(std::string_view root, std::string_view kind, std::string_view url);

// Stamps the mirror at `path` as used now (its directory's access and modification times), for
// the bound's least-recently-used order. Best effort: a missing mirror is left alone.
void TouchMirror(const std::string& path);

// Tells whether a mirror is free to be removed or renamed, and keeps it so meanwhile.
// Implemented by the mirror-lock tables: the registry's for module and submodule mirrors,
// workspace assembly's for engine mirrors.
class MirrorHolds {
 public:
  // A mirror lock taken by HoldIdle; destroying it releases the lock. Owned by one task.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~MirrorHolds() = default;

  // When no task holds the lock of the mirror at `path` and no job uses it, takes that lock and
  // returns it; otherwise returns null at once. Never waits for the lock, so it may be called
  // while holding other mirrors' locks, also ones of the same table (a mirror already held is
  // simply busy).
  virtual std::unique_ptr<Hold> HoldIdle(const std::string& path) = 0;

  // HoldIdle, then `fn` with the lock held, inside the call and on the caller's thread; returns
  // whether `fn` ran.
  bool WithIdle(const std::string& path, const std::function<void()>& fn);
};

// Takes over the mirror that earlier versions kept for `url` under its legacy name
// (LegacyMirrorPath) by renaming it to `mirror` (MirrorPath of the same root, kind and URL):
// done only when the two names differ, nothing exists at `mirror`, the legacy mirror holds a
// HEAD, and `holds` finds it idle. Returns whether it did; a rename that fails is logged and the
// mirror is cloned again instead. Call with the lock of `mirror` held.
bool TakeOverLegacyMirror(MirrorHolds& holds, std::string_view root, std::string_view kind,
                          std::string_view url, const std::string& mirror);

// Points the remote of the existing mirror at `mirror` to `endpoint` without its credentials
// (SplitCredentials), when it names another spelling, so that the next fetch goes there with the
// configuration given for that spelling. Best effort (a failure is logged: the stored spelling
// names the same repository); a mirror that does not exist is left alone. Call with the mirror's
// lock held.
void PointMirrorAt(const Context& ctx, const RunFunc& run, const std::string& mirror,
                   std::string_view endpoint);

struct MirrorCacheState;
class MirrorCache;

// The room one sync was given (MirrorCache::MakeRoom): its mirror counts at its use when the room
// was made plus what the room reserved (or at its use now, when more) until the room is destroyed.
// Move-only; keep it for as long as the sync, and any fetch that follows it under the same lock,
// runs.
class [[nodiscard]] MirrorRoom {
 public:
  MirrorRoom(MirrorRoom&& other) noexcept;
  MirrorRoom& operator=(MirrorRoom&& other) noexcept;
  MirrorRoom(const MirrorRoom&) = delete;
  MirrorRoom& operator=(const MirrorRoom&) = delete;
  ~MirrorRoom();

  // The bound to sync the mirror within: the mirror's own, or the total's when the mirror has
  // none (or a larger one).
  const MirrorLimit& Limit() const { return limit_; }

 private:
  friend class MirrorCache;
  friend Result<MirrorRoom> MakeMirrorRoom(MirrorCache* cache, const std::string& mirror,
                                           const MirrorLimit& limit, const MirrorWording& wording);
  MirrorRoom(std::shared_ptr<MirrorCacheState> state, std::string mirror, MirrorLimit limit);
  void Release();

  // Null for a room that reserves nothing (no bound).
  std::shared_ptr<MirrorCacheState> state_;
  std::string mirror_;
  MirrorLimit limit_;
};

class MirrorCache {
 public:
  // The setting that bounds all mirrors together, named in the refusal.
  static constexpr std::string_view kSetting = "modules.mirrors_max_bytes";

  // The mirrors under `root` (the cache root: its "engine", "modules" and "submodules"
  // sub-directories), bounded together by `max_bytes` (0: unbounded). No mirror is removed until
  // a lock table is added for its kind.
  MirrorCache(std::string root, std::int64_t max_bytes);

  std::int64_t MaxBytes() const;

  // The lock table that says whether a mirror of `kind` ("engine", "module", "submodule") is
  // busy. Call before the cache is shared; a later call for the same kind replaces the table.
  void AddHolds(std::string_view kind, std::shared_ptr<MirrorHolds> holds);

  // Room for the sync of the mirror at `mirror` (of this root) within `limit.MaxBytes` (or the
  // total, see MirrorRoom::Limit): the whole bound for a mirror still to be cloned (no HEAD), what
  // it may still grow by for one that exists, made by removing least recently used idle mirrors
  // as described in the header comment, after the clone temporaries that interrupted clones
  // left are removed. The mirror itself is never removed. Unbounded: a room
  // that reserves nothing. Error: "the mirrors would pass their limit of <n> bytes
  // (modules.mirrors_max_bytes)" when no removal that the tables allow makes enough room; then
  // nothing was removed (unless a removal failed halfway, which is logged). Call with the
  // mirror's lock held.
  Result<MirrorRoom> MakeRoom(const std::string& mirror, const MirrorLimit& limit);

 private:
  std::shared_ptr<MirrorCacheState> state_;
};

// MakeRoom of `cache` (nullptr: no bound, the room's limit is `limit`), its error wrapped by
// `wording.Update` when the mirror exists and by `wording.Clone` when it is still to be cloned,
// as SyncMirror words its own errors.
Result<MirrorRoom> MakeMirrorRoom(MirrorCache* cache, const std::string& mirror,
                                  const MirrorLimit& limit, const MirrorWording& wording);

}  // namespace cvn::gitcmd
