// Opening the store where no database answers, and the migration listing.
#include "internal/store/postgres.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "internal/store/migrate.h"

namespace cvn::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A loopback socket; listening (but never accepting) when asked, else bound and closed again so
// that nothing answers on its port.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(OpenWithTest, AStringTheClientCannotParseIsReportedWithoutItsText) {
  auto pg = OpenWith(Context(), {.DSN = "host=db password='s3cret"});
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().Text(), "parse database dsn: invalid connection string");
  EXPECT_EQ(pg.error().Cause(), nullptr);
}

TEST(OpenWithTest, AFailedConnectionNamesOnlyTheRedactedLocation) {
  LoopbackPort closed(false);
  std::string dsn =
      "postgres://cvn:s3cret@127.0.0.1:" + std::to_string(closed.port()) + "/cvn?sslmode=disable";
  auto pg = OpenWith(Context(), {.DSN = dsn});
  ASSERT_FALSE(pg);
  EXPECT_THAT(
      pg.error().Text(),
      StartsWith("connect to database at 127.0.0.1:" + std::to_string(closed.port()) + "/cvn: "));
  EXPECT_THAT(pg.error().Text(), Not(HasSubstr("s3cret")));
}

TEST(OpenWithTest, TheConnectTimeOutBoundsAServerThatNeverAnswers) {
  LoopbackPort silent(true);  // accepts the TCP connection, then says nothing
  std::string dsn =
      "postgres://cvn@127.0.0.1:" + std::to_string(silent.port()) + "/cvn?sslmode=disable";
  auto started = Clock::now();
  auto pg = OpenWith(Context(), {.DSN = dsn, .ConnectTimeout = milliseconds(300)});
  ASSERT_FALSE(pg);
  EXPECT_LT(Clock::now() - started, seconds(5));
  EXPECT_TRUE(Is(pg.error(), ErrDeadlineExceeded)) << pg.error().Text();
  EXPECT_THAT(pg.error().Text(), HasSubstr("timeout after 300ms"));

  // The caller's own context ends the attempt just as well.
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(200));
  auto pg2 = OpenWith(ctx, {.DSN = dsn});
  ASSERT_FALSE(pg2);
  EXPECT_TRUE(Is(pg2.error(), ErrDeadlineExceeded));
}

class ListFS final : public MigrationFS {
 public:
  explicit ListFS(std::vector<MigrationEntry> entries, bool fail = false)
      : entries_(std::move(entries)), fail_(fail) {}
  // MigrationFS:
  Result<std::vector<MigrationEntry>> List() const override {
    if (fail_) return Error("open migrations: permission denied");
    return entries_;
  }
  Result<std::string> Read(std::string_view) const override { return std::string(); }

 private:
  std::vector<MigrationEntry> entries_;
  bool fail_;
};

TEST(MigrationNamesTest, OnlySqlFilesInByteOrder) {
  ListFS fs({{"0010_b.sql"},
             {"0002_a.sql"},
             {"README.md"},
             {"0003_upper.SQL"},
             {"0004_dir.sql", true},
             {"a.sql"},
             {"B.sql"},
             {"0001_x.sql.bak"}});
  auto names = migrationNames(fs);
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("0002_a.sql", "0010_b.sql", "B.sql", "a.sql"));

  auto failed = migrationNames(ListFS({}, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read migrations: open migrations: permission denied");
}

TEST(MigrationNamesTest, TheProgramCarriesTheSeventeenSchemaFiles) {
  auto names = migrationNames(EmbeddedMigrations());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names,
              ElementsAre("0001_catalog.sql", "0002_jobs.sql", "0003_hardening.sql",
                          "0004_public_logs.sql", "0005_anonymous_admission.sql",
                          "0006_abuse_bans.sql", "0007_execution_attempts.sql",
                          "0008_build_catalog_snapshot.sql", "0009_source_pins.sql",
                          "0010_nullable_module_minimums.sql", "0011_administrator_usage.sql",
                          "0012_module_maximums.sql", "0013_build_browser_indexes.sql",
                          "0014_module_version_ordering.sql", "0015_module_target_constraints.sql",
                          "0016_module_donation_url.sql", "0017_job_godot_version.sql"));
  auto text = EmbeddedMigrations().Read("0016_module_donation_url.sql");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("ADD COLUMN donation_url TEXT NOT NULL DEFAULT ''"));
  EXPECT_FALSE(EmbeddedMigrations().Read("0018_missing.sql"));
}

}  // namespace
}  // namespace cvn::store
