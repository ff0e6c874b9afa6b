// Connection options of the Redis client, and the parser of Redis connection URLs.
//
// `Options` is a plain record: the client (client.h) reads it once at construction and applies
// the defaults documented beside each field. `ParseURL` turns a Redis URL
// ("redis://[user:password@]host[:port][/db][?option=value...]", or "rediss://" for TLS) into
// Options, with the scheme rules, query options and error texts stated below, so a URL that works
// for other tools in a deployment works here too.
//
// Secrets: no error text of this unit contains the URL's password (nor, when the URL has user
// information, any part of the URL that might hold it).
//
// Thread-safety: values and pure functions; use from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace cvn::redis {

// The dial, read and write time-out used when the option is zero.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(3);

// TLS client settings. The minimum protocol version is always TLS 1.2. The trusted roots are the
// system's roots (an empty set when they cannot be loaded) plus every certificate of `ca_file` and
// `ca_pem`.
struct TLSOptions {
  // Extra trusted CA certificates: a PEM file, and/or PEM text. A given source that holds no
  // certificate makes the client refuse the options.
  std::string ca_file{};
  std::string ca_pem{};
  // The name sent as SNI and checked against the server certificate (a host name or an IP
  // address). Empty: the host part of the address being dialled.
  std::string server_name{};
  // Client certificate chain and its private key, both PEM files; set both or neither.
  std::string cert_file{};
  std::string key_file{};
  // Turns off verification of the server certificate and its name. Never on by default.
  bool insecure_skip_verify = false;
};

struct Options {
  // "tcp" (the default when empty) or "unix".
  std::string network = "tcp";
  // "host:port" (IPv6 hosts in brackets) for tcp, or the socket path for unix. Empty with tcp:
  // "localhost:6379".
  std::string addr{};
  // Sent with AUTH on every new connection when `password` is set; with `username` the
  // two-argument (ACL) form is used.
  std::string username{};
  std::string password{};
  // Selected with SELECT on every new connection when not 0.
  int db = 0;
  // Set with CLIENT SETNAME on every new connection when not empty.
  std::string client_name{};
  // Time-outs of connecting (including the TLS handshake), of writing one command and of reading
  // its reply. Zero means kDefaultTimeout; a negative value means none (the context alone then
  // bounds the operation).
  Duration dial_timeout{0};
  Duration read_timeout{0};
  Duration write_timeout{0};
  // Most connections open at once. Zero or less: 10 per CPU.
  int pool_size = 0;
  // Longest wait for a free connection when all are busy. Zero: the read time-out plus one
  // second (30 s without a read time-out); negative: no limit but the context.
  Duration pool_timeout{0};
  // TLS settings; none means a plain connection.
  std::optional<TLSOptions> tls{};
};

// Parses a Redis connection URL:
//   redis://[user[:password]@][host][:port][/db][?options]   (host localhost, port 6379 default)
//   rediss://...                                             (TLS; server name = host)
//   unix://[user[:password]@]/path/to/socket[?options]
// Query options: db (overrides the path), protocol (only 2: this client speaks RESP2),
// client_name, dial_timeout, read_timeout, write_timeout, pool_timeout (a whole number of seconds,
// where 0 or less means no time-out, or a duration text such as "500ms"), pool_size, and for
// rediss only skip_verify (true/false/1/0). Any other option is refused with
// "redis: unexpected option: <names>".
Result<Options> ParseURL(std::string_view url);

}  // namespace cvn::redis
