// The Docker Engine's multiplexed log stream of a build container.
//
// The first input byte picks the size of the pieces the stream arrives in; the rest is the
// stream. Properties: the payloads written are those of the complete frames, in order, however
// the stream is cut into pieces; a daemon error frame or an unknown stream number fails the copy
// with its text, and nothing after it is written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "fuzz/string_output.h"
#include "internal/base/io.h"
#include "internal/runner/stdcopy.h"

using cvn::fuzz::Check;
using cvn::fuzz::StringOutput;

namespace {

struct Expected {
  std::string out;
  std::optional<std::string> error;
};

// The stream read frame by frame, as the engine's protocol defines it.
Expected Decode(std::string_view s) {
  Expected e;
  while (s.size() >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(s.data());
    const std::uint8_t stream = h[0];
    const std::size_t length = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                               (std::size_t{h[6]} << 8) | std::size_t{h[7]};
    s.remove_prefix(8);
    if (stream > 3) {
      e.error = "Unrecognized input header: " + std::to_string(stream);
      return e;
    }
    if (s.size() < length) return e;  // cut off inside the frame: ends cleanly
    if (stream == 3) {
      e.error = "error from daemon in stream: " + std::string(s.substr(0, length));
      return e;
    }
    e.out.append(s.substr(0, length));
    s.remove_prefix(length);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cvn::fuzz::Input in(data, size);
  const std::size_t piece = 1 + in.Byte() % 17;
  const std::string_view stream = in.Rest();
  const Expected want = Decode(stream);

  StringOutput fed;
  cvn::runner::LogDemuxer demux(&fed);
  std::optional<std::string> fed_error;
  for (std::string_view part : cvn::fuzz::Cut(stream, piece)) {
    cvn::Status st = demux.Feed(part);
    if (!st) {
      fed_error = st.error().Text();
      break;
    }
  }
  Check(fed.text == want.out, "payloads differ from the frames of the stream");
  Check(fed_error == want.error, "the stream's error differs");

  StringOutput copied;
  cvn::StringReader reader(stream);
  cvn::Status st = cvn::runner::CopyMultiplexed(reader, &copied);
  Check(copied.text == want.out, "copied payloads differ from the frames of the stream");
  Check((st ? std::nullopt : std::optional<std::string>(st.error().Text())) == want.error,
        "the copy's error differs");
  return 0;
}
