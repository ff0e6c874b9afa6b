// Token sign-in and the audit trail of the HTTP tests against a real PostgreSQL: the store's
// token and audit adapters and an audit writer, wired into a Server, and the audit log read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "cmd/cvn-server/store_adapter.h"
#include "internal/base/context.h"
#include "internal/httpapi/auditor.h"
#include "internal/httpapi/server.h"
#include "internal/store/postgres.h"

namespace cvn::httpapi::testing {

// `Base` is store::testing::StorePgTest or a fixture built on it (it provides pg_ and ctx_).
template <class Base>
class AuditPgTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    tokens_ = std::make_unique<cmd::StoreTokens>(*this->pg_);
    audit_log_ = std::make_unique<cmd::StoreAudit>(*this->pg_);
    auditor_ = std::make_unique<Auditor>(audit_log_.get(), logging::Logger());
    server_.Tokens = tokens_.get();
    server_.Audit = auditor_.get();
  }

  // Stops the audit writer (its final write included) and reads the log back, oldest first.
  std::vector<store::AuditEvent> StopAndReadAudit() {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    auditor_->Start(ctx);
    store::AuditFilter f;
    f.Limit = 10000;
    auto got = this->pg_->AuditEvents(this->ctx_, f);
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<store::AuditEvent> events = got ? *got : std::vector<store::AuditEvent>{};
    std::reverse(events.begin(), events.end());
    return events;
  }

  std::unique_ptr<cmd::StoreTokens> tokens_;
  std::unique_ptr<cmd::StoreAudit> audit_log_;
  std::unique_ptr<Auditor> auditor_;
  Server server_;
};

}  // namespace cvn::httpapi::testing
