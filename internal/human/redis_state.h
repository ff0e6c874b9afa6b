// The human `Redis` record: verification sessions (SessionState) and live-log stream leases
// (publiclog::Leases) kept in Redis, each operation one atomic Lua script.
//
// One record type serves two key spaces. With `Prefix` kSessionPrefix ("cvn:human:v3:") and
// `EnforcementPrefix` "cvn:enforcement:" it is the session store; with `Prefix` kLeasePrefix
// ("cvn:human:") and no enforcement prefix it is the lease store. Keys:
//
//   P "issue:" h(ip)         counter, 60 s from the first request of a window
//   P "ticket:" h(ticket id) "1": redeemed, for the marker TTL the caller passes
//   P "access:" h(token)     session id, for Access
//   P "refresh:" h(token)    session id, for Refresh
//   P "session:" id          hash bind, access (h of the current access token), deadline (ms),
//                            gen (rotations); sessionTTL from the mint or last rotation
//   P "ip-sessions:" h(ip)   sorted set of session ids, scored last mint or rotation + 15 min
//   P "grace:" h(token)      "1" for 10 s after the refresh token was rotated
//   P "spent:" h(token)      session id of a rotated refresh token, for 15 min
//   E "ban-snapshot"         read only: "ready" = "1", and per banned address a field
//                            E "ban:ip:" h(ip) holding the end of its ban (ms)
//   L "log-stream:" subject  sorted set of lease tokens scored by their expiry (ms), 30 s
//
// Every time is the Redis server's clock (TIME, whole milliseconds); the process clock plays no
// part. Keys that depend on stored values (the record of a stored session id, the previous access
// key) are built inside the scripts from the prefix. Scripts run by digest and fall back to their
// text when the server does not know them.
//
// Errors: Redis failures are returned as they come; nothing here retries or admits on an error.
//
// Thread-safety: a plain value without state of its own; copy it freely and call it from any
// number of threads. `Client` must outlive every call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/human/sessions.h"
#include "internal/publiclog/store.h"
#include "internal/redis/client.h"

namespace cvn::human {

// Most live stream leases per subject, and the life of a lease from its acquisition or renewal.
inline constexpr int kMaxLogStreams = 4;
inline constexpr long long kLogStreamLeaseMs = 30000;

struct Redis final : SessionState, publiclog::Leases {
  // The enforcement key prefix whose ban snapshot a mint reads; empty for the lease store.
  std::string EnforcementPrefix;
  // The shared client.
  std::shared_ptr<redis::Client> Client;
  // kSessionPrefix for sessions, kLeasePrefix for leases.
  std::string Prefix;

  // SessionState:
  Result<bool> AllowIssue(const Context& ctx, std::string_view ip_hash, int limit) override;
  Status Drop(const Context& ctx, std::string_view access_hash, std::string_view ip_hash) override;
  Result<Duration> Look(const Context& ctx, std::string_view access_hash,
                        std::string_view binding) override;
  Result<bool> Mint(const Context& ctx, std::string_view ticket_hash, std::string_view session_id,
                    std::string_view access_hash, std::string_view refresh_hash,
                    std::string_view binding, std::string_view ip_hash, const Sessions& values,
                    Duration marker_ttl) override;
  Result<int> Turn(const Context& ctx, std::string_view old_refresh_hash,
                   std::string_view access_hash, std::string_view refresh_hash,
                   std::string_view binding, std::string_view ip_hash,
                   const Sessions& values) override;

  // publiclog::Leases:
  Result<bool> AcquireLogStream(const Context& ctx, std::string_view subject,
                                std::string_view stream_id) override;
  Status ReleaseLogStream(const Context& ctx, std::string_view subject,
                          std::string_view stream_id) override;
  Result<bool> RenewLogStream(const Context& ctx, std::string_view subject,
                              std::string_view stream_id) override;

 private:
  Result<long long> Run(const Context& ctx, const redis::Script& script,
                        const std::vector<std::string>& keys,
                        const std::vector<std::string>& args) const;
  std::string Key(std::string_view kind, std::string_view id) const;
};

}  // namespace cvn::human
