// Number syntax shared by the file decoder and the environment.
//
// Internal to package config. Pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cvn::config {

enum class NumberParse {
  kNotANumber,  // not in the accepted syntax
  kOk,
  kOutOfRange,  // well-formed, but outside the range asked for
};

// An integer with an optional leading "+" or "-" and decimal digits, nothing else (no blanks).
// With `prefixes`, "0x" (hexadecimal) and "0o" (octal) digits are accepted after the sign too.
// The value must lie within [min, max].
NumberParse ParseInteger(std::string_view s, bool prefixes, std::int64_t min, std::int64_t max,
                         std::int64_t* out);

// A floating-point number in decimal or exponent notation with an optional sign ("1", "-2.5",
// ".5", "3.", "1e-3"); no blanks, no "inf", "nan" or hexadecimal forms. nullopt when the text is
// not such a number or its value does not fit a double.
std::optional<double> ParseDecimalFloat(std::string_view s);

}  // namespace cvn::config
