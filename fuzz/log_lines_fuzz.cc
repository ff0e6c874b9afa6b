// A build's output split into log lines: the byte stream the preparer and the builder container
// write, in writes of any size.
//
// The input is a program of writes: byte 0xFF ends the current write, 0xFE c n1 n2 appends the
// byte c repeated (n1 + 256 * n2) * 2 times (so lines past the 64 KiB cut are reachable), any
// other byte is itself. Properties: the lines do not depend on where the writes end (one write
// per program step, the whole stream at once, or byte by byte for short streams); no line holds
// a line feed or runs past kMaxLogLine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "internal/job/logs.h"

using cvn::fuzz::Check;

namespace {

std::vector<std::string> Lines(const std::vector<std::string>& writes) {
  std::shared_ptr<cvn::job::LogBuffer> buf = cvn::job::NewLogBuffer(1 << 16);
  for (const std::string& w : writes) buf->Write(w);
  buf->Close();
  cvn::job::LogSubscription sub = buf->Subscribe();
  return std::move(sub.Backlog);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cvn::fuzz::Input in(data, size);
  std::vector<std::string> writes(1);
  std::string whole;
  while (!in.empty()) {
    const std::uint8_t b = in.Byte();
    if (b == 0xFF) {
      writes.emplace_back();
      continue;
    }
    std::string piece;
    if (b == 0xFE) {
      const char c = static_cast<char>(in.Byte());
      piece.assign(std::size_t{in.U16()} * 2, c);
    } else {
      piece.assign(1, static_cast<char>(b));
    }
    writes.back() += piece;
    whole += piece;
  }

  const std::vector<std::string> lines = Lines(writes);
  for (const std::string& l : lines) {
    Check(l.size() <= cvn::job::kMaxLogLine, "a line runs past the cut");
    Check(l.find('\n') == std::string::npos, "a line holds a line feed");
  }
  Check(Lines({whole}) == lines, "the lines depend on where the writes end");
  if (whole.size() <= 512) {
    std::vector<std::string> bytes;
    for (char c : whole) bytes.emplace_back(1, c);
    Check(Lines(bytes) == lines, "the lines differ when the stream comes byte by byte");
  }
  return 0;
}
