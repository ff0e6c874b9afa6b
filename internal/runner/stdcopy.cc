/*
 * Turns Docker's framed container log back into plain output. CopyMultiplexed reads blocks of up
 * to 32 KiB and passes each to LogDemuxer::Feed, which keeps unfinished headers and payloads in
 * its members, so a frame may be split at any byte. The first error ends the copy.
 */
#include "internal/runner/stdcopy.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace cvn::runner {

namespace {

constexpr std::size_t kHeaderSize = 8;
// A frame's payload is written in parts beyond this size.
constexpr std::size_t kMaxHeld = 256 << 10;

}  // namespace

Status LogDemuxer::Feed(std::string_view data) {
  while (!data.empty()) {
    if (remaining_ == 0) {
      const std::size_t need = kHeaderSize - header_.size();
      const std::size_t take = std::min(need, data.size());
      header_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (header_.size() < kHeaderSize) return OkStatus();
      // Read as unsigned, since bytes from 0x80 up could otherwise turn negative and spoil the
      // length. Length bytes 0, 0, 1, 2 give 258.
      const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
      stream_ = h[0];
      remaining_ = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) |
                   (std::uint32_t{h[6]} << 8) | std::uint32_t{h[7]};
      header_.clear();
      if (stream_ > 3) return Error(fmt::format("Unrecognized input header: {}", stream_));
      // A daemon error without text is still an error.
      if (stream_ == 3 && remaining_ == 0) return Error("error from daemon in stream: ");
      // An empty frame writes nothing; the next byte starts a new header.
      continue;
    }
    const std::size_t take = std::min<std::size_t>(remaining_, data.size());
    payload_.append(data.substr(0, take));
    data.remove_prefix(take);
    remaining_ -= static_cast<std::uint32_t>(take);
    if (stream_ == 3) {
      if (remaining_ == 0) {
        std::string text = std::move(payload_);
        payload_.clear();
        return Error(fmt::format("error from daemon in stream: {}", text));
      }
      continue;
    }
    // Checked after each piece, so a large frame goes out in parts while remaining_ keeps
    // counting.
    if (remaining_ == 0 || payload_.size() >= kMaxHeld) {
      out_->Write(payload_);
      payload_.clear();
    }
  }
  return OkStatus();
}

Status CopyMultiplexed(Reader& in, job::Output* out) {
  LogDemuxer demux(out);
  char buf[32 << 10];
  for (;;) {
    CVN_ASSIGN_OR_RETURN(std::size_t n, in.Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) return OkStatus();
    CVN_RETURN_IF_ERROR(demux.Feed(std::string_view(buf, n)));
  }
}

}  // namespace cvn::runner
