#!/usr/bin/env bash
# Builds the web front end into internal/httpapi/dist, which the C++ build embeds:
#   scripts/web.sh            install the pinned packages when needed, then build
#   scripts/web.sh check      the type check
#   scripts/web.sh test       the unit tests
# A build is skipped when nothing under the front end's sources changed since the last one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
web="$top/internal/httpapi/web"
dist="$top/internal/httpapi/dist"
cd "$web"

# The packages, pinned by package-lock.json; installed again when the lock file changed.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "installing: web front-end packages (npm)" >&2
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi

case "${1:-build}" in
  build)
    stamp="$web/node_modules/.cvn-web-built"
    if [ -f "$stamp" ] && [ -f "$dist/index.html" ] && [ -z "$(find src static svelte.config.js vite.config.ts package-lock.json \
        "$top/scripts/web.sh" -newer "$stamp" 2>/dev/null | head -1)" ]; then
      exit 0
    fi
    npm run --silent build >/dev/null
    # A gzip copy beside every text file, which the server sends to browsers that accept it; kept
    # only where it is smaller. -n leaves out name and time, so equal sources give equal bytes.
    find "$dist" -type f \( -name '*.js' -o -name '*.css' -o -name '*.html' -o -name '*.json' -o -name '*.svg' \) \
      -print0 | while IFS= read -r -d '' f; do
        gzip -9 -n -c "$f" >"$f.gz"
        if [ "$(stat -c %s "$f.gz")" -ge "$(stat -c %s "$f")" ]; then rm -f "$f.gz"; fi
      done
    touch "$stamp"
    ;;
  check) npm run --silent check ;;
  test) npx vitest run ;;
  *) echo "usage: scripts/web.sh [build|check|test]" >&2; exit 2 ;;
esac
