// Values crossing the wire to PostgreSQL, in the server's text format.
//
// Every statement of the store passes its values as positional parameters ($1, $2, ...), each
// one a `Param`: the text PostgreSQL's input function for the parameter's type reads, or SQL
// NULL. A Param is built implicitly from the C++ value, so a call reads
//   conn.Exec(ctx, "UPDATE t SET a = $1 WHERE id = $2", {name, id});
// Mapping, and the SQL type to cast to where the server cannot infer it:
//   std::string / std::string_view / const char*   text (also JSON documents and INET values)
//   bool                                           boolean ("t" / "f")
//   std::int32_t, std::int64_t                     integer, bigint
//   double                                         double precision (NaN and infinities too)
//   Time                                           timestamptz, in UTC to the microsecond
//   Bytes                                          bytea (hexadecimal input form)
//   std::vector<std::string> (and of optional)     text[]
//   std::vector<std::int32_t>, <std::int64_t>      int[], bigint[]
//   std::vector<Time>                              timestamptz[]
//   std::optional<T>, nullptr                      NULL when empty
// Other integer types (size_t, unsigned) are deliberately not accepted: the caller picks the
// width the column has.
//
// The decoding half (used by rows.h) reads the server's text output back: integers with range
// checks, booleans, doubles, timestamptz (ISO DateStyle, any UTC offset) to the microsecond,
// bytea, and one-dimensional arrays with NULL elements.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cvn::store {

// Raw bytes for a bytea parameter or column (std::string alone means text).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Param {
 public:
  Param(std::nullptr_t) {}                                           // NOLINT: NULL
  Param(const char* s) : text_(s), null_(false) {}                   // NOLINT
  Param(std::string_view s) : text_(s), null_(false) {}              // NOLINT
  Param(const std::string& s) : text_(s), null_(false) {}            // NOLINT
  Param(std::string&& s) : text_(std::move(s)), null_(false) {}      // NOLINT
  Param(bool b) : text_(b ? "t" : "f"), null_(false) {}              // NOLINT
  Param(std::int32_t v) : text_(std::to_string(v)), null_(false) {}  // NOLINT
  Param(std::int64_t v) : text_(std::to_string(v)), null_(false) {}  // NOLINT
  Param(double v);                                                   // NOLINT
  Param(Time t);                                                     // NOLINT
  Param(const Bytes& b);                                             // NOLINT
  Param(const std::vector<std::string>& v);                          // NOLINT
  Param(const std::vector<std::optional<std::string>>& v);           // NOLINT
  Param(const std::vector<std::int32_t>& v);                         // NOLINT
  Param(const std::vector<std::int64_t>& v);                         // NOLINT
  Param(const std::vector<Time>& v);                                 // NOLINT
  template <typename T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}  // NOLINT

  // Not accepted on purpose: pick std::int32_t or std::int64_t.
  Param(unsigned) = delete;
  Param(unsigned long) = delete;
  Param(long long) = delete;
  Param(unsigned long long) = delete;

  bool IsNull() const { return null_; }
  // The text form; empty for NULL.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool null_ = true;
};

// The text forms the parameters use, exposed for the few callers that build literals.
// "2026-01-02 03:04:05.123456+00": UTC, microseconds (truncated towards the past).
std::string FormatTimestamptz(Time t);
// A one-dimensional array literal: every element double-quoted, NULL for absent ones.
std::string FormatTextArray(const std::vector<std::optional<std::string>>& items);
// An interval: "<n> microseconds", whole microseconds (the interval's own resolution).
std::string FormatInterval(Duration d);

// Parses the server's timestamptz output in the ISO DateStyle: "2026-01-02 03:04:05.123456+00",
// with an offset of hours and optional minutes and seconds, and an optional " BC". The result is
// exact to the microsecond. "infinity", "-infinity" and instants outside what Time holds are
// errors.
Result<Time> ParseTimestamptz(std::string_view s);

// Parses a one-dimensional array in the server's output form ("{a,\"b c\",NULL}", "{}"), with an
// optional dimension decoration ("[0:1]={...}"). Unquoted NULL is an absent element. Nested
// arrays are refused.
Result<std::vector<std::optional<std::string>>> ParseTextArray(std::string_view s);

Result<std::int64_t> ParseInt64(std::string_view s);
Result<std::int32_t> ParseInt32(std::string_view s);
Result<bool> ParseBool(std::string_view s);
Result<double> ParseDouble(std::string_view s);
// The bytea output, hexadecimal ("\x0a0b") or the older escape form.
Result<std::string> ParseBytea(std::string_view s);

}  // namespace cvn::store
