// Capture of the interrupt and terminate signals for the server's shut-down.
//
// Until Start, SIGINT and SIGTERM keep their default action (the process ends at once). Start
// installs handlers that write the signal number into a self-pipe; a watcher thread cancels the
// context on the first signal and absorbs every later one, so a second signal cannot cut the
// drain short. Stop restores the default action, cancels the context and joins the watcher.
//
// Signals are never masked: threads created before Start keep working masks, and the handler is
// async-signal-safe (one write(2)).
//
// Start and Stop are called from the start-up thread; Context() may be used from any thread.
#pragma once

#include <atomic>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cvn::cmd {

class SignalCapture {
 public:
  SignalCapture();
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  Status Start();
  void Stop();

  // Cancelled by the first captured signal or by Stop.
  const Context& Ctx() const { return ctx_; }
  // Number of signals captured so far (for logs and tests).
  int Count() const { return count_.load(); }

 private:
  void Watch();

  Context ctx_;
  CancelFunc cancel_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<int> count_{0};
  bool started_ = false;
  std::jthread watcher_;
};

}  // namespace cvn::cmd
