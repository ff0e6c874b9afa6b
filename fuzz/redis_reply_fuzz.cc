// Replies from a Redis server (RESP2), as the connection reads them.
//
// The first input byte picks the size of the pieces the bytes arrive in; the rest is what the
// server sent. Properties: the replies (and a protocol error, if any) do not depend on how the
// bytes arrive; typed accessors fail cleanly on every kind they do not take.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "internal/redis/reply_reader.h"

using cvn::fuzz::Check;
using cvn::fuzz::Exercise;
using cvn::redis::Reply;

namespace {

struct Outcome {
  std::vector<Reply> replies;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome Read(std::string_view bytes, std::size_t piece) {
  Outcome o;
  cvn::redis::ReplyReader reader;
  while (!o.error) {
    for (;;) {
      cvn::Result<std::optional<Reply>> next = reader.Next();
      if (!next) {
        o.error = next.error().Text();
        break;
      }
      if (!*next) break;
      o.replies.push_back(std::move(**next));
    }
    if (o.error || bytes.empty()) break;
    if (cvn::Status fed = reader.Feed(bytes.substr(0, piece)); !fed) o.error = fed.error().Text();
    bytes.remove_prefix(std::min(piece, bytes.size()));
  }
  return o;
}

void Touch(const Reply& r) {
  cvn::IgnoreError(r.AsString(), "a reply of another kind fails, which is a fine answer here");
  cvn::IgnoreError(r.AsInteger(), "a reply of another kind fails, which is a fine answer here");
  cvn::IgnoreError(r.AsArray(), "a reply of another kind fails, which is a fine answer here");
  Exercise(cvn::redis::KindName(r.kind));
  for (const Reply& e : r.elements) Touch(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cvn::fuzz::Input in(data, size);
  const std::size_t piece = 1 + in.Byte() % 23;
  const std::string_view bytes = in.Rest();

  const Outcome whole = Read(bytes, bytes.size() + 1);
  for (const Reply& r : whole.replies) Touch(r);
  Check(Read(bytes, piece) == whole, "replies depend on how the bytes arrive");
  return 0;
}
