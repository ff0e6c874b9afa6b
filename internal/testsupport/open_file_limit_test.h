// Lowers the process's soft open-file limit for the object's lifetime and puts the old one back
// when it goes, so a test can show that a walk's open descriptors do not grow with a tree's depth.
// The limit is process-wide: not for tests that run other threads opening files meanwhile.
#pragma once

#include <sys/resource.h>

namespace cvn::testsupport {

class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lower = saved_;
    lower.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

}  // namespace cvn::testsupport
