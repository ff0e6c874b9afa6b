// A relay between the runner and a real Docker Engine's Unix socket that breaks one request on
// cue, for tests of what the runner does when its context ends while the engine is working on a
// request: the engine does the work whatever the client does, and only its answer is in
// question.
//
// Every connection to the relay's own socket is passed on to the engine byte for byte. Once
// armed, the first request whose bytes hold the marker goes to the engine as usual; when the first
// bytes of the engine's answer come back (the engine has done the work), the relay runs the
// callback and then either passes the answer on (it reaches the client after whatever the
// callback did) or sends the status line alone and breaks the connection (the answer is lost,
// half read).
//
// Thread-safety: Arm and Fired may be called from any thread; the callback runs on the relay's
// thread of that connection.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cvn::runner::testing {

class EngineRelay {
 public:
  enum class Answer { kPassedOn, kLost };

  // Listens on `dir`/relay.sock and passes connections on to the engine at `engine_host`
  // ("unix://<path>").
  EngineRelay(std::string_view engine_host, const std::string& dir)
      : engine_path_(engine_host.substr(std::string_view("unix://").size())),
        path_(dir + "/relay.sock") {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address(path_);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~EngineRelay() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    accept_thread_.join();
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
    }
    for (const auto& c : conns) c->Break();
    for (const auto& c : conns) {
      c->to_engine.join();
      c->to_client.join();
      close(c->client);
      close(c->engine);
    }
  }

  std::string Host() const { return "unix://" + path_; }

  // The next request holding `marker` has its answer handled as `answer` says, after
  // `on_answer` ran.
  void Arm(std::string marker, Answer answer, std::function<void()> on_answer) {
    std::lock_guard lock(mu_);
    marker_ = std::move(marker);
    answer_ = answer;
    on_answer_ = std::move(on_answer);
    fired_ = false;
  }
  // Whether the armed request's answer has come back from the engine.
  bool Fired() const { return fired_; }

 private:
  struct Conn {
    int client = -1;
    int engine = -1;
    std::atomic<bool> matched{false};  // carries the armed request
    std::thread to_engine;
    std::thread to_client;

    void Break() const {
      shutdown(client, SHUT_RDWR);
      shutdown(engine, SHUT_RDWR);
    }
  };

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void AcceptLoop() {
    for (;;) {
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      auto conn = std::make_shared<Conn>();
      conn->client = client;
      conn->engine = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un addr = Address(engine_path_);
      if (connect(conn->engine, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        conn->Break();
      }
      std::lock_guard lock(mu_);
      conn->to_engine = std::thread([this, conn] { ToEngine(*conn); });
      conn->to_client = std::thread([this, conn] { ToClient(*conn); });
      conns_.push_back(std::move(conn));
    }
  }

  // The client's requests, looked through for the marker before they go on.
  void ToEngine(Conn& c) {
    std::string seen;
    char buf[16384];
    for (;;) {
      const ssize_t n = recv(c.client, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mu_);
        if (!marker_.empty() && seen.find(marker_) != std::string::npos) {
          marker_.clear();
          c.matched = true;
        }
        if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
      }
      if (!WriteAll(c.engine, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    c.Break();
  }

  // The engine's answers; the first one after the armed request is handled as armed.
  void ToClient(Conn& c) {
    char buf[16384];
    for (;;) {
      const ssize_t n = recv(c.engine, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string_view data(buf, static_cast<std::size_t>(n));
      if (c.matched.exchange(false)) {
        Answer answer;
        std::function<void()> on_answer;
        {
          std::lock_guard lock(mu_);
          answer = answer_;
          on_answer = on_answer_;
        }
        if (on_answer) on_answer();
        fired_ = true;
        if (answer == Answer::kLost) {
          // The status line only: a client that has read part of an answer does not send the
          // request again.
          const std::size_t line = data.find("\r\n");
          WriteAll(c.client, data.substr(0, line == std::string_view::npos ? 0 : line + 2));
          break;
        }
      }
      if (!WriteAll(c.client, data)) break;
    }
    c.Break();
  }

  const std::string engine_path_;
  const std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> fired_{false};
  std::thread accept_thread_;

  std::mutex mu_;
  std::string marker_;                        // protected by mu_; empty: not armed
  Answer answer_ = Answer::kPassedOn;         // protected by mu_
  std::function<void()> on_answer_;           // protected by mu_
  std::vector<std::shared_ptr<Conn>> conns_;  // protected by mu_
};

}  // namespace cvn::runner::testing
