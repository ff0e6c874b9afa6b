// The YAML configuration file, decoded strictly onto the built-in defaults.
//
// Properties: decoding either succeeds or fails with a message; a decoded record validates or
// fails with a message; decoding the same text onto a fresh record gives the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/harness.h"
#include "internal/config/config.h"
#include "internal/config/decode.h"

using cvn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cvn::config::Config cfg;
  cvn::Status st = cvn::config::decodeStrict(text, cfg);
  if (!st) {
    Check(!st.error().Text().empty(), "a decode error without a message");
    return 0;
  }
  cvn::config::Config again;
  Check(cvn::config::decodeStrict(text, again).has_value() && again == cfg,
        "decoding the same text twice differs");
  if (cvn::Status valid = cfg.Validate(); !valid) {
    Check(!valid.error().Text().empty(), "a validation error without a message");
  }
  return 0;
}
