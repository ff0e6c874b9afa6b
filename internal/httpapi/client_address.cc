// The client address behind trusted proxies, the same-origin rules and the edge shared secret.
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/netip.h"
#include "internal/base/url.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

// The canonical text of an address, IPv4-mapped addresses in IPv4 form; "" for an address with
// a zone, which names a link on some host and so identifies no client. The zone is looked at
// before unmapping, which drops it: a mapped address with a zone is no client either.
std::string ClientText(const IPAddr& ip) {
  if (!ip.Zone().empty()) return "";
  return ip.Unmap().String();
}

}  // namespace

bool Server::TrustedProxy(const IPAddr& ip) const {
  for (const IPPrefix& prefix : HumanTrustedProxies) {
    if (prefix.Contains(ip)) return true;
  }
  return false;
}

std::string Server::humanIP(const Request& r) const {
  auto peer = IPAddr::Parse(clientIP(r));
  if (!peer) return "";
  // Unmapping drops a zone, so an address with one is kept as it is: in no trusted range (ranges
  // hold no zones) and no client.
  const IPAddr ip = peer->Zone().empty() ? peer->Unmap() : *peer;
  if (!TrustedProxy(ip)) return ClientText(ip);
  // A trusted proxy tells who its client is; without a usable header the client is unknown, and
  // the proxy's own address must not stand in for it.
  auto forwarded = IPAddr::Parse(r.Headers.Get("X-Real-IP"));
  if (!forwarded) return "";
  return ClientText(*forwarded);
}

bool Server::sameOrigin(const Request& r) const {
  return !PublicOrigin.empty() && r.Headers.Has("Origin") &&
         r.Headers.Get("Origin") == PublicOrigin;
}

bool sameOriginOrAbsent(const Request& r) {
  if (!r.Headers.Has("Origin")) return true;
  Result<URL> origin = URL::Parse(r.Headers.Get("Origin"));
  if (!origin) return false;
  // "null" (an opaque origin) parses as a bare path with no host: never the same origin.
  return !origin->Host.empty() && origin->Host == r.Host;
}

std::string Server::edgeHeader() const { return EdgeHeader.empty() ? "X-CVN-Edge" : EdgeHeader; }

bool Server::edgeOK(const Request& r) const {
  if (EdgeSecret.empty()) return true;
  const std::string value = r.Headers.Get(edgeHeader());
  if (value.size() != EdgeSecret.size()) return false;
  return ConstantTimeEqual(value, EdgeSecret);
}

HandlerFunc Server::requireEdge(HandlerFunc next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!edgeOK(r)) {
      logging::Trace(&Log, "refused: request did not arrive through the edge",
                     {{"path", r.Path}, {"header", edgeHeader()}});
      w.Headers().Set("Cache-Control", "no-store");
      return writeError(w, 403, "human verification required");
    }
    next(w, r);
  };
}

}  // namespace cvn::httpapi
