/*
 * Reads certificates and keys out of PEM text with OpenSSL, for the client's TLS settings. Parsing
 * goes through read-only memory BIOs, and owning wrappers free each OpenSSL object on every return
 * path. Failures pass through OpenSSL's per-thread error queue, which is emptied after a failure
 * is read.
 */
#include "internal/httpclient/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace cvn::httpclient {

CertList::~CertList() {
  // Drops one reference per certificate, so one that OpenSSL still references elsewhere lives on.
  for (X509* c : certs_) X509_free(c);
}

namespace {

std::string OpenSSLReason() {
  // Takes the oldest queued error, then discards the rest.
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

// The BIO reads the caller's bytes in place, so `text` must outlive it.
std::unique_ptr<BIO, BioFree> MemBio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::shared_ptr<CertList> ParseCertificates(std::string_view pem) {
  auto list = std::make_shared<CertList>();
  std::unique_ptr<BIO, BioFree> bio = MemBio(pem);
  if (!bio) return list;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // End of input, or a block that is not a certificate: skip it and go on while there is
      // more text after it.
      const unsigned long err = ERR_peek_last_error();
      // Otherwise a later pass could judge its end by this block's error.
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(bio.get())) break;
      continue;
    }
    list->Add(cert);
  }
  return list;
}

Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::unique_ptr<BIO, BioFree> cb = MemBio(cert_pem);
  // Reads just the first certificate; a chain after it goes unchecked.
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error("certificate: " + OpenSSLReason());
  std::unique_ptr<BIO, BioFree> kb = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Error("private key: " + OpenSSLReason());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // A mismatch queues an error that a later call on this thread could report as its own.
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  return OkStatus();
}

}  // namespace cvn::httpclient
