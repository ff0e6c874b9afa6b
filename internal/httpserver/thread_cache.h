// A cache of threads that grows with demand: each task runs on a thread of its own at once,
// reusing an idle thread when there is one and starting a new one otherwise. A thread that stays
// idle for `idle_timeout` ends.
//
// The HTTP server runs every request handler through one cache, so a handler may block on the
// database or on a slow client without holding up other requests, and a burst of requests costs
// thread starts only once.
//
// Thread-safety: Run may be called from any thread. The destructor waits for every running task
// to return and joins every thread; no task may be started by then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cvn::httpserver {

class ThreadCache {
 public:
  explicit ThreadCache(std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60));
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache();

  // Runs `task` on a cached or new thread. Never blocks on other tasks.
  void Run(std::function<void()> task);

  // Threads alive now, idle ones included.
  std::size_t Threads() const;
  // Threads waiting for a task now.
  std::size_t Idle() const;

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // set by Run while the worker is idle; protected by mu_
    bool done = false;           // the thread has ended (or is about to); protected by mu_
    std::thread thread;
  };

  void Loop(Worker* w);
  // Joins the threads that have ended. Called with mu_ held; joining needs no lock of theirs.
  void ReapLocked();

  const std::chrono::steady_clock::duration idle_timeout_;

  mutable std::mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_;  // protected by mu_
  std::vector<Worker*> idle_;                   // protected by mu_; most recently idle last
  bool stopping_ = false;                       // protected by mu_
};

}  // namespace cvn::httpserver
