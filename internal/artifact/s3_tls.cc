/*
 * Turns an S3 TLS configuration into ready settings, reading and checking the certificate files up
 * front, so a bad path or a mismatched key pair fails here and not during a handshake.
 */
#include "internal/artifact/s3_tls.h"

#include "internal/base/fs.h"

namespace cvn::artifact {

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
    // Text without a certificate yields an empty list, and the check below turns that into an
    // error.
    std::shared_ptr<httpclient::CertList> roots = httpclient::ParseCertificates(*pem);
    if (roots->certs().empty()) {
      return Error("artifact: s3 tls ca bundle " + c.CABundlePath + " contains no certificates");
    }
    s.ExtraRoots = std::move(roots);
  }
  if (!c.CertFile.empty()) {
    Result<std::string> cert = ReadFile(c.CertFile);
    if (!cert) return Wrap(cert.error(), "artifact: load s3 client certificate");
    // Once CertFile is set the key is required: an empty KeyFile fails here as a file that cannot
    // be opened.
    Result<std::string> key = ReadFile(c.KeyFile);
    if (!key) return Wrap(key.error(), "artifact: load s3 client certificate");
    if (Status st = httpclient::CheckKeyPair(*cert, *key); !st) {
      return Wrap(st.error(), "artifact: load s3 client certificate");
    }
    s.ClientCertPEM = std::move(*cert);
    s.ClientKeyPEM = std::move(*key);
  }
  return std::optional<TLSSettings>(std::move(s));
}

}  // namespace cvn::artifact
