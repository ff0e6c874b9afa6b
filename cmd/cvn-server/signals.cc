/*
 * Turns SIGINT and SIGTERM into a context cancellation through a non-blocking self-pipe. The
 * handler writes one byte to the descriptor in g_signal_fd, Watch reads the bytes on its own
 * thread and cancels on the first, and Stop sends a zero byte down the same pipe to end that
 * thread. Start fills the pipe fields before the thread and the handlers that use them exist.
 */
#include "cmd/cvn-server/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace cvn::cmd {
namespace {

std::atomic<int> g_signal_fd{-1};

extern "C" void OnSignal(int signo) {
  // write may change errno, and the interrupted code may be about to read it.
  int saved = errno;
  int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

// No signal has the number 0, so this byte cannot be mistaken for a captured one.
constexpr unsigned char kStopByte = 0;

}  // namespace

SignalCapture::SignalCapture() {
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

SignalCapture::~SignalCapture() { Stop(); }

Status SignalCapture::Start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe", "");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_signal_fd.store(write_fd_);
  watcher_ = std::jthread([this] { Watch(); });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM}) {
    if (sigaction(signo, &sa, nullptr) != 0) {
      Error err = ErrnoError("sigaction", "");
      // Stop does nothing unless this is set, and the pipe, watcher and perhaps one handler
      // already exist.
      started_ = true;
      Stop();
      return err;
    }
  }
  started_ = true;
  return OkStatus();
}

void SignalCapture::Watch() {
  for (;;) {
    pollfd p{read_fd_, POLLIN, 0};
    int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    unsigned char buf[64];
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kStopByte) return;
      // fetch_add returns the old count, so only the first signal cancels.
      if (count_.fetch_add(1) == 0) cancel_();
    }
  }
}

void SignalCapture::Stop() {
  if (!started_) return;
  started_ = false;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  g_signal_fd.store(-1);
  unsigned char stop = kStopByte;
  while (write(write_fd_, &stop, 1) < 0 && errno == EINTR) {
  }
  if (watcher_.joinable()) watcher_.join();
  cancel_();
  // The pipe stays open for the life of the process: a handler that loaded the descriptor just
  // before it was cleared may still write to it, and must never hit a closed or reused one.
}

}  // namespace cvn::cmd
