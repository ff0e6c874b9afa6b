// The build queue, the abuse guard and request limits, human-verification sessions, sealed
// tickets and version discovery behind the HTTP layer's interfaces. Start-up hands these to the
// API `Server` record, as do the tests and benchmarks that run it over the real providers; the
// PostgreSQL store's adapters are in store_adapter.h.
//
// Each adapter forwards every call unchanged, errors included, so that handlers recognise the
// providers' own errors with Is.
//
// Ownership: an adapter borrows its provider, which must outlive it. Thread-safety: as the
// provider; every one of them allows any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/challenge/issuer.h"
#include "internal/discover/discoverer.h"
#include "internal/discover/engine_ref.h"
#include "internal/enforcement/guard.h"
#include "internal/enforcement/requests.h"
#include "internal/httpapi/abuse.h"
#include "internal/httpapi/discovery.h"
#include "internal/httpapi/interfaces.h"
#include "internal/human/sessions.h"
#include "internal/job/queue.h"

namespace cvn::cmd {

// The build queue of package job as the API's BuildQueue.
class QueueAdapter final : public httpapi::BuildQueue {
 public:
  explicit QueueAdapter(job::Queue& queue) : queue_(queue) {}

  Status Cancel(const Context& ctx, std::string_view id) override { return queue_.Cancel(ctx, id); }
  Result<std::unique_ptr<ReadCloser>> LogFile(std::string_view id) override {
    return queue_.LogFile(id);
  }
  std::shared_ptr<job::LogBuffer> Logs(std::string_view id) override { return queue_.Logs(id); }
  Result<job::Job> Submit(const Context& ctx, const spec::BuildSpec& spec,
                          const job::SubmitOptions& options) override {
    return queue_.Submit(ctx, spec, options);
  }

 private:
  job::Queue& queue_;
};

// Strikes and bans of the guard as the API's AbuseGuard.
class GuardAdapter final : public httpapi::AbuseGuard {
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
class EnforcerAdapter final : public httpapi::RequestEnforcer {
 public:
  explicit EnforcerAdapter(enforcement::Requests* requests) : requests_(requests) {}
  Result<Duration> Allow(const Context& ctx, std::string_view ip, bool is_download) override {
    return requests_->Allow(ctx, ip, is_download);
  }

 private:
  enforcement::Requests* requests_;
};

// Human-verification sessions as the API's HumanSessions.
class SessionsAdapter final : public httpapi::HumanSessions {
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

// The ticket issuer as the API's TicketIssuer.
class TicketsAdapter final : public httpapi::TicketIssuer {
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

// The discoverer of start-up as the API's VersionDiscoverer, and its git runner as the API's
// EngineRefResolver. The discoverer allows concurrent calls, and the adapter only reads it.
class DiscovererAdapter final : public httpapi::VersionDiscoverer,
                                public httpapi::EngineRefResolver {
 public:
  explicit DiscovererAdapter(const discover::Discoverer& d) : d_(d) {}
  // VersionDiscoverer:
  Result<std::vector<discover::EngineCandidate>> EngineVersions(const Context& ctx,
                                                                std::string_view repository,
                                                                int major) override {
    return d_.EngineVersions(ctx, repository, major);
  }
  Result<std::vector<discover::ModuleCandidate>> ModuleVersions(
      const Context& ctx, std::string_view endpoint,
      const discover::ModuleOptions& options) override {
    return d_.ModuleVersions(ctx, endpoint, options);
  }
  // EngineRefResolver:
  Result<discover::EngineRefState> EngineRef(const Context& ctx, std::string_view repository,
                                             std::string_view ref) override {
    if (!d_.Git) return Error("discovery is not configured");
    return discover::LookUpEngineRef(ctx, *d_.Git, repository, ref);
  }

 private:
  const discover::Discoverer& d_;
};

}  // namespace cvn::cmd
