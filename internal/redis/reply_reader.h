// Splits the bytes a Redis server sends into replies (RESP2), on hiredis's reply reader.
//
// Bytes go in as they arrive (`Feed`); `Next` hands out each reply once it is complete. A
// malformed stream fails with "redis: protocol error: <reason>", after which the reader is
// unusable: the connection it reads from has to be dropped.
//
// Thread-safety: one reader per connection, used by one thread at a time.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/redis/reply.h"

struct redisReader;

namespace cvn::redis {

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Takes the next bytes of the stream.
  Status Feed(std::string_view bytes);
  // The next complete reply, or none while more bytes are needed.
  Result<std::optional<Reply>> Next();

 private:
  redisReader* reader_;
};

}  // namespace cvn::redis
