// Test support: loopback servers that misbehave the way a hostile repository server would, for the
// tests of the fetch limits and the host rules.
//
// A Listener takes a free port on 127.0.0.1 and serves every connection in one way: it holds it
// open and never sends a byte (kSilent), sends one byte every `interval` and nothing else
// (kTrickle: a transfer that never stalls and never ends), or closes it at once (kCount). Every
// accepted connection is counted. Destroying the listener closes every connection and joins its
// thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace cvn::gitcmd::testing {

class Listener {
 public:
  enum Mode { kSilent, kTrickle, kCount };

  explicit Listener(Mode mode, std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : mode_(mode), interval_(interval) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    stop_ = true;
    thread_.join();
    for (const auto& [c, sent] : conns_) ::close(c);
    ::close(fd_);
  }

  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void Serve() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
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
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Open connections and the bytes sent on each; used by the serving thread only, until it is
  // joined.
  std::vector<std::pair<int, int>> conns_;
  std::jthread thread_;
};

}  // namespace cvn::gitcmd::testing
