// The route table: every API route with its guard in each deployment mode and the handler it
// binds. Each row binds its handler itself, so no route can name a handler that nothing binds;
// the names the rows carry are how bindings built elsewhere (stand-ins in tests) reach them.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "internal/base/format.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/transport.h"

namespace cvn::httpapi {
namespace {

// Who may reach a route in one deployment mode.
enum class RouteGuard {
  kAbsent,  // the route does not exist in that mode
  kNone,
  kToken,
  kAdmin,
  kVerified,
  kEdge,
  kOwnerOrAdmin,
};
using enum RouteGuard;

// The guards a route can sit behind, by the names RouteBindings keys them with.
constexpr std::array<std::pair<RouteGuard, std::string_view>, 5> kGuardNames = {{
    {kToken, "token"},
    {kAdmin, "admin"},
    {kVerified, "verified"},
    {kEdge, "edge"},
    {kOwnerOrAdmin, "owner-or-admin"},
}};

constexpr std::string_view GuardName(RouteGuard guard) {
  for (const auto& [g, name] : kGuardNames) {
    if (g == guard) return name;
  }
  return "";
}

// The guard `guard` of server `s`. The switch names every guard, so that one added without a
// case is a compile error (-Wswitch) rather than a route that quietly disappears.
Guard BindGuard(const Server& s, RouteGuard guard) {
  switch (guard) {
    case kToken:
      return [&s](HandlerFunc next) { return s.requireToken(std::move(next)); };
    case kAdmin:
      return [&s](HandlerFunc next) { return s.requireAdmin(std::move(next)); };
    case kVerified:
      return [&s](HandlerFunc next) { return s.requireVerified(std::move(next)); };
    case kEdge:
      return [&s](HandlerFunc next) { return s.requireEdge(std::move(next)); };
    case kOwnerOrAdmin:
      return [&s](HandlerFunc next) { return s.requireOwnerOrAdmin(std::move(next)); };
    case kAbsent:
    case kNone:
      break;
  }
  return nullptr;
}

// A handler of the table: the name bindings know it by, and how to bind it to a server. There
// is no handler without a binder: not a default one, and not one made from a null pointer.
struct RouteHandler {
  using Binder = HandlerFunc (*)(const Server&);
  constexpr RouteHandler(std::string_view name, Binder bind) : name(name), bind(bind) {}
  RouteHandler(std::string_view, std::nullptr_t) = delete;

  std::string_view name;
  Binder bind;
};

template <void (Server::*Method)(ResponseWriter&, Request&) const>
HandlerFunc BindMethod(const Server& s) {
  return [&s](ResponseWriter& w, Request& r) { (s.*Method)(w, r); };
}

HandlerFunc BindRetiredAuth(const Server&) { return retiredAuth; }
HandlerFunc BindStaticHandler(const Server&) { return StaticHandler(); }

// A handler method of Server under its own name, so that the name cannot drift from the method.
// clang-format off
#define ROUTE_HANDLER(method) RouteHandler(#method, &BindMethod<&Server::method>)
// clang-format on

constexpr RouteHandler kRetiredAuth{"retiredAuth", &BindRetiredAuth};
constexpr RouteHandler kStaticHandler{"StaticHandler", &BindStaticHandler};

struct RouteRow {
  std::string_view pattern;
  RouteGuard token_guard;      // token deployment
  RouteGuard anonymous_guard;  // anonymous deployment
  RouteHandler handler;
  // The handler in an anonymous deployment when it differs.
  std::optional<RouteHandler> anonymous_handler = std::nullopt;
};

// Every route but the build routes, which registerGuardedRoute places.
constexpr std::array kRoutes = {
    RouteRow{"GET /healthz", kNone, kNone, ROUTE_HANDLER(handleHealth)},
    RouteRow{"GET /livez", kNone, kNone, ROUTE_HANDLER(handleHealth)},
    RouteRow{"GET /readyz", kNone, kNone, ROUTE_HANDLER(handleReady)},
    RouteRow{"GET /api/v1/modules", kNone, kNone, ROUTE_HANDLER(handleListModules)},
    RouteRow{"GET /api/v1/godot-versions", kNone, kNone, ROUTE_HANDLER(handleListVersions)},
    RouteRow{"GET /api/v1/catalog/{id}", kNone, kNone, ROUTE_HANDLER(handleCatalogSnapshot)},
    RouteRow{"GET /api/v1/admission-status", kNone, kNone, ROUTE_HANDLER(handleAdmissionStatus)},
    RouteRow{"GET /api/v1/admin/identity", kAdmin, kAdmin, ROUTE_HANDLER(handleAdminIdentity)},
    RouteRow{"POST /api/v1/admin/builds/{id}/cancel", kAdmin, kAdmin,
             ROUTE_HANDLER(handleCancelBuild)},
    RouteRow{"GET /api/v1/admin/bans", kAdmin, kAdmin, ROUTE_HANDLER(handleListBans)},
    RouteRow{"POST /api/v1/admin/bans/unblock", kAdmin, kAdmin, ROUTE_HANDLER(handleUnblockBan)},
    RouteRow{"POST /api/v1/admin/builds/{id}/reset-usage", kAdmin, kAdmin,
             ROUTE_HANDLER(handleResetBuildUsage)},
    RouteRow{"POST /api/v1/admin/builds", kAdmin, kAdmin, ROUTE_HANDLER(handleCreateBuild)},
    RouteRow{"GET /api/v1/admin/builds", kAdmin, kAdmin, ROUTE_HANDLER(handleListBuilds)},
    RouteRow{"GET /api/v1/admin/builds/{id}/logs", kAdmin, kAdmin, ROUTE_HANDLER(handleBuildLogs)},
    RouteRow{"GET /api/v1/verify/ticket", kAbsent, kNone, ROUTE_HANDLER(handleIssueTicket)},
    RouteRow{"POST /api/v1/verify/mint", kAbsent, kEdge, ROUTE_HANDLER(handleMintSession)},
    RouteRow{"POST /api/v1/token/refresh", kAbsent, kNone, ROUTE_HANDLER(handleRotateTokens)},
    RouteRow{"DELETE /api/v1/token", kAbsent, kNone, ROUTE_HANDLER(handleEndSession)},
    RouteRow{"POST /api/v1/human-session", kAbsent, kNone, ROUTE_HANDLER(retiredTurnstile)},
    RouteRow{"GET /api/v1/captcha", kAbsent, kNone, ROUTE_HANDLER(retiredPuzzle)},
    RouteRow{"POST /api/v1/captcha", kAbsent, kNone, ROUTE_HANDLER(retiredPuzzle)},
    RouteRow{"GET /api/v1/human-session", kNone, kNone, ROUTE_HANDLER(handleSessionStatus)},
    RouteRow{"POST /api/v1/session", kNone, kAbsent, ROUTE_HANDLER(handleCreateSession)},
    RouteRow{"GET /api/v1/session", kToken, kAbsent, ROUTE_HANDLER(handleGetSession)},
    RouteRow{"DELETE /api/v1/session", kNone, kAbsent, ROUTE_HANDLER(handleDeleteSession)},
    RouteRow{"/api/v1/session", kAbsent, kNone, kRetiredAuth},
    RouteRow{"GET /api/v1/admin/modules", kAdmin, kAdmin, ROUTE_HANDLER(handleAdminListModules)},
    RouteRow{"POST /api/v1/admin/modules", kAdmin, kAdmin, ROUTE_HANDLER(handleAdminCreateModule)},
    RouteRow{"PATCH /api/v1/admin/modules/{name}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminUpdateModule)},
    RouteRow{"DELETE /api/v1/admin/modules/{name}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminDeleteModule)},
    RouteRow{"GET /api/v1/admin/modules/{name}/versions", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminListModuleVersions)},
    RouteRow{"POST /api/v1/admin/modules/{name}/versions", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminAddModuleVersion)},
    RouteRow{"DELETE /api/v1/admin/modules/{name}/versions/{version}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminDeleteModuleVersion)},
    RouteRow{"GET /api/v1/admin/modules/{name}/suggestions", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminListSuggestions)},
    RouteRow{"POST /api/v1/admin/modules/{name}/suggestions/{id}/accept", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminAcceptSuggestion)},
    RouteRow{"DELETE /api/v1/admin/modules/{name}/suggestions/{id}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminDismissSuggestion)},
    RouteRow{"POST /api/v1/admin/godot-versions/autopopulate", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminAutopopulateGodotVersions)},
    RouteRow{"POST /api/v1/admin/modules/{name}/versions/autopopulate", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminAutopopulateModuleVersions)},
    RouteRow{"GET /api/v1/admin/godot-versions", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminListGodotVersions)},
    RouteRow{"POST /api/v1/admin/godot-versions", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminCreateGodotVersion)},
    RouteRow{"PATCH /api/v1/admin/godot-versions/{id}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminUpdateGodotVersion)},
    RouteRow{"DELETE /api/v1/admin/godot-versions/{id}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminDeleteGodotVersion)},
    RouteRow{"GET /api/v1/admin/compat/{minor}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminGetCompat)},
    RouteRow{"PUT /api/v1/admin/compat/{minor}/modules/{name}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminPinCompat)},
    RouteRow{"DELETE /api/v1/admin/compat/{minor}/modules/{name}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminUnpinCompat)},
    RouteRow{"POST /api/v1/admin/compat/{minor}/regenerate", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminRegenerateCompat)},
    // Token administration is retired in an anonymous deployment: the admin guard stays, the
    // answer is 410.
    RouteRow{"GET /api/v1/admin/tokens", kAdmin, kAdmin, ROUTE_HANDLER(handleAdminListTokens),
             kRetiredAuth},
    RouteRow{"POST /api/v1/admin/tokens", kAdmin, kAdmin, ROUTE_HANDLER(handleAdminCreateToken),
             kRetiredAuth},
    RouteRow{"DELETE /api/v1/admin/tokens/{id}", kAdmin, kAdmin,
             ROUTE_HANDLER(handleAdminRevokeToken), kRetiredAuth},
    RouteRow{"GET /api/v1/admin/audit", kAdmin, kAdmin, ROUTE_HANDLER(handleAdminAuditEvents)},
    RouteRow{"/", kNone, kNone, kStaticHandler},
};

struct BuildRoute {
  std::string_view pattern;
  RouteHandler handler;
};

// The build routes, in the order they are registered.
constexpr std::array kBuildRoutes = {
    BuildRoute{"POST /api/v1/builds", ROUTE_HANDLER(handleCreateBuild)},
    BuildRoute{"POST /api/v1/builds/lookup", ROUTE_HANDLER(handleBuildLookup)},
    BuildRoute{"GET /api/v1/builds", ROUTE_HANDLER(handleListBuilds)},
    BuildRoute{"GET /api/v1/builds/{id}", ROUTE_HANDLER(handleGetBuild)},
    BuildRoute{"POST /api/v1/builds/{id}/cancel", ROUTE_HANDLER(handleCancelBuild)},
    BuildRoute{"GET /api/v1/builds/{id}/artifacts/{name}", ROUTE_HANDLER(handleDownloadArtifact)},
};
// The build log route: a build route in a token deployment, the public progress stream without
// a guard in an anonymous one.
constexpr std::string_view kBuildLogsRoute = "GET /api/v1/builds/{id}/logs";
constexpr RouteHandler kBuildLogs = ROUTE_HANDLER(handleBuildLogs);
constexpr RouteHandler kPublicBuildLogs = ROUTE_HANDLER(handlePublicBuildLogs);

#undef ROUTE_HANDLER

// Calls `fn` with every handler the table names, once per place it names it, in table order.
template <typename Fn>
constexpr void ForEachHandler(Fn&& fn) {
  for (const RouteRow& row : kRoutes) {
    fn(row.handler);
    if (row.anonymous_handler) fn(*row.anonymous_handler);
  }
  for (const BuildRoute& route : kBuildRoutes) fn(route.handler);
  fn(kBuildLogs);
  fn(kPublicBuildLogs);
}

// Every guard a route can get has a name Bindings() binds it under.
constexpr bool EveryGuardNamed() {
  bool ok = true;
  auto named = [&](RouteGuard g) {
    ok = ok && (g == kAbsent || g == kNone || !GuardName(g).empty());
  };
  for (const RouteRow& row : kRoutes) {
    named(row.token_guard);
    named(row.anonymous_guard);
  }
  for (RouteGuard g : {kToken, kVerified, kOwnerOrAdmin}) named(g);  // registerGuardedRoute's
  return ok;
}
static_assert(EveryGuardNamed(), "a route of the table has a guard without a name");

// Registers the handler named `handler` behind `guard`. A handler the bindings lack fails,
// naming it; a route whose guard the bindings lack is left out, so that it is never served
// unguarded.
Status Register(Router& mux, const RouteBindings& b, std::string_view pattern, RouteGuard guard,
                std::string_view handler) {
  auto h = b.handlers.find(handler);
  if (h == b.handlers.end() || !h->second) {
    return Error(
        fmt::format("handler {} of route {} is not bound", Quote(handler), Quote(pattern)));
  }
  HandlerFunc fn = h->second;
  if (guard != kNone) {
    auto g = b.guards.find(GuardName(guard));
    if (g == b.guards.end() || !g->second) return OkStatus();
    fn = g->second(std::move(fn));
  }
  return mux.Handle(pattern, std::move(fn));
}

}  // namespace

std::vector<std::string_view> RouteHandlerNames() {
  std::vector<std::string_view> names;
  ForEachHandler([&](const RouteHandler& h) {
    if (std::find(names.begin(), names.end(), h.name) == names.end()) names.push_back(h.name);
  });
  return names;
}

std::vector<std::string_view> RouteGuardNames() {
  std::vector<std::string_view> names;
  for (const auto& [guard, name] : kGuardNames) names.push_back(name);
  return names;
}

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
  RouteGuard guard = kToken;
  std::string_view guard_name = "token";
  if (IsAnonymous()) {
    if (pattern == "POST /api/v1/builds" || pattern == "GET /api/v1/builds/{id}/artifacts/{name}") {
      guard = kVerified;
      guard_name = "verified-session";
    } else if (pattern == "POST /api/v1/builds/{id}/cancel") {
      guard = kOwnerOrAdmin;
      guard_name = "owner-or-admin";
    } else {
      guard = kNone;
      guard_name = "none";
    }
  }
  logging::Trace(&Log, "route guard", {{"pattern", pattern}, {"guard", guard_name}});
  return Register(mux, bindings, pattern, guard, handler);
}

Result<HandlerFunc> Server::routes(const RouteBindings& bindings) const {
  auto mux = std::make_shared<Router>();
  const bool anonymous = IsAnonymous();
  for (const RouteRow& row : kRoutes) {
    const RouteGuard guard = anonymous ? row.anonymous_guard : row.token_guard;
    if (guard == kAbsent) continue;
    const RouteHandler& handler =
        anonymous && row.anonymous_handler ? *row.anonymous_handler : row.handler;
    CVN_RETURN_IF_ERROR(Register(*mux, bindings, row.pattern, guard, handler.name));
  }
  logging::Trace(&Log, "routing build endpoints", {{"anonymous", anonymous}});
  for (const BuildRoute& route : kBuildRoutes) {
    CVN_RETURN_IF_ERROR(registerGuardedRoute(*mux, bindings, route.pattern, route.handler.name));
  }
  if (anonymous) {
    CVN_RETURN_IF_ERROR(Register(*mux, bindings, kBuildLogsRoute, kNone, kPublicBuildLogs.name));
  } else {
    CVN_RETURN_IF_ERROR(registerGuardedRoute(*mux, bindings, kBuildLogsRoute, kBuildLogs.name));
  }
  return HandlerFunc([mux](ResponseWriter& w, Request& r) { mux->Serve(w, r); });
}

RouteBindings Server::Bindings() const {
  RouteBindings b;
  ForEachHandler([&](const RouteHandler& h) {
    // Bound once per name: the front end's file tree, for one, is opened once.
    if (!b.handlers.contains(h.name)) b.handlers.emplace(std::string(h.name), h.bind(*this));
  });
  for (const auto& [guard, name] : kGuardNames) {
    b.guards.emplace(std::string(name), BindGuard(*this, guard));
  }
  return b;
}

Result<HandlerFunc> Server::HandlerWith(const RouteBindings& bindings) const {
  CVN_ASSIGN_OR_RETURN(HandlerFunc table, routes(bindings));
  return withLogging(limitByIP(std::move(table)));
}

Result<HandlerFunc> Server::Handler() const { return HandlerWith(Bindings()); }

}  // namespace cvn::httpapi
