/*
 * Renders one log attribute as text appended to a caller-owned string. AppendAttr drives the work:
 * it resolves LogValue objects, walks groups recursively while extending one shared prefix, and
 * hands each remaining value to AppendValue, which picks a formatter by kind. Keys and string-like
 * values go through AppendString, so NeedsQuoting alone decides when they are quoted.
 */
#include "internal/logging/text_format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace cvn::logging::internal {
namespace {

void AppendValue(std::string& out, const ValueView& v) {
  switch (v.kind()) {
    case ValueKind::kString:
      AppendString(out, v.string());
      return;
    case ValueKind::kInt64:
      out += fmt::format_int(v.int64()).c_str();
      return;
    case ValueKind::kUint64:
      out += fmt::format_int(v.uint64()).c_str();
      return;
    case ValueKind::kFloat64:
      AppendFloat(out, v.float64());
      return;
    case ValueKind::kBool:
      out += FormatBool(v.boolean());
      return;
    case ValueKind::kDuration:
      out += FormatDuration(v.duration());
      return;
    case ValueKind::kTime:
      out += FormatLogTime(v.time());
      return;
    case ValueKind::kError:
      AppendString(out, v.error().What());
      return;
    // The list becomes one string first, so a result such as "[a b c]" is quoted as a whole for
    // its spaces.
    case ValueKind::kStringList:
      AppendString(out, FormatList(v.list()));
      return;
    case ValueKind::kLevel:
      AppendString(out, PlatformLevelString(v.level()));
      return;
    case ValueKind::kGroup:
    case ValueKind::kLogValuer:
      break;  // handled by AppendAttr
  }
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for ASCII control
    // characters without this cast.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    // U+FFFD is quoted also where it stands literally, as an invalid byte would be.
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == 0xFFFD || IsUnicodeSpace(d.rune) || !IsPrint(d.rune)) return true;
    i += d.width;
  }
  return false;
}

void AppendString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest digits that read back as the same double: exponent form when the decimal
  // exponent is below -4 or at least 6 ("1e-05", "1e+06"), plain decimals otherwise.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  std::string_view exp_text = s.substr(s.find('e') + 1);
  // from_chars accepts a leading '-' but not '+', so "+06" must lose its sign to parse as 6.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // 1500000 gives "1.5e+06", exponent 6, and is kept as it is; 0.0001 gives "1e-04", exponent -4,
  // and goes on to be printed as "0.0001".
  if (exp < -4 || exp >= 6) {
    out += s;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, fixed.ptr - buf);
}

void AppendAttr(std::string& out, std::string& prefix, const Attr& attr, bool top_level) {
  std::optional<Value> resolved;  // keeps a LogValue result alive while it is printed
  const ValueView* v = &attr.value;
  if (v->kind() == ValueKind::kLogValuer) {
    // One call is enough: building a Value resolves nested LogValue objects at once, so this view
    // is never a kLogValuer itself.
    resolved.emplace(v->Resolve());
    v = &resolved->view();
  }
  if (v->kind() == ValueKind::kGroup) {
    if (v->group().empty()) return;
    const size_t mark = prefix.size();
    if (!attr.key.empty()) {
      prefix += attr.key;
      prefix += '.';
    }
    // A group with an empty key adds no nesting, so a "level" attribute inside it still counts as
    // top level.
    const bool inner_top = top_level && attr.key.empty();
    for (const Attr& a : v->group()) AppendAttr(out, prefix, a, inner_top);
    // The siblings that follow share this string, so the group's part must be cut off again.
    prefix.resize(mark);
    return;
  }
  out += ' ';
  if (prefix.empty()) {
    AppendString(out, attr.key);
  } else {
    const size_t mark = prefix.size();
    prefix += attr.key;
    // Prefix and key are quoted as one string: "my db." and "host" give "my db.host" inside a
    // single pair of quotes.
    AppendString(out, prefix);
    prefix.resize(mark);
  }
  out += '=';
  if (top_level && v->kind() == ValueKind::kLevel && attr.key == "level") {
    AppendString(out, LevelString(v->level()));
    return;
  }
  AppendValue(out, *v);
}

}  // namespace cvn::logging::internal
