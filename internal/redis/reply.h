// Redis replies as values, and the client's error values.
//
// A `Reply` holds one RESP2 reply: a bulk string (binary-safe bytes), a status line ("OK"), an
// integer, nil, an array of replies, or an error line. The client never hands out an error reply
// at the top level: it turns one into an Error whose text is the server's message and which
// carries a `ServerError` payload, so that callers can tell a refusal by Redis ("WRONGTYPE ...",
// "NOSCRIPT ...") from a failure to talk to it. Error replies nested in an array (a script's
// error table inside a list) stay `kError` elements.
//
// Thread-safety: values; distinct objects may be used from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cvn::redis {

// "redis: nil": a typed accessor found a nil reply (a missing key, a script returning false).
extern const Error ErrNil;
// "redis: client is closed": the client was closed before or during the command.
extern const Error ErrClosed;
// "redis: connection pool timeout": no connection became free within the pool time-out.
extern const Error ErrPoolTimeout;

// The payload of an Error made from a Redis error reply.
struct ServerError {
  std::string message;  // the server's text, such as "NOSCRIPT No matching script."
};

// An Error whose text is the server's message, with a ServerError payload.
Error ServerErrorFrom(std::string message);

// Whether `err` (or anything it wraps) is a Redis error reply whose message starts with `prefix`
// followed by a blank or the end ("NOSCRIPT", "WRONGPASS").
bool IsServerError(const Error& err, std::string_view prefix);

enum class ReplyKind { kNil, kString, kStatus, kInteger, kArray, kError };

// "nil", "string", "status", "integer", "array", "error".
std::string_view KindName(ReplyKind kind);

struct Reply {
  ReplyKind kind = ReplyKind::kNil;
  std::string str;              // kString: the bytes; kStatus and kError: the line
  long long integer = 0;        // kInteger
  std::vector<Reply> elements;  // kArray

  static Reply Nil() { return Reply{}; }
  static Reply String(std::string s) { return Reply{ReplyKind::kString, std::move(s), 0, {}}; }
  static Reply Status(std::string s) { return Reply{ReplyKind::kStatus, std::move(s), 0, {}}; }
  static Reply Integer(long long i) { return Reply{ReplyKind::kInteger, {}, i, {}}; }
  static Reply Array(std::vector<Reply> e) { return Reply{ReplyKind::kArray, {}, 0, std::move(e)}; }
  static Reply ErrorLine(std::string s) { return Reply{ReplyKind::kError, std::move(s), 0, {}}; }

  bool IsNil() const { return kind == ReplyKind::kNil; }

  // The text of a string or status reply. Nil gives ErrNil, an error reply its ServerError, any
  // other kind "redis: unexpected reply type <kind>, want string".
  Result<std::string> AsString() const;
  // The value of an integer reply; other kinds fail as for AsString.
  Result<long long> AsInteger() const;
  // The elements of an array reply; other kinds fail as for AsString.
  Result<std::vector<Reply>> AsArray() const;

  bool operator==(const Reply&) const = default;
};

}  // namespace cvn::redis
