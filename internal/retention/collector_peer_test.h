// Test access to a Collector's private parts: its configuration after defaults and the age
// sweep of log files on its own.
#pragma once

#include <cstdint>

#include "internal/retention/collector.h"

namespace cvn::retention {

class CollectorPeer {
 public:
  static const Config& Cfg(const Collector& c) { return c.cfg_; }
  static cvn::Result<std::int64_t> PruneLogs(Collector& c, Time now) { return c.pruneLogs(now); }
};

}  // namespace cvn::retention
