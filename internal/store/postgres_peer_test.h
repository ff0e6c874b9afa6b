// Test access to the private parts of Postgres: construction on a given pool, the clock and the
// writer behind FlushTokenTouches, touch, inTx and the pending uses.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "internal/store/postgres.h"

namespace cvn::store {

class PostgresTestPeer {
 public:
  using TouchWriter = Postgres::TouchWriter;

  static std::unique_ptr<Postgres> New(Pool pool) {
    return std::unique_ptr<Postgres>(new Postgres(std::move(pool)));
  }
  static void SetClock(Postgres& pg, std::function<Time()> now) { pg.now_ = std::move(now); }
  static void SetTouchWriter(Postgres& pg, TouchWriter w) { pg.touch_writer_ = std::move(w); }
  static void Touch(Postgres& pg, std::int64_t id) { pg.touch(id); }
  static Status InTx(Postgres& pg, const Context& ctx, const std::function<Status(Tx&)>& fn) {
    return pg.inTx(ctx, fn);
  }
  static std::unordered_map<std::int64_t, Time> Pending(Postgres& pg) {
    std::lock_guard lock(pg.touchState.touchMu);
    return pg.touchState.pendingTouch;
  }
};

}  // namespace cvn::store
