// Test support: HTTPS peers on 127.0.0.1 for tests that point the real git client at a
// misbehaving repository server.
//
// - MakeLoopbackCertificate: a certificate for 127.0.0.1 made for one test; the test makes git
//   trust it by setting GIT_SSL_CAINFO to its cert_file.
// - SilentHttpsServer: completes the TLS handshake, reads each request and never answers it (the
//   answer is held until the server is destroyed), so no fetch limit of curl's own ends the wait.
// - RedirectingHttpsServer: answers every request with "302 Found" to the same path on another
//   loopback port, where a second server (`Elsewhere`) lists refs as git's HTTP protocol without
//   a smart server does ("<object id>\t<ref name>" lines at <repository>/info/refs). A client that
//   followed the redirect would reach a repository holding those refs; one that does not never
//   asks `Elsewhere` anything.
//
// Each server serves until it is destroyed; destroying it joins its threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/process.h"
#include "internal/httpclient/http_fixture_test.h"

namespace cvn::testsupport {

struct LoopbackCertificate {
  std::string cert_file;
  std::string key_file;

  httpclient::testing::FixtureTLS TLS() const { return {cert_file, key_file}; }
};

// A self-signed certificate for 127.0.0.1 written to <dir>/tls.crt and <dir>/tls.key (openssl);
// fails the calling test when it cannot be made.
inline LoopbackCertificate MakeLoopbackCertificate(const std::string& dir) {
  LoopbackCertificate cert{dir + "/tls.crt", dir + "/tls.key"};
  ProcessOptions opts;
  opts.argv = {"openssl",  "req",           "-x509",   "-newkey",
               "rsa:2048", "-nodes",        "-keyout", cert.key_file,
               "-out",     cert.cert_file,  "-days",   "1",
               "-subj",    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  opts.env = {"PATH=" + std::string(::getenv("PATH"))};
  auto made = RunProcess(Context(), std::move(opts));
  EXPECT_TRUE(made.has_value()) << WrapProcessError(made.error(), "openssl").Text();
  return cert;
}

class SilentHttpsServer {
 public:
  explicit SilentHttpsServer(const LoopbackCertificate& cert)
      : server_(
            [](const httpclient::testing::FixtureRequest&) {
              return httpclient::testing::FixtureResponse{.delay = std::chrono::hours(1)};
            },
            cert.TLS()) {}

  // "https://127.0.0.1:<port>"
  std::string Endpoint() const { return server_.Endpoint(); }
  // Requests read so far (every one of them left unanswered).
  int Requests() { return static_cast<int>(server_.Requests().size()); }

 private:
  httpclient::testing::HttpFixture server_;
};

class RedirectingHttpsServer {
 public:
  // `listing` is what `Elsewhere` answers for every "<repository>/info/refs".
  RedirectingHttpsServer(const LoopbackCertificate& cert, std::string listing)
      : elsewhere_(
            [listing = std::move(listing)](const httpclient::testing::FixtureRequest& req) {
              if (req.Path().ends_with("/info/refs")) {
                return httpclient::testing::FixtureResponse{
                    200, {{"Content-Type", "text/plain"}}, listing};
              }
              return httpclient::testing::FixtureResponse{404};
            },
            cert.TLS()),
        server_(
            [this](const httpclient::testing::FixtureRequest& req) {
              return httpclient::testing::FixtureResponse{
                  302, {{"Location", elsewhere_.Endpoint() + req.target}}};
            },
            cert.TLS()) {}

  // "https://127.0.0.1:<port>" of the redirecting server.
  std::string Endpoint() const { return server_.Endpoint(); }
  // Requests of `method` the redirecting server answered, whose target holds `fragment`.
  int Redirected(const std::string& method, const std::string& fragment = "") {
    return server_.Count(method, fragment);
  }
  // The server redirected to.
  httpclient::testing::HttpFixture& Elsewhere() { return elsewhere_; }

 private:
  httpclient::testing::HttpFixture elsewhere_;
  httpclient::testing::HttpFixture server_;
};

}  // namespace cvn::testsupport
