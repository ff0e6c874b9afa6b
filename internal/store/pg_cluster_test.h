// Test support: a PostgreSQL cluster of the test's own (initdb and pg_ctl on a free loopback
// port, in a temporary directory), for tests that stop and start the server. Restarting the
// shared test server would disturb every other test; this one belongs to the test alone and is
// removed with it.
//
// When the test runs as root the cluster runs as the postgres user (initdb refuses root). Not
// thread-safe: one thread drives a Cluster.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace cvn::store::testing {

// The directory of the PostgreSQL server programs (initdb, pg_ctl), or empty when none is
// installed.
inline std::string PgBinDir() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates = {"/usr/lib/postgresql/15/bin"};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    candidates.push_back(e.path() / "bin");
  }
  for (const auto& c : candidates) {
    if (fs::exists(c / "initdb") && fs::exists(c / "pg_ctl")) return c.string();
  }
  return "";
}

// A loopback TCP port that was free a moment ago, or -1.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The cluster; Init makes and starts it, the destructor stops it at once and removes its files.
class Cluster {
 public:
  Cluster() = default;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster() {
    if (started_) {
      IgnoreError(PgCtl({"stop", "-m", "immediate", "-w"}),
                  "its files are removed next; an immediate stop needs no report");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  Status Init() {
    namespace fs = std::filesystem;
    bin_ = PgBinDir();
    if (bin_.empty()) return Error("postgresql server binaries not found");
    char tmpl[] = "/tmp/cvn-pg-cluster-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return ErrnoError("mkdtemp", tmpl);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    if (::getuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return Error("no postgres user to run the cluster as");
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return ErrnoError("chown", dir_);
    }
    port_ = FreePort();
    if (port_ < 0) return Error("no free loopback port");
    CVN_RETURN_IF_ERROR(Run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A",
                             "trust", "-E", "UTF8", "--locale=C", "--no-sync"}));
    return Start();
  }

  Status Start() {
    CVN_RETURN_IF_ERROR(PgCtl({"start", "-w", "-t", "60", "-l", dir_ + "/server.log", "-o",
                               "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                                   " -k " + dir_ + " -c fsync=off"}));
    started_ = true;
    return OkStatus();
  }

  // A fast shut-down: sessions are ended, the data stays for the next Start.
  Status Stop() {
    CVN_RETURN_IF_ERROR(PgCtl({"stop", "-m", "fast", "-w", "-t", "60"}));
    started_ = false;
    return OkStatus();
  }

  // The URL of the cluster's postgres database.
  std::string URL() const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
  }

 private:
  Status PgCtl(std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_ + "/pg_ctl", "-D", dir_ + "/data"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(std::move(argv));
  }

  Status Run(std::vector<std::string> argv) {
    if (::getuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    std::string what = "run " + argv.back();
    ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(120));
    auto out = RunProcess(ctx, std::move(opts));
    if (!out) return WrapProcessError(out.error(), what);
    return OkStatus();
  }

  std::string bin_;
  std::string dir_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace cvn::store::testing
