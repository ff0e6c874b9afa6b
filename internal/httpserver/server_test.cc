// The HTTP server over loopback, driven by a raw socket client so that framing, time-outs and
// connection handling are seen as a client sees them.
#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/sync.h"

namespace cvn::httpserver {
namespace {

using namespace std::chrono_literals;

// A blocking client connection with a read time-out.
class Client {
 public:
  explicit Client(const std::string& addr) {
    const std::size_t colon = addr.rfind(':');
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Ends the client's side: the server reads the end of the stream.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads what arrives within `wait`; "" with *closed set when the peer closed.
  std::string ReadSome(std::chrono::milliseconds wait, bool* closed = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return "";
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Whether the server closed the connection within `wait` (after any data).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      bool closed = false;
      pending_ += ReadSome(50ms, &closed);
      if (closed) return true;
    }
    return false;
  }

  // One response: the header block and the body (de-chunked), read within `wait`.
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
    bool ok = false;
  };
  Response Read(std::chrono::milliseconds wait = 5000ms, bool head_request = false) {
    Response r;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto fill = [&] {
      bool closed = false;
      while (std::chrono::steady_clock::now() < deadline) {
        std::string more = ReadSome(20ms, &closed);
        if (!more.empty()) {
          pending_ += more;
          return true;
        }
        if (closed) return false;
      }
      return false;
    };
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    const std::string lower = Lower(r.head);
    if (head_request || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = pending_.find("\r\n")) == std::string::npos) {
          if (!fill()) return r;
        }
        const std::size_t size = std::stoul(pending_.substr(0, eol), nullptr, 16);
        while (pending_.size() < eol + 2 + size + 2) {
          if (!fill()) return r;
        }
        r.body += pending_.substr(eol + 2, size);
        pending_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (const std::size_t cl = lower.find("content-length: "); cl != std::string::npos) {
      const std::size_t n = std::stoul(lower.substr(cl + 16));
      while (pending_.size() < n) {
        if (!fill()) return r;
      }
      r.body = pending_.substr(0, n);
      pending_.erase(0, n);
    } else {
      while (fill()) {
      }
      r.body = std::move(pending_);
      pending_.clear();
    }
    r.ok = true;
    return r;
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool connected_ = false;
  std::string pending_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HandlerFunc handler, HttpServerOptions options = {}) {
    options.addr = "127.0.0.1:0";
    auto s = HttpServer::Start(std::move(options), std::move(handler), base_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) {
      IgnoreError(server_->Shutdown(1s), "a test that cares about draining checks it itself");
    }
    server_.reset();
  }

  // What handlers share with a test lives here, so that it outlives the server's threads.
  Notification n1_, n2_, n3_;
  std::atomic<int> calls_{0};
  std::atomic<int> started_{0};
  std::atomic<bool> flag_{false};
  std::shared_ptr<AsyncStream> stream_;
  Context base_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, KeepAliveLengthsAndHead) {
  std::atomic<int>& calls = calls_;
  Start([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.Headers().Set("Content-Type", "text/plain");
    IgnoreError(w.Write(r.Method + " " + r.Path + " q=" + r.Query().Get("q") +
                        " peer=" + r.RemoteAddr.substr(0, r.RemoteAddr.rfind(':'))),
                "the client's read checks what arrived");
  });
  Client c(server_->Addr());
  ASSERT_TRUE(c.connected());
  c.Send("GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.Read();
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET /a b q=1 peer=127.0.0.1");
  EXPECT_NE(r1.head.find("Content-Length: 27\r\n"), std::string::npos) << r1.head;
  EXPECT_NE(r1.head.find("Date: "), std::string::npos);

  // Same connection: HEAD gets the length of the body it would have had, and no body.
  c.Send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r2 = c.Read(5000ms, /*head_request=*/true);
  ASSERT_TRUE(r2.ok);
  EXPECT_NE(r2.head.find("Content-Length: 25\r\n"), std::string::npos) << r2.head;

  // Pipelined requests are answered in order.
  c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body.substr(0, 6), "GET /x");
  EXPECT_EQ(c.Read().body.substr(0, 6), "GET /y");
  EXPECT_EQ(calls.load(), 4);

  // An HTTP/1.0 request without keep-alive is answered and closed.
  c.Send("GET /z HTTP/1.0\r\n\r\n");
  auto r3 = c.Read();
  EXPECT_NE(r3.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

TEST_F(HttpServerTest, RequestTargets) {
  Start([](ResponseWriter& w, Request& r) {
    IgnoreError(w.Write(r.RawPath + " " + r.Path + " ?" + r.RawQuery),
                "the client's read checks what arrived");
  });
  struct Case {
    std::string target;
    int status;
    std::string seen;  // by the handler
  };
  const std::vector<Case> cases = {
      {"/a%2Fb?q=1", 200, "/a%2Fb /a/b ?q=1"},
      {"//x", 200, "//x //x ?"},
      // Absolute form: the path and query after the authority.
      {"http://h:8080/a%20b/c?x=y", 200, "/a%20b/c /a b/c ?x=y"},
      {"HTTPS://h", 200, "/ / ?"},
      {"http://h?x", 200, "/ / ?x"},
      // Neither form: no path to route.
      {"a/b", 400, ""},
      {"*", 400, ""},
      {"h:80", 400, ""},
      {"ftp://h/a", 400, ""},
      {"http:///a", 400, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    Client c(server_->Addr());
    c.Send("GET " + tc.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r.body, tc.seen);
    } else {
      EXPECT_TRUE(c.ClosedWithin(1000ms));
    }
  }
}

// While a handler runs, the server watches its connection: a client that leaves (closes, or
// ends its side) ends the request's context at once, for GET and for HEAD, whose writes never
// reach the socket and so never fail, and whatever the client sent with its request: a body too
// large to be read, or more than one header's worth of bytes after it.
TEST_F(HttpServerTest, AClientThatLeavesEndsTheRequestContext) {
  std::atomic<int>& started = started_;
  std::atomic<int>& ended = calls_;
  std::atomic<bool>& left = flag_;
  Start([&](ResponseWriter& w, Request& r) {
    IgnoreError(w.Write("data: 1\n\n"), "a failed write is what the context shows");
    IgnoreError(w.Flush(), "a failed write is what the context shows");
    ++started;
    // A stream that only writes when something happens, which never does here.
    if (r.ctx.WaitFor(30s)) {
      left = r.ClientLeft();
      ++ended;
    }
  });
  struct Sent {
    std::string name;
    std::string fields;  // after the Host field
    std::string after;   // bytes after the header block
  };
  const std::vector<Sent> sent = {
      {"no body", "", ""},
      {"an unread body, none sent", "Content-Length: 100000\r\n", ""},
      {"an unread body, some sent", "Content-Length: 100000\r\n", std::string(30000, 'b')},
      {"more than a header's worth after the request", "", std::string(70000, 'x')},
  };
  for (const Sent& tc : sent) {
    for (const std::string method : {"GET", "HEAD"}) {
      for (const bool half : {false, true}) {
        SCOPED_TRACE(tc.name + ", " + method +
                     (half ? ", the client ends its side" : ", the client closes"));
        const int before = ended.load();
        left = false;
        {
          Client c(server_->Addr());
          c.Send(method + " /events HTTP/1.1\r\nHost: x\r\n" + tc.fields + "\r\n" + tc.after);
          for (int i = 0; i < 250 && started.load() == before; ++i) {
            std::this_thread::sleep_for(20ms);
          }
          ASSERT_EQ(started.load(), before + 1);
          EXPECT_NE(c.ReadSome(2000ms).find("200 OK"), std::string::npos);
          if (half) {
            c.CloseWrite();
          } else {
            c.Close();
          }
          const auto gone = std::chrono::steady_clock::now();
          for (int i = 0; i < 100 && ended.load() == before; ++i) std::this_thread::sleep_for(20ms);
          EXPECT_EQ(ended.load(), before + 1);
          EXPECT_TRUE(left.load());
          EXPECT_LT(std::chrono::steady_clock::now() - gone, 2s);
        }
        for (int i = 0; i < 100 && server_->Connections() != 0; ++i) {
          std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(server_->Connections(), 0u);
      }
    }
  }
}

// The end of a client's input ends what its request waits for, not its answer: a client that
// sends its request and ends its side reads the whole answer, up to the last chunk.
TEST_F(HttpServerTest, AClientThatEndsItsSideReadsTheWholeAnswer) {
  std::atomic<bool>& left = flag_;
  constexpr std::size_t kBody = 1 << 20;
  Start([&](ResponseWriter& w, Request& r) {
    // Answers only once the end of the client's input has ended the context.
    left = r.ctx.WaitFor(5s) && r.ClientLeft();
    const std::string piece(16 * 1024, 'a');
    for (std::size_t sent = 0; sent < kBody; sent += piece.size()) {
      if (!w.Write(piece) || !w.Flush()) return;
    }
  });
  Client c(server_->Addr());
  c.Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  c.CloseWrite();
  auto r = c.Read(10000ms);
  ASSERT_TRUE(r.ok) << "an answer cut short: " << r.head;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(Client::Lower(r.head).find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_EQ(r.body.size(), kBody);
  EXPECT_TRUE(left.load());
  // Nothing more can come from a client that ended its side: the connection closes.
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

// A request sent while the one before it is still being handled is the client's next request,
// not its leaving: the first handler's context stays, and both are answered in order.
TEST_F(HttpServerTest, ARequestSentEarlyIsServedNext) {
  Notification &first_running = n1_, &second_sent = n2_;
  std::atomic<bool>& first_canceled = flag_;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/first") {
      first_running.Notify();
      second_sent.WaitForNotificationWithTimeout(5s);
      first_canceled = r.ctx.WaitFor(300ms);
    }
    IgnoreError(w.Write("done " + r.Path), "the client's read checks what arrived");
  });
  Client c(server_->Addr());
  c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(first_running.WaitForNotificationWithTimeout(5s));
  // In two pieces, so that the watch on the connection reads the first on its own.
  c.Send("GET /second HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  c.Send("Host: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  second_sent.Notify();
  EXPECT_EQ(c.Read().body, "done /first");
  EXPECT_FALSE(first_canceled.load());
  EXPECT_EQ(c.Read().body, "done /second");
}

TEST_F(HttpServerTest, FlushStreamsInChunks) {
  Notification& second = n1_;
  Start([&](ResponseWriter& w, Request&) {
    IgnoreError(w.Write("first;"), "the client's read checks what arrived");
    ASSERT_TRUE(w.Flush());
    second.WaitForNotification();
    IgnoreError(w.Write("second"), "the client's read checks what arrived");
  });
  Client c(server_->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first part arrives before the handler ends.
  std::string early;
  for (int i = 0; i < 100 && early.find("first;") == std::string::npos; ++i) {
    early += c.ReadSome(50ms);
  }
  EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos) << early;
  EXPECT_NE(early.find("6\r\nfirst;\r\n"), std::string::npos) << early;
  second.Notify();
  std::string rest;
  for (int i = 0; i < 100 && rest.find("0\r\n\r\n") == std::string::npos; ++i) {
    rest += c.ReadSome(50ms);
  }
  EXPECT_EQ(rest, "6\r\nsecond\r\n0\r\n\r\n");
}

TEST_F(HttpServerTest, BodyLimitsAndDeadline) {
  HttpServerOptions options;
  options.max_body = 100;
  options.body_timeout = 300ms;
  Start(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody(50);
        IgnoreError(w.Write(body ? "body=" + std::string(*body) : body.error().Text()),
                    "the client's read checks what arrived");
      },
      options);

  struct Case {
    const char* name;
    std::string request;
    std::string want;
    bool closes;
  };
  const Case cases[] = {
      {"fits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "body=hello", false},
      {"over the handler's cap",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n" + std::string(60, 'a'),
       "http: request body too large", false},
      // Over the server's limit: not read at all, and the connection is not reused.
      {"over the server's limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       "http: request body too large", true},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
           std::string(128, 'b') + "\r\n0\r\n\r\n",
       "http: request body too large", true},
      // Three bytes of five, then nothing: the handler sees the deadline.
      {"trickle", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel",
       "http: request body read timed out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Addr());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(client.ClosedWithin(500ms), c.closes);
  }
}

TEST_F(HttpServerTest, ExpectContinue) {
  Start([](ResponseWriter& w, Request& r) {
    IgnoreError(w.Write(r.Body), "the client's read checks what arrived");
  });
  Client c(server_->Addr());
  c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  std::string got;
  for (int i = 0; i < 40 && got.find("\r\n\r\n") == std::string::npos; ++i) got += c.ReadSome(50ms);
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ok");
  EXPECT_EQ(c.Read().body, "ok");
}

TEST_F(HttpServerTest, IdleAndMalformedConnectionsAreClosed) {
  HttpServerOptions options;
  options.header_timeout = 300ms;
  Start([](ResponseWriter&, Request&) {}, options);
  Client idle(server_->Addr());
  EXPECT_TRUE(idle.ClosedWithin(3000ms));
  Client half(server_->Addr());
  half.Send("GET / HTTP/1.1\r\nHost:");  // never finishes its header
  EXPECT_TRUE(half.ClosedWithin(3000ms));
  Client bad(server_->Addr());
  bad.Send("NOT HTTP\r\n\r\n");
  auto r = bad.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(bad.ClosedWithin(1000ms));
}

TEST_F(HttpServerTest, DetachedStreamWritesWithoutAThread) {
  std::shared_ptr<AsyncStream>& stream = stream_;
  Notification &detached = n1_, &closed = n2_;
  Start([&](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    auto s = w.Detach();
    ASSERT_TRUE(s) << s.error().Text();
    stream = *s;
    stream->OnClose([&] { closed.Notify(); });
    detached.Notify();
    // The handler returns; the stream lives on.
  });
  {
    Client c(server_->Addr());
    c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(detached.WaitForNotificationWithTimeout(5s));
    ASSERT_TRUE(stream->Write("data: 1\n\n"));
    std::string got;
    for (int i = 0; i < 100 && got.find("data: 1") == std::string::npos; ++i) {
      got += c.ReadSome(50ms);
    }
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    EXPECT_NE(got.find("9\r\ndata: 1\n\n\r\n"), std::string::npos) << got;
    EXPECT_EQ(server_->Connections(), 1u);
  }
  // The client went away: the stream learns it and refuses more writes.
  ASSERT_TRUE(closed.WaitForNotificationWithTimeout(5s));
  EXPECT_FALSE(stream->Write("data: 2\n\n"));
  stream.reset();
  for (int i = 0; i < 100 && server_->Connections() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->Connections(), 0u);
}

TEST_F(HttpServerTest, DetachedStreamCloseEndsTheResponse) {
  Start([&](ResponseWriter& w, Request&) {
    auto s = w.Detach();
    ASSERT_TRUE(s);
    (*s)->Write("a");
    (*s)->After(50ms, [stream = *s] {
      stream->Write("b");
      stream->Close();
    });
  });
  Client c(server_->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ab");
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

TEST_F(HttpServerTest, WriteDeadlineFailsASlowReader) {
  Notification& failed = n1_;
  Start([&](ResponseWriter& w, Request&) {
    w.SetWriteDeadline(std::chrono::steady_clock::now() + 500ms);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
      if (!w.Write(chunk)) {
        failed.Notify();
        return;
      }
    }
  });
  Client c(server_->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  EXPECT_TRUE(failed.WaitForNotificationWithTimeout(10s));
}

// The write timeout bounds each write, not the stream: one that writes small pieces for many
// times its timeout, each taken at once by the reader, stays open.
TEST_F(HttpServerTest, DetachedStreamWriteTimeoutBoundsEachWrite) {
  std::string want;
  for (int i = 0; i < 30; ++i) want += fmt::format("piece {}\n", i);
  Start([&](ResponseWriter& w, Request&) {
    auto s = w.Detach();
    ASSERT_TRUE(s);
    (*s)->SetWriteTimeout(100ms);
    auto step = std::make_shared<std::function<void(int)>>();
    *step = [stream = *s, weak = std::weak_ptr(step)](int i) {
      if (i == 30) {
        stream->Close();
        return;
      }
      stream->Write(fmt::format("piece {}\n", i));
      auto next = weak.lock();
      if (next) stream->After(20ms, [next, i] { (*next)(i + 1); });
    };
    (*s)->After(Duration::zero(), [step] { (*step)(0); });
  });
  Client c(server_->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read(5000ms);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, want);
}

TEST_F(HttpServerTest, GracefulDrain) {
  Notification &in_handler = n1_, &release = n2_;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      in_handler.Notify();
      release.WaitForNotificationWithTimeout(5s);
    }
    IgnoreError(w.Write("done " + r.Path), "the client's read checks what arrived");
  });
  const std::string addr = server_->Addr();
  Client idle(addr);
  Client busy(addr);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(in_handler.WaitForNotificationWithTimeout(5s));

  Status drained;
  Notification drain_done;
  const auto start = std::chrono::steady_clock::now();
  std::jthread drainer([&] {
    drained = server_->Shutdown(5s);
    drain_done.Notify();
  });
  // The idle connection is closed and new connections are refused while the slow request is
  // still running.
  EXPECT_TRUE(idle.ClosedWithin(2000ms));
  Client late(addr);
  EXPECT_TRUE(!late.connected() || late.ClosedWithin(1000ms));
  EXPECT_FALSE(drain_done.HasBeenNotified());

  release.Notify();
  auto r = busy.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  ASSERT_TRUE(drain_done.WaitForNotificationWithTimeout(5s));
  EXPECT_TRUE(drained) << drained.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(server_->Wait());
}

TEST_F(HttpServerTest, DrainGivesUpAfterItsGrace) {
  Notification &in_handler = n1_, &release = n2_;
  Start([&](ResponseWriter& w, Request&) {
    in_handler.Notify();
    release.WaitForNotificationWithTimeout(10s);
    IgnoreError(w.Write("late"), "the connection is closed by now, so the write may well fail");
  });
  Client busy(server_->Addr());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(in_handler.WaitForNotificationWithTimeout(5s));
  const auto start = std::chrono::steady_clock::now();
  const Status st = server_->Shutdown(300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(busy.ClosedWithin(2000ms));
  release.Notify();
}

TEST_F(HttpServerTest, ContextEndsWithTheHandlerAndTheBase) {
  auto [base, cancel] = WithCancel(Context());
  base_ = base;
  Notification& started = n1_;
  std::atomic<bool>& saw_cancel = flag_;
  Start([&](ResponseWriter&, Request& r) {
    started.Notify();
    saw_cancel = r.ctx.WaitFor(5s);
  });
  Client c(server_->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.WaitForNotificationWithTimeout(5s));
  cancel();
  c.Read(2000ms);
  EXPECT_TRUE(saw_cancel.load());
}

// A stream outlives its handler; the end of the base context still ends it, so a drain after it
// does not wait for the stream's producer.
TEST_F(HttpServerTest, DetachedStreamEndsWithTheBase) {
  auto [base, cancel] = WithCancel(Context());
  base_ = base;
  Notification &detached = n1_, &closed = n2_;
  Start([&](ResponseWriter& w, Request&) {
    auto s = w.Detach();
    ASSERT_TRUE(s);
    stream_ = *s;
    stream_->OnClose([&] { closed.Notify(); });
    stream_->Write("queued before the end");
    detached.Notify();
  });
  Client c(server_->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(detached.WaitForNotificationWithTimeout(5s));
  cancel();
  auto r = c.Read(2000ms);
  ASSERT_TRUE(r.ok) << "the response ends with its last chunk";
  EXPECT_EQ(r.body, "queued before the end");
  EXPECT_TRUE(closed.WaitForNotificationWithTimeout(2s));
  EXPECT_TRUE(server_->Shutdown(2s));
  stream_.reset();  // it holds the server's executor
}

TEST(HttpServerListen, DualStackPeersArriveAsIPv4) {
  HttpServerOptions options;
  options.addr = ":0";  // every address, both families
  auto s = HttpServer::Start(
      options,
      [](ResponseWriter& w, Request& r) {
        IgnoreError(w.Write(r.RemoteAddr), "the client's read checks what arrived");
      },
      Context());
  ASSERT_TRUE(s) << s.error().Text();
  const std::string addr = (*s)->Addr();
  Client c("127.0.0.1" + addr.substr(addr.rfind(':')));
  ASSERT_TRUE(c.connected()) << addr;
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.body.starts_with("127.0.0.1:")) << r.body;
  IgnoreError((*s)->Shutdown(1s), "the test is over; draining is tested elsewhere");
}

TEST(HttpServerListen, RefusesABadAddress) {
  HttpServerOptions options;
  options.addr = "127.0.0.1:notaport";
  auto s = HttpServer::Start(
      options, [](ResponseWriter&, Request&) {}, Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "listen tcp 127.0.0.1:notaport: invalid port \"notaport\"");
}

}  // namespace
}  // namespace cvn::httpserver
