// One banned address as administrators see it: what the guard's ban list (guard.h) answers.
//
// Thread-safety: a value.
#pragma once

#include <string>

#include "internal/base/time.h"

namespace cvn::enforcement {

struct Ban {
  std::string ip;
  Time until;       // the latest ban end among its strikes of 30 days
  int strikes = 0;  // its strikes of 30 days, unblocked ones included
};

}  // namespace cvn::enforcement
