#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh asan|release|bench
#   asan     the test build (sanitizers, warnings are errors), everything including the tests and
#            the benchmarks (built, not run, so that a change that breaks one shows in the tests)
#   release  the run command's build: the optimised cvn-server and nothing else (warnings stay
#            warnings: g++ 12 reports false -Wrestrict/-Wstringop-overflow positives inside the
#            standard library at -O2)
#   bench    the optimised benchmarks of bench/
# CVN_BUILD_JOBS sets the number of compile jobs (default: every CPU); a small machine builds with
# fewer so that the compilers do not take all of its memory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
preset=${1:-release}
# The web front end first: the server embeds what it builds.
bash scripts/web.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${CVN_BUILD_JOBS:-$(nproc)}"
