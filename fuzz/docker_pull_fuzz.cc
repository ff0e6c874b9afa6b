// The progress stream of an image pull: one JSON object per line, any of which may carry the
// engine's error.
//
// The first input byte picks the size of the pieces the stream arrives in; the rest is the
// stream. Properties: the outcome does not depend on how the stream is cut into reads; what
// reaches the build output is the stream itself (all of it on success, a prefix on failure).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "fuzz/string_output.h"
#include "internal/base/io.h"
#include "internal/runner/runner.h"

using cvn::fuzz::Check;
using cvn::fuzz::StringOutput;

namespace {

// Hands out the stream in pieces of at most `piece` bytes.
class PieceReader final : public cvn::Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece) : rest_(data), piece_(piece) {}
  cvn::Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), rest_.size(), piece_});
    std::copy_n(rest_.data(), n, buf.data());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

std::optional<std::string> Drain(std::string_view stream, std::size_t piece, std::string* out) {
  StringOutput o;
  PieceReader reader(stream, piece);
  cvn::Status st = cvn::runner::drainPull("builder:latest", reader, o);
  *out = std::move(o.text);
  if (st) return std::nullopt;
  return st.error().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cvn::fuzz::Input in(data, size);
  const std::size_t piece = 1 + in.Byte() % 61;
  const std::string_view stream = in.Rest();

  std::string whole_out;
  const std::optional<std::string> whole = Drain(stream, stream.size() + 1, &whole_out);
  std::string pieces_out;
  const std::optional<std::string> pieces = Drain(stream, piece, &pieces_out);
  Check(whole == pieces, "the outcome depends on how the stream is read");
  if (!whole) Check(whole_out == stream, "the build output is not the stream");
  Check(stream.starts_with(whole_out) && stream.starts_with(pieces_out),
        "the build output is not a prefix of the stream");
  return 0;
}
