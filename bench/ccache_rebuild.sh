#!/usr/bin/env bash
# What the compiler cache costs and saves a user, through the real cvn-server: a generated C++
# engine tree of many translation units (default 400), each including one shared heavy header (a
# set of standard library headers and some 3,000 lines of templates, as an engine unit pulls in
# tens of thousands of header lines), served as engine version "4.3 stable" by `git daemon` on
# loopback and built on the local builder image:
#   nocache  the same tree and SCons arguments in a plain `docker run` of the builder image with no
#            cache (the image then compiles with the compilers themselves);
#   cold     through the service, with a compiler cache volume of its own, empty at the start;
#   warm     the same request but for one SCons argument that the tree ignores (so its compile
#            flags are the same and the service's cache key is not), in a new workspace: every
#            compile should be a hit;
#   default  through the service again, cold (one more define makes every key new), with ccache's
#            default mode (direct and preprocessor) instead of the image's depend mode, for
#            comparison.
# For each: the build container's own CPU time (user + system of SCons and every process it
# waited for, read by the tree's SConstruct inside the container as SCons exits), the wall time
# (submit to the end of the build's log stream; the whole `docker run` for nocache) and ccache's
# hits and misses during the build; then the ratios against nocache and cold, and the load average.
# The aims: cold <= 1.03 x nocache in CPU, warm <= 0.15 x cold, the same program bytes each time.
# The machine may be shared: CPU time holds under load far better than wall time; run it again
# when the load changed much during a run.
#
#   bash scripts/services.sh start && set -a && . .services/env && set +a
#   bash scripts/build.sh bench
#   DOCKER_HOST=$CVN_TEST_DOCKER_HOST bash scripts/builder-images.sh
#   bash bench/ccache_rebuild.sh [translation units, default 400]
#
# CVN_BENCH_KEEP_TREE=<dir> keeps a copy of the generated tree there (for ccache_miss_cost.py).
#
# Every process it starts is stopped by its pid at the end; the database and the cache volume it
# makes are removed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
units="${1:-400}"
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

# The engine tree: units/unit_NNNN.cpp in groups of 50 that share a small header, all of them
# including include/heavy.h; a main that calls every unit; and an SConstruct that hands its
# compilers the caller's PATH (and nothing else of the caller's environment, like the engine's own),
# writes bin/godot.<platform>.<target>.<arch> and, as SCons exits, prints the CPU time of the
# build ("cvn-bench: cpu <seconds>") and the cache's counters ("cvn-bench: ccache <hits> <misses>",
# since the cache was made; none without a cache).
python3 - "$work/engine" "$units" <<'PY'
import os
import sys

top, units = sys.argv[1], int(sys.argv[2])
os.makedirs(top + "/units")
os.makedirs(top + "/include")
with open(top + "/include/heavy.h", "w") as f:
    f.write("#pragma once\n")
    for h in ["algorithm", "array", "chrono", "deque", "functional", "iomanip", "iostream", "list",
              "map", "memory", "mutex", "numeric", "optional", "set", "sstream", "string",
              "thread", "tuple", "unordered_map", "unordered_set", "variant", "vector"]:
        f.write("#include <%s>\n" % h)
    f.write("\nnamespace heavy {\n")
    for i in range(200):
        f.write("""
template <typename T, typename U = std::vector<T>>
class Block%(i)d {
 public:
  using value_type = T;
  explicit Block%(i)d(std::size_t n) : items_(n) {}
  T Sum() const { return std::accumulate(items_.begin(), items_.end(), T{}); }
  void Push(const T& v) { items_.push_back(v); }
  std::map<std::string, T> Index() const {
    std::map<std::string, T> out;
    for (std::size_t k = 0; k < items_.size(); ++k) out[std::to_string(k + %(i)d)] = items_[k];
    return out;
  }
  template <typename F>
  auto Map(F f) const -> std::vector<decltype(f(std::declval<T>()))> {
    std::vector<decltype(f(std::declval<T>()))> out;
    for (const T& v : items_) out.push_back(f(v));
    return out;
  }

 private:
  U items_;
};
""" % {"i": i})
    f.write("}  // namespace heavy\n")
groups = (units + 49) // 50
for g in range(groups):
    with open("%s/include/group_%02d.h" % (top, g), "w") as f:
        f.write("""#pragma once
#include "heavy.h"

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
        f.write("""#include "group_%02d.h"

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
  heavy::Block%d<long> block(8);
  std::vector<long> values(64);
  std::iota(values.begin(), values.end(), %d);
  std::sort(values.begin(), values.end(), [](long a, long b) { return a %% 7 < b %% 7; });
  std::ostringstream text;
  for (long v : values) {
    text << Step<48>::Apply(v) << ' ';
    table.Add(std::to_string(v %% 5), Step<24>::Apply(v));
    block.Push(v);
  }
  return table.Weight() + static_cast<long>(text.str().size()) + group_%02d::Salt() +
         block.Sum() + static_cast<long>(block.Index().size());
}
""" % (g, u, g, u % 200, u, g))
with open(top + "/main.cpp", "w") as f:
    f.write("#include <iostream>\n\n")
    for u in range(units):
        f.write("long Unit%04d();\n" % u)
    f.write("\nint main() {\n  long sum = 0;\n")
    for u in range(units):
        f.write("  sum += Unit%04d();\n" % u)
    f.write("  std::cout << sum << \"\\n\";\n  return 0;\n}\n")
with open(top + "/SConstruct", "w") as f:
    f.write("""import atexit
import os
import subprocess

platform = ARGUMENTS.get("platform", "linuxbsd")
arch = ARGUMENTS.get("arch", "x86_64")
target = ARGUMENTS.get("target", "editor")


def report():
    t = os.times()
    cpu = t.user + t.system + t.children_user + t.children_system
    print("cvn-bench: cpu %.2f" % cpu, flush=True)
    if os.environ.get("CCACHE_DIR"):
        out = subprocess.run(["ccache", "--print-stats"], capture_output=True, text=True).stdout
        c = dict(line.split("\\t", 1) for line in out.splitlines() if "\\t" in line)
        hits = int(c.get("direct_cache_hit", 0)) + int(c.get("preprocessed_cache_hit", 0))
        print("cvn-bench: ccache %d %s" % (hits, c.get("cache_miss", "0").strip()), flush=True)


atexit.register(report)
env = Environment()
env.PrependENVPath("PATH", os.environ["PATH"])
env.Append(CXXFLAGS=["-O2", "-std=c++17"], CPPPATH=["#include"])
if ARGUMENTS.get("cvn_bench_mode") == "default":
    # ccache's default mode, and one more define so that every key is new.
    env["ENV"]["CCACHE_NODEPEND"] = "1"
    env.Append(CPPDEFINES=["CVN_BENCH_DEFAULT_MODE"])
sources = sorted(Glob("units/*.cpp", strings=True)) + ["main.cpp"]
objects = [env.Object("bin/obj/" + os.path.splitext(s)[0] + ".o", s) for s in sources]
env.Program("bin/godot.%s.%s.%s" % (platform, target, arch), objects)
""")
PY
if [ -n "${CVN_BENCH_KEEP_TREE:-}" ]; then cp -r "$work/engine" "$CVN_BENCH_KEEP_TREE"; fi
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

# One build through the server, tagged $1, with the extra SCons arguments $2 (a JSON list's
# members); prints "<wall s> <cpu s> <hits> <misses> <artifact sha256>".
service_build() {
  local tag="$1" extra="${2:-}" t0 t1 id status sha
  t0=$(now_ns)
  id=$(api -X POST "$base/api/v1/builds" -d "{\"godot_ref\":\"4.3-stable\",\"platform\":\"linuxbsd\",\
\"arch\":\"x86_64\",\"target\":\"editor\",\"extra_scons\":[\"cvn_bench=$tag\"$extra]}" | jq -r .id)
  api -N "$base/api/v1/builds/$id/logs" >"$work/build-$tag.log"
  t1=$(now_ns)
  status=$(api "$base/api/v1/builds/$id" | jq -r .status)
  if [ "$status" != succeeded ]; then
    echo "build $id ended $status; its log is in $work/build-$tag.log" >&2
    tail -20 "$work/build-$tag.log" >&2
    exit 1
  fi
  sha=$(api "$base/api/v1/builds/$id" | jq -r '.artifacts[0].sha256')
  echo "$(secs "$t0" "$t1") $(build_figures "$work/build-$tag.log") $sha"
}

# "<cpu s> <hits> <misses>" from a build log (hits and misses since the cache was made).
build_figures() {
  # The service's log stream may frame each line; the figures are found wherever they stand.
  grep -ao 'cvn-bench: [a-z]* [0-9. ]*[0-9]' "$1" |
    awk '$2 == "cpu" { cpu = $3 } $2 == "ccache" { h = $3; m = $4 }
      END { print cpu + 0, h + 0, m + 0 }'
}

# The same build in a plain `docker run` of the builder image, without a cache volume and its
# variables; prints "<wall s> <cpu s> 0 0 <sha256 of the program>".
plain_build() {
  local argv="$1" t0 t1
  rm -rf "$work/tree"
  git clone -q "$work/engine" "$work/tree"
  t0=$(now_ns)
  # shellcheck disable=SC2086 # the SCons arguments are separate words
  docker run --rm --network none -e NO_COLOR=1 -v "$work/tree:/src:z" -w /src "$image" $argv \
    >"$work/build-nocache.log" 2>&1
  t1=$(now_ns)
  echo "$(secs "$t0" "$t1") $(build_figures "$work/build-nocache.log")" \
    "$(sha256sum "$work/tree/bin/godot.linuxbsd.editor.x86_64" | cut -d' ' -f1)"
}

load0=$(cut -d' ' -f1-3 /proc/loadavg)
read -r cold cold_cpu cold_h cold_m cold_sha <<<"$(service_build cold)"
argv=$(grep 'msg=scons' "$work/server.log" | tail -1 | sed 's/.* argv="\([^"]*\)".*/\1/')
read -r plain plain_cpu _ _ plain_sha <<<"$(plain_build "${argv/cvn_bench=cold/cvn_bench=nocache}")"
read -r warm warm_cpu warm_h warm_m warm_sha <<<"$(service_build warm)"
read -r dflt dflt_cpu dflt_h dflt_m _ <<<"$(service_build default ',"cvn_bench_mode=default"')"

echo "tree: $units translation units (+ main) each including a heavy header, image $image," \
  "$(nproc) CPUs"
echo "scons $argv"
echo "load average at the start: $load0; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
format='%-8s %8s %8s %6s %7s\n'
# shellcheck disable=SC2059
printf "$format" build cpu_s wall_s hits misses
# shellcheck disable=SC2059
printf "$format" nocache "$plain_cpu" "$plain" - -
# shellcheck disable=SC2059
printf "$format" cold "$cold_cpu" "$cold" "$cold_h" "$cold_m"
# shellcheck disable=SC2059
printf "$format" warm "$warm_cpu" "$warm" $((warm_h - cold_h)) $((warm_m - cold_m))
# shellcheck disable=SC2059
printf "$format" default "$dflt_cpu" "$dflt" $((dflt_h - warm_h)) $((dflt_m - warm_m))
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "cold/nocache: cpu $(ratio "$cold_cpu" "$plain_cpu"), wall $(ratio "$cold" "$plain") (aim: cpu 1.03 or less)"
echo "warm/cold: cpu $(ratio "$warm_cpu" "$cold_cpu"), wall $(ratio "$warm" "$cold") (aim: 0.15 or less)"
echo "default mode cold/nocache: cpu $(ratio "$dflt_cpu" "$plain_cpu"), wall $(ratio "$dflt" "$plain")"
if [ "$cold_sha" = "$warm_sha" ] && [ "$cold_sha" = "$plain_sha" ]; then
  echo "artifacts: identical (sha256 $cold_sha)"
else
  echo "artifacts differ: nocache $plain_sha, cold $cold_sha, warm $warm_sha" >&2
  exit 1
fi
