// Fixture repositories for the git benchmarks: a temporary directory that becomes the process's
// HOME, with git's system configuration off, so that neither the fixture's git nor the code
// measured reads the machine's git settings; and git run with fixed identities and dates, so
// that the fixture's commits are the same on every run.
//
// Call GitHome once, before any thread starts: it changes the process environment.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace cvn::bench {

// Makes a directory from `tmpl` (a mkdtemp template, "/tmp/name-XXXXXX") and makes it HOME, with
// GIT_CONFIG_NOSYSTEM=1; its path. Aborts when the directory cannot be made. The caller removes
// it.
inline std::string GitHome(std::string tmpl) {
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return tmpl;
}

// Runs `git <args>` with HOME=`home`, fixed identities and dates; its standard output without
// surrounding white space.
inline Result<std::string> FixtureGit(const std::string& home,
                                      const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  opts.env = {"PATH=" + std::string(path != nullptr ? path : ""),
              "HOME=" + home,
              "GIT_CONFIG_NOSYSTEM=1",
              "GIT_AUTHOR_NAME=b",
              "GIT_AUTHOR_EMAIL=b@example.com",
              "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z",
              "GIT_COMMITTER_NAME=b",
              "GIT_COMMITTER_EMAIL=b@example.com",
              "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z"};
  auto out = RunProcess(Context(), std::move(opts));
  if (!out) return WrapProcessError(out.error(), "fixture git");
  return std::string(TrimAsciiSpace(out->stdout_data));
}

// FixtureGit for set-up that cannot go on without it: aborts on failure.
inline std::string MustGit(const std::string& home, const std::vector<std::string>& args) {
  auto out = FixtureGit(home, args);
  if (!out) std::abort();
  return *out;
}

}  // namespace cvn::bench
