/*
 * Derives a cache key from a workspace's engine mirror and modules, and holds the shell script
 * that prepares and trims the volume by that key. The key names both a directory under ns/ and a
 * stamp under used/, so the script and the subpath function must agree on the layout. The script
 * converts the limit to KiB ("20G" gives 20e9 / 1024 = 19531250); zero or an unknown unit ends it
 * before any trimming. It skips the current namespace, which alone may therefore exceed the limit.
 */
#include "internal/runner/ccache.h"

#include <set>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace cvn::runner {

std::string CompilerCacheNamespace(const job::Workspace& ws) {
  std::string_view mirror = ws.Mirror;
  while (mirror.size() > 1 && mirror.back() == '/') mirror.remove_suffix(1);
  // Keeps only the last path component, so "/srv/mirrors/ab12/" gives "ab12" wherever the mirrors'
  // directory lies; a path without a slash stays whole.
  if (const std::size_t slash = mirror.rfind('/'); slash != std::string_view::npos) {
    mirror.remove_prefix(slash + 1);
  }
  // The set sorts and drops duplicates, so neither module order nor repetition changes the key.
  std::set<std::pair<std::string, std::string>> modules;
  for (const job::ModuleResolution& m : ws.Modules) modules.emplace(m.Endpoint, m.Commit);
  std::string text;
  JsonWriter w(&text);
  w.BeginObject();
  w.Key("engine").String(mirror);
  w.Key("modules").BeginArray();
  // JSON quoting keeps endpoint and commit apart; plain joining could give different pairs the
  // same text.
  for (const auto& [endpoint, commit] : modules) w.Strings({endpoint, commit});
  w.EndArray();
  w.EndObject();
  IgnoreError(w.Finish(), "only NaN or infinities fail, and the key holds no number");
  // Any change to the text's format renames every namespace, so builds would start with cold
  // caches.
  return Sha256Hex(text).substr(0, 16);
}

std::string CompilerCacheSubpath(std::string_view ns) { return "ns/" + std::string(ns); }

// Runs as root over the whole volume at /ccache. The limit is ccache's size text ("20G", "500M",
// "1.5Ti", "0" for none); du's kibibytes are compared against it.
const std::string_view kCompilerCachePrepareScript = R"sh(set -eu
ns=$1 default_limit=$2 owner=$3
top=/ccache
dir=$top/ns/$ns
# Objects at the top level are from a cache that every build could write: none of them is kept.
for entry in "$top"/*; do
  case ${entry##*/} in ns | used | ccache.conf | '*') ;; *) rm -rf "$entry" ;; esac
done
mkdir -p "$dir" "$top/used"
touch "$top/used/$ns"
if [ -n "$owner" ]; then chown "$owner" "$dir"; fi
limit=$(sed -n 's/^[[:space:]]*max_size[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p' \
  "$top/ccache.conf" 2>/dev/null | tail -n 1)
if [ -z "$limit" ]; then
  limit=$default_limit
  echo "max_size = $limit" >>"$top/ccache.conf"
fi
printf 'max_size = %s\n' "$limit" >"$dir/ccache.conf"
limit_kib=$(echo "$limit" | awk '{
  n = $0 + 0; unit = $0; sub(/^[0-9.]+/, "", unit); sub(/B$/, "", unit)
  f["k"] = f["K"] = 1e3; f["M"] = 1e6; f["G"] = f[""] = 1e9; f["T"] = 1e12
  f["Ki"] = 1024; f["Mi"] = 1048576; f["Gi"] = 1073741824; f["Ti"] = 1099511627776
  printf "%d", (unit in f) ? n * f[unit] / 1024 : 0 }')
[ "$limit_kib" -gt 0 ] || exit 0
total=$(du -sk "$top/ns" 2>/dev/null | cut -f1)
for old in $(ls -tr "$top/used"); do
  [ "${total:-0}" -gt "$limit_kib" ] || break
  [ "$old" != "$ns" ] || continue
  size=$(du -sk "$top/ns/$old" 2>/dev/null | cut -f1)
  rm -rf "${top:?}/ns/$old" "$top/used/$old"
  total=$((total - ${size:-0}))
  echo "cvn: the compiler cache is over its limit of $limit; removed the least recently used namespace (${size:-0} KiB)"
done
)sh";

}  // namespace cvn::runner
