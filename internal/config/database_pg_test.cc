// The connection string built from separate fields reaches libpq intact: a role, password,
// database name, application name and file path holding blanks, "+", quotes, "@", "/" and "%"
// are read back by libpq (PQconninfo) and by the server exactly as configured. Needs a real
// PostgreSQL: CVN_TEST_DATABASE_URL names it (scripts/services.sh starts one).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

namespace cvn::config {
namespace {

// A PGconn has to be finished even when connecting failed, so owning it in Conn lets a failed
// ASSERT leave a function early without leaking it.
struct PGconnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, PGconnFree>;

// PQexec can return null; the unique_ptr then skips this deleter, and PQresultStatus reports a
// null result as a fatal error, so callers need only check the status.
struct PGresultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, PGresultFree>;

// The values libpq parsed from a connection, by keyword.
std::map<std::string, std::string> ConnInfo(PGconn* conn) {
  std::map<std::string, std::string> out;
  PQconninfoOption* opts = PQconninfo(conn);
  for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    // Options without a value are left out, so info["user"] in ExpectIntact would then give an
    // empty string and fail the comparison rather than read a null pointer.
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

// Quotes `s` for use inside SQL, in double quotes as an identifier or as a string literal: the
// name a"b becomes "a""b". The connection is needed because escaping depends on its encoding. On
// failure libpq returns null and the result is empty.
std::string Escaped(PGconn* conn, const std::string& s, bool identifier) {
  char* e = identifier ? PQescapeIdentifier(conn, s.data(), s.size())
                       : PQescapeLiteral(conn, s.data(), s.size());
  std::string out = e != nullptr ? e : "";
  PQfreemem(e);
  return out;
}

class ConnStringPgTest : public ::testing::Test {
 protected:
  // Without a database the tests are skipped, or fail when CVN_TEST_REQUIRE_SERVICES is "1". Both
  // macros return from SetUp, but gtest still runs TearDown, which therefore checks admin_ first.
  void SetUp() override {
    const char* url = std::getenv("CVN_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') {
      const char* require = std::getenv("CVN_TEST_REQUIRE_SERVICES");
      if (require != nullptr && std::string(require) == "1") {
        FAIL() << "CVN_TEST_DATABASE_URL is not set";
      }
      GTEST_SKIP() << "CVN_TEST_DATABASE_URL is not set; start PostgreSQL with scripts/services.sh";
    }
    admin_.reset(PQconnectdb(url));
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    auto parsed = URL::Parse(url);
    ASSERT_TRUE(parsed.has_value());
    host_ = parsed->Hostname();
    port_ = parsed->Port().empty() ? 5432 : std::stoi(parsed->Port());

    auto suffix = RandomBytes(6);
    ASSERT_TRUE(suffix.has_value());
    // The random tag keeps runs that share one server from colliding. Six bytes give 12 hex
    // digits, so the role name is 31 bytes long, below the 63 at which PostgreSQL cuts
    // identifiers; a cut name would not compare equal.
    const std::string tag = HexEncode(*suffix);
    role_ = "cvn cfg+" + tag + " \"q\" 'a'@/%";
    // The closing "%2B" looks like an escape already: decoding once too often would turn it into
    // "+", and the comparison would show it.
    password_ = "p w+\"'@/%:?#&=;" + tag + " %2B";
    database_ = "cvn db+" + tag + " @/%'\"";
    Exec("CREATE ROLE " + Escaped(admin_.get(), role_, true) + " LOGIN PASSWORD " +
         Escaped(admin_.get(), password_, false));
    role_made_ = true;
    Exec("CREATE DATABASE " + Escaped(admin_.get(), database_, true) + " OWNER " +
         Escaped(admin_.get(), role_, true));
    database_made_ = true;
  }

  void TearDown() override {
    if (!admin_) return;
    // The database goes first, because PostgreSQL refuses to drop a role that still owns one.
    // FORCE ends sessions still connected to it, and IF EXISTS covers a CREATE that failed.
    if (database_made_) {
      Exec("DROP DATABASE IF EXISTS " + Escaped(admin_.get(), database_, true) + " WITH (FORCE)");
    }
    if (role_made_) Exec("DROP ROLE IF EXISTS " + Escaped(admin_.get(), role_, true));
  }

  // Pass one statement per call: PQexec runs several in one string as a single transaction, in
  // which CREATE DATABASE and DROP DATABASE are refused. A statement that returns rows fails the
  // status check.
  void Exec(const std::string& sql) {
    Res r(PQexec(admin_.get(), sql.c_str()));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(admin_.get());
  }

  DatabaseConfig Fields(const std::string& host) const {
    DatabaseConfig db;
    db.Host = host;
    db.Port = port_;
    db.User = role_;
    db.Password = password_;
    db.Name = database_;
    db.ApplicationName = "cvn config+test 'x' \"y\" 100%";
    // This file need not exist, since libpq does not open it with sslmode "disable"; only the
    // parsed path is compared.
    db.SSLRootCert = "/etc/cvn certs/root+ca@x%.pem";
    // The test server speaks no TLS; params replace the default sslmode.
    db.Params = {{"sslmode", "disable"}};
    return db;
  }

  // Checks what libpq parsed and what the server sees on `conn`.
  void ExpectIntact(PGconn* conn, const DatabaseConfig& db) {
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    auto info = ConnInfo(conn);
    EXPECT_EQ(info["user"], db.User);
    // Logging in does not prove the password by itself, as a server may be set up not to ask for
    // one.
    EXPECT_EQ(info["password"], db.Password);
    EXPECT_EQ(info["dbname"], db.Name);
    EXPECT_EQ(info["host"], db.Host);
    EXPECT_EQ(info["application_name"], db.ApplicationName);
    EXPECT_EQ(info["sslrootcert"], db.SSLRootCert);
    EXPECT_EQ(info["sslmode"], "disable");

    // The first half covers the client's parsing; this query asks the server which role, database
    // and application name it received.
    Res r(PQexec(conn,
                 "SELECT current_user, current_database(), current_setting('application_name')"));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    EXPECT_EQ(PQgetvalue(r.get(), 0, 0), db.User);
    EXPECT_EQ(PQgetvalue(r.get(), 0, 1), db.Name);
    EXPECT_EQ(PQgetvalue(r.get(), 0, 2), db.ApplicationName);
  }

  Conn admin_;
  std::string host_;
  int port_ = 5432;
  std::string role_, password_, database_;
  bool role_made_ = false, database_made_ = false;
};

TEST_F(ConnStringPgTest, OddValuesReachLibpqAndTheServerIntact) {
  DatabaseConfig db = Fields(host_);
  const std::string conninfo = db.ConnString();
  SCOPED_TRACE(conninfo);

  Conn direct(PQconnectdb(conninfo.c_str()));
  ExpectIntact(direct.get(), db);

  // The same string handed over as dbname with expand_dbname, as a pool may open it.
  const char* keywords[] = {"dbname", nullptr};
  const char* values[] = {conninfo.c_str(), nullptr};
  Conn expanded(PQconnectdbParams(keywords, values, 1));
  ExpectIntact(expanded.get(), db);
}

TEST_F(ConnStringPgTest, SocketDirectoryAsHost) {
  Res r(PQexec(admin_.get(), "SHOW unix_socket_directories"));
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK);
  std::string dirs = PQgetvalue(r.get(), 0, 0);
  // The setting may list several directories: "/run/pg, /tmp" gives "/run/pg". Without a comma,
  // find returns npos and substr takes the whole text.
  std::string dir = dirs.substr(0, dirs.find(','));
  if (dir.empty() || dir.front() != '/') GTEST_SKIP() << "the server has no socket directory";

  DatabaseConfig db = Fields(dir);
  Conn conn(PQconnectdb(db.ConnString().c_str()));
  ExpectIntact(conn.get(), db);
  // inet_server_addr() is null for a Unix socket, so this shows that the directory was not
  // bypassed for a TCP connection.
  Res local(PQexec(conn.get(), "SELECT inet_server_addr() IS NULL"));
  ASSERT_EQ(PQresultStatus(local.get()), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(local.get(), 0, 0), "t");  // connected over the socket
}

}  // namespace
}  // namespace cvn::config
