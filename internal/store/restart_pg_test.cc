// The pool across a PostgreSQL restart. The test runs its own throwaway cluster (initdb and
// pg_ctl on a free loopback port), so restarting it disturbs nothing else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/store/pg_test_util.h"
#include "internal/store/pool.h"

namespace cvn::store {
namespace {

namespace fs = std::filesystem;

std::string PgBinDir() {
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

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// A PostgreSQL cluster of this test's own, in a temporary directory, run as the postgres user
// when the test runs as root (initdb refuses root).
class Cluster {
 public:
  ~Cluster() {
    if (started_) IgnoreError(PgCtl({"stop", "-m", "immediate", "-w"}));
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  Status Init() {
    bin_ = PgBinDir();
    if (bin_.empty()) return Error("postgresql server binaries not found");
    char tmpl[] = "/tmp/cvn-store-restart-XXXXXX";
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

  Status Stop() {
    CVN_RETURN_IF_ERROR(PgCtl({"stop", "-m", "fast", "-w", "-t", "60"}));
    started_ = false;
    return OkStatus();
  }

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
    cancel();
    if (!out) return WrapProcessError(out.error(), what);
    return OkStatus();
  }

  std::string bin_;
  std::string dir_;
  int port_ = 0;
  bool started_ = false;
};

TEST(RestartPgTest, ThePoolRecoversAfterAServerRestart) {
  if (PgBinDir().empty()) {
    if (testing::ServicesRequired()) FAIL() << "postgresql server binaries not found";
    GTEST_SKIP() << "postgresql server binaries not found (install postgresql)";
  }
  Cluster cluster;
  auto st = cluster.Init();
  ASSERT_TRUE(st) << st.error().Text();

  Pool pool = testing::PoolFor(cluster.URL(), 2);
  Context ctx;
  auto held = pool.Acquire(ctx);  // a session checked out across the restart
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Exec(ctx, "SELECT 1"));
  // ... and one idle in the pool.
  ASSERT_TRUE(pool.Exec(ctx, "CREATE TABLE survives (v INT)"));
  ASSERT_TRUE(pool.Exec(ctx, "INSERT INTO survives VALUES (1)"));
  EXPECT_EQ(pool.Stats().total, 2);
  EXPECT_EQ(pool.Stats().idle, 1);

  st = cluster.Stop();
  ASSERT_TRUE(st) << st.error().Text();
  auto down = pool.Exec(ctx, "SELECT 1");
  EXPECT_FALSE(down);  // nothing listens while it is down
  st = cluster.Start();
  ASSERT_TRUE(st) << st.error().Text();

  // The next query after the restart succeeds, on a fresh session.
  auto row = pool.QueryRow(ctx, "SELECT count(*) FROM survives");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Get<std::int64_t>(0).value(), 1);

  // The session held across the restart fails once, is discarded when handed back, and its
  // place is filled again.
  EXPECT_FALSE(held->Exec(ctx, "SELECT 1"));
  held->Release();
  auto a = pool.Acquire(ctx);
  auto b = pool.Acquire(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Exec(ctx, "SELECT 1"));
  EXPECT_TRUE(b->Exec(ctx, "SELECT 1"));
  EXPECT_EQ(pool.Stats().total, 2);
  pool.Close();
}

}  // namespace
}  // namespace cvn::store
