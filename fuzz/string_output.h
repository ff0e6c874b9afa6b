// A build output that keeps everything written to it, for the harnesses of the runner's stream
// readers. Single-threaded, as a harness is.
#pragma once

#include <string>
#include <string_view>

#include "internal/job/runner.h"

namespace cvn::fuzz {

class StringOutput final : public job::Output {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

}  // namespace cvn::fuzz
