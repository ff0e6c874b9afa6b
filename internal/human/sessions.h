// Verification sessions of an anonymous deployment: short-lived, device- and address-bound
// browser sessions that live only in Redis.
//
// A session has a random id and two bearer credentials: an access token, which proves the
// session on every verified request, and a refresh token, exchanged once for a new pair. Both are
// bound to the browser's device id and the client address (`binding`). The store sees only
// digests (`Hash`) of tokens, ticket ids, addresses and bindings; the session id is stored as
// drawn and never leaves the server.
//
// `Sessions` takes raw values, checks their shape, draws fresh random values before any store
// call, hashes, and asks its `SessionState` (the Redis record of redis_state.h) to do each
// operation as one atomic step. Client addresses arrive in canonical text; an address with an
// IPv6 zone is not a client address: it never reaches the store (no session is minted, rotated,
// found or ended for it, and AllowIssue refuses it with ErrInvalidClientAddress).
//
// Errors: ErrVerificationRequired (no valid ticket, session or binding; ErrSessionRevoked is one
// of it) and ErrRotationInProgress are answers about the request. Anything else (the store's
// failures, a missing ban snapshot at mint, the random source) means "temporarily unavailable":
// the caller must not read it as "verification required", and must not admit anything on it.
//
// Thread-safety: a `Sessions` value is set up once and then only read; its operations may run from
// any number of threads at once, as may those of a SessionState.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/human/errors.h"
#include "internal/human/tokens.h"

namespace cvn::human {

// Key prefixes: sessions, and live-log stream leases (which share the record type).
inline constexpr std::string_view kSessionPrefix = "cvn:human:v3:";
inline constexpr std::string_view kLeasePrefix = "cvn:human:";

// Replies of SessionState::Turn.
inline constexpr int kTurnRotated = 1;
inline constexpr int kTurnRefused = 0;
inline constexpr int kTurnRevoked = -2;
inline constexpr int kTurnInProgress = -3;

struct Sessions;

// Where sessions live. Every operation is one atomic step and receives digests, never raw
// credentials. Implementations are shared by all request tasks.
class SessionState {
 public:
  virtual ~SessionState() = default;

  // Counts one ticket request for the address in a fixed 60 s window opened by the first; true
  // while the count is at most `limit` (a limit below 1 counts as 1). Refused requests count.
  virtual Result<bool> AllowIssue(const Context& ctx, std::string_view ip_hash, int limit) = 0;
  // Ends the session that the access token belongs to; an unknown token is no error.
  virtual Status Drop(const Context& ctx, std::string_view access_hash,
                      std::string_view ip_hash) = 0;
  // The remaining life of the access token, or zero when it is unknown or belongs to a session of
  // another binding or to an earlier pair.
  virtual Result<Duration> Look(const Context& ctx, std::string_view access_hash,
                                std::string_view binding) = 0;
  // Redeems the ticket and creates the session: true when minted; false when the ticket was
  // already redeemed or the address is banned (the ticket then stays unredeemed). A ban snapshot
  // that is not ready fails with ErrEnforcementUnavailable.
  virtual Result<bool> Mint(const Context& ctx, std::string_view ticket_hash,
                            std::string_view session_id, std::string_view access_hash,
                            std::string_view refresh_hash, std::string_view binding,
                            std::string_view ip_hash, const Sessions& values,
                            Duration marker_ttl) = 0;
  // Exchanges the refresh token for the new pair: kTurnRotated, kTurnInProgress, kTurnRevoked,
  // or kTurnRefused (unknown token, another binding, or the session's lifetime is over).
  virtual Result<int> Turn(const Context& ctx, std::string_view old_refresh_hash,
                           std::string_view access_hash, std::string_view refresh_hash,
                           std::string_view binding, std::string_view ip_hash,
                           const Sessions& values) = 0;
};

// The session facade: one value for the process.
struct Sessions {
  // The store (the Redis record with kSessionPrefix and the enforcement prefix).
  std::shared_ptr<SessionState> State;
  // Life of an access token; also the TTL reported to callers.
  Duration Access = std::chrono::minutes(5);
  // Life of a refresh token's key.
  Duration Refresh = std::chrono::minutes(5);
  // Hard limit of a session, counted from its mint.
  Duration Lifetime = std::chrono::hours(12);
  // Tickets one client address may obtain per 60 s window.
  int IssuesPerMinute = 5;

  // Whether the address may have another ticket now.
  Result<bool> AllowIssue(const Context& ctx, std::string_view ip) const;
  // Redeems an opened ticket for a new session. A redeemed ticket, a banned address or a zoned
  // one give ErrVerificationRequired.
  Result<Tokens> Mint(const Context& ctx, std::string_view ticket_id, std::string_view device_id,
                      std::string_view ip, Duration marker_ttl) const;
  // The remaining life of the access token for this device and address; zero (no error) when it
  // does not prove a session. Malformed values are answered without asking the store.
  Result<Duration> Remaining(const Context& ctx, std::string_view access_token,
                             std::string_view device_id, std::string_view ip) const;
  // Exchanges the refresh token for a new pair: ErrRotationInProgress within 10 s of its last
  // use, ErrSessionRevoked when it comes back later (the session is deleted), otherwise
  // ErrVerificationRequired when it does not rotate.
  Result<Tokens> Rotate(const Context& ctx, std::string_view refresh_token,
                        std::string_view device_id, std::string_view ip) const;
  // Ends the session of the access token; a malformed or unknown token is no error.
  Status End(const Context& ctx, std::string_view access_token, std::string_view ip) const;

  // The life of a session record from its mint or last rotation: Access plus 30 s.
  Duration sessionTTL() const { return Access + std::chrono::seconds(30); }
};

// Hash of the device id, one zero byte and the client address.
std::string binding(std::string_view device_id, std::string_view ip);

// A duration in whole milliseconds, truncated.
long long ms(Duration d);

}  // namespace cvn::human
