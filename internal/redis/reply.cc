/*
 * Gives access to replies by type and sorts failures into distinct errors. An accessor returns the
 * payload when the kind fits; otherwise WrongKind chooses between ErrNil, an error carrying the
 * server's text, and a type mismatch. IsServerError later recognises the second sort by its
 * payload.
 */
#include "internal/redis/reply.h"

#include <fmt/format.h>

namespace cvn::redis {

const Error ErrNil = Error::Sentinel("redis: nil");
const Error ErrClosed = Error::Sentinel("redis: client is closed");
const Error ErrPoolTimeout = Error::Sentinel("redis: connection pool timeout");

Error ServerErrorFrom(std::string message) {
  // Copied first, because message is moved into the payload on the next line.
  std::string text = message;
  return Error::WithPayload(ServerError{std::move(message)}, std::move(text));
}

bool IsServerError(const Error& err, std::string_view prefix) {
  const ServerError* e = As<ServerError>(err);
  if (e == nullptr) return false;
  std::string_view m = e->message;
  // A whole word has to match: "NOSCRIPT No matching script." fits "NOSCRIPT" but not "NOSCR". The
  // size comparison comes first so that the index stays in range.
  return m.starts_with(prefix) && (m.size() == prefix.size() || m[prefix.size()] == ' ');
}

std::string_view KindName(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kNil:
      return "nil";
    case ReplyKind::kString:
      return "string";
    case ReplyKind::kStatus:
      return "status";
    case ReplyKind::kInteger:
      return "integer";
    case ReplyKind::kArray:
      return "array";
    case ReplyKind::kError:
      return "error";
  }
  return "unknown";
}

namespace {

Error WrongKind(const Reply& r, std::string_view want) {
  if (r.kind == ReplyKind::kNil) return ErrNil;
  if (r.kind == ReplyKind::kError) return ServerErrorFrom(r.str);
  return Error(fmt::format("redis: unexpected reply type {}, want {}", KindName(r.kind), want));
}

}  // namespace

Result<std::string> Reply::AsString() const {
  if (kind == ReplyKind::kString || kind == ReplyKind::kStatus) return str;
  return WrongKind(*this, "string");
}

Result<long long> Reply::AsInteger() const {
  if (kind == ReplyKind::kInteger) return integer;
  return WrongKind(*this, "integer");
}

Result<std::vector<Reply>> Reply::AsArray() const {
  if (kind == ReplyKind::kArray) return elements;
  return WrongKind(*this, "array");
}

}  // namespace cvn::redis
