/*
 * Reads PEM certificates and keys and builds the OpenSSL client context from them. PemBlocks
 * splits the text, Certificates keeps the blocks that parse as X.509, and both the CA loading and
 * the key pair loading build on that. The public checks run the same helpers as NewSSLContext, so
 * they accept and refuse the same material. OpenSSL's error queue belongs to the thread, so the
 * helpers clear it after use to keep stale entries out of later error reports.
 */
#include "internal/redis/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/fs.h"

namespace cvn::redis {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Every block of PEM text: its type name and its decoded bytes. Text between blocks is skipped.
struct PemBlock {
  std::string name;
  std::string der;
};

std::vector<PemBlock> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> out;
  // The BIO reads straight from the caller's memory without copying it, so pem has to outlive bio.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful call allocates name, header and data anew; they are freed below once their
    // contents have been copied into the block.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back(
        PemBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input leaves "no start line" behind
  return out;
}

std::vector<X509Ptr> Certificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  for (const PemBlock& b : PemBlocks(pem)) {
    if (b.name != "CERTIFICATE") continue;
    // d2i_X509 advances the pointer it is given, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    if (cert) out.push_back(std::move(cert));
  }
  ERR_clear_error();
  return out;
}

struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PKeyPtr key;
};

Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  CVN_ASSIGN_OR_RETURN(std::string cert_pem, ReadFile(cert_file));
  CVN_ASSIGN_OR_RETURN(std::string key_pem, ReadFile(key_file));
  KeyPair pair;
  pair.chain = Certificates(cert_pem);
  if (pair.chain.empty()) return Error("tls: failed to find any PEM data in certificate input");
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (bio) pair.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!pair.key) return Error("tls: failed to find any PEM data in key input");
  // Only the first certificate is compared with the key, so the file must list the leaf before its
  // intermediates.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return pair;
}

// Adds every certificate of PEM text to the store; returns how many there were.
int AddCAs(X509_STORE* store, std::string_view pem) {
  std::vector<X509Ptr> certs = Certificates(pem);
  // The store takes its own reference, so certs may be released on return.
  for (const X509Ptr& c : certs) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();  // a certificate already in the store is not a failure
  // Counts parsed certificates, including those the store already held. Zero therefore means that
  // the text had no usable certificate.
  return static_cast<int>(certs.size());
}

}  // namespace

int CountPEMCertificates(std::string_view pem) {
  return static_cast<int>(Certificates(pem).size());
}

Status CheckClientCertificate(const std::string& cert_file, const std::string& key_file) {
  CVN_RETURN_IF_ERROR(LoadKeyPair(cert_file, key_file));
  return OkStatus();
}

namespace internal {

void SSLCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Result<SSLCtxPtr> NewSSLContext(const TLSOptions& tls) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    ERR_clear_error();
    return Error("redis: tls: cannot create a context");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Lets OpenSSL carry on after a record without application data instead of handing the caller a
  // retry.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);

  // The system roots; when they cannot be loaded the set stays empty and only the extra CAs count.
  SSL_CTX_set_default_verify_paths(ctx.get());
  ERR_clear_error();
  // Borrowed from ctx, which keeps ownership; it must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (!tls.ca_file.empty()) {
    auto pem = ReadFile(tls.ca_file);
    if (!pem) return Wrap(pem.error(), "redis: tls: ca file");
    if (AddCAs(store, *pem) == 0) {
      return Error("redis: tls: " + tls.ca_file + " contains no certificates");
    }
  }
  if (!tls.ca_pem.empty() && AddCAs(store, tls.ca_pem) == 0) {
    return Error("redis: tls: the CA bundle contains no certificates");
  }

  SSL_CTX_set_verify(ctx.get(), tls.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);

  // One path is enough to start the load, so a half-configured pair goes to LoadKeyPair instead of
  // being ignored.
  if (!tls.cert_file.empty() || !tls.key_file.empty()) {
    auto pair = LoadKeyPair(tls.cert_file, tls.key_file);
    if (!pair) return Wrap(pair.error(), "redis: tls: load client certificate");
    // The certificate goes in first, so that OpenSSL can check the key against it when the key is
    // set.
    bool ok = SSL_CTX_use_certificate(ctx.get(), pair->chain.front().get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get()) == 1;
    // Index 0 is the leaf, already installed above. With a leaf and two intermediates, the loop
    // adds entries 1 and 2, and it stops at the first failure.
    for (size_t i = 1; ok && i < pair->chain.size(); ++i) {
      // add1 takes its own reference, so the chain may be freed afterwards.
      ok = SSL_CTX_add1_chain_cert(ctx.get(), pair->chain[i].get()) == 1;
    }
    if (!ok) {
      // The oldest queued error has to be fetched before the queue is cleared. It may have no
      // reason string, hence the fallback text below.
      unsigned long e = ERR_get_error();
      ERR_clear_error();
      const char* reason = ERR_reason_error_string(e);
      return Error(std::string("redis: tls: load client certificate: ") +
                   (reason ? reason : "rejected by the TLS library"));
    }
  }
  return ctx;
}

}  // namespace internal
}  // namespace cvn::redis
