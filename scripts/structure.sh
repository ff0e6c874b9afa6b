#!/usr/bin/env bash
# Holds the code to the map in docs/architecture.md.
#   scripts/structure.sh layers   no production file includes a package listed below its own in
#                                 the package table (dependencies point one way)
#   scripts/structure.sh map      every `path:Function` the document names is a file that exists
#                                 and defines or declares that function
# Exits 1 listing each breach; prints nothing when all holds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
doc=docs/architecture.md

# The packages in the order of the table's rows: "| `name` | what it holds |".
packages() {
  awk -F'|' '/^## Packages/ {on = 1; next} /^## / {on = 0}
    on && /^\| `[a-z/-]+` \|/ {gsub(/[` ]/, "", $2); print $2}' "$doc"
}

layers() {
  local order bad=0 i=0 pkg dir file dep
  mapfile -t order < <(packages)
  if [ ${#order[@]} -lt 3 ]; then
    echo "$doc: no package table found under \"## Packages\"" >&2
    return 1
  fi
  declare -A rank
  for pkg in "${order[@]}"; do rank[$pkg]=$i; i=$((i + 1)); done
  for pkg in "${order[@]}"; do
    case $pkg in
      cmd/*) dir=$pkg ;;
      *) dir=internal/$pkg ;;
    esac
    [ -d "$dir" ] || { echo "$doc: package $pkg has no folder $dir" >&2; bad=1; continue; }
    # Production files only: tests (*_test.*) may reach any package below them.
    while IFS= read -r file; do
      while IFS= read -r dep; do
        [ "$dep" = "$pkg" ] && continue
        if [ -z "${rank[$dep]+x}" ]; then
          echo "$file: includes internal/$dep, which the package table does not list" >&2
          bad=1
        elif [ "${rank[$dep]}" -gt "${rank[$pkg]}" ]; then
          echo "$file: includes internal/$dep, listed below $pkg" >&2
          bad=1
        fi
      done < <(sed -n 's|^#include "internal/\([a-z]*\)/.*|\1|p' "$file" | sort -u)
    done < <(find "$dir" -name '*.cc' -o -name '*.h' | grep -v '_test\.\(cc\|h\)$' | sort)
  done
  return $bad
}

map() {
  local bad=0 ref file fn
  while IFS= read -r ref; do
    file=${ref%%:*}
    fn=${ref##*:}
    fn=${fn##*::}
    if [ ! -f "$file" ]; then
      echo "$doc: $ref: no file $file" >&2
      bad=1
    elif ! grep -Eq "(^|[^A-Za-z0-9_])$fn[[:space:]]*(\(|=[[:space:]]*(async[[:space:]]*)?\(|<)" "$file" &&
      ! grep -Eq "(function|class|const|let)[[:space:]]+$fn([^A-Za-z0-9_]|$)" "$file"; then
      echo "$doc: $ref: $file has no $fn" >&2
      bad=1
    fi
  done < <(grep -o '`[a-zA-Z0-9_./+-]*\.\(cc\|h\|ts\|svelte\):[A-Za-z_][A-Za-z0-9_:]*`' "$doc" |
    tr -d '`' | sort -u)
  return $bad
}

case ${1:-} in
  layers) layers ;;
  map) map ;;
  *)
    echo "usage: $0 layers|map" >&2
    exit 2
    ;;
esac
