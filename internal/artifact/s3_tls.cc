#include "internal/artifact/s3_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/base/fs.h"

namespace cvn::artifact {

CertList::~CertList() {
  for (X509* c : certs_) X509_free(c);
}

namespace {

std::string OpenSSLReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Every certificate in a PEM text; other blocks are skipped.
std::shared_ptr<CertList> ParseCerts(const std::string& pem) {
  auto list = std::make_shared<CertList>();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return list;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // End of input, or a block that is not a certificate: skip it and go on while there is
      // more text after it.
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(bio.get())) break;
      continue;
    }
    list->Add(cert);
  }
  return list;
}

// Loads and checks a PEM certificate and key that belong together.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, BioFree> cb(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error("certificate: " + OpenSSLReason());
  std::unique_ptr<BIO, BioFree> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Error("private key: " + OpenSSLReason());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  return OkStatus();
}

}  // namespace

Result<std::optional<TLSSettings>> tlsConfig(const S3TLSConfig& c) {
  if (c.CABundlePath.empty() && c.ServerName.empty() && c.CertFile.empty() &&
      !c.InsecureSkipVerify) {
    return std::optional<TLSSettings>();
  }
  TLSSettings s;
  s.ServerName = c.ServerName;
  s.InsecureSkipVerify = c.InsecureSkipVerify;
  if (!c.CABundlePath.empty()) {
    Result<std::string> pem = ReadFile(c.CABundlePath);
    if (!pem) return Wrap(pem.error(), "artifact: read s3 tls ca bundle " + c.CABundlePath);
    std::shared_ptr<CertList> roots = ParseCerts(*pem);
    if (roots->certs().empty()) {
      return Error("artifact: s3 tls ca bundle " + c.CABundlePath + " contains no certificates");
    }
    s.ExtraRoots = std::move(roots);
  }
  if (!c.CertFile.empty()) {
    Result<std::string> cert = ReadFile(c.CertFile);
    if (!cert) return Wrap(cert.error(), "artifact: load s3 client certificate");
    Result<std::string> key = ReadFile(c.KeyFile);
    if (!key) return Wrap(key.error(), "artifact: load s3 client certificate");
    if (Status st = CheckKeyPair(*cert, *key); !st) {
      return Wrap(st.error(), "artifact: load s3 client certificate");
    }
    s.ClientCertPEM = std::move(*cert);
    s.ClientKeyPEM = std::move(*key);
  }
  return std::optional<TLSSettings>(std::move(s));
}

}  // namespace cvn::artifact
