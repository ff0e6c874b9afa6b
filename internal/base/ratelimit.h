// A token bucket for the in-process request limits: rate, burst, and reservations that report
// their delay and can be cancelled.
//
// The bucket holds up to `burst` tokens and refills at `rate` tokens per second; it starts full.
// Allow takes one token if one is there now. Reserve always takes one, letting the balance go
// negative, and says how long the caller would have to wait until that token exists; a caller
// that does not want to wait cancels the reservation, which gives the token back so that a
// refused request consumes nothing. A rate of +infinity (kInf) allows everything; a rate of zero
// or less allows the first `burst` events and nothing after. A burst below 1 with a finite rate
// never allows an event, and its reservations are not OK.
//
// Time is passed in by the *At variants (steady clock time points), so tests need no sleeps; the
// plain variants read std::chrono::steady_clock. A time earlier than one seen before counts as
// that earlier moment: no tokens are refilled for it.
//
// Thread-safety: all methods may be called from any thread; one mutex guards the bucket.
#pragma once

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

namespace cvn {

class TokenBucket;

// One token taken from a TokenBucket, possibly ahead of time. A Reservation refers to its
// bucket and must not outlive it. Copies refer to the same token: cancel only one of them.
class Reservation {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  // The delay of a reservation that can never be met.
  static constexpr Duration kInfDuration = Duration::max();

  // Whether the token will be available at all (false when the burst is below 1 with a finite
  // rate, or the burst of a zero-rate bucket is used up). A reservation that is not OK took
  // nothing.
  bool OK() const { return ok_; }

  // How long from `now` until the token is there: zero when it already is, kInfDuration when
  // not OK.
  Duration DelayFrom(TimePoint now) const;
  Duration Delay() const { return DelayFrom(std::chrono::steady_clock::now()); }

  // Gives the token back as far as that is still possible at `now`: nothing when the token's
  // time has already come, and less than one token when later reservations were made on top of
  // this one. Calling it again does nothing.
  void CancelAt(TimePoint now);
  void Cancel() { CancelAt(std::chrono::steady_clock::now()); }

 private:
  friend class TokenBucket;

  TokenBucket* bucket_ = nullptr;
  bool ok_ = false;
  int tokens_ = 0;  // tokens to give back on Cancel; 0 once cancelled
  TimePoint time_to_act_{};
  double rate_ = 0;  // the bucket's rate when the reservation was made
};

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // `rate_per_second` at or above the largest finite double (kInf included) means no limit; NaN
  // counts as zero.
  TokenBucket(double rate_per_second, int burst);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token if one is available at `now`.
  bool AllowAt(TimePoint now);
  bool Allow() { return AllowAt(std::chrono::steady_clock::now()); }

  // Takes one token at `now`, ahead of time if need be; see Reservation.
  Reservation ReserveAt(TimePoint now);
  Reservation Reserve() { return ReserveAt(std::chrono::steady_clock::now()); }

  double Rate() const { return rate_; }
  int Burst() const;

 private:
  friend class Reservation;

  Reservation ReserveLocked(TimePoint now, Duration max_wait);
  // The balance refilled up to `now`, capped at the burst (nothing refills for a `now` before the
  // last update).
  double AdvanceLocked(TimePoint now) const;

  // Constant after construction.
  const double rate_;
  const bool infinite_;

  mutable std::mutex mu_;
  // Protected by mu_.
  int burst_;                      // a zero-rate bucket uses it up
  double tokens_;                  // may be negative while tokens are reserved ahead
  std::optional<TimePoint> last_;  // time of the last update; none before the first
  TimePoint last_event_{};         // time of the latest reserved token
};

}  // namespace cvn
