// Request limits of an anonymous deployment, kept in Redis so that they hold across every server
// process: a token bucket per client address (and for IPv6 a second one per /64 network), and a
// sliding 60 s window of artifact downloads per address.
//
// `Requests` is the interface the request middleware calls for every API request; the enforcement
// `Redis` record implements it with one atomic Lua script per call, timed by the Redis server's
// clock (milliseconds with their fraction). A refusal takes no token and records no download, so
// a client retrying too early does not push its own retry time further out.
//
// Keys (E = `Prefix`):
//   E "request:" subject        hash tokens (balance after the last admitted request, may have
//                                a fraction), at (its Redis time in ms, with fraction); lives
//                                max(60 s, time to refill from empty) after that request
//   E "download:" ip subject    sorted set of 32-hex members scored by their Redis time (ms);
//                                60 s after the last admitted download
//
// Errors: "invalid client address" (ErrInvalidClientAddress: unparsable, or an IPv6 address with
// a zone), "invalid request limits" (a negative limit), the random source's and Redis's failures.
// The caller must never admit a request on an error.
//
// Thread-safety: the record is an immutable value; Allow may run from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/redis/client.h"

namespace cvn::enforcement {

// The key prefix of enforcement state.
inline constexpr std::string_view kPrefix = "cvn:enforcement:";

// "invalid request limits".
extern const Error ErrInvalidRequestLimits;

class Requests {
 public:
  virtual ~Requests() = default;

  // Meters one request from the client address: a delay of zero or less admits it, a positive
  // delay refuses it and says when to retry. Downloads also count against the download window.
  virtual Result<Duration> Allow(const Context& ctx, std::string_view ip, bool is_download) = 0;
};

// The rate subjects of an address: "ip:" + Hash(canonical text), then for IPv6 also
// "prefix:" + Hash(its /64 network in CIDR text). IPv4-mapped addresses count as IPv4.
Result<std::vector<std::string>> Subjects(std::string_view ip);

// The limit script that Allow runs, for the benchmark that runs it beside redis-benchmark.
// KEYS: the request buckets, then for a download the download window. ARGV: number of buckets,
// download member, tokens per second, burst, downloads per minute.
const redis::Script& LimitScript();

struct Redis final : Requests {
  // The shared client.
  std::shared_ptr<redis::Client> Client;
  // Key prefix, kPrefix.
  std::string Prefix;
  // Refill rate of each bucket in tokens per second; 0 means 10.
  int RequestsPerSecond = 0;
  // Bucket capacity; 0 means 40.
  int Burst = 0;
  // Downloads per address in any 60 s; 0 means 10.
  int DownloadsPerMinute = 0;

  Result<Duration> Allow(const Context& ctx, std::string_view ip, bool is_download) override;
};

}  // namespace cvn::enforcement
