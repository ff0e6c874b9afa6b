#!/usr/bin/env bash
# What the compiler cache costs and saves a user, through the real cvn-server: a generated C++
# engine tree of many translation units (default 400), each including one shared heavy header (a
# set of standard library headers and some 3,000 lines of templates, as an engine unit pulls in
# tens of thousands of header lines), served as engine version "4.3 stable" by `git daemon` on
# loopback and built on the local builder image by two servers, one without a compiler cache
# (`build.ccache_volume` empty) and one with a cache volume of its own, empty at the start:
#   nocache  the build through the server without the cache (the image then compiles with the
#            compilers themselves);
#   cold     the same build through the server with the cache: every compile a miss;
#   plain    nocache's command line in a plain `docker run` of the builder image;
#   warm     a cold build again but for one SCons argument that the tree ignores (so its compile
#            flags are the same and the service's cache key is not), in a new workspace: every
#            compile should be a hit;
#   default  cold with ccache's default mode (direct and preprocessor) instead of the image's
#            depend mode, for comparison.
# The CPU a unit of work costs drifts on a shared machine by ten per cent and more from one minute
# to the next, far more than the cache's cost, so builds that are compared run at the same time:
# rounds (default 3; CVN_BENCH_ROUNDS) of nocache, cold and plain at once, nocache and cold
# submitted first in turn, so that whatever else the machine does weighs on all of them alike; the
# ratio is taken of the rounds' sums, and each round's is printed too. Then a cold build and its
# warm rebuild run alone, for the wall times a user sees, and last nocache and default at once.
# Each round has a define of its own, so that every compile with the cache misses.
# For each build: the build container's own CPU time (user + system of SCons and every process it
# waited for, read by the tree's SConstruct inside the container as SCons exits), the wall time
# (submit to the end of the build's log stream; the whole `docker run` for plain; longer for builds
# at once) and ccache's hits and misses during the build; then the ratios, and the load average.
# The aims: cold <= 1.03 x nocache in CPU, warm <= 0.15 x cold, the same program bytes each time.
#
#   bash scripts/services.sh start && set -a && . .services/env && set +a
#   bash scripts/build.sh bench
#   DOCKER_HOST=$CVN_TEST_DOCKER_HOST bash scripts/builder-images.sh
#   bash bench/ccache_rebuild.sh [translation units, default 400]
#
# CVN_BENCH_KEEP_TREE=<dir> keeps a copy of the generated tree there (for ccache_miss_cost.py).
#
# Every process it starts is stopped by its pid at the end; the databases and the cache volume it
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
nocache_pid=""
daemon_pid=""
token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cleanup() {
  service_bench_stop "$server_pid"
  service_bench_stop "$nocache_pid"
  service_bench_stop "$daemon_pid"
  for d in "$db" "${db}_nocache"; do
    psql -q "$CVN_TEST_DATABASE_URL" -c "DROP DATABASE IF EXISTS $d WITH (FORCE)" >/dev/null || true
  done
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
# A define of the round, which no unit reads: each round's compiles have keys of their own.
env.Append(CPPDEFINES=[("CVN_BENCH_ROUND", ARGUMENTS.get("cvn_bench_round", "0"))])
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

# Two servers on databases and data directories of their own, one without a cache and one with the
# cache volume; both know the engine version. start_server sets $server_pid and $base.
start_server() {
  local name="$1" cache="$2" dsn
  dsn="$(service_bench_database "$db$name")"
  cat >"$work/config$name.yaml" <<EOF
addr: "127.0.0.1:0"
data_dir: $work/data$name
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
  ccache_volume: "$cache"
rate_limit:
  enabled: false
EOF
  service_bench_start "$work/config$name.yaml" trace "$work/server$name.log"
  api -X POST "$base/api/v1/admin/godot-versions" -o /dev/null -d "{\"name\":\"4.3 stable\",\
\"ref\":\"4.3-stable\",\"repo\":\"$repo\",\"major\":4,\"minor\":3,\"is_default\":true}"
}
start_server _nocache ""
nocache_pid=$server_pid
nocache_base=$base
start_server "" "$volume"

# One build through the server at $1, tagged $2, with the extra SCons arguments $3 (a JSON list's
# members); prints "<wall s> <cpu s> <hits> <misses> <artifact sha256>".
service_build() {
  local at="$1" tag="$2" extra="${3:-}" t0 t1 id status sha
  t0=$(now_ns)
  id=$(api -X POST "$at/api/v1/builds" -d "{\"godot_ref\":\"4.3-stable\",\"platform\":\"linuxbsd\",\
\"arch\":\"x86_64\",\"target\":\"editor\",\"extra_scons\":[\"cvn_bench=$tag\"$extra]}" | jq -r .id)
  api -N "$at/api/v1/builds/$id/logs" >"$work/build-$tag.log"
  t1=$(now_ns)
  status=$(api "$at/api/v1/builds/$id" | jq -r .status)
  if [ "$status" != succeeded ]; then
    echo "build $id ended $status; its log is in $work/build-$tag.log" >&2
    tail -20 "$work/build-$tag.log" >&2
    exit 1
  fi
  sha=$(api "$at/api/v1/builds/$id" | jq -r '.artifacts[0].sha256')
  echo "$(secs "$t0" "$t1") $(build_figures "$work/build-$tag.log") $sha"
}

# "<cpu s> <hits> <misses>" from a build log (hits and misses since the cache was made).
build_figures() {
  # The service's log stream may frame each line; the figures are found wherever they stand.
  grep -ao 'cvn-bench: [a-z]* [0-9. ]*[0-9]' "$1" |
    awk '$2 == "cpu" { cpu = $3 } $2 == "ccache" { h = $3; m = $4 }
      END { print cpu + 0, h + 0, m + 0 }'
}

# The same build as the server without the cache ran for `$1` (a tag of service_build), in a plain
# `docker run` of the builder image with no cache volume and its variables, tagged `$2`: waits for
# the server's trace line "scons" of that build to learn its command line; prints
# "<wall s> <cpu s> 0 0 <sha256 of the program>".
plain_build() {
  local of="$1" tag="$2" tree="$work/tree-$2" argv="" t0 t1
  git clone -q "$work/engine" "$tree"
  for _ in $(seq 1 1200); do
    argv=$(grep 'msg=scons' "$work/server_nocache.log" | grep -F "cvn_bench=$of " |
      sed 's/.* argv="\([^"]*\)".*/\1/' | tail -1) || true
    if [ -n "$argv" ]; then break; fi
    sleep 0.1
  done
  if [ -z "$argv" ]; then
    echo "the server without the cache never started build $of" >&2
    exit 1
  fi
  echo "$argv" >"$work/argv"
  t0=$(now_ns)
  # shellcheck disable=SC2086 # the SCons arguments are separate words
  docker run --rm --network none -e NO_COLOR=1 -v "$tree:/src:z" -w /src "$image" \
    ${argv/cvn_bench=$of/cvn_bench=$tag} >"$work/build-$tag.log" 2>&1
  t1=$(now_ns)
  echo "$(secs "$t0" "$t1") $(build_figures "$work/build-$tag.log")" \
    "$(sha256sum "$tree/bin/godot.linuxbsd.editor.x86_64" | cut -d' ' -f1)"
  rm -rf "$tree"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }

format='%-10s %8s %8s %6s %7s\n'
rows=()
shas=()
declare -A cpu_of wall_of sum_of
hits=0 misses=0

# Runs the builds `$2...` of round `$1` at once, submitted in that order: nocache (the server
# without the cache), cold or warm (with it), default (with it, in ccache's default mode) and plain
# (a plain docker run of nocache's command line). Each round has a define of its own, so that every
# compile with the cache misses. Keeps each build's CPU and wall time in cpu_of and wall_of, adds
# them to sum_of, and a row for each to rows.
run_round() {
  local r="$1" way pids=() wall cpu h m sha
  shift
  for way in "$@"; do
    case $way in
      nocache) service_build "$nocache_base" "nocache$r" ",\"cvn_bench_round=$r\"" ;;
      cold | warm) service_build "$base" "$way$r" ",\"cvn_bench_round=$r\"" ;;
      default) service_build "$base" "default$r" ",\"cvn_bench_round=$r\",\"cvn_bench_mode=default\"" ;;
      plain) plain_build "nocache$r" "plain$r" ;;
    esac >"$work/round$r-$way" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  for way in "$@"; do
    read -r wall cpu h m sha <"$work/round$r-$way"
    cpu_of[$way]=$cpu
    wall_of[$way]=$wall
    sum_of[$way]=$(add "${sum_of[$way]:-0}" "$cpu")
    shas+=("$sha")
    if [ "$way" = cold ] || [ "$way" = warm ] || [ "$way" = default ]; then
      # shellcheck disable=SC2059
      rows+=("$(printf "$format" "$way $r" "$cpu" "$wall" $((h - hits)) $((m - misses)))")
      hits=$h misses=$m
    else
      # shellcheck disable=SC2059
      rows+=("$(printf "$format" "$way $r" "$cpu" "$wall" - -)")
    fi
  done
}

rounds="${CVN_BENCH_ROUNDS:-3}"
load0=$(cut -d' ' -f1-3 /proc/loadavg)
round_ratios=()
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then run_round "$r" nocache cold plain; else run_round "$r" cold nocache plain; fi
  round_ratios+=("$(ratio "${cpu_of[cold]}" "${cpu_of[nocache]}")")
done
cold_sum=${sum_of[cold]} nocache_sum=${sum_of[nocache]} plain_sum=${sum_of[plain]}
# Alone, one after the other: cold, and warm with the same flags.
alone=$((rounds + 1))
run_round "$alone" cold
run_round "$alone" warm
# ccache's default mode next to the build without the cache.
run_round $((rounds + 2)) nocache default
argv=$(cat "$work/argv")

echo "tree: $units translation units (+ main) each including a heavy header, image $image," \
  "$(nproc) CPUs"
echo "scons $argv"
echo "load average at the start: $load0; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rounds 1 to $rounds: three builds at once; round $alone and warm: alone; round" \
  "$((rounds + 2)): two at once"
# shellcheck disable=SC2059
printf "$format" build cpu_s wall_s hits misses
printf '%s\n' "${rows[@]}"
echo "cold/nocache over rounds 1 to $rounds: cpu $(ratio "$cold_sum" "$nocache_sum")" \
  "(aim: 1.03 or less); per round: ${round_ratios[*]}"
echo "plain docker run/nocache over rounds 1 to $rounds: cpu $(ratio "$plain_sum" "$nocache_sum")"
echo "warm/cold (round $alone): cpu $(ratio "${cpu_of[warm]}" "${cpu_of[cold]}")," \
  "wall $(ratio "${wall_of[warm]}" "${wall_of[cold]}")" \
  "(aim: 0.15 or less)"
echo "default mode/nocache (round $((rounds + 2))): cpu $(ratio "${cpu_of[default]}" "${cpu_of[nocache]}")"
if [ "$(printf '%s\n' "${shas[@]}" | sort -u | wc -l)" -eq 1 ]; then
  echo "artifacts: identical (sha256 ${shas[0]})"
else
  echo "artifacts differ: ${shas[*]}" >&2
  exit 1
fi
