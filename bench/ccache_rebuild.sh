#!/usr/bin/env bash
# A warm rebuild through the compiler cache, through the real cvn-server: a generated C++ engine
# tree of many translation units (default 1,000), served as engine version "4.3 stable" by
# `git daemon` on loopback, built twice over the HTTP API on the local builder image with a
# compiler cache volume of its own (empty at the start):
#   cold  the first build: every unit is compiled and lands in the cache;
#   warm  the same request but for one SCons argument that the tree ignores (so its compile flags
#         are the same and the service's cache key is not), in a new workspace: SCons compiles
#         every unit again, and every compile should be a hit.
# Each wall time runs from the submit to the end of the build's log stream. Reports both, the
# ratio warm/cold (the aim is 0.2 or less), the cache's hits and misses during each build (read
# from the volume with `ccache --print-stats` in the builder image) and the load average.
#
#   bash scripts/services.sh start && set -a && . .services/env && set +a
#   bash scripts/build.sh bench
#   DOCKER_HOST=$CVN_TEST_DOCKER_HOST bash scripts/builder-images.sh
#   bash bench/ccache_rebuild.sh [translation units, default 1000]
#
# Every process it starts is stopped by its pid at the end; the database and the cache volume it
# makes are removed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
units="${1:-1000}"
server_bin="${CVN_SERVER_BIN:-$root/build/bench/cmd/cvn-server/cvn-server}"
image=cvn/linux:latest

. "$root/bench/service_bench.sh"
service_bench_require "$server_bin" "bash scripts/build.sh bench" "$image"

work="$(mktemp -d /tmp/cvn-ccache-bench.XXXXXX)"
db="cvn_ccache_bench_$$"
volume="cvn-ccache-bench-$$"
server_pid=""
daemon_pid=""
token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cleanup() {
  service_bench_stop "$server_pid"
  service_bench_stop "$daemon_pid"
  psql -q "$CVN_TEST_DATABASE_URL" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null || true
  docker volume rm "$volume" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }

# The engine tree: units/unit_NNNN.cpp in groups of 50 that share a header, a main that calls
# every unit, and an SConstruct that hands its compilers the caller's PATH (and nothing else of
# the caller's environment, like the engine's own) and writes bin/godot.<platform>.<target>.<arch>.
python3 - "$work/engine" "$units" <<'PY'
import os
import sys

top, units = sys.argv[1], int(sys.argv[2])
os.makedirs(top + "/units")
os.makedirs(top + "/include")
groups = (units + 49) // 50
for g in range(groups):
    with open("%s/include/group_%02d.h" % (top, g), "w") as f:
        f.write("""#pragma once
#include <map>
#include <string>
#include <vector>

namespace group_%02d {
template <typename T>
struct Table {
  std::map<std::string, std::vector<T>> rows;
  void Add(const std::string& key, T value) { rows[key].push_back(value); }
  T Weight() const {
    T sum{};
    for (const auto& [key, values] : rows) sum += static_cast<T>(key.size() * values.size());
    return sum;
  }
};
inline int Salt() { return %d; }
}  // namespace group_%02d
""" % (g, g + 1, g))
for u in range(units):
    g = u // 50
    with open("%s/units/unit_%04d.cpp" % (top, u), "w") as f:
        f.write("""#include <algorithm>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "group_%02d.h"

namespace {
template <int N>
struct Step {
  static long Apply(long v) { return Step<N - 1>::Apply((v * 31 + N) %% 1000003); }
};
template <>
struct Step<0> {
  static long Apply(long v) { return v; }
};
}  // namespace

long Unit%04d() {
  group_%02d::Table<long> table;
  std::vector<long> values(64);
  std::iota(values.begin(), values.end(), %d);
  std::sort(values.begin(), values.end(), [](long a, long b) { return a %% 7 < b %% 7; });
  std::ostringstream text;
  for (long v : values) {
    text << Step<48>::Apply(v) << ' ';
    table.Add(std::to_string(v %% 5), Step<24>::Apply(v));
  }
  return table.Weight() + static_cast<long>(text.str().size()) + group_%02d::Salt();
}
""" % (g, u, g, u, g))
with open(top + "/main.cpp", "w") as f:
    f.write("#include <iostream>\n\n")
    for u in range(units):
        f.write("long Unit%04d();\n" % u)
    f.write("\nint main() {\n  long sum = 0;\n")
    for u in range(units):
        f.write("  sum += Unit%04d();\n" % u)
    f.write("  std::cout << sum << \"\\n\";\n  return 0;\n}\n")
with open(top + "/SConstruct", "w") as f:
    f.write("""import os

platform = ARGUMENTS.get("platform", "linuxbsd")
arch = ARGUMENTS.get("arch", "x86_64")
target = ARGUMENTS.get("target", "editor")
env = Environment()
env.PrependENVPath("PATH", os.environ["PATH"])
env.Append(CXXFLAGS=["-O2", "-std=c++17"], CPPPATH=["#include"])
sources = sorted(Glob("units/*.cpp", strings=True)) + ["main.cpp"]
objects = [env.Object("bin/obj/" + os.path.splitext(s)[0] + ".o", s) for s in sources]
env.Program("bin/godot.%s.%s.%s" % (platform, target, arch), objects)
""")
PY
git -C "$work/engine" init -q -b main
git -C "$work/engine" add -A
git -C "$work/engine" -c user.name=bench -c user.email=bench@localhost commit -q -m "generated engine"
git -C "$work/engine" tag 4.3-stable
mkdir -p "$work/served"
git clone -q --bare "$work/engine" "$work/served/engine.git"

# git daemon on a free loopback port.
port=""
for _ in $(seq 1 20); do
  p=$((10000 + RANDOM % 22000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then continue; fi
  git daemon --reuseaddr --export-all --listen=127.0.0.1 --port="$p" \
    --base-path="$work/served" "$work/served" 2>"$work/git-daemon.log" &
  daemon_pid=$!
  for _ in $(seq 1 100); do
    if git ls-remote "git://127.0.0.1:$p/engine.git" >/dev/null 2>&1; then port=$p; break; fi
    sleep 0.05
  done
  if [ -n "$port" ]; then break; fi
  service_bench_stop "$daemon_pid"
  daemon_pid=""
done
if [ -z "$port" ]; then
  echo "git daemon did not come up" >&2
  exit 1
fi
repo="git://127.0.0.1:$port/engine.git"

dsn="$(service_bench_database "$db")"

cat >"$work/config.yaml" <<EOF
addr: "127.0.0.1:0"
data_dir: $work/data
godot_repo: $repo
database:
  dsn: "$dsn"
docker:
  host: "$CVN_TEST_DOCKER_HOST"
artifacts:
  backend: fs
build:
  workspace_mount: bind
  workers: 1
  ccache_volume: $volume
rate_limit:
  enabled: false
EOF
service_bench_start "$work/config.yaml" trace "$work/server.log"

api -X POST "$base/api/v1/admin/godot-versions" -o /dev/null -d "{\"name\":\"4.3 stable\",\
\"ref\":\"4.3-stable\",\"repo\":\"$repo\",\"major\":4,\"minor\":3,\"is_default\":true}"

# The cache's counters: "<hits> <misses>" since the volume was made (0 0 before the first build).
cache_counters() {
  docker run --rm --network none -v "$volume:/ccache" -e CCACHE_DIR=/ccache --entrypoint ccache \
    "$image" --print-stats |
    awk -F'\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
      $1 == "cache_miss" { m += $2 } END { print h + 0, m + 0 }'
}

# One build through the server, tagged $1; prints "<wall s> <artifact sha256>".
service_build() {
  local tag="$1" t0 t1 id status sha
  t0=$(now_ns)
  id=$(api -X POST "$base/api/v1/builds" -d "{\"godot_ref\":\"4.3-stable\",\"platform\":\"linuxbsd\",\
\"arch\":\"x86_64\",\"target\":\"editor\",\"extra_scons\":[\"cvn_bench=$tag\"]}" | jq -r .id)
  api -N "$base/api/v1/builds/$id/logs" >"$work/build-$tag.log"
  t1=$(now_ns)
  status=$(api "$base/api/v1/builds/$id" | jq -r .status)
  if [ "$status" != succeeded ]; then
    echo "build $id ended $status; its log is in $work/build-$tag.log" >&2
    tail -20 "$work/build-$tag.log" >&2
    exit 1
  fi
  sha=$(api "$base/api/v1/builds/$id" | jq -r '.artifacts[0].sha256')
  echo "$(secs "$t0" "$t1") $sha"
}

read -r h0 m0 <<<"$(cache_counters)"
read -r cold cold_sha <<<"$(service_build cold)"
read -r h1 m1 <<<"$(cache_counters)"
read -r warm warm_sha <<<"$(service_build warm)"
read -r h2 m2 <<<"$(cache_counters)"

argv=$(grep 'msg=scons' "$work/server.log" | tail -1 | sed 's/.* argv="\([^"]*\)".*/\1/')
echo "tree: $units translation units (+ main), image $image, $(nproc) CPUs"
echo "scons $argv"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
format='%-5s %8s %6s %8s %9s\n'
# shellcheck disable=SC2059
printf "$format" build wall_s hits misses hit_rate
row() {
  # shellcheck disable=SC2059
  printf "$format" "$1" "$2" "$3" "$4" \
    "$(awk -v h="$3" -v m="$4" 'BEGIN { if (h + m) printf "%.1f%%", 100 * h / (h + m); else print "-" }')"
}
row cold "$cold" $((h1 - h0)) $((m1 - m0))
row warm "$warm" $((h2 - h1)) $((m2 - m1))
echo "ratio warm/cold: $(awk -v a="$warm" -v b="$cold" 'BEGIN { printf "%.3f", a / b }') (aim: 0.2 or less)"
if [ "$cold_sha" = "$warm_sha" ]; then
  echo "artifacts: identical (sha256 $cold_sha)"
else
  echo "artifacts differ: cold $cold_sha, warm $warm_sha" >&2
  exit 1
fi
