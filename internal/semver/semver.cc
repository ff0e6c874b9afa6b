#include "internal/semver/semver.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/base/strings.h"

namespace cvn::semver {
namespace {

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A non-empty text of decimal digits that fits a signed 64-bit integer; nothing otherwise.
std::optional<std::int64_t> parseNumber(std::string_view s) {
  if (s.empty() || !AllDigits(s)) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Pads every purely numeric identifier of at most 13 digits to 14 digits, so that a byte
// comparison of the text orders numeric identifiers by value. Longer digit strings are left as
// they are.
std::string normalisePre(std::string_view pre) {
  constexpr std::size_t kWidth = 14;
  std::string out;
  out.reserve(pre.size() + 16);
  while (true) {
    std::size_t dot = pre.find('.');
    std::string_view ident = pre.substr(0, dot);
    if (!ident.empty() && ident.size() < kWidth && AllDigits(ident)) {
      out.append(kWidth - ident.size(), '0');
    }
    out.append(ident);
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    pre.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

Version Parse(std::string_view label) {
  std::string_view s = TrimUnicodeSpace(label);
  if (s.empty()) return {};
  if (s.front() == 'v' || s.front() == 'V') s.remove_prefix(1);
  if (std::size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);

  std::string_view core = s;
  std::string_view pre;
  if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
  }

  std::array<std::int32_t, 3> parts = {0, 0, 0};
  std::size_t n = 0;
  while (true) {
    if (n == parts.size()) return {};  // a fourth component
    std::size_t dot = core.find('.');
    std::optional<std::int64_t> v = parseNumber(core.substr(0, dot));
    // The ordering columns are 32-bit: a larger number is not a version we can order.
    if (!v || *v > std::numeric_limits<std::int32_t>::max()) return {};
    parts[n++] = static_cast<std::int32_t>(*v);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }

  Version out;
  out.Major = parts[0];
  out.Minor = parts[1];
  out.Patch = parts[2];
  if (!pre.empty()) out.Pre = normalisePre(pre);
  out.Valid = true;
  return out;
}

bool Before(const Version& a, const Version& b) {
  if (a.Valid != b.Valid) return a.Valid;
  if (!a.Valid) return false;
  if (a.Major != b.Major) return a.Major > b.Major;
  if (a.Minor != b.Minor) return a.Minor > b.Minor;
  if (a.Patch != b.Patch) return a.Patch > b.Patch;
  if (a.Pre.empty() != b.Pre.empty()) return a.Pre.empty();
  // std::string compares as unsigned bytes.
  return a.Pre > b.Pre;
}

}  // namespace cvn::semver
