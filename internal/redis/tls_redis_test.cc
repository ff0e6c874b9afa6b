// The client over TLS against a real redis-server of our own: the fixture makes a CA, a server
// certificate for localhost and 127.0.0.1 and a client certificate with the openssl command, and
// runs redis-server on a loopback TLS port that requires client certificates.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/redis/client.h"
#include "internal/redis/tls.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::redis {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

// Decides whether a missing TLS server fails the tests or merely skips them; only the exact value
// "1" makes it a failure.
bool Required() {
  const char* v = std::getenv("CVN_TEST_REQUIRE_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

// Runs one command to its end, with a 30-second limit so that a hanging tool becomes a setup error
// instead of stalling the suite.
Status RunTool(std::vector<std::string> argv) {
  ProcessOptions p;
  p.argv = std::move(argv);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
  auto out = RunProcess(ctx, std::move(p));
  if (!out) return WrapProcessError(out.error(), "run");
  return OkStatus();
}

// A loopback port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Stays -1 when bind or getsockname fails.
  int port = -1;
  // The zeroed sin_port asks the kernel to choose a free port, and getsockname reads back which
  // one it chose. The socket is closed before returning so that redis-server can bind the port
  // itself.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Makes a bare TCP connection without a TLS handshake, so true shows that something listens on the
// port, not that the certificates work.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One set of certificates and one server serve the whole suite, held in static members. Suite
// setup records a failure in setup_error_, and SetUp then turns it into a skip or a failure for
// each test.
class TLSRedisTest : public ::testing::Test {
 protected:
  // The order matters: the certificates need the directory, and the server is started with paths
  // to the certificates. A failed step stores its reason and returns at once.
  static void SetUpTestSuite() {
    tmp_dir_.emplace("cvn-redis-tls");
    dir_ = tmp_dir_->path();
    if (Status st = MakeCertificates(); !st) {
      setup_error_ = st.error().Text();
      return;
    }
    port_ = FreePort();
    auto [ctx, cancel] = WithCancel(Context());
    // Kept in a static member because the server must outlive this function and TearDownTestSuite
    // needs a way to stop it.
    stop_ = cancel;
    ProcessOptions p;
    // Port 0 turns the plaintext listener off, so the server can be reached over TLS only.
    // Requiring client certificates is what TheServerRequiresTheClientCertificate depends on.
    p.argv = {"redis-server",
              "--port",
              "0",
              "--bind",
              "127.0.0.1",
              "--tls-port",
              std::to_string(port_),
              "--tls-cert-file",
              dir_ + "/server.crt",
              "--tls-key-file",
              dir_ + "/server.key",
              "--tls-ca-cert-file",
              dir_ + "/ca.crt",
              "--tls-auth-clients",
              "yes",
              "--save",
              "",
              "--appendonly",
              "no",
              "--dir",
              dir_};
    p.merge_stderr = true;
    p.max_output = 1 << 20;
    p.kill_grace = std::chrono::seconds(5);
    auto server = Process::Start(ctx, std::move(p));
    if (!server) {
      setup_error_ = "start redis-server: " + server.error().Text();
      return;
    }
    server_.emplace(std::move(*server));
    // Up to 500 probes with 10 ms pauses give the server about five seconds to come up; the loop
    // ends as soon as one connects.
    for (int i = 0; i < 500 && !Accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop also ends when its tries run out, so a last probe tells the two outcomes apart.
    if (!Accepts(port_)) setup_error_ = "redis-server did not start listening";
  }

  static void TearDownTestSuite() {
    // Empty when setup failed before the server started. When it is set, stop_ has been assigned
    // too, since setup does that first.
    if (server_) {
      // Has to come before Wait, because redis-server does not exit by itself.
      stop_();
      IgnoreError(server_->Wait(), "stopped on purpose: its error says so, and nobody needs it");
      server_.reset();
    }
    // Released last, since the server uses the directory as its working directory while it runs.
    tmp_dir_.reset();
  }

  // Creates a self-signed CA, then a server and a client certificate signed by it, all in dir_.
  // The first failing command ends the work and its error is returned.
  static Status MakeCertificates() {
    const std::string d = dir_ + "/";
    std::ofstream(d + "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                       "extendedKeyUsage=serverAuth\n";
    std::ofstream(d + "client.ext") << "extendedKeyUsage=clientAuth\n";
    // With -nodes the keys are written unencrypted, so neither openssl nor redis-server needs a
    // passphrase.
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    // Places the shared key options between the subcommand and the arguments of the individual
    // call.
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), ec_key.begin(), ec_key.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return RunTool(head);
    };
    CVN_RETURN_IF_ERROR(req(
        {"openssl", "req", "-x509"},
        {"-keyout", d + "ca.key", "-out", d + "ca.crt", "-days", "2", "-subj", "/CN=cvn test ca"}));
    // For "server" this writes server.key and server.csr, then has the CA sign the request into
    // server.crt with the extensions from server.ext; "client" goes the same way.
    for (std::string who : {"server", "client"}) {
      CVN_RETURN_IF_ERROR(req({"openssl", "req"}, {"-keyout", d + who + ".key", "-out",
                                                   d + who + ".csr", "-subj", "/CN=" + who}));
      CVN_RETURN_IF_ERROR(RunTool({"openssl", "x509", "-req", "-in", d + who + ".csr", "-CA",
                                   d + "ca.crt", "-CAkey", d + "ca.key", "-CAcreateserial", "-out",
                                   d + who + ".crt", "-days", "2", "-extfile", d + who + ".ext"}));
    }
    return OkStatus();
  }

  void SetUp() override {
    if (!setup_error_.empty()) {
      // FAIL returns from SetUp, so the skip below is not reached; either way GoogleTest does not
      // run the test body.
      if (Required()) FAIL() << setup_error_;
      GTEST_SKIP() << "no TLS redis-server: " << setup_error_;
    }
  }

  // Options that trust our CA and present our client certificate.
  static Options Good(const std::string& host = "localhost") {
    Options o;
    o.addr = host + ":" + std::to_string(port_);
    o.dial_timeout = std::chrono::seconds(5);
    o.tls = TLSOptions{.ca_file = dir_ + "/ca.crt",
                       .cert_file = dir_ + "/client.crt",
                       .key_file = dir_ + "/client.key"};
    return o;
  }

  // Hands back errors from making the client and from the first command alike, so a test need not
  // know at which stage a bad option is noticed.
  static Status PingWith(const Options& o) {
    auto c = Client::New(o);
    if (!c) return c.error();
    return (*c)->Ping(Context());
  }

  // Empty means that the server is up and the tests may run.
  static inline std::string setup_error_;
  static inline std::optional<testsupport::TempDir> tmp_dir_;
  static inline std::string dir_;
  static inline int port_ = 0;
  static inline CancelFunc stop_;
  static inline std::optional<Process> server_;
};

TEST_F(TLSRedisTest, TrustsTheCABundleAndPresentsTheClientCertificate) {
  Status st = PingWith(Good());
  EXPECT_TRUE(st.has_value()) << st.error().Text();

  // The same CA given as PEM text, and an IP address checked against the certificate's IP name.
  Options o = Good("127.0.0.1");
  // Cleared so that trust in the test CA can come only from the PEM text set next.
  o.tls->ca_file.clear();
  o.tls->ca_pem = ReadAll(dir_ + "/ca.crt");
  st = PingWith(o);
  EXPECT_TRUE(st.has_value()) << st.error().Text();

  // A rediss URL: TLS on, the URL's host as the server name.
  auto u = ParseURL("rediss://localhost:" + std::to_string(port_) + "/0");
  // Stops the test here if parsing failed, since the lines below write through u.
  ASSERT_TRUE(u.has_value());
  u->tls->ca_file = dir_ + "/ca.crt";
  u->tls->cert_file = dir_ + "/client.crt";
  u->tls->key_file = dir_ + "/client.key";
  st = PingWith(*u);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

TEST_F(TLSRedisTest, RefusesAServerThatFailsVerification) {
  // Each case changes one thing in otherwise working options, so the expected error can be traced
  // to that change.
  struct Case {
    std::string what;
    Options options;
    std::string want;
  };
  Options wrong_name = Good();
  wrong_name.tls->server_name = "wrong.example";
  Options wrong_ip = Good("127.0.0.1");
  // A server name that is an IP address is compared with the certificate's IP entries, hence a
  // different message from the host name case.
  wrong_ip.tls->server_name = "127.0.0.2";
  Options unknown_ca = Good();
  // Leaves only the system roots, which do not include the CA generated for this run.
  unknown_ca.tls->ca_file.clear();
  const Case cases[] = {
      {"wrong server name", wrong_name,
       "redis: tls handshake with wrong.example: certificate verify failed: hostname mismatch"},
      {"wrong IP address", wrong_ip,
       "redis: tls handshake with 127.0.0.2: certificate verify failed: IP address mismatch"},
      {"CA not trusted", unknown_ca,
       "redis: tls handshake with localhost: certificate verify failed: self-signed certificate "
       "in certificate chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = PingWith(c.options);
    ASSERT_FALSE(st.has_value());
    // The whole text is compared, including the name that was checked: server_name where it is
    // set, otherwise the host from addr, as in the last case.
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST_F(TLSRedisTest, InsecureSkipVerifyAcceptsAnyServer) {
  Options o = Good();
  // Removes the trusted CA and, below, gives a wrong name: two faults that the previous test shows
  // to be refused while verification is on. The client certificate stays, because the server still
  // demands one.
  o.tls->ca_file.clear();
  o.tls->server_name = "wrong.example";
  o.tls->insecure_skip_verify = true;
  Status st = PingWith(o);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

TEST_F(TLSRedisTest, TheServerRequiresTheClientCertificate) {
  Options o = Good();
  // Both paths have to be cleared, as NewSSLContext loads a pair when either is set.
  o.tls->cert_file.clear();
  o.tls->key_file.clear();
  Status st = PingWith(o);
  ASSERT_FALSE(st.has_value());
  // Under TLS 1.3 the server judges the client's certificate after the client has finished its
  // handshake, so the refusal shows on the first command: as the server's alert, or as the
  // connection it reset.
  EXPECT_THAT(st.error().Text(), AnyOf(HasSubstr("certificate required"),
                                       HasSubstr("connection reset by peer"), HasSubstr("EOF")));
}

TEST_F(TLSRedisTest, CertificateChecksForConfiguration) {
  // The key block between the two certificates is skipped, so the count is 1 + 0 + 1 = 2.
  EXPECT_EQ(CountPEMCertificates(ReadAll(dir_ + "/ca.crt") + ReadAll(dir_ + "/ca.key") +
                                 ReadAll(dir_ + "/client.crt")),
            2);
  EXPECT_EQ(CountPEMCertificates(ReadAll(dir_ + "/ca.key")), 0);
  EXPECT_TRUE(CheckClientCertificate(dir_ + "/client.crt", dir_ + "/client.key").has_value());
  // Both files are valid on their own, so only the comparison of key and certificate can fail.
  auto mismatch = CheckClientCertificate(dir_ + "/client.crt", dir_ + "/server.key");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "tls: private key does not match public key");
  // The certificate file passed as the key does hold PEM data, but no private key block, so
  // loading stops before the two are compared.
  auto no_key = CheckClientCertificate(dir_ + "/client.crt", dir_ + "/client.crt");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().Text(), "tls: failed to find any PEM data in key input");
}

}  // namespace
}  // namespace cvn::redis
