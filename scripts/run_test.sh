#!/usr/bin/env bash
# scripts/run.sh, run for real up to the server:
# - stopped with SIGTERM, then with SIGINT: the server gets the signal and ends before the script
#   stops what it started (its own PostgreSQL cluster and, as root, its own dockerd), and the
#   script ends only once every one of those has ended;
# - stopped with SIGTERM while the builder images are made: the server is not started, and the
#   script ends only once what it started so far has ended;
# - with PostgreSQL and dockerd hung (stopped with SIGSTOP): the script gives them its 30 seconds,
#   then kills them by their pids and ends;
# - the start-up hint names the address the server listens on: -addr (the last, when it is
#   given more than once), CVN_ADDR, or the configuration file's addr;
# - a failure of this test before its signal cases (RUN_TEST_FAIL_EARLY set: right after the first
#   hint) leaves no work directory behind.
#
# run.sh runs from a copy of the scripts directory whose install, build and image steps are
# stand-ins that do nothing (the image step, with RUN_TEST_HOLD_IMAGES set, says "building" and
# takes two seconds), so it sets up the real cluster (and dockerd) and then starts a stand-in
# server. That server records the signal it got and, after a second of draining, whether
# the cluster was still running as it ended; with RUN_TEST_QUICK set it ends at once. The dockerd
# cases run as root when no daemon answers at /var/run/docker.sock (run.sh would use that one).
# Exit status 77: skipped (no PostgreSQL server programs).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/run.out" ]; then sed 's/^/  run.sh: /' "$work/run.out" >&2; fi
  exit 1
}

pg_bin=
for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
  if [ -x "$d/initdb" ]; then pg_bin=$d; break; fi
done
if [ -z "$pg_bin" ]; then
  if [ "${CVN_TEST_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "FAIL: the PostgreSQL server programs are not installed" >&2
    exit 1
  fi
  echo "skipped: the PostgreSQL server programs are not installed"
  exit 77
fi

# Whether run.sh will start a dockerd of its own here.
own_dockerd=0
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root, so run.sh starts no dockerd; its dockerd is not checked"
elif ! command -v dockerd >/dev/null 2>&1; then
  if [ "${CVN_TEST_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "FAIL: dockerd is not installed" >&2
    exit 1
  fi
  echo "note: dockerd is not installed; run.sh's dockerd is not checked"
elif curl -sf --unix-socket /var/run/docker.sock http://docker/_ping >/dev/null 2>&1; then
  echo "note: a daemon answers at /var/run/docker.sock, so run.sh uses it; its own is not checked"
else
  own_dockerd=1
fi

work=$(mktemp -d)
# The cluster's user reaches its directory through here.
chmod 0755 "$work"
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
# Whether process $1 runs (one that has ended but is not yet reaped does not).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(awk '{print $1}' <<<"${stat##*) }")" != Z ]
}
# What a failed case may leave: a stand-in server or dockerd still running, the cluster still up,
# dockerd's mounts. Runs on every way out, and every step runs whatever the one before it met (a
# case that failed before any dockerd was started has no dockerd.pids, say): the work directory,
# a PostgreSQL cluster among it, always goes.
finish() {
  local pid m
  set +e
  cat "$work/server.pids" "$work/dockerd.pids" 2>/dev/null | while read -r pid; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ -f "$work/data/postgres/data/postmaster.pid" ]; then
    pid=$(head -1 "$work/data/postgres/data/postmaster.pid")
    kill -CONT "$pid" 2>/dev/null || true
    as_pg "$pg_bin/pg_ctl" -D "$work/data/postgres/data" -m immediate -w stop >/dev/null 2>&1 ||
      true
  fi
  { awk '{print $2}' /proc/self/mounts | grep "^$work/" || true; } | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

top=$work/top
mkdir -p "$top/scripts" "$top/configs" "$top/build/release/cmd/cvn-server"
cp "$src/scripts/run.sh" "$top/scripts/run.sh"
for step in install-deps build; do
  printf '#!/usr/bin/env bash\n' >"$top/scripts/$step.sh"
done
cat >"$top/scripts/builder-images.sh" <<'EOF'
#!/usr/bin/env bash
if [ -n "${RUN_TEST_HOLD_IMAGES:-}" ]; then
  echo building >>"$RUN_TEST_DIR/server.log"
  sleep 2
fi
EOF
printf 'addr: "127.0.0.1:0"\n' >"$top/configs/config.yaml"
printf 'addr: "0.0.0.0:8181"\n' >"$top/configs/other.yaml"
cat >"$top/build/release/cmd/cvn-server/cvn-server" <<'EOF'
#!/usr/bin/env bash
echo $$ >>"$RUN_TEST_DIR/server.pids"
if [ -n "${RUN_TEST_QUICK:-}" ]; then exit 0; fi
ended() {
  sleep 1
  if [ -f "$CVN_DATA_DIR/postgres/data/postmaster.pid" ]; then db=running; else db=stopped; fi
  echo "$1 $db" >>"$RUN_TEST_DIR/server.log"
  exit 0
}
trap 'ended TERM' TERM
trap 'ended INT' INT
echo serving >>"$RUN_TEST_DIR/server.log"
while :; do sleep 0.1; done
EOF
chmod +x "$top/build/release/cmd/cvn-server/cvn-server"

# Starts run.sh in the background (run_pid) with the server arguments "$@" and the variables in
# run_env. With docker=own it may start its own dockerd; otherwise DOCKER_HOST names a socket
# where nothing answers, and it starts none.
run_env=()
docker=none
start_run() {
  : >"$work/server.log"
  # A command started in the background has SIGINT ignored, and so would run.sh: a supervisor
  # starts it with the default action.
  (
    trap - INT
    unset CVN_CONFIG CVN_DATABASE_DSN CVN_DATABASE_HOST CVN_ADDR DOCKER_HOST
    export CVN_DATA_DIR=$work/data RUN_TEST_DIR=$work
    if [ "$docker" = own ]; then
      export CVN_DOCKERD_FLAGS="--iptables=false --ip6tables=false --bridge=none
        --storage-driver=vfs"
    else
      export DOCKER_HOST=unix://$work/no-docker.sock
    fi
    exec env "${run_env[@]}" bash "$top/scripts/run.sh" "$@" >"$work/run.out" 2>&1
  ) &
  run_pid=$!
}

# Waits up to $1 seconds for run.sh to end; sets run_status and run_took (seconds).
await_run() {
  local began=$SECONDS
  for _ in $(seq 1 $(($1 * 10))); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$run_pid" 2>/dev/null; then
    kill -KILL "$run_pid"
    fail "$what: run.sh did not end within $1 s"
  fi
  run_status=0
  wait "$run_pid" || run_status=$?
  run_took=$((SECONDS - began))
}

# Waits for the stand-in server to be serving (or, with $1 = building, for the builder images
# step to run), and records the pids of the postmaster and, with docker=own, dockerd (pg_pid,
# dockerd_pid) from their pidfiles.
await_started() {
  local step=${1:-serving}
  for _ in $(seq 1 1200); do
    grep -q "$step" "$work/server.log" && break
    kill -0 "$run_pid" 2>/dev/null || fail "$what: run.sh ended before '$step'"
    sleep 0.1
  done
  grep -q "$step" "$work/server.log" || fail "$what: no '$step' within 120 s"
  [ -f "$work/data/postgres/data/postmaster.pid" ] ||
    fail "$what: run.sh started no PostgreSQL cluster"
  pg_pid=$(head -1 "$work/data/postgres/data/postmaster.pid")
  dockerd_pid=
  if [ "$docker" = own ]; then
    [ -s "$work/data/docker/dockerd.pid" ] || fail "$what: run.sh started no dockerd"
    dockerd_pid=$(cat "$work/data/docker/dockerd.pid")
    echo "$dockerd_pid" >>"$work/dockerd.pids"
  fi
}

# Fails unless every process run.sh started (the postmaster, its dockerd) has ended.
check_all_ended() {
  if alive "$pg_pid"; then fail "$what: PostgreSQL (pid $pg_pid) still runs after run.sh ended"; fi
  if [ -n "$dockerd_pid" ] && alive "$dockerd_pid"; then
    fail "$what: dockerd (pid $dockerd_pid) still runs after run.sh ended"
  fi
}

# The start-up hint: every URL in it starts with the address the server listens on (the config
# file's is 127.0.0.1:0, whose port the server picks).
# CVN_ADDR | server arguments | base URL
while IFS='|' read -r addr args want; do
  what="hint for CVN_ADDR='$addr' and arguments '$args'"
  run_env=(RUN_TEST_QUICK=1)
  if [ -n "$addr" ]; then run_env+=("CVN_ADDR=$addr"); fi
  # shellcheck disable=SC2086 # the arguments are words without blanks
  start_run $args
  await_run 180
  [ "$run_status" -eq 0 ] || fail "$what: run.sh ended with $run_status"
  urls=$(grep -o 'http://[^ ]*' "$work/run.out" || true)
  [ -n "$urls" ] || fail "$what: the hint shows no URL"
  while read -r url; do
    [[ $url == "$want"* ]] || fail "$what: the hint shows $url, not under $want"
  done <<<"$urls"
  echo "ok: $what: $want"
  if [ -n "${RUN_TEST_FAIL_EARLY:-}" ]; then fail "failing after the first case, as asked"; fi
done <<'TABLE'
127.0.0.1:9090||http://127.0.0.1:9090/
:9090||http://localhost:9090/
[::1]:9090||http://[::1]:9090/
:9090|-addr 127.0.0.2:7070|http://127.0.0.2:7070/
:9090|--addr=[::1]:7071|http://[::1]:7071/
:9090|-addr 127.0.0.2:7070 -addr 127.0.0.3:7072|http://127.0.0.3:7072/
:9090|--addr=[::1]:7071 -addr=127.0.0.4:7073|http://127.0.0.4:7073/
|-config configs/other.yaml|http://localhost:8181/
||http://127.0.0.1:PORT/
TABLE
run_env=()

# This test failed early, as asked, in a temporary directory of its own: nothing is left there.
what="a failure before the signal cases"
early=$(mktemp -d)
chmod 0755 "$early"
early_status=0
TMPDIR=$early RUN_TEST_FAIL_EARLY=1 bash "$src/scripts/run_test.sh" >"$work/early.out" 2>&1 ||
  early_status=$?
left=$(ls -A "$early")
rm -rf "$early"
if [ "$early_status" -ne 1 ] || ! grep -q "FAIL: failing after the first case" "$work/early.out"; then
  sed 's/^/  early: /' "$work/early.out" >&2
  fail "$what: the test ended with $early_status, not with its injected failure"
fi
[ -z "$left" ] || fail "$what: left $left behind"
echo "ok: $what left nothing behind"

if [ "$own_dockerd" -eq 1 ]; then docker=own; fi
for signal in TERM INT; do
  what=SIG$signal
  start_run
  await_started
  kill -s "$signal" "$run_pid"
  await_run 60

  got=$(sed -n '2p' "$work/server.log")
  [ "$got" = "$signal running" ] ||
    fail "$what: the server should have got it and ended while PostgreSQL ran;" \
      "it recorded '${got:-nothing}'"
  while read -r pid; do
    if alive "$pid"; then fail "$what: the server is still running"; fi
  done <"$work/server.pids"
  [ ! -f "$work/data/postgres/data/postmaster.pid" ] ||
    fail "$what: PostgreSQL was not stopped after the server ended"
  check_all_ended
  [ "$run_status" -eq 0 ] || fail "$what: run.sh ended with $run_status, not the server's 0"
  echo "ok: $what reached the server, which ended first;" \
    "run.sh ended after PostgreSQL${dockerd_pid:+ and dockerd}"
done

# A signal while the builder images are made: the server never starts, and run.sh ends, with
# 128+15, only after what it had started so far has ended.
what="SIGTERM before the server started"
run_env=(RUN_TEST_HOLD_IMAGES=1)
start_run
await_started building
kill -s TERM "$run_pid"
await_run 60
run_env=()
if grep -q serving "$work/server.log"; then fail "$what: the server was started"; fi
check_all_ended
[ "$run_status" -eq 143 ] || fail "$what: run.sh ended with $run_status, not 143"
echo "ok: $what: run.sh ended after PostgreSQL${dockerd_pid:+ and dockerd}"

# Hung: what run.sh started does not answer its stop. Last, as a killed postmaster leaves its
# cluster to be recovered.
what="SIGTERM with PostgreSQL${dockerd_pid:+ and dockerd} hung"
start_run
await_started
kill -STOP "$pg_pid"
if [ -n "$dockerd_pid" ]; then kill -STOP "$dockerd_pid"; fi
kill -s TERM "$run_pid"
await_run 120
check_all_ended
[ "$run_took" -ge 29 ] || fail "$what: run.sh killed them after $run_took s, before its 30 s"
[ "$run_took" -le 50 ] || fail "$what: run.sh ended after $run_took s, well past its 30 s"
grep -q "postgres (pid $pg_pid) did not end within 30s; killing it" "$work/run.out" ||
  fail "$what: run.sh did not say it killed PostgreSQL"
if [ -n "$dockerd_pid" ]; then
  grep -q "dockerd (pid $dockerd_pid) did not end within 30s; killing it" "$work/run.out" ||
    fail "$what: run.sh did not say it killed dockerd"
fi
echo "ok: $what: run.sh killed them after its 30 s ($run_took s from the signal) and then ended"
