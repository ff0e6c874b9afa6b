// The API server as the HTTP benchmarks (http_wrk.sh) measure it: the real route table and
// middleware over a fresh PostgreSQL database (CVN_TEST_DATABASE_URL) seeded with a small
// catalog, on a loopback port of its own.
//
//   http_bench_server [header-timeout]
//
// Prints "addr=<ip:port>" and "pid=<pid>" on standard output once it serves, then runs until
// SIGINT or SIGTERM, drains, and drops its database. The optional header time-out ("10s" by
// default, the server's own) is raised for the idle-connection measurement, which must hold
// connections open longer than that.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "bench/bench_database.h"
#include "cmd/cvn-server/store_adapter.h"
#include "internal/base/duration.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"
#include "internal/logging/logger.h"

using namespace cvn;

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every later thread inherits the mask

  httpserver::HttpServerOptions options;
  options.addr = "127.0.0.1:0";
  if (argc > 1) {
    auto d = ParseDuration(argv[1]);
    if (!d) {
      std::fprintf(stderr, "header time-out: %s\n", d.error().Text().c_str());
      return 2;
    }
    options.header_timeout = *d;
  }

  auto db = bench::BenchDatabase::Create("cvn_bench_http_");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    return 1;
  }
  auto pg = (*db)->Open(16);
  if (!pg) {
    std::fprintf(stderr, "%s\n", pg.error().Text().c_str());
    return 1;
  }
  // A catalog of the size a real deployment lists: a dozen engine versions.
  Context ctx;
  for (int minor = 0; minor < 12; ++minor) {
    store::GodotVersion g;
    g.Name = "4." + std::to_string(minor) + " stable";
    g.Ref = "4." + std::to_string(minor) + "-stable";
    g.Major = 4;
    g.Minor = minor;
    g.IsDefault = minor == 11;
    if (auto st = (*pg)->UpsertGodotVersion(ctx, g); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
  }

  cmd::StoreCatalog catalog(**pg);
  httpapi::Server api;
  api.Catalog = &catalog;
  api.Log = logging::New(std::make_shared<logging::LevelVar>(logging::kLevelWarn));
  api.Ready = [&](const Context& c) { return (*pg)->Pool().Ping(c); };
  options.log = api.Log;

  Result<httpserver::HandlerFunc> handler = api.Handler();
  if (!handler) {
    std::fprintf(stderr, "%s\n", handler.error().Text().c_str());
    return 1;
  }
  auto server = httpserver::HttpServer::Start(options, *std::move(handler), Context());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("addr=%s\npid=%d\n", (*server)->Addr().c_str(), static_cast<int>(getpid()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  const Status drained = (*server)->Shutdown(std::chrono::seconds(5));
  server->reset();
  return drained ? 0 : 1;
}
