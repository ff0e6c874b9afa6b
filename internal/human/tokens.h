// A session's credential pair as minting and rotation hand it out.
//
// Thread-safety: a value.
#pragma once

#include <string>

#include "internal/base/duration.h"

namespace cvn::human {

// A new credential pair and the life of its access token.
struct Tokens {
  std::string access;
  std::string refresh;
  Duration ttl{0};
};

}  // namespace cvn::human
