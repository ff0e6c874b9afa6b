// TLS settings of the HTTP client's connections, prepared once by the client's owner, and the
// PEM helpers that prepare them.
//
// Thread-safety: a prepared TLSSettings (and the CertList it holds) is immutable and may be
// shared by every transfer; the functions are pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

typedef struct x509_st X509;

namespace cvn::httpclient {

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

// Every certificate in a PEM text; other blocks are skipped. No certificate at all gives an empty
// list, not an error: the caller decides what that means.
std::shared_ptr<CertList> ParseCertificates(std::string_view pem);

// Checks that a PEM certificate and a PEM private key belong together. Errors:
//   "certificate: <OpenSSL's reason>", "private key: <OpenSSL's reason>" (unreadable PEM),
//   "private key does not match public key".
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace cvn::httpclient
