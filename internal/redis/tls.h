// TLS material for the Redis client: trusted CA certificates and the client certificate.
//
// The client (client.h) builds one OpenSSL client context from `TLSOptions` when it is made and
// shares it among its connections. The two checks below apply exactly the rules the client uses,
// so configuration code can refuse bad material with its own messages before a client exists.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/redis/options.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace cvn::redis {

// The number of certificates in PEM text. Blocks of other types, and certificate blocks that do
// not parse, are skipped, so text without a usable certificate gives 0.
int CountPEMCertificates(std::string_view pem);

// Loads a client certificate chain and its private key from PEM files and checks that they
// belong together. Errors: "open <path>: <reason>", "tls: failed to find any PEM data in
// certificate input", "tls: failed to find any PEM data in key input", "tls: private key does not
// match public key".
Status CheckClientCertificate(const std::string& cert_file, const std::string& key_file);

namespace internal {

struct SSLCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// The client context for `tls`: TLS 1.2 or later; system roots plus the extra CA certificates;
// peer verification unless insecure_skip_verify; the client certificate when set. Host-name
// checks and SNI are per connection (see PrepareTLS in conn.cc). Errors start with "redis: tls: ".
Result<SSLCtxPtr> NewSSLContext(const TLSOptions& tls);

}  // namespace internal
}  // namespace cvn::redis
