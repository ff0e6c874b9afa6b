# The nginx/wrk harness the loopback HTTP benchmarks source: tool installation, a work directory
# removed at exit, the benchmark server and nginx started and stopped by their pids, and wrk's
# figures read back. Source it after `set -euo pipefail`; it defines functions and `work` and
# `pids`, and installs an EXIT trap that stops every process in `pids`.

# Installs wrk and nginx-light from Debian when they are missing.
harness_require_tools() {
  local missing=()
  command -v wrk >/dev/null 2>&1 || missing+=(wrk)
  [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  if [ ${#missing[@]} -gt 0 ]; then
    local SUDO=
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
harness_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap harness_cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_server <ready key> <tries of 0.1 s> <command...>: starts the benchmark server with its
# output in $work/server.out, sets server_pid, and waits until it prints "<ready key>=".
start_server() {
  local ready="$1" tries="$2"
  shift 2
  "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 "$tries"); do
    grep -q "^$ready=" "$work/server.out" 2>/dev/null && break
    sleep 0.1
  done
  [ -n "$(server_value addr)" ] || { cat "$work/server.err" >&2; exit 1; }
}

# The value the server printed as "<name>=<value>".
server_value() { sed -n "s/^$1=//p" "$work/server.out"; }

# start_nginx <worker connections> <http directives> <probe path>: serves $work/www on a free
# loopback port (nginx_port) and waits until <probe path> answers.
start_nginx() {
  nginx_port="$(free_port)"
  cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections $1; }
http {
  access_log off;
  $2
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
  /usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
  pids+=("$!")
  for _ in $(seq 1 50); do
    curl -fsS -o /dev/null -r 0-0 "http://127.0.0.1:$nginx_port$3" 2>/dev/null && break
    sleep 0.1
  done
}

# The resident memory of process <pid> in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# <a> / <b> with two decimals; 0 when <b> is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# wrk_latency <wrk options...> <url>: "<requests per second> <p99 in microseconds>". Answers
# other than 2xx and 3xx are reported on standard error.
wrk_latency() {
  wrk --latency "$@" | awk '
    function us(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v + 0 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000000 }
      return v + 0
    }
    $1 == "99%" { p99 = us($2) }
    $1 == "Requests/sec:" { rps = $2 }
    $0 ~ /Non-2xx/ { bad = $NF }
    END { if (bad) { print "non-2xx answers: " bad > "/dev/stderr" } printf "%.0f %.0f\n", rps, p99 }'
}
