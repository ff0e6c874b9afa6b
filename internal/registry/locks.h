// Per-mirror mutual exclusion, and the record of which mirrors jobs are using.
//
// Git processes that write a mirror (clone, update) and the reads that must see it consistent
// run under that mirror's lock, so one mirror is synchronised by one task at a time while
// different mirrors proceed in parallel. `MirrorLocks` is a table of one lock per mirror path,
// created on first use and kept for the table's life; the module registry keeps the table of
// module and submodule mirrors (shared by every copy of the registry), and workspace assembly
// keeps its own table for engine mirrors.
//
// A job also reads mirrors outside their lock: its module mirrors between their resolution and
// their export, a submodule mirror while the walk descends into it, and the engine mirror, whose
// worktree record the build uses, up to clean-up. It marks each with a MirrorUse; the engine
// mirror and the module mirrors are marked from the start of the build's preparation, before
// any of them is synced, so that the room one of them needs is never made by removing another.
// The mirror cache's bound removes a mirror only through HoldIdle, which finds it idle only when
// no task holds its lock and no MirrorUse marks it, and which never waits.
//
// A task holds at most one mirror lock at a time, except discovery, which nests a module's wiki
// mirror inside the module's mirror (never the other way round), and the bound, which takes other
// mirrors' locks inside the syncing mirror's without waiting for them (holding those it will
// remove together until they are removed); so no two tasks wait for each other in a cycle.
// Waiting for a lock cannot be cancelled: the holder's git process is bound to its own context
// and ends with it.
//
// Thread-safety: every method may be called from any thread. A MirrorLock or a MirrorUse is
// owned by one task; both keep the table's state alive, so they may outlive the table.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/gitcmd/mirror_cache.h"

namespace cvn::registry {

// What a table keeps for each mirror path.
struct MirrorLockState {
  struct Slot {
    bool locked = false;
    int users = 0;  // MirrorUse values alive
  };
  std::mutex mu;
  std::condition_variable unlocked;  // signalled whenever a lock is released
  // Protected by mu. Entries are never removed.
  std::unordered_map<std::string, Slot> slots;
};

// A held mirror lock: released by Unlock or, at the latest, by the destructor. Move-only.
class [[nodiscard]] MirrorLock {
 public:
  MirrorLock() = default;
  MirrorLock(MirrorLock&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), path_(std::move(other.path_)) {}
  MirrorLock& operator=(MirrorLock&& other) noexcept {
    if (this != &other) {
      Unlock();
      state_ = std::exchange(other.state_, nullptr);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  MirrorLock(const MirrorLock&) = delete;
  MirrorLock& operator=(const MirrorLock&) = delete;
  ~MirrorLock() { Unlock(); }

  // Releases the lock; later calls do nothing.
  void Unlock() {
    if (state_ == nullptr) return;
    {
      std::lock_guard guard(state_->mu);
      state_->slots[path_].locked = false;
    }
    state_->unlocked.notify_all();
    state_ = nullptr;
  }
  bool Held() const { return state_ != nullptr; }

 private:
  friend class MirrorLocks;
  MirrorLock(std::shared_ptr<MirrorLockState> state, std::string path)
      : state_(std::move(state)), path_(std::move(path)) {}
  std::shared_ptr<MirrorLockState> state_;  // null once released
  std::string path_;
};

// A job's mark on a mirror it reads outside the mirror's lock: while it lives, the mirror is not
// idle (MirrorLocks::HoldIdle), so the bound leaves it alone. Move-only; an empty one marks
// nothing.
class [[nodiscard]] MirrorUse {
 public:
  MirrorUse() = default;
  MirrorUse(MirrorUse&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), path_(std::move(other.path_)) {}
  MirrorUse& operator=(MirrorUse&& other) noexcept {
    if (this != &other) {
      Release();
      state_ = std::exchange(other.state_, nullptr);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  MirrorUse(const MirrorUse&) = delete;
  MirrorUse& operator=(const MirrorUse&) = delete;
  ~MirrorUse() { Release(); }

  void Release() {
    if (state_ == nullptr) return;
    std::lock_guard guard(state_->mu);
    --state_->slots[path_].users;
    state_ = nullptr;
  }

 private:
  friend class MirrorLocks;
  MirrorUse(std::shared_ptr<MirrorLockState> state, std::string path)
      : state_(std::move(state)), path_(std::move(path)) {}
  std::shared_ptr<MirrorLockState> state_;  // null once released
  std::string path_;
};

class MirrorLocks : public gitcmd::MirrorHolds {
 public:
  // Takes the lock of `path`, waiting as long as another task holds it. The table's mutex is
  // released while waiting.
  MirrorLock Lock(const std::string& path) {
    std::unique_lock guard(state_->mu);
    state_->unlocked.wait(guard, [&] { return !state_->slots[path].locked; });
    state_->slots[path].locked = true;
    return MirrorLock(state_, path);
  }

  // Marks the mirror at `path` as used by a job until the returned value goes. Needs no lock:
  // from the mark on the bound leaves the mirror alone, but one that the bound is removing at
  // that moment is gone once the mirror's lock can be taken, so read it only after syncing it
  // under its lock, or take the mark while holding the lock.
  MirrorUse Use(const std::string& path) {
    std::lock_guard guard(state_->mu);
    ++state_->slots[path].users;
    return MirrorUse(state_, path);
  }

  // gitcmd::MirrorHolds: the lock of `path`, taken when neither a lock nor a use is held on it at
  // the moment of the call.
  std::unique_ptr<gitcmd::MirrorHolds::Hold> HoldIdle(const std::string& path) override {
    std::lock_guard guard(state_->mu);
    MirrorLockState::Slot& slot = state_->slots[path];
    if (slot.locked || slot.users > 0) return nullptr;
    slot.locked = true;
    return std::make_unique<IdleHold>(MirrorLock(state_, path));
  }

 private:
  struct IdleHold : gitcmd::MirrorHolds::Hold {
    explicit IdleHold(MirrorLock held) : lock(std::move(held)) {}
    MirrorLock lock;
  };

  std::shared_ptr<MirrorLockState> state_ = std::make_shared<MirrorLockState>();
};

}  // namespace cvn::registry
