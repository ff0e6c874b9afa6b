// The Docker client's settings and wire details, the log stream format, registry credentials,
// pull hints and the distcc host list.
#include "internal/runner/docker_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/runner/distcc.h"
#include "internal/runner/docker_errors.h"
#include "internal/runner/docker_runner_peer_test.h"
#include "internal/runner/fake_engine_test.h"
#include "internal/runner/runner.h"
#include "internal/runner/stdcopy.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::runner {
namespace {

using ::testing::ElementsAre;
using testing::FakeEngine;
using testing::Frame;
using testing::StringOutput;

// The closure owns the moved-in map, so the lookup stays valid after the argument is gone and no
// case depends on the real process environment. A missing name gives nullopt, while a name mapped
// to "" gives an empty string, so unset and empty stay distinct.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResolveClientConfigTest, EnvironmentThenSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string host, tls, api;
    ClientConfig want;
  };
  // Fields left out of a wanted ClientConfig keep their defaults, so a row without .Negotiate
  // expects false and a row without .APIVersion expects an empty string.
  const std::vector<Case> cases = {
      {"defaults negotiate",
       {},
       "",
       "",
       "",
       {.Host = "unix:///var/run/docker.sock", .Negotiate = true}},
      {"environment",
       {{"DOCKER_HOST", "tcp://10.1.1.1:2376"}, {"DOCKER_CERT_PATH", "/certs"}},
       "",
       "",
       "",
       {.Host = "tcp://10.1.1.1:2376", .TLSCertPath = "/certs", .Negotiate = true}},
      {"environment version pins and stops negotiation",
       {{"DOCKER_API_VERSION", "1.40"}},
       "",
       "",
       "",
       {.Host = "unix:///var/run/docker.sock", .APIVersion = "1.40"}},
      {"settings win",
       {{"DOCKER_HOST", "tcp://a:1"}, {"DOCKER_CERT_PATH", "/env"}, {"DOCKER_API_VERSION", "1.40"}},
       "unix:///run/d.sock",
       "/cfg",
       "1.41",
       {.Host = "unix:///run/d.sock", .TLSCertPath = "/cfg", .APIVersion = "1.41"}},
      {"leading v stripped",
       {},
       "",
       "",
       "v1.41",
       {.Host = "unix:///var/run/docker.sock", .APIVersion = "1.41"}},
      {"only a v: neither version nor negotiation",
       {},
       "",
       "",
       "v",
       {.Host = "unix:///var/run/docker.sock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientConfig got = ResolveClientConfig(Env(c.env), c.host, c.tls, c.api);
    // Comparing field by field makes a failure show which field differs; operator== would merely
    // report that the two are unequal.
    EXPECT_EQ(got.Host, c.want.Host);
    EXPECT_EQ(got.TLSCertPath, c.want.TLSCertPath);
    EXPECT_EQ(got.APIVersion, c.want.APIVersion);
    EXPECT_EQ(got.Negotiate, c.want.Negotiate);
  }
}

// Checks the version prefix as the engine sees it, not just what the client reports. With a daemon
// at 1.47 the lower of 1.47 and 1.45 is used, so the path starts with /v1.45; a pinned 1.40 is
// used as it stands, whatever the daemon says.
TEST(DockerClientTest, VersionPrefixByConfiguration) {
  struct Case {
    std::string server;
    ClientConfig config;
    std::string want;
  };
  FakeEngine engine;
  const std::vector<Case> cases = {
      {"1.41", {.Negotiate = true}, "1.41"},
      {"1.47", {.Negotiate = true}, "1.45"},  // never above what the client speaks
      {"", {.Negotiate = true}, "1.24"},      // a daemon without the header
      {"1.41", {.APIVersion = "1.40"}, "1.40"},
      {"1.41", {}, "1.45"},  // the built-in default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " -> " + c.want);
    // This must be set before the client's first request, because a negotiating client reads the
    // daemon's version then and keeps the result. For the same reason each case builds a new
    // client.
    engine.api_version = c.server;
    ClientConfig cfg = c.config;
    cfg.Host = engine.Host();
    auto client = DockerClient::New(cfg);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto version = (*client)->ServerVersion(Context());
    ASSERT_TRUE(version.has_value()) << version.error().Text();
    // back() picks the latest request, so a negotiation ping sent just before it does not disturb
    // the check.
    EXPECT_EQ(engine.Requests().back().path, "/version");
    EXPECT_EQ(engine.Requests().back().version, c.want);
    // After the request the client reports the negotiated version; before it, a negotiating client
    // would still have reported 1.45.
    EXPECT_EQ((*client)->APIVersion(), c.want);
  }
}

// New rejects these addresses itself, before any request. They cover an unsupported scheme, a
// relative socket path, an empty host, a missing scheme and a path after the host.
TEST(DockerClientTest, HostsItCannotUse) {
  for (const char* host : {"ftp://x", "unix://relative.sock", "tcp://", "nohost", "tcp://a/b"}) {
    SCOPED_TRACE(host);
    auto client = DockerClient::New(ClientConfig{.Host = host});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(), fmt::format("unable to parse docker host `{}`", host));
  }
  // Here the address is well formed, so the failure comes from the TLS files, which New reads at
  // once. Nothing has to listen on port 1.
  auto client =
      DockerClient::New(ClientConfig{.Host = "tcp://127.0.0.1:1", .TLSCertPath = "/nonexistent"});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Text(),
            "could not read CA certificate: open /nonexistent/ca.pem: no such file or directory");
}

// The engine accepts the wait call but holds its answer back, so the context's deadline is what
// has to end the call.
TEST(DockerClientTest, CallsEndWithTheirContext) {
  FakeEngine engine;
  engine.Handle("POST", "/containers/*/wait", [](const FakeEngine::Request&) {
    FakeEngine::Reply r = FakeEngine::Json(200, R"({"StatusCode":0})");
    // The predicate never turns true, so the reply is not released while the client waits.
    r.hold_until = [] { return false; };
    return r;
  });
  auto client = DockerClient::New(ClientConfig{.Host = engine.Host(), .Negotiate = true});
  ASSERT_TRUE(client.has_value());
  // The deadline covers everything ContainerWait does, including the version negotiation that its
  // first request sets off.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  auto waited = (*client)->ContainerWait(ctx, "c1");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));
  // The limit of 2 s is ten times the 200 ms deadline: slack for a slow machine, yet enough to
  // show that the call does not go on waiting for the daemon.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Both replies carry a 2xx status, so Do succeeds and the errors come from decoding the body. A
// Version that is a number is reported just like a missing one.
TEST(DockerClientTest, AnswersItCannotDecode) {
  FakeEngine engine;
  engine.Handle("GET", "/version", [](const FakeEngine::Request&) {
    return FakeEngine::Json(200, R"({"Version":7})");
  });
  engine.Handle("POST", "/containers/create",
                [](const FakeEngine::Request&) { return FakeEngine::Json(201, "not json"); });
  auto client = DockerClient::New(ClientConfig{.Host = engine.Host(), .Negotiate = true});
  ASSERT_TRUE(client.has_value());
  auto version = (*client)->ServerVersion(Context());
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().Text(), "decode version response: no Version member");
  auto id = (*client)->ContainerCreate(Context(), "x", "{}");
  ASSERT_FALSE(id.has_value());
  // Only the start is compared, because the rest of the text is the JSON library's own description
  // of the parse error.
  EXPECT_THAT(id.error().Text(),
              ::testing::StartsWith("decode create response: [json.exception.parse_error"));
}

// The error text comes from the first source that fits: the JSON "message" member, then the plain
// body without its trailing newline, then the status code with its reason phrase when the body is
// empty.
TEST(DockerErrorsTest, DaemonErrorsReadLikeTheDockerClient) {
  Error e = DockerAPIError(404, R"({"message":"No such container: cvn-build-x"})");
  EXPECT_EQ(e.Text(), "Error response from daemon: No such container: cvn-build-x");
  // The not-found kind has to survive Wrap, since callers add context to an error before others
  // test its kind.
  EXPECT_TRUE(IsNotFound(Wrap(e, "look")));
  EXPECT_FALSE(IsConflict(e));
  EXPECT_EQ(DockerAPIError(500, "").Text(),
            "Error response from daemon: 500 Internal Server Error");
  EXPECT_EQ(DockerAPIError(502, "bad gateway\n").Text(), "Error response from daemon: bad gateway");
  EXPECT_TRUE(IsConflict(DockerAPIError(409, R"({"message":"in use"})")));
}

// A Docker log frame is an 8-byte header, holding the stream type and the payload length, followed
// by the payload. The demuxer must carry a partial header or payload over from one Feed to the
// next.
TEST(LogDemuxerTest, SplitsFramesArrivingInAnyPieces) {
  // Stdout and stderr go to the same output in arrival order, so "err " and "two\n" join into one
  // line, and the empty frame between them adds nothing. The last payload is 307200 bytes, far
  // larger than a 4096-byte piece.
  const std::string stream = Frame(1, "out one\n") + Frame(2, "err ") + Frame(0, "") +
                             Frame(1, "two\n") + Frame(2, std::string(300 << 10, 'x'));
  // Pieces of 3 bytes split the headers. Pieces of 8 first deliver a header alone, and the fourth
  // piece holds the payload "err " plus half of the next header. The last size passes all frames
  // in a single Feed.
  for (std::size_t piece : {std::size_t{3}, std::size_t{8}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    StringOutput out;
    LogDemuxer demux(&out);
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      // substr stops at the end of the stream, so the final piece may be shorter than the others.
      ASSERT_TRUE(demux.Feed(std::string_view(stream).substr(i, piece)).has_value());
    }
    EXPECT_EQ(out.Text(), "out one\nerr two\n" + std::string(300 << 10, 'x'));
  }
  StringOutput out;
  LogDemuxer demux(&out);
  // Type 3 carries an error of the daemon itself: its payload becomes the error text instead of
  // log output.
  auto st = demux.Feed(Frame(3, "daemon broke"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "error from daemon in stream: daemon broke");
  // A fresh demuxer keeps the failure above from influencing the check of an unknown stream type.
  LogDemuxer bad(&out);
  st = bad.Feed(Frame(7, "x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Unrecognized input header: 7");
}

// Without a user name there is no login, so the result is empty even though a password is given;
// ImagePull takes an empty value as no credentials.
TEST(RegistryAuthTest, EncodesTheLoginOrNothing) {
  EXPECT_EQ(RegistryAuth("", "secret", "127.0.0.1:5000"), "");
  // In standard Base64 a "?" or ">" can produce "/" or "+" when it falls third in a group of three
  // bytes, which is what the alphabet check below looks for.
  const std::string auth = RegistryAuth("builder", "p?ss>", "127.0.0.1:5000");
  EXPECT_EQ(auth.size() % 4, 0u);                          // padded
  EXPECT_EQ(auth.find_first_of("+/"), std::string::npos);  // URL-safe alphabet
  // The padding is stripped from a copy before decoding.
  std::string b64 = auth;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  auto json = Base64URLDecode(b64);
  ASSERT_TRUE(json.has_value());
  // Comparing parsed values leaves member order and spacing free.
  EXPECT_EQ(nlohmann::json::parse(*json),
            nlohmann::json::parse(
                R"({"username":"builder","password":"p?ss>","serveraddress":"127.0.0.1:5000"})"));
}

// The hint depends on the image's own name, meaning the last path component without its tag, and
// not on the registry or the directories before it.
TEST(PullHintTest, MacOSImagesGetTheirOwnHint) {
  const std::string mac = pullHint("macos:latest");
  EXPECT_EQ(mac,
            "no release publishes the macOS image, because it contains the Apple SDK; push it for "
            "this version with scripts/push-macos-image.sh, and check build.macos_image_prefix, "
            "build.image_tag and build.registry -- see docs/macos-sdk.md");
  const std::string other = pullHint("cvn/linux:latest");
  EXPECT_EQ(other,
            "build it with scripts/builder-images.sh, check build.image_prefix and build.image_tag "
            "match the tags it produced, and check build.registry if the registry is private");
  // The colon of the registry port must not be mistaken for the start of the tag.
  EXPECT_EQ(pullHint("127.0.0.1:5000/cvn/macos:v1"), mac);
  EXPECT_EQ(pullHint("reg/godot-macos:v1"), mac);
  // A name that ends in "macos", such as godot-macos, counts as the macOS image; one that merely
  // starts with it does not, and neither does a registry host called macos.example.
  EXPECT_EQ(pullHint("reg/macos-tools:v1"), other);
  EXPECT_EQ(pullHint("macos.example/cvn/linux:v1"), other);
}

// The job id is lowered before use, and the suffixes follow the complete build name, so the three
// containers of a job share one prefix.
TEST(ContainerNameTest, LowerCaseJobIdAndSidecarSuffixes) {
  EXPECT_EQ(containerName("01HZX9ABC"), "cvn-build-01hzx9abc");
  EXPECT_EQ(primeContainerName("01HZX9ABC"), "cvn-build-01hzx9abc-prime");
  EXPECT_EQ(glueContainerName("01HZX9ABC"), "cvn-build-01hzx9abc-glue");
}

// CPUs become billionths of a CPU: 1.5 gives 1500000000, and 0.3333333333 gives 333333333 with the
// remaining fraction lost. Memory passes through unchanged.
TEST(HostConfigTest, Resources) {
  job::Workspace ws;
  ws.Dir = "/w/j";
  struct Case {
    double cpus;
    std::int64_t memory;
    std::int64_t want_nano;
  };
  for (const Case& c :
       std::vector<Case>{{1.5, 0, 1500000000}, {0, 1 << 30, 0}, {0.3333333333, 5, 333333333}}) {
    Options o;
    o.WorkspaceMount = "bind";
    o.CPUs = c.cpus;
    o.Memory = c.memory;
    auto host = DockerRunnerPeer::HostConfigFor(*DockerRunnerPeer::New(nullptr, o), ws, "");
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->NanoCpus, c.want_nano);
    EXPECT_EQ(host->Memory, c.memory);
    const std::string body = CreateBody(ContainerConfig{}, *host);
    // A zero CPU limit is left out of the JSON altogether, not sent as 0.
    EXPECT_EQ(body.find("NanoCpus") != std::string::npos, c.want_nano != 0);
  }
}

// A daemon stand-in on 127.0.0.1 that speaks TLS, demands a client certificate signed by its CA
// and answers every request as a ping.
class TlsDaemon {
 public:
  // Everything Serve uses is ready before the thread starts. Since listen comes first too, a
  // client may connect as soon as the constructor returns; the connection then waits in the
  // backlog until it is accepted.
  TlsDaemon(const std::string& cert, const std::string& key, const std::string& ca) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    // SSL_VERIFY_PEER by itself asks for a client certificate but lets a client without one
    // through; the second flag makes the handshake fail in that case.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    // The address was bound with port 0, so the kernel picked a free port, and this call reads it
    // back into addr.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsDaemon() {
    // Shutting down the listening socket makes a blocked accept4 fail, which ends Serve. The join
    // has to come before SSL_CTX_free because Serve creates its sessions from ctx_.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Counts completed handshakes, not connections. It is atomic because the test reads it while the
  // Serve thread increments it.
  int handshakes() const { return handshakes_; }

 private:
  // Handles one connection at a time and one request per connection, then closes it, so a client
  // has to connect again for its next request.
  void Serve() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // SSL_accept returns 1 only when the handshake completes, including the check of the
      // client's certificate. Otherwise control drops to the cleanup below and the loop accepts
      // the next client.
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string req;
        char buf[4096];
        // A request may arrive in several reads, so they are gathered until the blank line that
        // ends the headers.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        // A reply to HEAD carries the same headers as one to GET, Content-Length 2 included, but
        // no body; sending "OK" there would break the protocol.
        const std::string body = req.starts_with("HEAD") ? "" : "OK";
        const std::string resp =
            "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\n" +
            body;
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        // Sends the TLS close notice, so the client sees an orderly end and not a truncated
        // stream.
        SSL_shutdown(ssl);
      }
      // A refused handshake leaves entries in this thread's OpenSSL error queue, which would
      // otherwise linger into the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open.
      close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// Runs openssl with `args` in `dir`.
void OpenSSL(const std::string& dir, std::vector<std::string> args) {
  // The arguments are passed as a list, so a subject with spaces such as "/CN=cvn test ca" stays
  // one argument. ASSERT_TRUE needs a function returning void, and on failure it leaves this
  // function, not the calling test.
  ProcessOptions p;
  p.argv = {"openssl"};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env = Environ();
  p.dir = dir;
  auto res = RunProcess(Context(), p);
  ASSERT_TRUE(res.has_value()) << WrapProcessError(res.error(), "openssl").Text();
}

// A CA in `dir` (ca.pem) that signed a certificate for `name` (<name>.pem, <name>-key.pem).
void MakeCertificates(const std::string& dir,
                      const std::vector<std::pair<std::string, std::string>>& certs) {
  // The CA must exist before the loop, since each signing reads ca.pem and ca-key.pem. With -nodes
  // the keys are stored unencrypted, so openssl never asks for a passphrase.
  OpenSSL(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca-key.pem", "-out",
                "ca.pem", "-days", "1", "-subj", "/CN=cvn test ca"});
  for (const auto& [name, ext] : certs) {
    // The temporary stream is closed at the end of this statement, so the extension file is fully
    // written before openssl reads it.
    std::ofstream(dir + "/" + name + ".ext") << ext << "\n";
    OpenSSL(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + "-key.pem", "-out",
                  name + ".csr", "-subj", "/CN=" + name});
    // The extensions are given here through -extfile, because signing a request does not copy
    // extensions from it by default.
    OpenSSL(dir,
            {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
             "-CAcreateserial", "-out", name + ".pem", "-days", "1", "-extfile", name + ".ext"});
  }
}

// Three clients meet the same daemon: one with the right CA and certificate, one that trusts a
// different CA, and one without a client certificate.
TEST(DockerClientTest, TlsWithClientCertificates) {
  const testsupport::TempDir tmp("cvn-docker-tls");
  const std::string dir = tmp.path();
  const std::string good = dir + "/good", other = dir + "/other";
  std::filesystem::create_directories(good);
  std::filesystem::create_directories(other);
  MakeCertificates(
      good, {{"server", "subjectAltName=IP:127.0.0.1"}, {"client", "extendedKeyUsage=clientAuth"}});
  MakeCertificates(other, {{"client", "extendedKeyUsage=clientAuth"}});
  // The client's directory layout: ca.pem, cert.pem, key.pem.
  const std::string certs = dir + "/certs", untrusted = dir + "/untrusted";
  std::filesystem::create_directories(certs);
  std::filesystem::create_directories(untrusted);
  // The untrusted directory gets the valid client pair and differs from certs in ca.pem alone, so
  // a refusal there comes from the client's check of the daemon.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {good + "/ca.pem", certs + "/ca.pem"},
           {good + "/client.pem", certs + "/cert.pem"},
           {good + "/client-key.pem", certs + "/key.pem"},
           {other + "/ca.pem", untrusted + "/ca.pem"},  // does not know the daemon's CA
           {good + "/client.pem", untrusted + "/cert.pem"},
           {good + "/client-key.pem", untrusted + "/key.pem"}}) {
    std::filesystem::copy_file(from, to);
  }
  TlsDaemon daemon(good + "/server.pem", good + "/server-key.pem", good + "/ca.pem");
  const std::string host = fmt::format("tcp://127.0.0.1:{}", daemon.port());

  auto client =
      DockerClient::New(ClientConfig{.Host = host, .TLSCertPath = certs, .Negotiate = true});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
  Status ping = (*client)->Ping(ctx);
  EXPECT_TRUE(ping.has_value()) << ping.error().Text();
  // The daemon announces 1.41, which is below 1.45, so this value shows that the ping over TLS
  // also negotiated.
  EXPECT_EQ((*client)->APIVersion(), "1.41");
  EXPECT_GE(daemon.handshakes(), 1);

  // A daemon certificate that the configured CA did not sign is refused.
  auto wary =
      DockerClient::New(ClientConfig{.Host = host, .TLSCertPath = untrusted, .Negotiate = true});
  // New succeeds because the files are readable; the daemon's certificate is not judged until a
  // connection is made.
  ASSERT_TRUE(wary.has_value());
  Status refused = (*wary)->Ping(ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("certificate"))
      << refused.error().Text();
  // Without a client certificate the daemon refuses us.
  const int before = daemon.handshakes();
  auto anonymous = DockerClient::New(
      ClientConfig{.Host = fmt::format("https://127.0.0.1:{}", daemon.port()), .Negotiate = true});
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_FALSE((*anonymous)->Ping(ctx).has_value());
  // An unchanged count shows that the failed ping never got through a complete handshake.
  EXPECT_EQ(daemon.handshakes(), before);
}

// Gives the same prepared list or error for any name, so the distcc cases need no DNS.
class FakeResolver final : public Resolver {
 public:
  explicit FakeResolver(Result<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<std::string>> LookupHost(const Context&, std::string_view) override {
    return answer_;
  }

 private:
  Result<std::vector<std::string>> answer_;
};

// Each row checks both the host list and the exact notes passed to the callback; an empty notes
// list means that nothing may be reported.
TEST(DistccTest, HostListsAndNotes) {
  struct Case {
    std::string name;
    DistccOptions options;
    std::string platform;
    Result<std::vector<std::string>> answer;
    std::string want;
    std::vector<std::string> notes;
  };
  const DistccOptions pool{
      .Enabled = true, .HostsService = "pool.cvn", .Port = 3632, .SlotsPerHost = 16};
  const std::vector<Case> cases = {
      {"disabled",
       {.Enabled = false, .Hosts = "a"},
       "linuxbsd",
       std::vector<std::string>{},
       "",
       {}},
      {"macos",
       pool,
       "macos",
       std::vector<std::string>{"10.0.0.1"},
       "",
       {"distcc: not used for platform macos; the compile servers carry no toolchain for it"}},
      {"static trimmed",
       {.Enabled = true,
        .Hosts = " \thost1/4 host2:3633/8\n",
        .HostsService = "pool",
        .Port = 1,
        .SlotsPerHost = 1},
       "windows",
       std::vector<std::string>{},
       "host1/4 host2:3633/8",
       {}},
      {"sorted as text",
       pool,
       "linuxbsd",
       std::vector<std::string>{"10.0.0.2", "10.0.0.10", "::1"},
       "10.0.0.10:3632/16 10.0.0.2:3632/16 [::1]:3632/16",
       {"distcc: 3 compile server(s) from pool.cvn"}},
      {"lookup error",
       pool,
       "linuxbsd",
       Error("lookup pool.cvn: no such host"),
       "",
       {"distcc: pool.cvn did not resolve (lookup pool.cvn: no such host); compiling locally"}},
      {"no addresses",
       pool,
       "linuxbsd",
       std::vector<std::string>{},
       "",
       {"distcc: pool.cvn resolved to no addresses; compiling locally"}},
      {"neither set",
       {.Enabled = true, .Port = 3632},
       "linuxbsd",
       std::vector<std::string>{"x"},
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver(c.answer);
    std::vector<std::string> notes;
    spec::BuildSpec s;
    s.Platform = c.platform;
    // The callback copies each note into a string, because a string_view need not stay valid after
    // the call returns.
    const std::string got = distccHosts(
        Context(), c.options, resolver, logging::Logger(),
        [&](std::string_view n) { notes.emplace_back(n); }, s);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(notes, c.notes);
  }
}

// The configured 64 jobs apply when there are compile servers. With an empty host list, or with
// Jobs at 0, the count passed in, 8, is used; the 16 slots of the host entry do not change it.
TEST(DistccTest, JobCount) {
  DistccOptions o{.Enabled = true, .Jobs = 64};
  EXPECT_EQ(distccJobs(o, 8, "a:3632/16"), 64);
  EXPECT_EQ(distccJobs(o, 8, ""), 8);
  o.Jobs = 0;
  EXPECT_EQ(distccJobs(o, 8, "a:3632/16"), 8);
}

TEST(SystemResolverTest, LocalhostFromTheHostsFile) {
  auto resolver = SystemResolver();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
  auto addrs = resolver->LookupHost(ctx, "localhost");
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
  // Contains allows further addresses, as many machines also map localhost to ::1.
  EXPECT_THAT(*addrs, ::testing::Contains("127.0.0.1"));
  std::vector<std::string> unique = *addrs;
  // std::unique detects equal neighbours only, so the copy is sorted first; if it returns end(),
  // nothing was a duplicate.
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());  // each address once

  // The context is canceled before the lookup starts, so even a name that resolves locally must
  // give the context's error.
  auto [done, stop] = WithCancel(Context());
  stop();
  auto canceled = resolver->LookupHost(done, "localhost");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().Text(), "context canceled");
}

}  // namespace
}  // namespace cvn::runner
