// S3 settings rendering, TLS settings, and TLS connections to a local HTTPS fixture.
#include "internal/artifact/s3_tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/artifact/s3_config.h"
#include "internal/artifact/s3_store.h"
#include "internal/base/process.h"
#include "internal/httpclient/http_fixture_test.h"
#include "internal/logging/logger.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::artifact {
namespace {

using httpclient::testing::FixtureRequest;
using httpclient::testing::FixtureResponse;
using httpclient::testing::FixtureTLS;
using httpclient::testing::HttpFixture;

// Arguments left out stay empty or false, which tlsConfig takes as unset, so each case names just
// the settings it exercises.
S3TLSConfig Tls(std::string ca, std::string server_name = "", std::string cert = "",
                std::string key = "", bool insecure = false) {
  S3TLSConfig c;
  c.CABundlePath = std::move(ca);
  c.ServerName = std::move(server_name);
  c.CertFile = std::move(cert);
  c.KeyFile = std::move(key);
  c.InsecureSkipVerify = insecure;
  return c;
}

TEST(S3ConfigTest, RenderingsShowWhereNotHow) {
  S3Config cfg;
  cfg.Bucket = "godot-builds";
  cfg.Prefix = "artifacts";
  cfg.AccessKeyID = "AKIDSECRETID";
  cfg.SecretAccessKey = "very-secret";
  cfg.SessionToken = "session-secret";
  // With no endpoint set, the rendering shows "aws" where the endpoint URL stands in the second
  // expectation.
  EXPECT_EQ(cfg.String(), "s3 aws/godot-builds prefix=artifacts");
  cfg.Endpoint = "http://minio:9000";
  EXPECT_EQ(cfg.String(), "s3 http://minio:9000/godot-builds prefix=artifacts");

  std::string line;
  // The writer appends to `line` by reference, so `line` is declared before the logger and
  // outlives it.
  logging::Logger log = logging::NewWithWriter(nullptr, [&line](std::string_view l) { line += l; });
  log.Info("artifact store", {{"s3", cfg}});
  // The region appears as us-east-1 although the test never sets it. The newline at the end of the
  // expected text proves that no field follows the prefix.
  EXPECT_NE(line.find("s3.endpoint=http://minio:9000 s3.bucket=godot-builds s3.region=us-east-1 "
                      "s3.prefix=artifacts\n"),
            std::string::npos)
      << line;
  // The access key ID counts as a secret here too, not just the key and the token.
  for (const char* secret : {"AKIDSECRETID", "very-secret", "session-secret"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

// Shares one temporary directory and two generated key pairs among the tests of the suite, because
// creating RSA keys for each test would be slow. Tests may add files there but must leave the
// certificates unchanged.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: MakeCert builds its file names with Path, which dereferences dir_.
    tmp_dir_ = new testsupport::TempDir("cvn-tls");
    dir_ = new std::string(tmp_dir_->path());
    // A self-signed server certificate for 127.0.0.1 and artifacts.test, and a client one.
    MakeCert("server", "/CN=artifacts.test", "subjectAltName=IP:127.0.0.1,DNS:artifacts.test");
    MakeCert("client", "/CN=builder", "subjectAltName=DNS:builder");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_dir_;
  }
  // Writes <name>.key and <name>.crt to the shared directory. It returns void because ASSERT_TRUE
  // can only leave a void function.
  static void MakeCert(const std::string& name, const std::string& subject,
                       const std::string& san) {
    ProcessOptions opts;
    // -x509 makes req emit a self-signed certificate instead of a signing request, and -nodes
    // leaves the key unencrypted, so openssl asks for no passphrase.
    opts.argv = {"openssl",  "req",
                 "-x509",    "-newkey",
                 "rsa:2048", "-nodes",
                 "-keyout",  Path(name + ".key"),
                 "-out",     Path(name + ".crt"),
                 "-days",    "2",
                 "-subj",    subject,
                 "-addext",  san};
    opts.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    Result<ProcessOutput> res = RunProcess(Context(), std::move(opts));
    ASSERT_TRUE(res.has_value()) << WrapProcessError(res.error(), "openssl req").Text();
  }
  static std::string Path(const std::string& file) { return *dir_ + "/" + file; }

  std::shared_ptr<S3Store> Store(const HttpFixture& fx, const S3TLSConfig& tls) {
    S3Config cfg;
    cfg.Endpoint = fx.Endpoint();
    cfg.Bucket = "b";
    cfg.AccessKeyID = "id";
    cfg.SecretAccessKey = "secret";
    cfg.TLS = tls;
    Result<std::shared_ptr<S3Store>> store = NewS3Store(Context(), cfg);
    // EXPECT and not ASSERT, since this function returns a value.
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    return store.value_or(nullptr);
  }

  // Static because SetUpTestSuite runs before a test object exists.
  static testsupport::TempDir* tmp_dir_;
  static std::string* dir_;
};
testsupport::TempDir* TLSTest::tmp_dir_ = nullptr;
std::string* TLSTest::dir_ = nullptr;

TEST_F(TLSTest, Settings) {
  S3TLSConfig c;
  // The result has two levels: the outer one tells whether loading succeeded, the inner one
  // whether there are settings to apply.
  Result<std::optional<TLSSettings>> s = tlsConfig(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());
  c.KeyFile = Path("client.key");  // a key alone changes nothing
  s = tlsConfig(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());

  // KeyFile is still set from the step above. Settings now exist, but with CertFile empty the key
  // is not read and the client certificate stays empty.
  c.InsecureSkipVerify = true;
  s = tlsConfig(c);
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_TRUE((*s)->InsecureSkipVerify);
  EXPECT_TRUE((*s)->ClientCertPEM.empty());

  // The temporary stream closes at the end of this statement, so the text is on disk before
  // tlsConfig reads it.
  std::ofstream(Path("empty.pem")) << "not a certificate\n";
  struct Case {
    S3TLSConfig cfg;
    std::string error;
  };
  // The cases fail at successive steps: opening the bundle, reading it (a directory opens but
  // cannot be read), finding a certificate in it, opening the key, and matching the key to the
  // certificate. In the fourth case the key path is empty, so the message has no path after
  // "open".
  const std::vector<Case> cases = {
      {Tls(Path("missing.pem")), "artifact: read s3 tls ca bundle " + Path("missing.pem") +
                                     ": open " + Path("missing.pem") +
                                     ": no such file or directory"},
      {Tls(*dir_),
       "artifact: read s3 tls ca bundle " + *dir_ + ": read " + *dir_ + ": is a directory"},
      {Tls(Path("empty.pem")),
       "artifact: s3 tls ca bundle " + Path("empty.pem") + " contains no certificates"},
      {Tls("", "", Path("client.crt")),
       "artifact: load s3 client certificate: open: no such file or directory"},
      {Tls("", "", Path("client.crt"), Path("server.key")),
       "artifact: load s3 client certificate: private key does not match public key"},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.error);
    s = tlsConfig(c2.cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c2.error);
  }
  // The self-signed server certificate serves as its own CA bundle, hence exactly one extra root.
  s = tlsConfig(Tls(Path("server.crt"), "artifacts.test", Path("client.crt"), Path("client.key")));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->ExtraRoots->certs().size(), 1u);
  EXPECT_EQ((*s)->ServerName, "artifacts.test");
  EXPECT_FALSE((*s)->ClientCertPEM.empty());
}

TEST_F(TLSTest, ServerCertificateIsVerified) {
  HttpFixture fx([](const FixtureRequest&) { return FixtureResponse{}; },
                 FixtureTLS{Path("server.crt"), Path("server.key")});
  struct Case {
    const char* what;
    S3TLSConfig tls;
    bool ok;
    // Compared only when the connection is expected to succeed.
    std::string sni;
  };
  const std::vector<Case> cases = {
      {"system roots only", S3TLSConfig{}, false, ""},
      {"extra root", Tls(Path("server.crt")), true, ""},
      {"server name in the certificate", Tls(Path("server.crt"), "artifacts.test"), true,
       "artifacts.test"},
      {"server name not in the certificate", Tls(Path("server.crt"), "other.test"), false, ""},
      {"no verification", Tls("", "", "", "", true), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One fixture serves all the cases and its request list keeps growing, so each case measures
    // from its own starting count.
    const std::size_t before = fx.Requests().size();
    Status st = Store(fx, c.tls)->Check(Context());
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (!c.ok || !st) continue;
    std::vector<FixtureRequest> reqs = fx.Requests();
    // Fatal on a mismatch, because the checks below read the last request.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().sni, c.sni);
    // The Host header (and so the signature) names the endpoint, whatever name TLS checks.
    EXPECT_EQ(reqs.back().Header("host"), "127.0.0.1:" + std::to_string(fx.Port()));
  }
}

TEST_F(TLSTest, ClientCertificateIsPresented) {
  // The third path makes the fixture demand a client certificate; client.crt is self-signed, so it
  // can act as its own root.
  HttpFixture fx([](const FixtureRequest&) { return FixtureResponse{}; },
                 FixtureTLS{Path("server.crt"), Path("server.key"), Path("client.crt")});
  S3TLSConfig tls = Tls(Path("server.crt"));
  // The server certificate is already accepted with this root, so what is missing is the client's.
  EXPECT_FALSE(Store(fx, tls)->Check(Context()).has_value());
  // Both paths are set together, as tlsConfig rejects a certificate without its key.
  tls.CertFile = Path("client.crt");
  tls.KeyFile = Path("client.key");
  Status st = Store(fx, tls)->Check(Context());
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

}  // namespace
}  // namespace cvn::artifact
