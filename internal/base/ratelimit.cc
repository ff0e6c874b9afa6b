#include "internal/base/ratelimit.h"

#include <cmath>
#include <cstdint>

namespace cvn {
namespace {

using Duration = TokenBucket::Duration;
using TimePoint = TokenBucket::TimePoint;

// Tokens that accrue over `d` at `rate`: the whole seconds and the rest are converted to seconds
// apart and added before multiplying, so that long idle times lose no precision.
double TokensFromDuration(double rate, Duration d) {
  if (!(rate > 0)) return 0;
  const std::int64_t ns = d.count();
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return seconds * rate;
}

// The time `tokens` take to accrue at `rate`; kInfDuration when they never do.
Duration DurationFromTokens(double rate, double tokens) {
  if (!(rate > 0)) return Reservation::kInfDuration;
  const double ns = tokens / rate * 1e9;
  if (ns >= 9.223372036854775807e18) return Reservation::kInfDuration;
  if (ns <= -9.223372036854775807e18) return Duration::min();
  return Duration(static_cast<std::int64_t>(ns));
}

// t + d without overflowing the clock's range.
TimePoint AddSaturated(TimePoint t, Duration d) {
  if (d > Duration::zero() && t.time_since_epoch() > TimePoint::duration::max() - d) {
    return TimePoint::max();
  }
  if (d < Duration::zero() && t.time_since_epoch() < TimePoint::duration::min() - d) {
    return TimePoint::min();
  }
  return t + d;
}

}  // namespace

Reservation::Duration Reservation::DelayFrom(TimePoint now) const {
  if (!ok_) return kInfDuration;
  if (time_to_act_ <= now) return Duration::zero();
  if (time_to_act_ == TimePoint::max()) return kInfDuration;
  return time_to_act_ - now;
}

void Reservation::CancelAt(TimePoint now) {
  if (!ok_ || bucket_ == nullptr) return;
  TokenBucket& b = *bucket_;
  std::lock_guard lock(b.mu_);
  if (b.infinite_ || tokens_ == 0 || time_to_act_ < now) return;

  // Tokens reserved after this one (between its time and the latest reserved one) stay taken.
  const double restore = tokens_ - TokensFromDuration(rate_, b.last_event_ - time_to_act_);
  tokens_ = 0;  // a second Cancel must not give the token back twice
  if (restore <= 0) return;

  double tokens = b.AdvanceLocked(now) + restore;
  if (tokens > b.burst_) tokens = b.burst_;
  b.last_ = now;
  b.tokens_ = tokens;
  if (time_to_act_ == b.last_event_) {
    const TimePoint prev = AddSaturated(time_to_act_, DurationFromTokens(rate_, -1.0));
    if (prev >= now) b.last_event_ = prev;
  }
}

TokenBucket::TokenBucket(double rate_per_second, int burst)
    : rate_(std::isnan(rate_per_second) ? 0 : rate_per_second),
      infinite_(rate_ >= std::numeric_limits<double>::max()),
      burst_(burst),
      tokens_(burst) {}

int TokenBucket::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

bool TokenBucket::AllowAt(TimePoint now) {
  std::lock_guard lock(mu_);
  return ReserveLocked(now, Duration::zero()).OK();
}

Reservation TokenBucket::ReserveAt(TimePoint now) {
  std::lock_guard lock(mu_);
  return ReserveLocked(now, Reservation::kInfDuration);
}

double TokenBucket::AdvanceLocked(TimePoint now) const {
  TimePoint last = last_.value_or(now);
  if (now < last) last = now;
  const double tokens = tokens_ + TokensFromDuration(rate_, now - last);
  return tokens > burst_ ? static_cast<double>(burst_) : tokens;
}

Reservation TokenBucket::ReserveLocked(TimePoint now, Duration max_wait) {
  Reservation r;
  r.bucket_ = this;
  r.rate_ = rate_;
  r.time_to_act_ = now;
  if (infinite_) {
    r.ok_ = true;
    r.tokens_ = 1;
    return r;
  }
  if (!(rate_ > 0)) {
    // No refill: the burst is all there ever is.
    if (burst_ >= 1) {
      r.ok_ = true;
      --burst_;
    }
    return r;
  }

  const double tokens = AdvanceLocked(now) - 1;
  Duration wait = Duration::zero();
  if (tokens < 0) wait = DurationFromTokens(rate_, -tokens);
  if (burst_ < 1 || wait > max_wait) return r;

  r.ok_ = true;
  r.tokens_ = 1;
  r.time_to_act_ = AddSaturated(now, wait);
  last_ = now;
  tokens_ = tokens;
  last_event_ = r.time_to_act_;
  return r;
}

}  // namespace cvn
