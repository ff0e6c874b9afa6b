// The route table: every API route with its guard in each deployment mode.
#include <fmt/format.h>

#include <array>
#include <memory>

#include "internal/httpapi/auth.h"
#include "internal/httpapi/router.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// Guard names in the table: "none", "token", "admin", "verified", "edge", "owner-or-admin"; "-"
// means the route does not exist in that mode.
struct RouteRow {
  std::string_view pattern;
  std::string_view token_guard;      // token deployment
  std::string_view anonymous_guard;  // anonymous deployment
  std::string_view handler;
  // The handler in an anonymous deployment when it differs.
  std::string_view anonymous_handler = {};
};

// Every route but the build routes, which registerGuardedRoute places.
constexpr std::array kRoutes = {
    RouteRow{"GET /healthz", "none", "none", "handleHealth"},
    RouteRow{"GET /livez", "none", "none", "handleHealth"},
    RouteRow{"GET /readyz", "none", "none", "handleReady"},
    RouteRow{"GET /api/v1/modules", "none", "none", "handleListModules"},
    RouteRow{"GET /api/v1/godot-versions", "none", "none", "handleListVersions"},
    RouteRow{"GET /api/v1/catalog/{id}", "none", "none", "handleCatalogSnapshot"},
    RouteRow{"GET /api/v1/admission-status", "none", "none", "handleAdmissionStatus"},
    RouteRow{"GET /api/v1/admin/identity", "admin", "admin", "handleAdminIdentity"},
    RouteRow{"POST /api/v1/admin/builds/{id}/cancel", "admin", "admin", "handleCancelBuild"},
    RouteRow{"GET /api/v1/admin/bans", "admin", "admin", "handleListBans"},
    RouteRow{"POST /api/v1/admin/bans/unblock", "admin", "admin", "handleUnblockBan"},
    RouteRow{"POST /api/v1/admin/builds/{id}/reset-usage", "admin", "admin",
             "handleResetBuildUsage"},
    RouteRow{"POST /api/v1/admin/builds", "admin", "admin", "handleCreateBuild"},
    RouteRow{"GET /api/v1/admin/builds", "admin", "admin", "handleListBuilds"},
    RouteRow{"GET /api/v1/admin/builds/{id}/logs", "admin", "admin", "handleBuildLogs"},
    RouteRow{"GET /api/v1/verify/ticket", "-", "none", "handleIssueTicket"},
    RouteRow{"POST /api/v1/verify/mint", "-", "edge", "handleMintSession"},
    RouteRow{"POST /api/v1/token/refresh", "-", "none", "handleRotateTokens"},
    RouteRow{"DELETE /api/v1/token", "-", "none", "handleEndSession"},
    RouteRow{"POST /api/v1/human-session", "-", "none", "retiredTurnstile"},
    RouteRow{"GET /api/v1/captcha", "-", "none", "retiredPuzzle"},
    RouteRow{"POST /api/v1/captcha", "-", "none", "retiredPuzzle"},
    RouteRow{"GET /api/v1/human-session", "none", "none", "handleSessionStatus"},
    RouteRow{"POST /api/v1/session", "none", "-", "handleCreateSession"},
    RouteRow{"GET /api/v1/session", "token", "-", "handleGetSession"},
    RouteRow{"DELETE /api/v1/session", "none", "-", "handleDeleteSession"},
    RouteRow{"/api/v1/session", "-", "none", "retiredAuth"},
    RouteRow{"GET /api/v1/admin/modules", "admin", "admin", "handleAdminListModules"},
    RouteRow{"POST /api/v1/admin/modules", "admin", "admin", "handleAdminCreateModule"},
    RouteRow{"PATCH /api/v1/admin/modules/{name}", "admin", "admin", "handleAdminUpdateModule"},
    RouteRow{"DELETE /api/v1/admin/modules/{name}", "admin", "admin", "handleAdminDeleteModule"},
    RouteRow{"GET /api/v1/admin/modules/{name}/versions", "admin", "admin",
             "handleAdminListModuleVersions"},
    RouteRow{"POST /api/v1/admin/modules/{name}/versions", "admin", "admin",
             "handleAdminAddModuleVersion"},
    RouteRow{"DELETE /api/v1/admin/modules/{name}/versions/{version}", "admin", "admin",
             "handleAdminDeleteModuleVersion"},
    RouteRow{"GET /api/v1/admin/modules/{name}/suggestions", "admin", "admin",
             "handleAdminListSuggestions"},
    RouteRow{"POST /api/v1/admin/modules/{name}/suggestions/{id}/accept", "admin", "admin",
             "handleAdminAcceptSuggestion"},
    RouteRow{"DELETE /api/v1/admin/modules/{name}/suggestions/{id}", "admin", "admin",
             "handleAdminDismissSuggestion"},
    RouteRow{"POST /api/v1/admin/godot-versions/autopopulate", "admin", "admin",
             "handleAdminAutopopulateGodotVersions"},
    RouteRow{"POST /api/v1/admin/modules/{name}/versions/autopopulate", "admin", "admin",
             "handleAdminAutopopulateModuleVersions"},
    RouteRow{"GET /api/v1/admin/godot-versions", "admin", "admin", "handleAdminListGodotVersions"},
    RouteRow{"POST /api/v1/admin/godot-versions", "admin", "admin",
             "handleAdminCreateGodotVersion"},
    RouteRow{"PATCH /api/v1/admin/godot-versions/{id}", "admin", "admin",
             "handleAdminUpdateGodotVersion"},
    RouteRow{"DELETE /api/v1/admin/godot-versions/{id}", "admin", "admin",
             "handleAdminDeleteGodotVersion"},
    RouteRow{"GET /api/v1/admin/compat/{minor}", "admin", "admin", "handleAdminGetCompat"},
    RouteRow{"PUT /api/v1/admin/compat/{minor}/modules/{name}", "admin", "admin",
             "handleAdminPinCompat"},
    RouteRow{"DELETE /api/v1/admin/compat/{minor}/modules/{name}", "admin", "admin",
             "handleAdminUnpinCompat"},
    RouteRow{"POST /api/v1/admin/compat/{minor}/regenerate", "admin", "admin",
             "handleAdminRegenerateCompat"},
    // Token administration is retired in an anonymous deployment: the admin guard stays, the
    // answer is 410.
    RouteRow{"GET /api/v1/admin/tokens", "admin", "admin", "handleAdminListTokens", "retiredAuth"},
    RouteRow{"POST /api/v1/admin/tokens", "admin", "admin", "handleAdminCreateToken",
             "retiredAuth"},
    RouteRow{"DELETE /api/v1/admin/tokens/{id}", "admin", "admin", "handleAdminRevokeToken",
             "retiredAuth"},
    RouteRow{"GET /api/v1/admin/audit", "admin", "admin", "handleAdminAuditEvents"},
    RouteRow{"/", "none", "none", "StaticHandler"},
};

// The build routes, in the order they are registered.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBuildRoutes = {{
    {"POST /api/v1/builds", "handleCreateBuild"},
    {"POST /api/v1/builds/lookup", "handleBuildLookup"},
    {"GET /api/v1/builds", "handleListBuilds"},
    {"GET /api/v1/builds/{id}", "handleGetBuild"},
    {"POST /api/v1/builds/{id}/cancel", "handleCancelBuild"},
    {"GET /api/v1/builds/{id}/artifacts/{name}", "handleDownloadArtifact"},
}};
constexpr std::string_view kBuildLogsRoute = "GET /api/v1/builds/{id}/logs";

// Registers `handler` behind `guard` when both are bound; an unbound one leaves the route out.
Status Register(Router& mux, const RouteBindings& b, std::string_view pattern,
                std::string_view guard, std::string_view handler) {
  auto h = b.handlers.find(handler);
  if (h == b.handlers.end() || !h->second) return OkStatus();
  HandlerFunc fn = h->second;
  if (guard != "none") {
    auto g = b.guards.find(guard);
    if (g == b.guards.end() || !g->second) return OkStatus();
    fn = g->second(std::move(fn));
  }
  return mux.Handle(pattern, std::move(fn));
}

}  // namespace

Status Server::CheckMode() const {
  if ((Sessions != nullptr) != !AdminGroup.empty()) {
    return Error(
        "an anonymous deployment needs both human-verification sessions and an admin group, a "
        "token deployment neither");
  }
  return OkStatus();
}

Status Server::registerGuardedRoute(Router& mux, const RouteBindings& bindings,
                                    std::string_view pattern, std::string_view handler) const {
  std::string_view guard = "token";
  std::string_view guard_name = "token";
  if (isAnonymous()) {
    if (pattern == "POST /api/v1/builds" || pattern == "GET /api/v1/builds/{id}/artifacts/{name}") {
      guard = "verified";
      guard_name = "verified-session";
    } else if (pattern == "POST /api/v1/builds/{id}/cancel") {
      guard = guard_name = "owner-or-admin";
    } else {
      guard = guard_name = "none";
    }
  }
  logging::Trace(&Log, "route guard", {{"pattern", pattern}, {"guard", guard_name}});
  return Register(mux, bindings, pattern, guard, handler);
}

HandlerFunc Server::routes(const RouteBindings& bindings) const {
  auto mux = std::make_shared<Router>();
  const bool anonymous = isAnonymous();
  auto check = [&](const Status& st) {
    // Patterns are fixed texts of this file: a refusal is a programming error.
    if (!st) logger().Error("route table", {{"error", st.error()}});
  };
  for (const RouteRow& row : kRoutes) {
    const std::string_view guard = anonymous ? row.anonymous_guard : row.token_guard;
    if (guard == "-") continue;
    const std::string_view handler =
        anonymous && !row.anonymous_handler.empty() ? row.anonymous_handler : row.handler;
    check(Register(*mux, bindings, row.pattern, guard, handler));
  }
  logging::Trace(&Log, "routing build endpoints", {{"anonymous", anonymous}});
  for (const auto& [pattern, handler] : kBuildRoutes) {
    check(registerGuardedRoute(*mux, bindings, pattern, handler));
  }
  if (anonymous) {
    check(Register(*mux, bindings, kBuildLogsRoute, "none", "handlePublicBuildLogs"));
  } else {
    check(registerGuardedRoute(*mux, bindings, kBuildLogsRoute, "handleBuildLogs"));
  }
  return [mux](ResponseWriter& w, Request& r) { mux->Serve(w, r); };
}

RouteBindings Server::Bindings() const {
  RouteBindings b;
  auto bind = [&](std::string_view name, void (Server::*fn)(ResponseWriter&, Request&) const) {
    b.handlers.emplace(std::string(name),
                       [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); });
  };
  bind("handleHealth", &Server::handleHealth);
  bind("handleReady", &Server::handleReady);
  bind("handleListModules", &Server::handleListModules);
  bind("handleListVersions", &Server::handleListVersions);
  bind("handleCatalogSnapshot", &Server::handleCatalogSnapshot);
  bind("handleCreateSession", &Server::handleCreateSession);
  bind("handleGetSession", &Server::handleGetSession);
  bind("handleDeleteSession", &Server::handleDeleteSession);
  bind("handleAdminIdentity", &Server::handleAdminIdentity);
  b.handlers.emplace("retiredAuth", retiredAuth);
  b.guards.emplace("token", [this](HandlerFunc next) { return requireToken(std::move(next)); });
  b.guards.emplace("admin", [this](HandlerFunc next) { return requireAdmin(std::move(next)); });
  bind("handleIssueTicket", &Server::handleIssueTicket);
  bind("handleMintSession", &Server::handleMintSession);
  bind("handleRotateTokens", &Server::handleRotateTokens);
  bind("handleEndSession", &Server::handleEndSession);
  bind("handleSessionStatus", &Server::handleSessionStatus);
  bind("retiredTurnstile", &Server::retiredTurnstile);
  bind("retiredPuzzle", &Server::retiredPuzzle);
  bind("handleListBans", &Server::handleListBans);
  bind("handleUnblockBan", &Server::handleUnblockBan);
  bind("handleAdminListModules", &Server::handleAdminListModules);
  bind("handleAdminCreateModule", &Server::handleAdminCreateModule);
  bind("handleAdminUpdateModule", &Server::handleAdminUpdateModule);
  bind("handleAdminDeleteModule", &Server::handleAdminDeleteModule);
  bind("handleAdminListModuleVersions", &Server::handleAdminListModuleVersions);
  bind("handleAdminAddModuleVersion", &Server::handleAdminAddModuleVersion);
  bind("handleAdminDeleteModuleVersion", &Server::handleAdminDeleteModuleVersion);
  bind("handleAdminListGodotVersions", &Server::handleAdminListGodotVersions);
  bind("handleAdminCreateGodotVersion", &Server::handleAdminCreateGodotVersion);
  bind("handleAdminUpdateGodotVersion", &Server::handleAdminUpdateGodotVersion);
  bind("handleAdminDeleteGodotVersion", &Server::handleAdminDeleteGodotVersion);
  bind("handleAdminGetCompat", &Server::handleAdminGetCompat);
  bind("handleAdminPinCompat", &Server::handleAdminPinCompat);
  bind("handleAdminUnpinCompat", &Server::handleAdminUnpinCompat);
  bind("handleAdminRegenerateCompat", &Server::handleAdminRegenerateCompat);
  bind("handleAdminListTokens", &Server::handleAdminListTokens);
  bind("handleAdminCreateToken", &Server::handleAdminCreateToken);
  bind("handleAdminRevokeToken", &Server::handleAdminRevokeToken);
  bind("handleAdminAuditEvents", &Server::handleAdminAuditEvents);
  bind("handleAdminListSuggestions", &Server::handleAdminListSuggestions);
  bind("handleAdminAcceptSuggestion", &Server::handleAdminAcceptSuggestion);
  bind("handleAdminDismissSuggestion", &Server::handleAdminDismissSuggestion);
  bind("handleAdminAutopopulateGodotVersions", &Server::handleAdminAutopopulateGodotVersions);
  bind("handleAdminAutopopulateModuleVersions", &Server::handleAdminAutopopulateModuleVersions);
  b.guards.emplace("edge", [this](HandlerFunc next) { return requireEdge(std::move(next)); });
  b.guards.emplace("verified",
                   [this](HandlerFunc next) { return requireVerified(std::move(next)); });
  bind("handleListBuilds", &Server::handleListBuilds);
  bind("handleBuildLookup", &Server::handleBuildLookup);
  bind("handleGetBuild", &Server::handleGetBuild);
  bind("handleAdmissionStatus", &Server::handleAdmissionStatus);
  bind("handleDownloadArtifact", &Server::handleDownloadArtifact);
  bind("handleCreateBuild", &Server::handleCreateBuild);
  bind("handleCancelBuild", &Server::handleCancelBuild);
  bind("handleResetBuildUsage", &Server::handleResetBuildUsage);
  b.guards.emplace("owner-or-admin",
                   [this](HandlerFunc next) { return requireOwnerOrAdmin(std::move(next)); });
  bind("handleBuildLogs", &Server::handleBuildLogs);
  bind("handlePublicBuildLogs", &Server::handlePublicBuildLogs);
  b.handlers.emplace("StaticHandler", StaticHandler());
  return b;
}

HandlerFunc Server::HandlerWith(const RouteBindings& bindings) const {
  return withLogging(limitByIP(routes(bindings)));
}

HandlerFunc Server::Handler() const { return HandlerWith(Bindings()); }

}  // namespace cvn::httpapi
