// pgbench as the baseline of the store benchmarks: a script in a temporary file, and a run of it
// with the extended query protocol (the one the store's pool uses) that reports its rate.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace cvn::bench {

// A pgbench script in a temporary file, removed when the object goes.
class PgbenchScript {
 public:
  // Writes `text` to a new file; path() is empty when the file could not be made.
  explicit PgbenchScript(std::string_view text) {
    char path[] = "/tmp/cvn-pgbench-XXXXXX.sql";
    const int fd = ::mkstemps(path, 4);
    if (fd < 0) return;
    ::close(fd);
    std::ofstream(path) << text;
    path_ = path;
  }
  ~PgbenchScript() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PgbenchScript(const PgbenchScript&) = delete;
  PgbenchScript& operator=(const PgbenchScript&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `pgbench -n -M extended -c <clients> -j <clients> <args...> -f <script> <url>`, ended
// after `timeout`; its transactions per second without the initial connection time.
inline Result<double> RunPgbench(const std::string& url, const PgbenchScript& script, int clients,
                                 const std::vector<std::string>& args, Duration timeout) {
  ProcessOptions opts;
  opts.argv = {"pgbench", "-n",
               "-M",      "extended",
               "-c",      std::to_string(clients),
               "-j",      std::to_string(clients)};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.argv.insert(opts.argv.end(), {"-f", script.path(), url});
  opts.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  auto [ctx, cancel] = WithTimeout(Context(), timeout);
  auto out = RunProcess(ctx, std::move(opts));
  if (!out) return WrapProcessError(out.error(), "pgbench");
  // "tps = 12345.678901 (without initial connection time)"
  const auto pos = out->stdout_data.find("tps = ");
  if (pos == std::string::npos) return Error("pgbench printed no tps line");
  return std::strtod(out->stdout_data.c_str() + pos + 6, nullptr);
}

}  // namespace cvn::bench
