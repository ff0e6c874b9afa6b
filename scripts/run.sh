#!/usr/bin/env bash
# Runs cvn-server on this machine:
#   scripts/run.sh [server flags...]
#
# 1. Installs what is missing (scripts/install-deps.sh) and builds the optimised server binary.
# 2. PostgreSQL: a cluster of our own under <data>/postgres, created on the first run and reused
#    afterwards, listening only on a Unix socket in that directory. Skipped when CVN_DATABASE_DSN
#    (or database settings in the configuration) name another server.
# 3. Docker: DOCKER_HOST when set, else the local daemon at /var/run/docker.sock when it answers,
#    else (as root) a dockerd of our own with its data under <data>/docker.
# 4. The builder images, made locally when missing (scripts/builder-images.sh).
# 5. The bootstrap admin token: made once into <data>/admin-token (mode 0600) and handed to the
#    server, which seeds it while no API token exists yet.
# Then the server runs with configs/config.yaml (or CVN_CONFIG) until it ends; SIGTERM and SIGINT
# sent to this script are passed on to it. What this script started (PostgreSQL, dockerd) is
# stopped only once the server has ended, and the script ends once those have ended too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
config=${CVN_CONFIG:-configs/config.yaml}

bash scripts/install-deps.sh
# The web front end, then the optimised server binary that embeds it (the release preset builds
# cvn-server alone).
bash scripts/build.sh release
server=build/release/cmd/cvn-server/cvn-server

# The data directory as the configuration names it (data_dir, or CVN_DATA_DIR).
data=${CVN_DATA_DIR:-$(sed -n 's/^data_dir:[[:space:]]*\([^#[:space:]]*\).*/\1/p' "$config" | head -1)}
data=${data:-./data}
mkdir -p "$data"
data=$(cd "$data" && pwd)

# What this script started, each by its pid and its start time, which together name the process:
# a pid taken by another process after ours ended is never mistaken for it.
started=()
# Seconds what this script started gets to end once asked to, before it is killed.
stop_wait=30

# The start time of process $1 (clock ticks since boot, the 22nd field of /proc/<pid>/stat); fails
# when no such process runs (one that has ended but is not yet reaped included).
proc_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The fields after the command name, which is in parentheses and may hold any character.
  read -r -a stat <<<"${stat##*) }"
  [ "${stat[0]}" != Z ] || return 1
  echo "${stat[19]}"
}
still_running() {
  local now
  now=$(proc_start "$1") || return 1
  [ "$now" = "$2" ]
}

# Asks what this script started to stop (PostgreSQL a fast shut-down, dockerd SIGTERM), waits for
# every one of them to end, and kills, by its pid, one still running after stop_wait seconds.
cleanup() {
  local entry what pid start deadline
  for entry in "${started[@]}"; do
    read -r what pid start <<<"$entry"
    still_running "$pid" "$start" || continue
    case $what in
      postgres)
        as_pg "$pg_bin/pg_ctl" -D "$data/postgres/data" -m fast -W stop >/dev/null 2>&1 || true
        ;;
      dockerd) kill -TERM "$pid" 2>/dev/null || true ;;
    esac
  done
  deadline=$((SECONDS + stop_wait))
  for entry in "${started[@]}"; do
    read -r what pid start <<<"$entry"
    while still_running "$pid" "$start" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if still_running "$pid" "$start"; then
      echo "run: $what (pid $pid) did not end within ${stop_wait}s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        still_running "$pid" "$start" || break
        sleep 0.1
      done
    fi
  done
}
trap cleanup EXIT

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Runs the server command ("$@") and waits for it to end, passing SIGTERM and SIGINT on to it
# meanwhile (one that comes before the server has started is passed on once it has); returns the
# server's exit status. A signal cuts a wait short, so the wait is taken up again until the server
# has ended. The server starts with both signals at their default action: a command started in
# the background would otherwise have SIGINT ignored.
server_pid=
pending=
pass_on() {
  signalled=1
  if [ -n "$server_pid" ]; then
    kill -s "$1" "$server_pid" 2>/dev/null || true
  else
    pending=$1
  fi
}
serve() {
  trap 'pass_on TERM' TERM
  trap 'pass_on INT' INT
  (
    trap - INT QUIT
    exec "$@"
  ) &
  server_pid=$!
  if [ -n "$pending" ]; then kill -s "$pending" "$server_pid" 2>/dev/null || true; fi
  local status
  while :; do
    signalled=0
    status=0
    wait "$server_pid" || status=$?
    [ "$signalled" -eq 1 ] || break
  done
  return "$status"
}

# --- PostgreSQL ---
configured_db=$(sed -n '/^database:/,/^[a-z]/{s/^  \(dsn\|host\):[[:space:]]*"\{0,1\}\([^"#[:space:]]*\).*/\2/p}' "$config" | tr -d '\n')
if [ -z "${CVN_DATABASE_DSN:-}${CVN_DATABASE_HOST:-}${configured_db}" ]; then
  pg_bin=
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$d/initdb" ]; then pg_bin=$d; break; fi
  done
  [ -n "$pg_bin" ] || { echo "run: PostgreSQL server binaries not found" >&2; exit 1; }
  pg=$data/postgres
  mkdir -p "$pg"
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$pg"; fi
  if [ ! -f "$pg/data/PG_VERSION" ]; then
    echo "run: creating the PostgreSQL cluster in $pg/data" >&2
    as_pg "$pg_bin/initdb" -D "$pg/data" -U postgres -A peer -E UTF8 >"$pg/initdb.log" 2>&1 || {
      echo "run: initdb failed; see $pg/initdb.log" >&2
      exit 1
    }
    # Only the owner's Unix socket: no TCP listener, and local connections by the cluster's user.
    cat >"$pg/data/pg_hba.conf" <<'EOF'
local all all trust
EOF
  fi
  if ! as_pg "$pg_bin/pg_ctl" -D "$pg/data" status >/dev/null 2>&1; then
    as_pg "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/postgres.log" -w \
      -o "-c listen_addresses='' -c unix_socket_directories='$pg' -c unix_socket_permissions=0700" \
      start >/dev/null
    pg_pid=$(head -1 "$pg/data/postmaster.pid")
    started+=("postgres $pg_pid $(proc_start "$pg_pid" || true)")
  fi
  if ! as_pg "$pg_bin/psql" -h "$pg" -U postgres -d postgres -tAc \
    "SELECT 1 FROM pg_database WHERE datname = 'cvn'" | grep -q 1; then
    as_pg "$pg_bin/createdb" -h "$pg" -U postgres cvn
  fi
  export CVN_DATABASE_DSN="host=$pg user=postgres dbname=cvn sslmode=disable"
  # The server connects over the cluster's socket as the cluster's user.
  if [ "$(id -u)" -eq 0 ]; then chmod 0755 "$pg"; fi
fi

# --- Docker ---
docker_ping() { curl -sf --unix-socket "$1" http://docker/_ping >/dev/null 2>&1; }
if [ -z "${DOCKER_HOST:-}" ]; then
  if docker_ping /var/run/docker.sock; then
    export DOCKER_HOST=unix:///var/run/docker.sock
  elif [ "$(id -u)" -eq 0 ] && command -v dockerd >/dev/null 2>&1; then
    d=$data/docker
    mkdir -p "$d/data" "$d/exec"
    if ! docker_ping "$d/docker.sock"; then
      echo "run: starting dockerd with its data in $d" >&2
      # shellcheck disable=SC2086 # CVN_DOCKERD_FLAGS is a list of flags
      nohup dockerd --host "unix://$d/docker.sock" --data-root "$d/data" --exec-root "$d/exec" \
        --pidfile "$d/dockerd.pid" ${CVN_DOCKERD_FLAGS:---iptables=false --ip6tables=false --bridge=none} \
        </dev/null >"$d/dockerd.log" 2>&1 &
      started+=("dockerd $! $(proc_start "$!" || true)")
      for _ in $(seq 1 600); do docker_ping "$d/docker.sock" && break; sleep 0.1; done
      docker_ping "$d/docker.sock" || { echo "run: dockerd did not come up; see $d/dockerd.log" >&2; exit 1; }
    fi
    export DOCKER_HOST=unix://$d/docker.sock
  fi
fi

# --- Builder images ---
if [ -n "${DOCKER_HOST:-}" ]; then
  image_prefix=$(sed -n 's/^  image_prefix:[[:space:]]*\([^#[:space:]]*\).*/\1/p' "$config" | head -1)
  image_tag=$(sed -n 's/^  image_tag:[[:space:]]*\([^#[:space:]]*\).*/\1/p' "$config" | head -1)
  CVN_IMAGE_PREFIX=${CVN_BUILD_IMAGE_PREFIX:-${image_prefix:-cvn/}} \
    CVN_IMAGE_TAG=${CVN_BUILD_IMAGE_TAG:-${image_tag:-latest}} bash scripts/builder-images.sh
fi

# The address the server listens on, from the arguments it is given ("$@"): the last -addr among
# them, else CVN_ADDR, else addr in the configuration file (the last -config among them, else
# $config), else :8080. The arguments are read as the server reads its flags: one or two dashes,
# the value after "=" or as the next argument, and the flags end at "--" or at the first argument
# that is not one.
listen_addr() {
  local arg name value addr='' file=$config
  while [ $# -gt 0 ]; do
    arg=$1
    shift
    case $arg in
      --) break ;;
      -?*) ;;
      *) break ;;
    esac
    name=${arg#-}
    name=${name#-}
    if [[ $name == *=* ]]; then
      value=${name#*=}
      name=${name%%=*}
    else
      case $name in
        addr | config | log-level)
          value=${1-}
          [ $# -eq 0 ] || shift
          ;;
        *) value= ;;
      esac
    fi
    case $name in
      addr) addr=$value ;;
      config) file=$value ;;
    esac
  done
  if [ -z "$addr" ]; then addr=${CVN_ADDR:-}; fi
  if [ -z "$addr" ] && [ -f "$file" ]; then
    addr=$(sed -n "s/^addr:[[:space:]]*[\"']\{0,1\}\([^\"'#[:space:]]*\).*/\1/p" "$file" | head -1)
  fi
  echo "${addr:-:8080}"
}

# The base URL of a server listening on address $1 ("host:port"): localhost for every address
# (no host, 0.0.0.0 or ::), an IPv6 address in square brackets, and PORT for port 0, which the
# server picks when it starts.
server_url() {
  local addr=$1 host port
  if [[ $addr != *:* ]]; then
    echo "http://$addr/"
    return
  fi
  host=${addr%:*}
  port=${addr##*:}
  host=${host#\[}
  host=${host%\]}
  case $host in
    '' | 0.0.0.0 | ::) host=localhost ;;
    *:*) host="[${host//%/%25}]" ;;
  esac
  if [ "$port" = 0 ]; then port=PORT; fi
  echo "http://$host:$port/"
}

# --- The bootstrap admin token ---
token_file=$data/admin-token
if [ ! -s "$token_file" ]; then
  (umask 077 && openssl rand -hex 32 >"$token_file")
fi
CVN_ADMIN_BOOTSTRAP_TOKEN=$(cat "$token_file")
export CVN_ADMIN_BOOTSTRAP_TOKEN
url=$(server_url "$(listen_addr "$@")")
picked=
if [[ $url == *:PORT/ ]]; then picked=', PORT being the one its "listening" log line names'; fi
cat >&2 <<EOF

run: the server listens on $url$picked.
run: the bootstrap admin token is in $token_file (it works while it is the only API token).
run: for example:
  curl -H "Authorization: Bearer \$(cat $token_file)" ${url}api/v1/admin/identity
run: issue a real admin token with it, then revoke the bootstrap token.

EOF

serve "$server" -config "$config" "$@"
