// The API server as the download benchmark (download_wrk.sh) measures it: the real route table and
// middleware over a file-system artifact store holding one large artifact, on a loopback port of
// its own; and, when CVN_TEST_S3_ENDPOINT names an S3 server, a second server over an S3 store
// that answers the same route with a presigned redirect.
//
//   download_bench_server <store-root> [artifact-bytes, default 1 GiB]
//
// Prints "addr=<ip:port>", "path=<route of the artifact>", "file=<its file on disk>",
// "s3addr=<ip:port>" (when S3 is configured) and "pid=<pid>" once it serves, then runs until
// SIGINT or SIGTERM. The API token guard is replaced by one that admits every request: the
// benchmark measures delivery, and token checks have benchmarks of their own.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/artifact/fs_store.h"
#include "internal/artifact/s3_store.h"
#include "internal/artifact/s3_store_peer_test.h"
#include "internal/base/crypto.h"
#include "internal/base/io.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"
#include "internal/logging/logger.h"

using namespace cvn;

namespace {

constexpr std::string_view kJob = "01JQBENCHDOWNLOAD000000000";
constexpr std::string_view kName = "godot.linuxbsd.editor.x86_64";

// `left` bytes of a repeated random block: incompressible enough, cheap to make.
class Filler final : public Reader {
 public:
  explicit Filler(std::size_t n) : left_(n), block_(RandomBytes(1 << 20).value()) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), left_, block_.size() - pos_});
    std::copy_n(block_.data() + pos_, n, buf.data());
    pos_ = (pos_ + n) % block_.size();
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
  std::string block_;
  std::size_t pos_ = 0;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "download bench server: %s\n", what.c_str());
  return 1;
}

httpapi::HandlerFunc Serve(const httpapi::Server& api) {
  httpapi::RouteBindings b = api.Bindings();
  b.guards["token"] = [](httpapi::HandlerFunc next) { return next; };
  return api.HandlerWith(b).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: download_bench_server <store-root> [artifact-bytes]");
  const std::size_t bytes = argc > 2 ? std::stoull(argv[2]) : (std::size_t{1} << 30);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto fs = artifact::NewFSStore(argv[1]);
  Filler filler(bytes);
  auto put = fs->Put(Context(), kJob, kName, filler);
  if (!put) return Fail(put.error().Text());

  const logging::Logger log =
      logging::New(std::make_shared<logging::LevelVar>(logging::kLevelWarn));
  httpapi::Server api;
  api.Artifacts = fs.get();
  api.Log = log;
  httpserver::HttpServerOptions options;
  options.addr = "127.0.0.1:0";
  options.log = log;
  auto server = httpserver::HttpServer::Start(options, Serve(api), Context());
  if (!server) return Fail(server.error().Text());
  const std::string path = fmt::format("/api/v1/builds/{}/artifacts/{}", kJob, kName);
  std::printf("addr=%s\npath=%s\nfile=%s/%s/%s\n", (*server)->Addr().c_str(), path.c_str(), argv[1],
              std::string(kJob).c_str(), std::string(kName).c_str());

  // The redirect: a small artifact in S3, linked rather than carried.
  std::shared_ptr<artifact::S3Store> s3;
  httpapi::Server linked;
  std::unique_ptr<httpserver::HttpServer> s3_server;
  if (const char* endpoint = std::getenv("CVN_TEST_S3_ENDPOINT"); endpoint && *endpoint) {
    artifact::S3Config cfg;
    cfg.Endpoint = endpoint;
    cfg.Bucket = "cvn-bench-" + HexEncode(RandomBytes(6).value());
    cfg.UsePathStyle = true;
    const char* key = std::getenv("CVN_TEST_S3_ACCESS_KEY_ID");
    const char* secret = std::getenv("CVN_TEST_S3_SECRET_ACCESS_KEY");
    cfg.AccessKeyID = key ? key : "S3RVER";
    cfg.SecretAccessKey = secret ? secret : "S3RVER";
    auto made = artifact::NewS3Store(Context(), cfg);
    if (!made) return Fail(made.error().Text());
    s3 = *made;
    if (auto st = artifact::S3StorePeer::ClientOf(*s3).CreateBucket(Context(), cfg.Bucket); !st) {
      return Fail(st.error().Text());
    }
    Filler small(1 << 20);
    if (auto p = s3->Put(Context(), kJob, kName, small); !p) return Fail(p.error().Text());
    linked.Artifacts = s3.get();
    linked.Log = log;
    linked.DownloadTTL = std::chrono::minutes(5);
    auto started = httpserver::HttpServer::Start(options, Serve(linked), Context());
    if (!started) return Fail(started.error().Text());
    s3_server = std::move(*started);
    std::printf("s3addr=%s\n", s3_server->Addr().c_str());
  }
  std::printf("pid=%d\n", static_cast<int>(getpid()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  if (s3_server) {
    IgnoreError(s3_server->Shutdown(std::chrono::seconds(5)),
                "the process is ending; the main server's drain decides the exit status");
  }
  const Status drained = (*server)->Shutdown(std::chrono::seconds(5));
  return drained ? 0 : 1;
}
