// Connection failures that need no Redis: a closed port, a missing socket, a peer that never
// answers and a peer that answers with something other than RESP.
#include "internal/redis/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/context.h"

namespace cvn::redis {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A loopback listening socket. Connections complete in the kernel's backlog whether or not
// anybody accepts them, which makes a peer that never says a word.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Options At(const std::string& addr) {
  Options o;
  o.addr = addr;
  return o;
}

TEST(ClientDial, ReportsWhyTheConnectionFailed) {
  Listener closed;
  std::string addr = closed.Addr();
  closed.Close();
  auto c = Client::New(At(addr));
  ASSERT_TRUE(c.has_value());
  Status st = (*c)->Ping(Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "redis: dial tcp " + addr + ": connection refused");

  Options unix_socket;
  unix_socket.network = "unix";
  unix_socket.addr = "/nonexistent/redis.sock";
  auto u = Client::New(unix_socket);
  ASSERT_TRUE(u.has_value());
  st = (*u)->Ping(Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "redis: dial unix /nonexistent/redis.sock: no such file or directory");
}

TEST(ClientDial, APeerThatNeverAnswersTimesOut) {
  Listener silent;
  // Plain: the command is written into the backlog, its reply never comes.
  Options plain = At(silent.Addr());
  plain.read_timeout = milliseconds(200);
  // TLS: the handshake never completes, within the dial time-out.
  Options tls = At(silent.Addr());
  tls.dial_timeout = milliseconds(200);
  tls.tls = TLSOptions{.insecure_skip_verify = true};
  const std::pair<Options, std::string> cases[] = {
      {plain, "redis: read: i/o timeout"},
      {tls, "redis: tls handshake with 127.0.0.1: i/o timeout"},
  };
  for (const auto& [opts, want] : cases) {
    SCOPED_TRACE(want);
    auto c = Client::New(opts);
    ASSERT_TRUE(c.has_value());
    auto start = Clock::now();
    Status st = (*c)->Ping(Context());
    auto took = Clock::now() - start;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(1500));
  }

  // The context ends the wait as well, with its own error.
  auto c = Client::New(At(silent.Addr()));
  ASSERT_TRUE(c.has_value());
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  Status st = (*c)->Ping(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();
}

TEST(ClientDial, AReplyThatIsNotRESPIsAProtocolError) {
  Listener peer;
  std::jthread server([&] {
    int conn = ::accept(peer.fd(), nullptr, nullptr);
    if (conn < 0) return;
    char buf[256];
    if (::read(conn, buf, sizeof buf) > 0) {
      const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      if (::write(conn, junk, sizeof junk - 1) < 0) ADD_FAILURE() << "write failed";
    }
    ::close(conn);
  });
  auto c = Client::New(At(peer.Addr()));
  ASSERT_TRUE(c.has_value());
  Status st = (*c)->Ping(Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("redis: protocol error: "));
}

}  // namespace
}  // namespace cvn::redis
