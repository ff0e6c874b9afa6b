// Per-mirror mutual exclusion.
//
// Git processes that write a mirror (clone, update) and the reads that must see it consistent
// run under that mirror's lock, so one mirror is synchronised by one task at a time while
// different mirrors proceed in parallel. `MirrorLocks` is a table of one lock per mirror path,
// created on first use and kept for the table's life; the module registry keeps the table of
// module and submodule mirrors (shared by every copy of the registry), and workspace assembly
// keeps its own table for engine mirrors.
//
// A task holds at most one mirror lock at a time, except discovery, which nests a module's wiki
// mirror inside the module's mirror (never the other way round), so no two tasks wait for each
// other in a cycle. Waiting for a lock cannot be cancelled: the holder's git process is bound to
// its own context and ends with it.
//
// Thread-safety: Lock may be called from any thread. A MirrorLock is owned by one task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace cvn::registry {

// A held mirror lock: released by Unlock or, at the latest, by the destructor. Move-only.
class [[nodiscard]] MirrorLock {
 public:
  MirrorLock() = default;
  MirrorLock(MirrorLock&& other) noexcept : mu_(std::move(other.mu_)) {}
  MirrorLock& operator=(MirrorLock&& other) noexcept {
    if (this != &other) {
      Unlock();
      mu_ = std::move(other.mu_);
    }
    return *this;
  }
  MirrorLock(const MirrorLock&) = delete;
  MirrorLock& operator=(const MirrorLock&) = delete;
  ~MirrorLock() { Unlock(); }

  // Releases the lock; later calls do nothing.
  void Unlock() {
    if (mu_ != nullptr) std::exchange(mu_, nullptr)->unlock();
  }
  bool Held() const { return mu_ != nullptr; }

 private:
  friend class MirrorLocks;
  explicit MirrorLock(std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)) {}
  // The held lock, shared with the table so that it outlives the table if need be.
  std::shared_ptr<std::mutex> mu_;
};

class MirrorLocks {
 public:
  // Takes the lock of `path`, waiting as long as another task holds it. The table's own mutex
  // is held only to find or create the path's lock, never while waiting for it.
  MirrorLock Lock(const std::string& path) {
    std::shared_ptr<std::mutex> mu;
    {
      std::lock_guard guard(mu_);
      std::shared_ptr<std::mutex>& slot = locks_[path];
      if (!slot) slot = std::make_shared<std::mutex>();
      mu = slot;
    }
    mu->lock();
    return MirrorLock(std::move(mu));
  }

 private:
  std::mutex mu_;
  // Protected by mu_. Entries are never removed, so a lock outlives every holder.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace cvn::registry
