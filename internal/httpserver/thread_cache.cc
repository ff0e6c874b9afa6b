/*
 * Hands tasks to worker threads that sleep on their own condition variables between tasks. Run
 * gives a task to the most recently idle worker or starts a new thread in Loop; one mutex guards
 * both lists and each worker's task and done flag. A worker that times out only marks itself done,
 * and a later Run joins and frees it.
 */
#include "internal/httpserver/thread_cache.h"

#include <algorithm>
#include <utility>

namespace cvn::httpserver {

ThreadCache::ThreadCache(std::chrono::steady_clock::duration idle_timeout)
    : idle_timeout_(idle_timeout) {}

ThreadCache::~ThreadCache() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
    idle_.clear();
    // Joined below without mu_, because a worker must take it to leave Loop.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void ThreadCache::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  ReapLocked();
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    // Removed under the same lock, so a second Run cannot overwrite the pending task.
    idle_.pop_back();
    w->task = std::move(task);
    w->cv.notify_one();
    return;
  }
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->task = std::move(task);
  workers_.push_back(std::move(worker));
  w->thread = std::thread([this, w] { Loop(w); });
}

void ThreadCache::Loop(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (w->task) {
      std::function<void()> task = std::move(w->task);
      w->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // destroy what the task captured before the thread looks idle
      lock.lock();
      if (stopping_) break;
      idle_.push_back(w);
    }
    const bool woken =
        w->cv.wait_for(lock, idle_timeout_, [&] { return w->task != nullptr || stopping_; });
    // Checked before stopping_, so a task handed over just before destruction still runs.
    if (w->task) continue;
    if (stopping_ || !woken) {
      // A timed-out worker is still listed, and Run would otherwise hand it a task that no thread
      // picks up.
      std::erase(idle_, w);
      break;
    }
  }
  w->done = true;
}

void ThreadCache::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      // The thread set `done` as its last act under mu_; it only returns from Loop now.
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ThreadCache::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return !w->done; }));
}

std::size_t ThreadCache::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace cvn::httpserver
