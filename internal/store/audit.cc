// Audit log storage: appending batches, reading pages, pruning by age.
#include "internal/store/audit.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/base/storable.h"
#include "internal/store/postgres.h"

namespace cvn::store {

namespace {

// Page size AuditEvents uses when the filter's Limit is below 1; a positive Limit is passed on as
// given.
constexpr int kDefaultAuditLimit = 100;
constexpr int kDefaultPruneBatch = 1000;
// A copy of `in` with every key and string made storable; false when the value has no JSON
// encoding (a NaN or an infinity, binary data).
bool StorableJson(const nlohmann::json& in, nlohmann::json* out) {
  // Recurses through objects and arrays, so one value without an encoding at any depth fails the
  // whole call. On false `*out` may hold a half-built copy, so it may be used only after true.
  switch (in.type()) {
    case nlohmann::json::value_t::object: {
      *out = nlohmann::json::object();
      // Two keys that StorableText turns into the same text collapse into one entry, and the one
      // visited last wins.
      for (const auto& [key, value] : in.items()) {
        nlohmann::json v;
        if (!StorableJson(value, &v)) return false;
        (*out)[StorableText(key)] = std::move(v);
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      *out = nlohmann::json::array();
      for (const auto& value : in) {
        nlohmann::json v;
        if (!StorableJson(value, &v)) return false;
        out->push_back(std::move(v));
      }
      return true;
    }
    case nlohmann::json::value_t::string:
      *out = StorableText(in.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::number_float:
      // dump() writes a NaN or an infinity as null instead of failing, so the value has to be
      // refused here.
      if (!std::isfinite(in.get<double>())) return false;
      *out = in;
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
    default:
      *out = in;
      return true;
  }
}

// The detail column's text: the JSON object of `detail`, or "{}" when it is empty or has no
// encoding.
std::string EncodeDetail(const std::map<std::string, nlohmann::json>& detail) {
  if (detail.empty()) return "{}";
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : detail) object[key] = value;
  nlohmann::json storable;
  // One bad value costs the whole detail: {"ratio": NaN, "ok": 1} is stored as "{}", and "ok" is
  // lost with it.
  if (!StorableJson(object, &storable)) return "{}";
  // dump() throws on text that is not valid UTF-8. Catching that here costs one event its detail
  // instead of sending an exception out of AppendAudit.
  try {
    return storable.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

// The stored detail as a map; empty when the text is empty or not a JSON object.
std::map<std::string, nlohmann::json> DecodeDetail(std::string_view text) {
  std::map<std::string, nlohmann::json> out;
  if (text.empty()) return out;
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return out;
  for (auto& [key, value] : doc->items()) out.emplace(key, value);
  return out;
}

}  // namespace

std::optional<std::string> normalIP(std::string_view address) {
  if (address.empty()) return std::nullopt;
  Result<HostPort> split = SplitHostPort(address);
  auto ip = IPAddr::Parse(split ? std::string_view(split->host) : address);
  // inet has no zones: a zoned address would make the server refuse the whole batch.
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  return ip->String();
}

Status Postgres::AppendAudit(const Context& ctx, const std::vector<AuditEvent>& events) {
  // Returns before the pool is used, so an empty batch succeeds even when no statement could be
  // sent.
  if (events.empty()) return OkStatus();
  // Parallel columns: index i in each vector describes events[i]. Every pass of the loop must push
  // exactly one element to each, because unnest pads a shorter array with NULLs.
  std::vector<Time> at;
  std::vector<std::optional<std::string>> token_ids, token_names, actions, subjects, details,
      addresses;
  std::vector<std::int32_t> statuses;
  at.reserve(events.size());
  token_ids.reserve(events.size());
  token_names.reserve(events.size());
  actions.reserve(events.size());
  subjects.reserve(events.size());
  details.reserve(events.size());
  addresses.reserve(events.size());
  statuses.reserve(events.size());
  for (const AuditEvent& e : events) {
    at.push_back(e.At);
    // The id travels as decimal text so that a missing token can be a NULL element; the
    // $2::bigint[] cast makes it a number again.
    token_ids.push_back(e.TokenID ? std::optional(std::to_string(*e.TokenID)) : std::nullopt);
    token_names.push_back(StorableText(e.TokenName));
    actions.push_back(StorableText(e.Action));
    subjects.push_back(StorableText(e.Subject));
    details.push_back(EncodeDetail(e.Detail));
    addresses.push_back(normalIP(e.RemoteIP));
    statuses.push_back(e.Status);
  }
  // All events go in one INSERT, so the batch is stored whole or not at all, with eight parameters
  // whatever its size. The order of the arrays must match the column list, since SELECT * pairs
  // them by position.
  auto tag = pool_.Exec(
      ctx,
      "INSERT INTO audit_log (at, token_id, token_name, action, subject, detail, remote_ip, "
      "status) SELECT * FROM unnest($1::timestamptz[], $2::bigint[], $3::text[], $4::text[], "
      "$5::text[], $6::jsonb[], $7::inet[], $8::int[])",
      {at, token_ids, token_names, actions, subjects, details, addresses, statuses});
  if (!tag) return Wrap(tag.error(), fmt::format("append {} audit events", events.size()));
  return OkStatus();
}

Result<std::vector<AuditEvent>> Postgres::AuditEvents(const Context& ctx,
                                                      const AuditFilter& filter) {
  // "TRUE" keeps the WHERE clause valid when no filter is set. Each condition takes its number
  // from params.size() right after its value is added, so Action and Before alone give "TRUE AND
  // action = $1 AND id < $2", with $3 left for the limit.
  std::vector<std::string> conds = {"TRUE"};
  std::vector<Param> params;
  if (filter.TokenID) {
    params.emplace_back(*filter.TokenID);
    conds.push_back(fmt::format("token_id = ${}", params.size()));
  }
  if (!filter.Action.empty()) {
    params.emplace_back(filter.Action);
    conds.push_back(fmt::format("action = ${}", params.size()));
  }
  if (filter.Since != Time{}) {
    params.emplace_back(filter.Since);
    conds.push_back(fmt::format("at >= ${}", params.size()));
  }
  if (filter.Before > 0) {
    params.emplace_back(filter.Before);
    conds.push_back(fmt::format("id < ${}", params.size()));
  }
  params.emplace_back(
      static_cast<std::int32_t>(filter.Limit < 1 ? kDefaultAuditLimit : filter.Limit));
  // Ordering by descending id is what makes Before work as a cursor: the last id of one page,
  // passed as Before, continues with the next smaller one.
  std::string sql = fmt::format(
      "SELECT id, at, token_id, token_name, action, subject, detail, host(remote_ip), status "
      "FROM audit_log WHERE {} ORDER BY id DESC LIMIT ${}",
      fmt::join(conds, " AND "), params.size());
  auto rows = pool_.Query(ctx, sql, params);
  // An action no event can have (text the store cannot hold) matches none.
  if (!rows && Is(rows.error(), ErrUnstorableText)) return std::vector<AuditEvent>{};
  if (!rows) return Wrap(rows.error(), "list audit events");
  std::vector<AuditEvent> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    AuditEvent e;
    std::string detail;
    std::optional<std::string> address;
    if (auto st = row.Scan(&e.ID, &e.At, &e.TokenID, &e.TokenName, &e.Action, &e.Subject, &detail,
                           &address, &e.Status);
        !st) {
      return Wrap(st.error(), "list audit events");
    }
    e.Detail = DecodeDetail(detail);
    e.RemoteIP = address.value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

// Runs DELETE statements of at most `batch` rows until one removes fewer. They share no
// transaction, so what earlier statements deleted stays deleted, and counted in `*removed`, when a
// later one fails.
Status Postgres::PruneAudit(const Context& ctx, Time before, int batch, std::int64_t* removed) {
  *removed = 0;
  if (batch <= 0) batch = kDefaultPruneBatch;
  for (;;) {
    auto tag = pool_.Exec(ctx,
                          "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log "
                          "WHERE at < $1 ORDER BY id LIMIT $2)",
                          {before, static_cast<std::int32_t>(batch)});
    if (!tag) return Wrap(tag.error(), "prune the audit log");
    std::int64_t n = tag->RowsAffected();
    *removed += n;
    // A short statement means no more due rows were found. With 2000 due rows and a batch of 1000,
    // the second delete is still full, so a third runs and removes 0.
    if (n < batch) return OkStatus();
    // Ends a cancelled prune between two batches; `*removed` already includes the batch just
    // deleted.
    CVN_RETURN_IF_ERROR(ctx.Err());
  }
}

}  // namespace cvn::store
