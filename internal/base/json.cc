/*
 * Writes JSON as a stream of tokens and reads it through nlohmann with stricter checks around the
 * parser. The writer sends its bytes either to a string or through a small buffer into a hash, and
 * places commas from a few flags instead of a stack. Parsing first repairs invalid UTF-8 inside
 * strings, then turns parser exceptions into Error values. The object reader looks fields up by
 * key, keeps the first failure in an error slot that nested readers can share, and reports it from
 * Finish, which must therefore come last in both classes.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cvn {
namespace {

// Bytes written as they are inside a JSON string: printable ASCII and DEL, except the quote, the
// backslash and the three HTML characters.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in PutEscaped.
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

constexpr char kHex[] = "0123456789abcdef";

// Replaces every byte inside a JSON string that is not part of valid UTF-8 by U+FFFD. Invalid bytes
// outside strings are left for the parser to refuse. Returns false (and leaves *out alone) when the
// text is valid UTF-8, which is the common case.
bool ReplaceInvalidUtf8(std::string_view text, std::string* out) {
  // The first pass only looks, so valid text costs no copy. The second pass starts again from the
  // beginning because it has to know which bytes lie inside strings.
  bool valid = true;
  for (std::size_t k = 0; k < text.size();) {
    if (static_cast<unsigned char>(text[k]) < 0x80) {
      ++k;
      continue;
    }
    std::size_t len = Utf8SequenceLength(text, k);
    if (len == 0) {
      valid = false;
      break;
    }
    k += len;
  }
  if (valid) return false;
  out->clear();
  // Each replacement turns one byte into three, so the 16 spare bytes cover eight of them before
  // the string has to grow.
  out->reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t k = 0; k < text.size();) {
    const char c = text[k];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '"') {
        in_string = !in_string;
      } else if (c == '\\' && in_string && k + 1 < text.size() &&
                 static_cast<unsigned char>(text[k + 1]) < 0x80) {
        *out += c;
        // The backslash and its partner are copied together. A partner outside ASCII is left for
        // the next round instead, where it gets the UTF-8 check.
        ++k;  // the escaped character cannot end the string
      }
      *out += text[k++];
      continue;
    }
    std::size_t len = Utf8SequenceLength(text, k);
    if (len == 0) {
      if (in_string) {
        *out += "\xef\xbf\xbd";
      } else {
        *out += c;
      }
      ++k;
    } else {
      out->append(text.substr(k, len));
      k += len;
    }
  }
  return true;
}

// The error for an nlohmann exception: its text without the "[json.exception.kind.N] " tag, and
// "parse error" said as "invalid JSON".
Error ParseFailure(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto tag_end = what.find("] ");
      what.starts_with("[json.exception.") && tag_end != what.npos) {
    what.remove_prefix(tag_end + 2);
  }
  constexpr std::string_view kParseError = "parse error";
  if (what.starts_with(kParseError)) {
    what.remove_prefix(kParseError.size());
    return Error("invalid JSON" + std::string(what));
  }
  return Error("invalid JSON: " + std::string(what));
}

Result<nlohmann::json> ParseWhole(std::string_view text) {
  // Empty text also ends here, since all_of holds for an empty range.
  if (std::all_of(text.begin(), text.end(), IsJsonSpace)) {
    return Error("invalid JSON: unexpected end of input");
  }
  // nlohmann skips a leading byte order mark; we refuse it, as our clients have always seen it
  // refused.
  if (text.starts_with("\xef\xbb\xbf")) {
    return Error("invalid JSON at line 1, column 1: byte order mark is not allowed");
  }
  // Declared outside the try block because `text` may point into it while the parser runs.
  std::string replaced;
  if (ReplaceInvalidUtf8(text, &replaced)) text = replaced;
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return ParseFailure(e);
  }
}

// The end of the first JSON value that starts at text[i], found by bracket matching outside
// strings; text.size() when it does not end. The parser checks the value itself.
std::size_t FirstValueEnd(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  const char c = text[i];
  auto string_end = [&](std::size_t k) {  // k is just after the opening quote
    for (; k < n; ++k) {
      if (text[k] == '\\') {
        // Together with the loop's own step this passes over the escaped character, so \" does not
        // end the string. A backslash as the last byte moves k past n, and the result is still n.
        ++k;
      } else if (text[k] == '"') {
        return k + 1;
      }
    }
    return n;
  };
  if (c == '"') return string_end(i + 1);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter, so "[}" counts as closed here and is left for the
    // parser to refuse.
    int depth = 0;
    for (std::size_t k = i; k < n; ++k) {
      const char ch = text[k];
      if (ch == '"') {
        // string_end returns the position after the closing quote; one is taken off because the
        // loop adds it back. Brackets inside strings are thus never counted.
        k = string_end(k + 1) - 1;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return k + 1;
      }
    }
    return n;
  }
  // Numbers and literals run up to whitespace or a delimiter: in "12 [3]" the value ends at 2.
  std::size_t k = i;
  while (k < n && !IsJsonSpace(text[k]) && std::strchr(",:[]{}\"", text[k]) == nullptr) ++k;
  return k;
}

}  // namespace

// --- JsonWriter ---

JsonWriter::~JsonWriter() { Flush(); }

Status JsonWriter::Finish() {
  // Bytes still in the buffer have not reached the hash, so a digest taken before this call could
  // lack the end of the text.
  Flush();
  if (unsupported_) return Error("json: unsupported value: " + *unsupported_);
  return OkStatus();
}

void JsonWriter::Flush() {
  if (hash_ != nullptr && buffered_ > 0) {
    hash_->Update(std::string_view(buf_, buffered_));
    buffered_ = 0;
  }
}

inline void JsonWriter::Put(std::string_view s) {
  if (out_ != nullptr) {
    out_->append(s);
    return;
  }
  // buffered_ never exceeds kBufferSize, so the subtraction cannot wrap. Flushing before a large
  // piece goes straight to the hash keeps the bytes in order.
  if (s.size() > kBufferSize - buffered_) {
    Flush();
    if (s.size() >= kBufferSize) {
      hash_->Update(s);
      return;
    }
  }
  std::memcpy(buf_ + buffered_, s.data(), s.size());
  buffered_ += s.size();
}

inline void JsonWriter::Put(char c) {
  if (out_ != nullptr) {
    out_->push_back(c);
    return;
  }
  if (buffered_ == kBufferSize) Flush();
  buf_[buffered_++] = c;
}

inline void JsonWriter::BeforeValue() {
  // Key has already written any comma, so a value right after it must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  assert(depth_ == 0 || !(object_bits_ >> (depth_ - 1) & 1));  // objects need Key first
  if (need_comma_) Put(',');
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  Put('{');
  // Each nesting level has one bit in object_bits_, set for an object and clear for an array. A
  // 65th level would shift by 64, which is undefined; the assert checks this only in builds that
  // keep asserts.
  assert(depth_ < 64);
  object_bits_ |= std::uint64_t{1} << depth_;
  ++depth_;
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  assert(depth_ > 0 && (object_bits_ >> (depth_ - 1) & 1) && !after_key_);
  --depth_;
  object_bits_ &= ~(std::uint64_t{1} << depth_);
  Put('}');
  // The closed container is itself an element of its parent, so the next sibling needs a comma.
  // This is why the flag needs no saving per level.
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  Put('[');
  assert(depth_ < 64);
  // The level's bit is left alone: EndObject clears the bit it used, so an array always finds it
  // at zero.
  ++depth_;
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  assert(depth_ > 0 && !(object_bits_ >> (depth_ - 1) & 1));
  --depth_;
  Put(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  assert(depth_ > 0 && (object_bits_ >> (depth_ - 1) & 1) && !after_key_);
  if (need_comma_) Put(',');
  PutEscaped(key);
  Put(':');
  after_key_ = true;
  return *this;
}

// Bytes that need no escape are gathered into runs from `start` to `i` and written in one Put.
// Every branch that writes an escape must first flush the run and then move `start` past the bytes
// it replaced, or text would be lost or repeated.
void JsonWriter::PutEscaped(std::string_view s) {
  Put('"');
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush_run = [&] {
    if (i > start) Put(s.substr(start, i - start));
  };
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (kSafe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      flush_run();
      switch (b) {
        case '"':
          Put("\\\"");
          break;
        case '\\':
          Put("\\\\");
          break;
        case '\n':
          Put("\\n");
          break;
        case '\r':
          Put("\\r");
          break;
        case '\t':
          Put("\\t");
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
          Put(std::string_view(esc, 6));
        }
      }
      start = ++i;
      continue;
    }
    // A non-zero length for a lead byte of E2 means two more bytes follow, so the test for U+2028
    // below may index them. On zero a single byte is replaced and scanning resumes at the next
    // one, which keeps valid text after a bad byte.
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      flush_run();
      Put("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (b == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      flush_run();
      Put(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush_run();
  Put('"');
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  PutEscaped(value);
  need_comma_ = true;
  return *this;
}

namespace {

// The decimal digits of an integer, with a leading '-' when it is negative.
struct Decimal {
  template <typename T>
  explicit Decimal(T value)
      : len(static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf)) {}
  std::string_view text() const { return {buf, len}; }

  // The longest values, the smallest int64 and the largest uint64, both take 20 characters, so
  // to_chars cannot run out of room.
  char buf[24];
  std::size_t len;
};

}  // namespace

// The view points into the temporary Decimal, which lives until Raw has returned.
JsonWriter& JsonWriter::Int(std::int64_t value) { return Raw(Decimal(value).text()); }

JsonWriter& JsonWriter::Uint(std::uint64_t value) { return Raw(Decimal(value).text()); }

// The shortest digits that read back as the same double, in plain decimal inside [1e-6, 1e21) and
// in exponent form outside it, the exponent with its sign and without leading zeros ("1e-7",
// "1e+21").
JsonWriter& JsonWriter::Double(double value) {
  // A null keeps the output well formed, while the first such value is remembered and makes Finish
  // fail.
  if (!std::isfinite(value)) {
    if (!unsupported_) {
      unsupported_ = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    }
    return Null();
  }
  BeforeValue();
  // Shortest round-trip digits in the form d[.ddd]e±XX.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, r.ptr - sci);
  const double abs = std::fabs(value);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    const std::size_t n = text.size();
    // to_chars writes at least two exponent digits, so "1e-07" is shortened to "1e-7" by moving
    // the last digit over the zero. Positive exponents start at 21 here and have no leading zero.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      sci[n - 2] = sci[n - 1];
      text.remove_suffix(1);
    }
    Put(text);
    need_comma_ = true;
    return *this;
  }
  // Plain decimal from the same digits: place the point by the exponent, pad with zeros.
  // Here -6 <= exp <= 20 and there are at most 17 digits; the clamps only make that visible.
  const std::size_t e_pos = text.find('e');
  const bool negative = text[0] == '-';
  char digits[17];
  int nd = 0;
  for (char c : text.substr(0, e_pos)) {
    if (c >= '0' && c <= '9' && nd < 17) digits[nd++] = c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exp);
  exp = std::clamp(exp, -6, 20);
  // The longest result is a negative number with exponent -6: sign, "0.", five zeros and 17
  // digits, 25 characters in all.
  char out[48];
  std::size_t len = 0;
  if (negative) out[len++] = '-';
  if (exp < 0) {
    // 0.00125 has digits 125 and exponent -3, giving "0.", two zeros, then 125.
    out[len++] = '0';
    out[len++] = '.';
    for (int k = 0; k < -exp - 1; ++k) out[len++] = '0';
    for (int k = 0; k < nd; ++k) out[len++] = digits[k];
  } else if (exp >= nd - 1) {
    // 1500 has digits 15 and exponent 3, so two zeros follow.
    for (int k = 0; k < nd; ++k) out[len++] = digits[k];
    for (int k = 0; k < exp - (nd - 1); ++k) out[len++] = '0';
  } else {
    // 123.45 has digits 12345 and exponent 2, so the point goes in before index 3.
    for (int k = 0; k < nd; ++k) {
      if (k == exp + 1) out[len++] = '.';
      out[len++] = digits[k];
    }
  }
  Put(std::string_view(out, len));
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) { return Raw(value ? "true" : "false"); }

JsonWriter& JsonWriter::Null() { return Raw("null"); }

// The text is neither escaped nor checked, so it must already be one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  Put(json);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::OptString(std::string_view key, std::string_view value) {
  // The key is left out along with the value, so whoever reads the output cannot tell an empty
  // value from an absent one. The other Opt methods do the same for zero, false and empty
  // containers.
  if (value.empty()) return *this;
  return Key(key).String(value);
}

JsonWriter& JsonWriter::OptInt(std::string_view key, std::int64_t value) {
  if (value == 0) return *this;
  return Key(key).Int(value);
}

JsonWriter& JsonWriter::OptUint(std::string_view key, std::uint64_t value) {
  if (value == 0) return *this;
  return Key(key).Uint(value);
}

JsonWriter& JsonWriter::OptDouble(std::string_view key, double value) {
  // Negative zero equals 0 and is dropped too. NaN does not, so it reaches Double and is recorded
  // there.
  if (value == 0) return *this;
  return Key(key).Double(value);
}

JsonWriter& JsonWriter::OptBool(std::string_view key, bool value) {
  if (!value) return *this;
  return Key(key).Bool(true);
}

JsonWriter& JsonWriter::OptStrings(std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return *this;
  return Key(key).Strings(values);
}

JsonWriter& JsonWriter::OptStringMap(std::string_view key,
                                     const std::map<std::string, std::string>& values) {
  if (values.empty()) return *this;
  return Key(key).StringMap(values);
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& values) {
  BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

JsonWriter& JsonWriter::StringMap(const std::map<std::string, std::string>& values) {
  BeginObject();
  // std::map iterates in key order, so equal maps give the same bytes and the same hash.
  for (const auto& [k, v] : values) Key(k).String(v);
  return EndObject();
}

// --- parsing ---

Result<nlohmann::json> ParseJson(std::string_view text) { return ParseWhole(text); }

// On success `rest` starts right after the value, whitespace included: "1 2" gives 1 and leaves "
// 2". On failure it is not touched.
Result<nlohmann::json> ParseJsonPrefix(std::string_view text, std::string_view* rest) {
  std::size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return Error("invalid JSON: unexpected end of input");
  const std::size_t end = FirstValueEnd(text, i);
  // The leading whitespace is passed along so that it counts in the line and column of an error.
  CVN_ASSIGN_OR_RETURN(nlohmann::json value, ParseWhole(text.substr(0, end)));
  *rest = text.substr(end);
  return value;
}

// --- JsonReader ---

JsonReader::JsonReader(const nlohmann::json& value, bool strict)
    : JsonReader(value, strict, nullptr, nullptr) {
  // Set in the body because the delegated constructor must first have built own_error_, to which
  // error_ now points.
  if (object_ == nullptr) own_error_ = Error("json: value must be an object");
}

JsonReader::JsonReader(const nlohmann::json& value, bool strict, const Path* path,
                       std::optional<Error>* error)
    : object_(value.is_object() ? &value : nullptr),
      strict_(strict),
      path_(path),
      error_(error != nullptr ? error : &own_error_) {}

// A null field reads the same as a missing one, yet it is marked as seen first, so strict mode
// does not call it unknown. The marks are addresses inside the parsed value, which must stay alive
// and unchanged until Finish.
const nlohmann::json* JsonReader::Find(std::string_view key) {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  if (strict_) seen_.push_back(&*it);
  return it->is_null() ? nullptr : &*it;
}

std::string JsonReader::Render(const Path* path) {
  // Paths link from the innermost step outwards, so the chain is collected and then walked
  // backwards: "items", index 2 and "name" give items[2].name.
  std::vector<const Path*> chain;
  for (const Path* p = path; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->is_index) {
      out += '[';
      out += std::to_string(p->index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += p->key;
    }
  }
  return out;
}

void JsonReader::FailAt(const Path* path, std::string_view message) {
  // The first failure is kept, and later ones, including those of readers sharing the slot, are
  // ignored.
  if (error_->has_value()) return;
  std::string text = path == nullptr ? "json: value " : "json: field " + Quote(Render(path)) + " ";
  text += message;
  *error_ = Error(std::move(text));
}

void JsonReader::Fail(std::string_view key, std::string_view message) {
  const Path path{path_, key, 0, false};
  FailAt(&path, message);
}

Status JsonReader::Finish() {
  if (error_->has_value()) return **error_;
  // Only this object's own keys are compared; a nested object is checked by the reader made for
  // it.
  if (strict_ && object_ != nullptr) {
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      if (std::find(seen_.begin(), seen_.end(), &*it) != seen_.end()) continue;
      const Path path{path_, it.key(), 0, false};
      *error_ = Error("json: unknown field " + Quote(Render(&path)));
      return **error_;
    }
  }
  return OkStatus();
}

void JsonReader::DecodeString(const nlohmann::json& v, const Path* path, std::string* out) {
  // On a type mismatch `out` keeps its earlier value, so a default set by the caller survives. The
  // other decoders here do the same.
  if (!v.is_string()) return FailAt(path, "must be a string");
  *out = v.get_ref<const std::string&>();
}

void JsonReader::DecodeBool(const nlohmann::json& v, const Path* path, bool* out) {
  if (!v.is_boolean()) return FailAt(path, "must be a boolean");
  *out = v.get<bool>();
}

void JsonReader::DecodeDouble(const nlohmann::json& v, const Path* path, double* out) {
  if (!v.is_number()) return FailAt(path, "must be a number");
  *out = v.get<double>();
}

bool JsonReader::DecodeInteger(const nlohmann::json& v, const Path* path, std::int64_t min,
                               std::uint64_t max, bool is_signed, std::int64_t* s,
                               std::uint64_t* u) {
  // A number written as 1.0 is stored as floating point and refused, even though its value is
  // whole.
  if (!v.is_number_integer()) {
    FailAt(path, "must be an integer");
    return false;
  }
  bool in_range;
  // nlohmann parses non-negative integers as unsigned and negative ones as signed, so each needs
  // its own comparison. With limits -128 and 127, 200 fails in this branch and -129 in the other.
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    in_range = x <= max;
    *u = x;
    *s = static_cast<std::int64_t>(x);
  } else {
    const auto x = v.get<std::int64_t>();
    // The sign is tested before the cast, since a negative number would turn into a huge unsigned
    // one. A signed value can still be non-negative when the JSON was built in code.
    in_range = x >= 0 ? static_cast<std::uint64_t>(x) <= max : (is_signed && x >= min);
    *s = x;
    *u = static_cast<std::uint64_t>(x);
  }
  if (!in_range) FailAt(path, "is out of range");
  return in_range;
}

// These four are all the whitespace JSON allows; isspace would also accept vertical tab and form
// feed.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace cvn
