// In-process request limits of a token deployment: a token bucket per client address (taken by
// limitByIP for every API request), a token bucket per API token (taken by the token guard once
// the token is accepted), and a cap on the live log streams one token may hold at once.
//
// limiterSet: buckets keyed by text, created full on first use. A key unused for more than 10
// minutes is forgotten when some new key arrives; entries are kept in the order of their last
// use, so that sweep costs what it removes, however many clients are known. A refused request
// takes nothing from its bucket: waiting the announced delay always suffices.
//
// streams: open log streams per token id. acquire hands out a release operation that gives the
// slot back at most once, however often (and from whatever thread) it is called.
//
// Ownership: the Server holds the RateLimiter; release operations refer to their `streams` and
// must not outlive it. Thread-safety: every operation may be called from any thread; each set
// has one lock over its whole dictionary, held only for one operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/duration.h"
#include "internal/base/ratelimit.h"

namespace cvn::httpapi {

// How long a key may go unused before a sweep forgets it (strictly longer is forgotten).
inline constexpr Duration kLimiterIdle = std::chrono::minutes(10);

class limiterSet {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the clock (the steady clock when empty).
  limiterSet(double rps, int burst, Clock now = {});
  limiterSet(const limiterSet&) = delete;
  limiterSet& operator=(const limiterSet&) = delete;

  // Takes one request for `key`: allowed with delay 0, or refused with the wait until one token
  // is back (1 s for a bucket that can never grant one).
  std::pair<bool, Duration> allow(std::string_view key);

  // The number of keys held (for tests and diagnostics).
  std::size_t size() const;

 private:
  struct limiterEntry {
    std::unique_ptr<TokenBucket> lim;
    std::chrono::steady_clock::time_point used;
    std::list<std::string>::iterator order;  // this key's place in by_use_
  };

  // Constant after construction.
  const double rps_;
  const int burst_;
  const Clock now_;

  mutable std::mutex mu_;
  // Protected by mu_: the entries, and their keys from least to most recently used.
  std::unordered_map<std::string, limiterEntry> seen_;
  std::list<std::string> by_use_;
};

// Open log streams per API token.
class streams {
 public:
  // `max` of zero or less means no cap.
  explicit streams(int max) : max_(max) {}
  streams(const streams&) = delete;
  streams& operator=(const streams&) = delete;

  // A slot for one more stream of `token_id`: the release operation and true, or (null, false)
  // when the token holds `max` streams already.
  std::pair<std::function<void()>, bool> acquire(std::int64_t token_id);

  // Open streams of `token_id` (for tests).
  int open(std::int64_t token_id) const;

 private:
  void release(std::int64_t token_id);

  const int max_;  // constant after construction
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, int> n_;  // protected by mu_; no entry for a token with none
};

// The in-process limits as a whole: the Server's `limits`, absent when rate limiting is off.
class RateLimiter {
 public:
  struct Settings {
    double per_token_rps = 10;
    int per_token_burst = 40;
    double per_ip_rps = 2;
    int per_ip_burst = 5;
    int max_streams_per_token = 8;
  };

  explicit RateLimiter(const Settings& s, limiterSet::Clock now = {})
      : byToken(s.per_token_rps, s.per_token_burst, now),
        byIP(s.per_ip_rps, s.per_ip_burst, now),
        streams(s.max_streams_per_token) {}

  limiterSet byToken;  // keyed by the API token id in decimal
  limiterSet byIP;     // keyed by the client address (rateIP)
  httpapi::streams streams;
};

// Whether `path` belongs to the API ("/api/..."); only those requests are limited.
bool isAPIPath(std::string_view path);

}  // namespace cvn::httpapi
