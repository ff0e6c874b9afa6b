// A stand-in for the server, for the git runner's tests: it records the process groups of its
// children under a directory as the server does, runs one git command through the runner, and is
// then killed by the test while that command waits on a remote.
//
// Usage: cvn_child_spawner <records dir> <git argument>...
// It prints the run's directory on a line of its own, then runs "git <git argument>..." and waits;
// if the command ends, it prints "done" and waits on, so that only the test's kill ends it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/child_groups.h"
#include "internal/base/context.h"
#include "internal/gitcmd/runner.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cvn_child_spawner <records dir> <git argument>...\n");
    return 2;
  }
  auto records = cvn::ChildGroupRecords::Start(argv[1]);
  if (!records.has_value()) {
    std::fprintf(stderr, "child spawner: %s\n", records.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*records)->RunDir().c_str());
  std::fflush(stdout);
  const std::vector<std::string> args(argv + 2, argv + argc);
  auto out = cvn::gitcmd::Runner{}.Run(cvn::Context(), args);
  std::printf("done\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
