// One connection to Redis, for the client's pool (client.h); not used on its own.
//
// A `Conn` speaks RESP2 over TCP, a Unix socket or TLS on either, with hiredis formatting the
// commands and parsing the replies. Every operation is synchronous for the caller and bounded by
// a deadline: the earlier of the context's deadline and the operation's time-out. Underneath, each
// step is an Asio asynchronous operation on the connection's private io_context, run by the
// calling thread until it completes, the deadline passes, the context ends or Abort is called.
// When an operation does not complete, the connection closes its socket and becomes broken: it
// would otherwise hold a reply nobody reads. A broken connection is never used again.
//
// Thread-safety: one thread at a time uses a Conn; only Abort may be called from another thread
// while it is in use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/redis/reply.h"

namespace boost::asio::ssl {
class context;
}
typedef struct ssl_ctx_st SSL_CTX;

namespace cvn::redis::internal {

// Everything a connection needs, resolved from Options with defaults applied. Owned by the
// client and outliving its connections.
struct ConnConfig {
  bool unix_socket = false;
  std::string addr;  // as given, for messages
  std::string host;  // tcp: host without brackets
  std::string port;  // tcp: port digits
  std::uint16_t port_number = 0;
  std::string path;  // unix: socket path
  std::string username;
  std::string password;
  std::string client_name;
  int db = 0;
  Duration dial_timeout{0};  // > 0, or < 0 for none
  Duration read_timeout{0};
  Duration write_timeout{0};
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain
  std::string server_name;                         // TLS: name for SNI and verification
  bool verify = true;                              // TLS: verify certificate and name
};

// The Asio form of an OpenSSL client context; takes ownership of `ctx`.
std::shared_ptr<boost::asio::ssl::context> WrapSSLContext(SSL_CTX* ctx);

// "*<n>\r\n$<len>\r\n<arg>\r\n..." for one command.
std::string FormatCommand(const std::vector<std::string>& args);

class Conn {
 public:
  // Connects, performs the TLS handshake, then AUTH, SELECT and CLIENT SETNAME as configured.
  // `cfg` must outlive the connection.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const ConnConfig& cfg);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes one formatted command and reads its reply. A Redis error reply is a successful
  // round trip (a kError reply) and leaves the connection usable; every other failure breaks it.
  // Fails with the context's error when the context ends first, and with ErrClosed after Abort.
  Result<Reply> Roundtrip(const Context& ctx, std::string_view wire);

  bool broken() const { return broken_; }

  // For an idle connection: false when the peer has closed it or it holds unexpected input.
  bool LooksHealthy();

  // Breaks a running or future operation, which then fails with ErrClosed. Any thread.
  void Abort();

 private:
  struct Impl;
  explicit Conn(const ConnConfig& cfg);

  std::unique_ptr<Impl> impl_;
  bool broken_ = false;
};

}  // namespace cvn::redis::internal
