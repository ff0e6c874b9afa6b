#include "internal/httpapi/limits.h"

#include <string>

#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// How long the Redis request check of an anonymous deployment may take.
constexpr auto kEnforcementTimeout = std::chrono::seconds(3);

}  // namespace

limiterSet::limiterSet(double rps, int burst, Clock now)
    : rps_(rps),
      burst_(burst),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::pair<bool, Duration> limiterSet::allow(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = seen_.find(std::string(key));
  if (it == seen_.end()) {
    by_use_.emplace_back(key);
    it = seen_
             .emplace(std::string(key), limiterEntry{std::make_unique<TokenBucket>(rps_, burst_),
                                                     now, std::prev(by_use_.end())})
             .first;
    // Forget keys idle for longer than kLimiterIdle. Keys are ordered by last use, so the walk
    // stops at the first one still in use; the new key, last in line, is never reached.
    while (by_use_.size() > 1) {
      auto oldest = seen_.find(by_use_.front());
      if (now - oldest->second.used <= kLimiterIdle) break;
      seen_.erase(oldest);
      by_use_.pop_front();
    }
  } else {
    it->second.used = now;
    by_use_.splice(by_use_.end(), by_use_, it->second.order);
  }

  Reservation r = it->second.lim->ReserveAt(now);
  if (!r.OK()) return {false, std::chrono::seconds(1)};
  const Duration delay = r.DelayFrom(now);
  if (delay <= Duration::zero()) return {true, Duration::zero()};
  // A refusal consumes nothing: the token goes back to the bucket.
  r.CancelAt(now);
  return {false, delay};
}

std::size_t limiterSet::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::pair<std::function<void()>, bool> streams::acquire(std::int64_t token_id) {
  if (max_ <= 0) return {[] {}, true};
  {
    std::lock_guard lock(mu_);
    int& n = n_[token_id];
    if (n >= max_) {
      if (n == 0) n_.erase(token_id);
      return {nullptr, false};
    }
    ++n;
  }
  auto released = std::make_shared<std::once_flag>();
  return {[this, token_id, released] { std::call_once(*released, [&] { release(token_id); }); },
          true};
}

void streams::release(std::int64_t token_id) {
  std::lock_guard lock(mu_);
  auto it = n_.find(token_id);
  if (it == n_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    n_.erase(it);
  }
}

int streams::open(std::int64_t token_id) const {
  std::lock_guard lock(mu_);
  auto it = n_.find(token_id);
  return it == n_.end() ? 0 : it->second;
}

bool isAPIPath(std::string_view path) { return path.starts_with("/api/"); }

void Server::EnableRateLimiting(const RateLimiter::Settings& settings) {
  limits = std::make_shared<RateLimiter>(settings);
  logger().Info("rate limiting enabled",
                {{"per_token_rps", settings.per_token_rps},
                 {"per_ip_rps", settings.per_ip_rps},
                 {"max_streams_per_token", settings.max_streams_per_token}});
}

std::string Server::rateIP(const Request& r) const {
  // An anonymous deployment limits the verified client, which a trusted proxy may name.
  return IsAnonymous() ? humanIP(r) : clientIP(r);
}

HandlerFunc Server::limitByIP(HandlerFunc next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!isAPIPath(r.Path)) {
      next(w, r);
      return;
    }
    if (RequestEnforcement != nullptr) {
      // An anonymous deployment: Redis alone limits API requests, across every server process.
      w.Headers().Set("Cache-Control", "no-store");
      const std::string ip = rateIP(r);
      if (ip.empty()) return writeError(w, 400, "invalid client address");
      const bool download =
          r.Path.starts_with("/api/v1/builds/") && r.Path.find("/artifacts/") != std::string::npos;
      auto [ctx, cancel] = WithTimeout(r.ctx, kEnforcementTimeout);
      Result<Duration> delay = RequestEnforcement->Allow(ctx, ip, download);
      if (!delay) {
        logger().Warn("request enforcement unavailable; refusing the request",
                      {{"path", r.Path}, {"error", delay.error()}});
        return ServiceUnavailable(w, "request enforcement temporarily unavailable");
      }
      if (*delay > Duration::zero()) {
        logging::Trace(&Log, "rate limited",
                       {{"ip", ip}, {"path", r.Path}, {"retry_after", *delay}});
        return tooManyRequests(w, *delay);
      }
    } else if (limits != nullptr) {
      auto [ok, delay] = limits->byIP.allow(rateIP(r));
      if (!ok) return tooManyRequests(w, delay);
    }
    next(w, r);
  };
}

}  // namespace cvn::httpapi
