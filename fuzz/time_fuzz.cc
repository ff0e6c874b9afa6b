// Durations (configuration, environment) and RFC 3339 and HTTP times (API input, S3 replies).
//
// Properties: a parsed duration prints as text that parses back to it; a parsed time prints (RFC
// 3339 with nanoseconds) as text that parses back to the same instant, and so does its HTTP date
// to the second; rounding a duration lands on a multiple of the unit or saturates.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "internal/base/duration.h"
#include "internal/base/time.h"

using cvn::fuzz::Check;
using cvn::fuzz::Exercise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (cvn::Result<cvn::Duration> d = cvn::ParseDuration(text); d.has_value()) {
    const std::string printed = cvn::FormatDuration(*d);
    cvn::Result<cvn::Duration> again = cvn::ParseDuration(printed);
    Check(again.has_value() && *again == *d, "a printed duration reads back differently");
    for (cvn::Duration unit : {cvn::Duration(1000), cvn::Duration(std::chrono::seconds(1)),
                               cvn::Duration(std::chrono::hours(1))}) {
      const cvn::Duration r = cvn::RoundDuration(*d, unit);
      Check(r.count() % unit.count() == 0 || r == cvn::Duration::max() || r == cvn::Duration::min(),
            "a rounded duration is not a multiple of the unit");
    }
  }

  if (cvn::Result<cvn::Time> t = cvn::ParseRFC3339(text); t.has_value()) {
    const std::string printed = cvn::FormatRFC3339Nano(*t);
    cvn::Result<cvn::Time> again = cvn::ParseRFC3339(printed);
    Check(again.has_value() && *again == *t, "a printed time reads back differently");
    cvn::Result<cvn::Time> seconds = cvn::ParseRFC3339(cvn::FormatRFC3339(*t));
    Check(seconds.has_value() && *seconds <= *t && *t - *seconds < std::chrono::seconds(1),
          "a time printed to the second is not the second it lies in");
    Exercise(cvn::FormatISO8601Millis(*t));
    Exercise(cvn::FormatLogTime(*t));
    cvn::Result<cvn::Time> http = cvn::ParseHTTPDate(cvn::FormatHTTPDate(*t));
    Check(http.has_value() && *http == *seconds, "an HTTP date reads back differently");
  }

  if (cvn::Result<cvn::Time> t = cvn::ParseHTTPDate(text); t.has_value()) {
    cvn::Result<cvn::Time> again = cvn::ParseHTTPDate(cvn::FormatHTTPDate(*t));
    Check(again.has_value() && *again == *t, "a printed HTTP date reads back differently");
  }
  return 0;
}
