// A mutex whose owners the compiler can check, and the attributes that name them.
//
// The CVN_* macros below state which lock guards a member (CVN_GUARDED_BY) and which lock a
// function needs or takes (CVN_REQUIRES, CVN_ACQUIRE, ...). Under clang with -Wthread-safety the
// compiler checks every access against them; under g++ they expand to nothing, so they cost
// nothing and change nothing. std::mutex carries no such attributes, which is why code that wants
// the check uses `Mutex` and `MutexLock` from here in its place.
//
// `Mutex` is a std::mutex with the attributes; its lock(), unlock() and try_lock() keep the
// standard names so that the standard library's lock helpers and std::condition_variable_any
// accept it (they are invisible to the check, so prefer MutexLock). `MutexLock` holds a Mutex for
// its scope, as std::lock_guard does.
//
// Thread-safety: a Mutex may be locked and unlocked from any thread, as a std::mutex; it must not
// be destroyed while held.
#pragma once

#include <mutex>

#if defined(__clang__)
#define CVN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CVN_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CVN_CAPABILITY(name) CVN_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define CVN_SCOPED_CAPABILITY CVN_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only under the lock `x`.
#define CVN_GUARDED_BY(x) CVN_THREAD_ANNOTATION(guarded_by(x))
// A function called with the locks held (and left held).
#define CVN_REQUIRES(...) CVN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks (or, without arguments, the lock it is a member of).
#define CVN_ACQUIRE(...) CVN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases the locks (or the lock it is a member of).
#define CVN_RELEASE(...) CVN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns the given value.
#define CVN_TRY_ACQUIRE(...) CVN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function, or a lambda, that the check leaves out; say beside it why it is safe.
#define CVN_NO_THREAD_SAFETY_ANALYSIS CVN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace cvn {

class CVN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CVN_ACQUIRE() { mu_.lock(); }
  void unlock() CVN_RELEASE() { mu_.unlock(); }
  bool try_lock() CVN_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class CVN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) CVN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() CVN_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace cvn
