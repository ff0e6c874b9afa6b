// Durations and their text: "1m30s", "3h0m0s", "500ms", "1.5µs", "0s". Configuration files, API
// bodies and log lines use this form, and the texts of parse errors are part of the interface, so
// both directions are fixed byte for byte by the rules below.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cvn {

using Duration = std::chrono::nanoseconds;

// The text of `d`: "0s" for zero; below one second a single unit ("500ms", "1.5µs" with
// U+00B5, "7ns"); otherwise hours, minutes and seconds ("1h0m0.5s", "3h0m0s", "1m30s", "-2s"),
// fractions without trailing zeros. Handles the minimum value.
std::string FormatDuration(Duration d);

// Parses duration text: an optional sign, then one or more decimal numbers (with optional
// fraction) each followed by a unit: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h".
// "0" alone is accepted. Errors:
//   time: invalid duration "<s>"             (syntax, or a value out of range)
//   time: missing unit in duration "<s>"
//   time: unknown unit "<u>" in duration "<s>"
// where the quoting is like Quote for printable ASCII, but writes every byte of a non-ASCII or
// control character as \xNN ("1µ" gives `unknown unit "\xc2\xb5"`).
Result<Duration> ParseDuration(std::string_view s);

// `d` rounded to the nearest multiple of `m`, halves away from zero. When the
// result overflows it saturates to the largest or smallest Duration. `m` <= 0 returns `d`.
Duration RoundDuration(Duration d, Duration m);

}  // namespace cvn
