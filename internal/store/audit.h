// Records of the audit log: who did what through the API, and the query that reads it back.
//
// The audit writer batches `AuditEvent`s into Postgres::AppendAudit, the administration API
// pages through them with Postgres::AuditEvents and an `AuditFilter`, and the retention
// collector deletes old rows with Postgres::PruneAudit (all three in postgres.h, audit.cc).
//
// Thread-safety: plain values; normalIP is a pure function.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace cvn::store {

// One event as written and as read.
struct AuditEvent {
  std::int64_t ID = 0;                  // set by the database; ignored when writing
  Time At{};                            // when it happened (the writer passes UTC)
  std::optional<std::int64_t> TokenID;  // acting API token; absent without one
  std::string TokenName;                // the token's name at the time, kept after it is gone
  std::string Action;                   // what was done, such as "build.submit"
  std::string Subject;                  // what it was done to
  std::map<std::string, nlohmann::json> Detail;  // further facts; stored as "{}" when empty
  std::string RemoteIP;     // client address; written through normalIP, empty when none was stored
  std::int32_t Status = 0;  // the HTTP status answered to the request

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// A query over the audit log; every part is optional and the set parts are and-ed.
struct AuditFilter {
  std::optional<std::int64_t> TokenID;  // only events of this token
  std::string Action;                   // only events with exactly this action; empty: any
  Time Since{};                         // only events at or after this time; Time{}: no bound
  int Limit = 0;                        // most events returned; below 1 means 100; no upper bound
  std::int64_t Before = 0;              // cursor: only smaller ids; 0 or less: no cursor
};

// The address to store for a client address text: the host of "host:port" (brackets removed)
// or the whole text, when it is an IPv4 or IPv6 address that PostgreSQL's inet type can hold;
// nullopt otherwise (empty text, a host name, junk, and IPv6 addresses with a zone, which inet
// refuses). IPv4-mapped IPv6 addresses are kept as they are.
std::optional<std::string> normalIP(std::string_view address);

}  // namespace cvn::store
