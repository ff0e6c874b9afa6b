// A throw-away database for a benchmark: created fresh (from template0) on the PostgreSQL server
// that CVN_TEST_DATABASE_URL names (scripts/services.sh start prints it), with stores opened on
// it, and dropped WITH (FORCE) when the object goes.
//
// A benchmark keeps one in a function-local static, so the database lives for the process and is
// dropped at exit. Not thread-safe: open the stores before the measured threads start.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/store/dsn.h"
#include "internal/store/pool.h"
#include "internal/store/postgres.h"

namespace cvn::bench {

class BenchDatabase {
 public:
  // Creates database `<prefix><12 hex digits>`. Errors: CVN_TEST_DATABASE_URL unset or not
  // parseable, or the server's CREATE DATABASE error.
  static Result<std::unique_ptr<BenchDatabase>> Create(std::string_view prefix) {
    const char* server = std::getenv("CVN_TEST_DATABASE_URL");
    if (server == nullptr || *server == '\0') {
      return Error("CVN_TEST_DATABASE_URL is not set (scripts/services.sh start)");
    }
    auto cfg = store::ParseConfig(server);
    auto u = URL::Parse(server);
    if (!cfg || !u) return Error("cannot parse CVN_TEST_DATABASE_URL");
    std::unique_ptr<BenchDatabase> db(new BenchDatabase(store::Pool(std::move(*cfg))));
    const std::string name = std::string(prefix) + HexEncode(RandomBytes(6).value());
    CVN_RETURN_IF_ERROR(
        db->admin_.Exec(Context(), "CREATE DATABASE " + name + " TEMPLATE template0"));
    db->name_ = name;
    u->Path = "/" + name;
    u->RawPath.clear();
    db->url_ = u->String();
    return db;
  }

  // Closes every store that Open made, then drops the database.
  ~BenchDatabase() {
    for (const auto& pg : stores_) pg->Close();
    if (!name_.empty()) {
      IgnoreError(admin_.Exec(Context(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"),
                  "cleanup only; a leftover database has a name of its own and is in no run's way");
    }
    admin_.Close();
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  // The database's URL, for pools and tools of the benchmark's own (pgbench).
  const std::string& url() const { return url_; }

  // A store on the database with at most `max_conns` sessions; the first one migrates the
  // schema. The store is closed when this object goes, whoever else still holds it.
  Result<std::shared_ptr<store::Postgres>> Open(std::int32_t max_conns) {
    CVN_ASSIGN_OR_RETURN(
        std::unique_ptr<store::Postgres> pg,
        store::OpenWith(Context(), {.DSN = url_, .SkipBootstrap = true, .MaxConns = max_conns}));
    stores_.push_back(std::move(pg));
    return stores_.back();
  }

 private:
  explicit BenchDatabase(store::Pool admin) : admin_(std::move(admin)) {}

  store::Pool admin_;  // the server's maintenance database
  std::string name_;   // empty until created
  std::string url_;
  std::vector<std::shared_ptr<store::Postgres>> stores_;
};

}  // namespace cvn::bench
