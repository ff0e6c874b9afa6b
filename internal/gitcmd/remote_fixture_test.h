// Test support: loopback servers that misbehave the way a hostile repository server would, for the
// tests of the fetch limits and the host rules.
//
// A Listener takes a free port on 127.0.0.1 and serves every connection in one way: it holds it
// open and never sends a byte (kSilent), sends one byte every `interval` and nothing else
// (kTrickle: a transfer that never stalls and never ends), or closes it at once (kCount). Every
// accepted connection is counted. Destroying the listener closes every connection and joins its
// thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testsupport/loopback_socket_test.h"

namespace cvn::gitcmd::testing {

class Listener {
 public:
  enum Mode { kSilent, kTrickle, kCount };

  explicit Listener(Mode mode, std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : mode_(mode), interval_(interval) {
    thread_ = std::jthread([this] { Serve(); });
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    stop_ = true;
    thread_.join();
    for (const auto& [c, sent] : conns_) ::close(c);
  }

  int Port() const { return socket_.Port(); }
  int Accepted() const { return accepted_; }

 private:
  void Serve() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{socket_.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        const int c = ::accept4(socket_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          if (mode_ == kCount) {
            ::close(c);
          } else {
            conns_.push_back({c, 0});
          }
        }
      }
      if (mode_ == kTrickle && std::chrono::steady_clock::now() >= next) {
        next += interval_;
        // The length of the longest pkt-line one digit at a time, then the payload it announces:
        // git keeps reading and never gets a whole line.
        for (auto& [c, sent] : conns_) {
          const char byte = sent < 4 ? "fff0"[sent] : '#';
          if (::send(c, &byte, 1, MSG_NOSIGNAL) == 1) ++sent;
        }
      }
    }
  }

  const Mode mode_;
  const std::chrono::milliseconds interval_;
  testsupport::LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Open connections and the bytes sent on each; used by the serving thread only, until it is
  // joined.
  std::vector<std::pair<int, int>> conns_;
  std::jthread thread_;
};

}  // namespace cvn::gitcmd::testing
