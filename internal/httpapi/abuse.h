// What the verification and ban routes need of human-verification sessions, sealed tickets and
// the abuse guard. Start-up adapts the packages that provide them (cmd/cvn-server/adapters.h).
//
// Errors are the providers' own (human::ErrVerificationRequired, human::ErrRotationInProgress,
// human::ErrSessionRevoked, challenge::ErrTicketExpired, enforcement::ErrEnforcementUnavailable)
// so that handlers recognise them with Is.
//
// Thread-safety: implementations are shared by every request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/challenge/ticket.h"
#include "internal/enforcement/ban.h"
#include "internal/human/errors.h"
#include "internal/human/tokens.h"

namespace cvn::httpapi {

// Strikes and bans.
class AbuseGuard {
 public:
  virtual ~AbuseGuard() = default;
  virtual Status Report(const Context& ctx, std::string_view ip, std::string_view reason) = 0;
  // Whether the address hash is banned now.
  virtual Result<bool> CheckSubject(const Context& ctx, std::string_view ip_hash) = 0;
  virtual Result<std::vector<enforcement::Ban>> List(const Context& ctx) = 0;
  virtual Status Unblock(const Context& ctx, std::string_view ip, std::string_view actor) = 0;
};

// Human-verification sessions.
class HumanSessions {
 public:
  virtual ~HumanSessions() = default;
  // Life of an access token, which both session cookies carry.
  virtual Duration Access() const = 0;
  virtual Result<bool> AllowIssue(const Context& ctx, std::string_view ip) = 0;
  virtual Result<human::Tokens> Mint(const Context& ctx, std::string_view ticket_id,
                                     std::string_view device_id, std::string_view ip,
                                     Duration marker_ttl) = 0;
  virtual Result<Duration> Remaining(const Context& ctx, std::string_view access_token,
                                     std::string_view device_id, std::string_view ip) = 0;
  virtual Result<human::Tokens> Rotate(const Context& ctx, std::string_view refresh_token,
                                       std::string_view device_id, std::string_view ip) = 0;
  virtual Status End(const Context& ctx, std::string_view access_token, std::string_view ip) = 0;
};

// Sealed verification tickets.
class TicketIssuer {
 public:
  virtual ~TicketIssuer() = default;
  virtual Result<challenge::Issued> Issue(std::string_view bind1, std::string_view bind2) = 0;
  virtual Result<std::string> Open(std::string_view ticket, std::string_view bind1,
                                   std::string_view bind2) = 0;
};

}  // namespace cvn::httpapi
