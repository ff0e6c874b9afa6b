// TLS settings of the S3 store's connections, prepared once from S3TLSConfig.
//
// Thread-safety: a prepared TLSSettings is immutable and may be shared by every transfer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/artifact/s3_config.h"
#include "internal/base/error.h"

typedef struct x509_st X509;

namespace cvn::artifact {

// Certificates owned together (freed with the list).
class CertList {
 public:
  CertList() = default;
  ~CertList();
  CertList(const CertList&) = delete;
  CertList& operator=(const CertList&) = delete;
  void Add(X509* cert) { certs_.push_back(cert); }  // takes ownership
  const std::vector<X509*>& certs() const { return certs_; }

 private:
  std::vector<X509*> certs_;
};

// Client TLS settings: always at least TLS 1.2.
struct TLSSettings {
  std::string ServerName;           // expected in the server certificate (and sent as SNI)
  bool InsecureSkipVerify = false;  // no verification of the server certificate
  // Trusted roots added to the system's (which the transport loads itself).
  std::shared_ptr<const CertList> ExtraRoots;
  // The only client certificate offered, PEM; both empty or both set.
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
};

// The settings for `c`, or nullopt when CABundlePath, ServerName and CertFile are all empty and
// InsecureSkipVerify is off (the transport's defaults apply; a KeyFile alone is ignored).
// Errors:
//   "artifact: read s3 tls ca bundle <path>: <cause>"
//   "artifact: s3 tls ca bundle <path> contains no certificates"
//   "artifact: load s3 client certificate: <cause>"
Result<std::optional<TLSSettings>> tlsConfig(const S3TLSConfig& c);

}  // namespace cvn::artifact
