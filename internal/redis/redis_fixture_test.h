// Test helpers for packages that keep state in Redis; include from tests only (needs GoogleTest).
//
// `TestRedis()` connects to the shared test server named by CVN_TEST_REDIS_URL
// (scripts/services.sh starts one) and says why not when it cannot; callers skip, or fail when
// CVN_TEST_REQUIRE_SERVICES=1 (`RequireServices()`). `UniquePrefix` gives each test a key prefix
// of its own, and `DeleteKeys` removes what a test left under it.
//
// `OwnServer` runs a throwaway redis-server of the test's own on a free loopback port, which the
// test may stop (SIGKILL, at once or while a command is in flight) and start again on the same
// port, to see how callers behave while Redis is gone and after it returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/redis/client.h"

namespace cvn::redis::testing {

inline bool RequireServices() {
  const char* v = std::getenv("CVN_TEST_REQUIRE_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

// A client of the shared test server, or the reason there is none.
inline Result<std::shared_ptr<Client>> TestRedis() {
  const char* url = std::getenv("CVN_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') {
    return Error("CVN_TEST_REDIS_URL is not set; start Redis with scripts/services.sh");
  }
  CVN_ASSIGN_OR_RETURN(Options o, ParseURL(url));
  o.pool_size = 32;
  CVN_ASSIGN_OR_RETURN(std::unique_ptr<Client> c, Client::New(std::move(o)));
  return std::shared_ptr<Client>(std::move(c));
}

// "cvn-test-<12 hex>:", fresh for every call.
inline std::string UniquePrefix() { return "cvn-test-" + HexEncode(RandomBytes(6).value()) + ":"; }

// Deletes every key under `prefix`.
inline void DeleteKeys(Client& c, const std::string& prefix) {
  auto keys = c.Do(Context(), {"KEYS", prefix + "*"});
  if (!keys || keys->elements.empty()) return;
  std::vector<std::string> del = {"DEL"};
  for (const Reply& k : keys->elements) del.push_back(k.str);
  IgnoreError(c.Do(Context(), del), "cleanup only; the keys carry the test's own prefix");
}

// A redis-server of our own on 127.0.0.1. Not thread-safe; one test drives it.
class OwnServer {
 public:
  OwnServer() : port_(FreePort()) {}
  ~OwnServer() { Kill(); }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the server (again) on the same port and waits until it accepts connections.
  Status Start() {
    if (process_) return OkStatus();
    auto [ctx, cancel] = WithCancel(Context());
    ProcessOptions p;
    p.argv = {"redis-server",
              "--port",
              std::to_string(port_),
              "--bind",
              "127.0.0.1",
              "--save",
              "",
              "--appendonly",
              "no",
              "--dir",
              "/tmp",
              "--logfile",
              ""};
    p.merge_stderr = true;
    p.max_output = 1 << 16;
    CVN_ASSIGN_OR_RETURN(Process proc, Process::Start(ctx, std::move(p)));
    process_.emplace(std::move(proc));
    cancel_ = cancel;
    for (int i = 0; i < 500; ++i) {
      if (Accepts()) return OkStatus();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error("redis-server did not start listening on " + addr());
  }

  // Freezes the server (SIGSTOP): connections stay open but nothing is answered.
  void Freeze() {
    if (process_) ::kill(process_->Pid(), SIGSTOP);
  }

  // Kills the server at once (SIGKILL, which also ends a frozen one) and reaps it.
  void Kill() {
    if (!process_) return;
    ::kill(process_->Pid(), SIGKILL);
    cancel_();
    IgnoreError(process_->Wait(), "killed: its error says so, and nobody needs it");
    process_.reset();
  }

  // A client of this server with short time-outs.
  Result<std::shared_ptr<Client>> NewClient() {
    Options o;
    o.addr = addr();
    o.dial_timeout = std::chrono::seconds(1);
    o.read_timeout = std::chrono::seconds(2);
    o.write_timeout = std::chrono::seconds(2);
    o.pool_size = 4;
    CVN_ASSIGN_OR_RETURN(std::unique_ptr<Client> c, Client::New(std::move(o)));
    return std::shared_ptr<Client>(std::move(c));
  }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  int port_;
  std::optional<Process> process_;
  CancelFunc cancel_;
};

}  // namespace cvn::redis::testing
