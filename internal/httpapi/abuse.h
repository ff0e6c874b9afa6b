// What the verification and ban routes need of human-verification sessions, sealed tickets and
// the abuse guard, and adapters onto the packages that provide them.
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
#include "internal/challenge/issuer.h"
#include "internal/enforcement/guard.h"
#include "internal/httpapi/interfaces.h"
#include "internal/human/sessions.h"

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

class GuardAdapter final : public AbuseGuard {
 public:
  explicit GuardAdapter(enforcement::Guard* guard) : guard_(guard) {}
  Status Report(const Context& ctx, std::string_view ip, std::string_view reason) override {
    return guard_->Report(ctx, ip, reason);
  }
  Result<bool> CheckSubject(const Context& ctx, std::string_view ip_hash) override {
    return guard_->CheckSubject(ctx, ip_hash);
  }
  Result<std::vector<enforcement::Ban>> List(const Context& ctx) override {
    return guard_->List(ctx);
  }
  Status Unblock(const Context& ctx, std::string_view ip, std::string_view actor) override {
    return guard_->Unblock(ctx, ip, actor);
  }

 private:
  enforcement::Guard* guard_;
};

// The request limits with the ban check in front (the guard) as the middleware's enforcer.
class EnforcerAdapter final : public RequestEnforcer {
 public:
  explicit EnforcerAdapter(enforcement::Requests* requests) : requests_(requests) {}
  Result<Duration> Allow(const Context& ctx, std::string_view ip, bool is_download) override {
    return requests_->Allow(ctx, ip, is_download);
  }

 private:
  enforcement::Requests* requests_;
};

class SessionsAdapter final : public HumanSessions {
 public:
  explicit SessionsAdapter(const human::Sessions* sessions) : sessions_(sessions) {}
  Duration Access() const override { return sessions_->Access; }
  Result<bool> AllowIssue(const Context& ctx, std::string_view ip) override {
    return sessions_->AllowIssue(ctx, ip);
  }
  Result<human::Tokens> Mint(const Context& ctx, std::string_view ticket_id,
                             std::string_view device_id, std::string_view ip,
                             Duration marker_ttl) override {
    return sessions_->Mint(ctx, ticket_id, device_id, ip, marker_ttl);
  }
  Result<Duration> Remaining(const Context& ctx, std::string_view access_token,
                             std::string_view device_id, std::string_view ip) override {
    return sessions_->Remaining(ctx, access_token, device_id, ip);
  }
  Result<human::Tokens> Rotate(const Context& ctx, std::string_view refresh_token,
                               std::string_view device_id, std::string_view ip) override {
    return sessions_->Rotate(ctx, refresh_token, device_id, ip);
  }
  Status End(const Context& ctx, std::string_view access_token, std::string_view ip) override {
    return sessions_->End(ctx, access_token, ip);
  }

 private:
  const human::Sessions* sessions_;
};

class TicketsAdapter final : public TicketIssuer {
 public:
  explicit TicketsAdapter(const challenge::Issuer* issuer) : issuer_(issuer) {}
  Result<challenge::Issued> Issue(std::string_view bind1, std::string_view bind2) override {
    return issuer_->Issue(bind1, bind2);
  }
  Result<std::string> Open(std::string_view ticket, std::string_view bind1,
                           std::string_view bind2) override {
    return issuer_->Open(ticket, bind1, bind2);
  }

 private:
  const challenge::Issuer* issuer_;
};

}  // namespace cvn::httpapi
