// The intervals the API's event streams (the full log stream, the public progress stream) run on.
#pragma once

#include <chrono>

#include "internal/base/duration.h"

namespace cvn::httpapi {

// The intervals of the event streams; tests shorten them.
struct StreamTimings {
  // Log streams: a keep-alive comment after this long without a write.
  Duration KeepAlive = std::chrono::seconds(20);
  // Waiting log streams and public progress streams look again this often.
  Duration Poll = std::chrono::milliseconds(500);
  // Public progress streams renew their lease and check for a ban this often.
  Duration Renew = std::chrono::seconds(10);
  // Every write of a stream must be done within this; a client that reads nothing for longer
  // loses its stream.
  Duration WriteTimeout = std::chrono::seconds(10);
  // Each store, lease and ban call of a public progress stream.
  Duration CallTimeout = std::chrono::seconds(3);
};

}  // namespace cvn::httpapi
