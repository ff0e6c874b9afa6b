// Points in time and their text forms: RFC 3339 in UTC for JSON bodies, the log-line time in the
// local zone, the HTTP date (RFC 1123, GMT) and a fixed three-digit ISO 8601 form.
//
// All conversions use proleptic Gregorian civil-day arithmetic (std::chrono calendar types), so
// dates before 1970 and far-future years are exact; nothing depends on timegm or the C library's
// time_t range. Only FormatLogTime consults the process's time zone (through localtime_r).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cvn {

// Nanosecond resolution on this platform's system_clock.
using Time = std::chrono::system_clock::time_point;

// "2026-01-02T03:04:05.123Z": UTC, fraction with trailing zeros trimmed, no dot when the
// fraction is zero ("2026-01-02T03:04:05Z").
std::string FormatRFC3339Nano(Time t);

// "2026-01-02T03:04:05Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string FormatRFC3339(Time t);

// The log-line time "2006-01-02T15:04:05.000+01:00": local time, exactly three fraction digits
// (truncated), "Z" when the local offset is zero. Cheap: each thread looks the offset up once per
// minute of UTC time and reuses it for the rest of that minute.
std::string FormatLogTime(Time t);

// "Mon, 02 Jan 2006 15:04:05 GMT" (RFC 1123 with GMT, the HTTP Date form).
std::string FormatHTTPDate(Time t);

// "2006-01-02T15:04:05.000Z": UTC, always three fraction digits (truncated).
std::string FormatISO8601Millis(Time t);

// Parses "YYYY-MM-DDTHH:MM:SS[.f](Z|+hh:mm|-hh:mm)" with a fraction of 1 to 9 digits, the form
// FormatRFC3339Nano writes; "T" and "Z" in upper case only.
// Fields are range-checked (the day against its month, hour < 24, second < 60, so leap seconds
// are refused, offset below 24 hours) and the instant must fit Time (years 1678 to 2261 are
// always safe). Errors read `parse time "<s>": <reason>`.
Result<Time> ParseRFC3339(std::string_view s);

// Parses "Mon, 02 Jan 2006 15:04:05 GMT". The weekday must be a valid name; it is not checked
// against the date. Errors read `parse http date "<s>": <reason>`.
Result<Time> ParseHTTPDate(std::string_view s);

}  // namespace cvn
