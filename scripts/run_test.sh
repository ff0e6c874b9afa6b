#!/usr/bin/env bash
# scripts/run.sh stopped with SIGTERM, then with SIGINT: the server gets the signal and ends
# before the script stops what it started (here its own PostgreSQL cluster).
#
# run.sh runs from a copy of the scripts directory whose install, build and image steps are
# stand-ins that do nothing, so it sets up the real cluster and then starts a stand-in server.
# That server records the signal it got and, after a second of draining, whether the cluster
# was still running as it ended. Exit status 77: skipped (no PostgreSQL server programs).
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

work=$(mktemp -d)
# The cluster's user reaches its directory through here.
chmod 0755 "$work"
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
# What a failed case may leave: a stand-in server still running, the cluster still up.
finish() {
  local pid
  if [ -f "$work/server.pids" ]; then
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$work/server.pids"
  fi
  if [ -f "$work/data/postgres/data/postmaster.pid" ]; then
    as_pg "$pg_bin/pg_ctl" -D "$work/data/postgres/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap finish EXIT

top=$work/top
mkdir -p "$top/scripts" "$top/configs" "$top/build/release/cmd/cvn-server"
cp "$src/scripts/run.sh" "$top/scripts/run.sh"
for step in install-deps build builder-images; do
  printf '#!/usr/bin/env bash\n' >"$top/scripts/$step.sh"
done
printf 'addr: "127.0.0.1:0"\n' >"$top/configs/config.yaml"
cat >"$top/build/release/cmd/cvn-server/cvn-server" <<'EOF'
#!/usr/bin/env bash
echo $$ >>"$RUN_TEST_DIR/server.pids"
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

for signal in TERM INT; do
  : >"$work/server.log"
  # A command started in the background has SIGINT ignored, and so would run.sh: a supervisor
  # starts it with the default action.
  (
    trap - INT
    unset CVN_CONFIG CVN_DATABASE_DSN CVN_DATABASE_HOST
    export CVN_DATA_DIR=$work/data RUN_TEST_DIR=$work DOCKER_HOST=unix://$work/no-docker.sock
    exec bash "$top/scripts/run.sh" >"$work/run.out" 2>&1
  ) &
  run_pid=$!
  for _ in $(seq 1 1200); do
    grep -q serving "$work/server.log" && break
    kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended before the server started"
    sleep 0.1
  done
  grep -q serving "$work/server.log" || fail "the server did not start within 120 s"
  [ -f "$work/data/postgres/data/postmaster.pid" ] || fail "run.sh started no PostgreSQL cluster"

  kill -s "$signal" "$run_pid"
  for _ in $(seq 1 300); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$run_pid" 2>/dev/null; then
    kill -KILL "$run_pid"
    fail "SIG$signal: run.sh did not end within 30 s"
  fi
  status=0
  wait "$run_pid" || status=$?

  got=$(sed -n '2p' "$work/server.log")
  [ "$got" = "$signal running" ] ||
    fail "SIG$signal: the server should have got it and ended while PostgreSQL ran; it recorded '${got:-nothing}'"
  while read -r pid; do
    if kill -0 "$pid" 2>/dev/null; then fail "SIG$signal: the server is still running"; fi
  done <"$work/server.pids"
  [ ! -f "$work/data/postgres/data/postmaster.pid" ] ||
    fail "SIG$signal: PostgreSQL was not stopped after the server ended"
  [ "$status" -eq 0 ] || fail "SIG$signal: run.sh ended with $status, not the server's 0"
  echo "ok: SIG$signal reached the server, which ended before PostgreSQL was stopped"
done
