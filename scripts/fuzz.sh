#!/usr/bin/env bash
# Runs one fuzz harness under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh TARGET [seconds] [libFuzzer flags...]
#   scripts/fuzz.sh TARGET merge
# TARGET is a harness of fuzz/ (fuzz/TARGET_fuzz.cc): json, url, netip, ... The run starts from
# the committed corpus fuzz/corpus/TARGET and lasts `seconds` (default 600). New inputs go to
# build/fuzz/corpus/TARGET, a crash or hang to build/fuzz/findings/TARGET/. "merge" folds what
# the runs found into the committed corpus and keeps it small: the fewest inputs that cover every
# feature of both, plus the committed files with names of their own (regression inputs).
# Installs clang 16 and its libFuzzer runtime when they are missing. The fuzz build is a preset of
# its own (build/fuzz); the regular builds and the test command stay on g++.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh TARGET [seconds] [libFuzzer flags...]" >&2
  exit 2
fi
target=$1
seconds=${2:-600}
shift $(($# < 2 ? $# : 2))
if [ ! -f "fuzz/${target}_fuzz.cc" ]; then
  echo "no harness fuzz/${target}_fuzz.cc; the harnesses are:" >&2
  ls fuzz/*_fuzz.cc | sed 's|fuzz/||; s|_fuzz.cc||' >&2
  exit 2
fi

missing=()
for p in clang-16 libclang-rt-16-dev cmake ninja-build; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  bash scripts/install-deps.sh
  SUDO=
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "fuzz_${target}" -j "${CVN_FUZZ_BUILD_JOBS:-3}"

work=build/fuzz/corpus/$target
findings=build/fuzz/findings/$target
mkdir -p "$work" "$findings"

if [ "$seconds" = merge ]; then
  merged=$(mktemp -d)
  trap 'rm -rf "$merged"' EXIT
  "build/fuzz/fuzz/fuzz_${target}" -set_cover_merge=1 -timeout=10 -rss_limit_mb=2048 \
    "$merged" "fuzz/corpus/$target" "$work"
  for f in "fuzz/corpus/$target"/*; do
    [[ $(basename "$f") =~ ^[0-9a-f]{40}$ ]] || cp "$f" "$merged/"
  done
  rm -rf "fuzz/corpus/$target"
  cp -r "$merged" "fuzz/corpus/$target"
  echo "fuzz/corpus/$target: $(ls "fuzz/corpus/$target" | wc -l) inputs"
  exit 0
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "build/fuzz/fuzz/fuzz_${target}" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$@" "$work" "fuzz/corpus/$target"
