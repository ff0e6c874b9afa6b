#include "internal/httpapi/auditor.h"

#include <string>
#include <utility>

#include "internal/httpapi/server.h"

namespace cvn::httpapi {

Auditor::Auditor(AuditSink* sink, logging::Logger log, std::chrono::steady_clock::duration interval)
    : sink_(sink), log_(std::move(log)), interval_(interval) {}

std::unique_ptr<Auditor> NewAuditor(AuditSink* sink, logging::Logger log) {
  return std::make_unique<Auditor>(sink, std::move(log));
}

void Auditor::Append(store::AuditEvent ev) {
  // TrySend consumes its argument only on success, so keep what the log line needs.
  std::string action = ev.Action;
  std::string subject = ev.Subject;
  if (ch_.TrySend(std::move(ev))) return;
  {
    std::lock_guard lock(mu_);
    ++dropped_;
  }
  log_.Error("dropped an audit event: the buffer is full",
             {{"action", action}, {"subject", subject}});
}

std::int64_t Auditor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Auditor::flush(const Context& ctx, std::vector<store::AuditEvent>& batch) {
  if (batch.empty()) return;
  if (sink_ != nullptr) {
    // Each write is bounded on its own; the stop signal does not cut a write short, so a batch
    // under way when the writer is told to stop is not lost to the cancellation.
    auto [write_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kAuditFlushTimeout);
    const Status st = sink_->AppendAudit(write_ctx, batch);
    if (!st) {
      log_.Error("could not write audit events",
                 {{"count", static_cast<std::int64_t>(batch.size())}, {"error", st.error()}});
    }
  }
  batch.clear();
}

void Auditor::Start(const Context& ctx) {
  Ticker ticker(interval_);
  std::vector<store::AuditEvent> batch;
  batch.reserve(kAuditBatchSize);
  for (;;) {
    std::optional<store::AuditEvent> ev;
    Result<std::size_t> which = Select(ctx, {ticker.TickCase(), ch_.ReceiveCase(&ev)});
    if (!which) break;
    if (*which == 0) {
      flush(ctx, batch);
    } else if (ev) {
      batch.push_back(std::move(*ev));
      if (batch.size() >= kAuditBatchSize) flush(ctx, batch);
    }
  }
  // Everything still queued goes into one final write, however many events that is.
  while (std::optional<store::AuditEvent> ev = ch_.TryReceive()) batch.push_back(std::move(*ev));
  flush(ctx, batch);
  if (const std::int64_t dropped = Dropped(); dropped > 0) {
    log_.Warn("audit events were dropped because the buffer was full", {{"count", dropped}});
  }
  ticker.Stop();
  done_.Notify();
}

void Server::audit(const Request& r, std::string_view action, std::string_view subject,
                   std::map<std::string, nlohmann::json> detail, int status) const {
  store::AuditEvent ev;
  ev.At = std::chrono::system_clock::now();
  ev.RemoteIP = clientIP(r);
  if (std::string actor = AdminActor(r.ctx); !actor.empty()) detail["admin_actor"] = actor;
  const std::optional<store::Token> token = TokenFrom(r.ctx);
  if (token) {
    ev.TokenID = token->ID;
    ev.TokenName = token->Name;
  }
  ev.Action = std::string(action);
  ev.Subject = std::string(subject);
  ev.Detail = std::move(detail);
  ev.Status = status;
  logger().Info("audit", {{"action", action},
                          {"subject", subject},
                          {"token_id", token ? std::to_string(token->ID) : std::string()},
                          {"token", ev.TokenName},
                          {"status", status}});
  if (Audit != nullptr) Audit->Append(std::move(ev));
}

}  // namespace cvn::httpapi
