// Token administration (create with an optional build quota, list with each token's current
// use, revoke) and the audit log query.
#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/httpapi/admin.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// The quota is handed to the store as an int, so the largest accepted value is that of a signed
// 32-bit integer, 2147483647.
constexpr std::int64_t kMaxBuildQuota = std::numeric_limits<std::int32_t>::max();

struct TokenRequest {
  std::string name;
  bool is_admin = false;
  // Absent is unlimited; 0 is a value (the token may not build). Read wide so that a value the
  // store cannot hold is refused with its own message.
  std::optional<std::int64_t> build_quota;
  std::string quota_window;
};
// Only moves members into the struct. The rules on an empty name, the window and the quota range
// are applied by handleAdminCreateToken, each with its own 400 message.
void FromJson(JsonReader& r, TokenRequest* t) {
  r.Get("name", &t->name)
      .Get("is_admin", &t->is_admin)
      .Get("build_quota", &t->build_quota)
      .Get("quota_window", &t->quota_window);
}

// Writes a JSON value read from the store (an audit detail) through the API's writer.
void WriteValue(JsonWriter& j, const nlohmann::json& v) {
  // Objects and arrays recurse, so {"a":[1,true]} is written as an object with key a, then an
  // array holding 1 and true. Each Begin needs its End in the same case, or the enclosing value
  // would be left malformed.
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      j.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        j.Key(it.key());
        WriteValue(j, it.value());
      }
      j.EndObject();
      break;
    case nlohmann::json::value_t::array:
      j.BeginArray();
      for (const nlohmann::json& item : v) WriteValue(j, item);
      j.EndArray();
      break;
    case nlohmann::json::value_t::string:
      j.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      j.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      j.Int(v.get<std::int64_t>());
      break;
    // The JSON library keeps parsed non-negative integers as unsigned, so a stored 42 arrives
    // here, and values above the signed 64-bit maximum keep their magnitude.
    case nlohmann::json::value_t::number_unsigned:
      j.Uint(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      j.Double(v.get<double>());
      break;
    // Takes null itself and the library's binary and discarded kinds, which have no JSON form.
    default:
      j.Null();
      break;
  }
}

void WriteAuditView(JsonWriter& j, const store::AuditEvent& e) {
  j.BeginObject();
  j.Key("id").Int(e.ID);
  j.Key("at").String(FormatRFC3339Nano(e.At));
  // The member is written even for an event without a token, as null, so a reader can tell such an
  // event from one made with a token.
  j.Key("token_id");
  e.TokenID ? j.Int(*e.TokenID) : j.Null();
  j.Key("token_name").String(e.TokenName);
  j.Key("action").String(e.Action);
  j.OptString("subject", e.Subject);
  if (!e.Detail.empty()) {
    j.Key("detail").BeginObject();
    for (const auto& [key, value] : e.Detail) {
      j.Key(key);
      WriteValue(j, value);
    }
    j.EndObject();
  }
  j.OptString("remote_ip", e.RemoteIP);
  j.OptInt("status", e.Status);
  j.EndObject();
}

}  // namespace

// The body is checked in full, then the store is called, then the audit event is queued, then the
// answer is written. A refused or failed creation therefore leaves no "token.create" event.
void Server::handleAdminCreateToken(ResponseWriter& w, Request& r) const {
  TokenRequest body;
  if (decodeAdmin(w, r, &body).Answered()) return;
  if (body.name.empty()) return writeError(w, 400, "name is required");
  // Zero or negative input is refused below, so a zero window reaching the store means that
  // quota_window was left empty. A window sent without build_quota is not refused; it is passed on
  // beside an empty quota.
  Duration window{};
  if (!body.quota_window.empty()) {
    auto parsed = ParseDuration(body.quota_window);
    if (!parsed || *parsed <= Duration::zero()) {
      return writeError(w, 400, "quota_window must be a positive duration, such as \"24h\"");
    }
    window = *parsed;
  }
  // Checked before anything is written: the token and its quota are stored together or not at
  // all.
  std::optional<int> quota;
  if (body.build_quota) {
    // Compared in 64 bits before narrowing: 0 and 2147483647 pass, while -1 and 2147483648 get the
    // 400. The cast below relies on this.
    if (*body.build_quota < 0 || *body.build_quota > kMaxBuildQuota) {
      return writeError(w, 400,
                        fmt::format("build_quota must be between 0 and {}", kMaxBuildQuota));
    }
    quota = static_cast<int>(*body.build_quota);
  }
  auto created = Admin->CreateTokenWithQuota(r.ctx, body.name, body.is_admin, quota, window);
  if (!created) return writeStoreError(w, r, created.error());
  // The event carries the new token's id, name and admin flag but not its text. Keep created->Text
  // out of the detail, since audit details are shown again by the audit log query.
  audit(r, "token.create", std::to_string(created->ID),
        {{"name", body.name}, {"is_admin", body.is_admin}}, 200);
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("id").Int(created->ID).Key("token").String(created->Text).EndObject();
  });
}

void Server::handleAdminRevokeToken(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  // parseID refuses only text that is not a 64-bit integer; whether a token with that id exists is
  // left to the store.
  const auto id = parseID(w, r.PathValue("id"));
  if (id.Answered()) return;
  if (Status st = Admin->RevokeToken(r.ctx, *id); !st) return writeStoreError(w, r, st.error());
  audit(r, "token.revoke", std::to_string(*id), {}, 204);
  w.WriteHeader(204);
}

void Server::handleAdminListTokens(ResponseWriter& w, Request& r) const {
  if (Admin == nullptr) return writeError(w, 503, kNoCatalogAdmin);
  auto tokens = Admin->Tokens(r.ctx);
  if (!tokens) return writeStoreError(w, r, tokens.error());
  // Taken once, so that the quota use of every token in the list is measured at the same instant.
  const Time now = std::chrono::system_clock::now();
  // A quota that cannot be read leaves its member out; the list is still answered.
  auto quotaFor = [&](std::int64_t id) -> std::optional<store::Quota> {
    // Without a quota reader the tokens are listed with no quota member, and nothing is logged,
    // unlike a failed read.
    if (Quota == nullptr) return std::nullopt;
    auto q = Quota->BuildQuota(r.ctx, id, now);
    if (!q) {
      logger().Warn("could not read a token's build quota",
                    {{"token_id", id}, {"error", q.error()}});
      return std::nullopt;
    }
    return *q;
  };
  // The token this request came with is marked "current": revoking it ends the caller's own
  // session, which the administration page warns of.
  const std::optional<store::Token> caller = TokenFrom(r.ctx);
  // quotaFor runs inside this callback, one quota read per listed token, so the cost of the
  // request grows with the list.
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("tokens").BeginArray();
    for (const store::Token& t : *tokens) {
      j.BeginObject();
      j.Key("id").Int(t.ID);
      j.Key("name").String(t.Name);
      j.Key("is_admin").Bool(t.IsAdmin);
      j.OptBool("is_bootstrap", t.IsBootstrap);
      // A request that carries no token leaves caller empty, and then no entry counts as the
      // current one.
      j.OptBool("current", caller && caller->ID == t.ID);
      j.Key("created_at").String(FormatRFC3339Nano(t.CreatedAt));
      if (t.LastUsedAt) j.Key("last_used_at").String(FormatRFC3339Nano(*t.LastUsedAt));
      if (const auto q = quotaFor(t.ID)) {
        const bool unlimited = q->Unlimited();
        j.Key("quota").BeginObject();
        j.Key("unlimited").Bool(unlimited);
        // Unlimited is shown as limit -1 with used 0, whatever the quota holds, because a limit of
        // 0 already means that the token may not build.
        j.Key("limit").Int(unlimited ? -1 : q->Limit);
        j.Key("window").String(FormatDuration(q->Window));
        j.Key("used").Int(unlimited ? 0 : q->Used);
        j.EndObject();
      }
      j.EndObject();
    }
    j.EndArray().EndObject();
  });
}

// An empty parameter counts as absent, so "?limit=" leaves the filter's default in place. The
// first malformed value ends the request with a 400 before the log is read.
void Server::handleAdminAuditEvents(ResponseWriter& w, Request& r) const {
  if (AuditReader == nullptr) return writeError(w, 503, "no audit log is configured");
  const Values q = r.Query();
  store::AuditFilter f;
  if (const std::string v = q.Get("token_id"); !v.empty()) {
    f.TokenID = ParseDecimal(v);
    if (!f.TokenID) return writeError(w, 400, "token_id must be an integer");
  }
  // Passed on unchecked, so an unknown action is not a bad request.
  f.Action = q.Get("action");
  if (const std::string v = q.Get("since"); !v.empty()) {
    auto since = ParseRFC3339(v);
    if (!since) return writeError(w, 400, "since must be an RFC3339 timestamp");
    f.Since = *since;
  }
  if (const std::string v = q.Get("limit"); !v.empty()) {
    // Parsed in 64 bits and then capped: where int has 32 bits, 5000000000 becomes 2147483647
    // instead of wrapping, while 0 and negative values are refused.
    const auto limit = ParseDecimal(v);
    if (!limit || *limit <= 0) return writeError(w, 400, "limit must be a positive integer");
    // No upper bound is set; a page larger than the store's counter can count is all of it.
    f.Limit = static_cast<int>(std::min<std::int64_t>(*limit, std::numeric_limits<int>::max()));
  }
  if (const std::string v = q.Get("before"); !v.empty()) {
    const auto before = ParseDecimal(v);
    if (!before) return writeError(w, 400, "before must be an event id");
    // Zero and negative ids are accepted and collapse to 0, so -5 and 0 give the same filter.
    f.Before = *before > 0 ? *before : 0;
  }
  auto events = AuditReader->AuditEvents(r.ctx, f);
  // The cause goes to the log only; the caller gets a fixed 500 text, without the mapping that
  // writeStoreError does for the token routes.
  if (!events) {
    logger().Error("list audit events", {{"error", events.error()}});
    return writeError(w, 500, "could not read the audit log");
  }
  writeJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("events").Array(*events, WriteAuditView).EndObject();
  });
}

}  // namespace cvn::httpapi
