// Errors of package store and of its PostgreSQL layer.
//
// Fixed values, recognised with Is() through any wrapping:
//   ErrNotFound       "not found": the store's own not-found case ("not found: token 7").
//   ErrInvalid        "invalid": the store refused a record or a change as it stands (a
//                     required field missing, a bad path, a requirement cycle, ...). Such an
//                     error carries only its own text; retrying the same call fails the same way.
//   ErrNoRows         "no rows in result set": a one-row query found none. Several store
//                     operations return it unwrapped, as their contract says.
//   ErrPoolClosed     "closed pool": the pool was closed; nothing more is handed out.
//   ErrConnClosed     "conn closed": the connection was lost or discarded earlier (after a
//                     cancelled query, for instance) and cannot run statements any more.
//   ErrUnstorableText "text PostgreSQL cannot store": a parameter held a NUL byte or bytes that
//                     are not UTF-8, and the statement was not sent. No stored value can equal
//                     such text, so the error is also ErrNoRows and ErrNotFound: a look-up by
//                     it finds nothing, and callers answer it as they answer an unknown name.
//                     Text the server keeps on its own is made storable first (StorableText in
//                     internal/base/strings.h) and never meets this error.
//
// A statement the server refused comes back with a `PgError` payload (As<PgError>) and the text
// "<SEVERITY>: <message> (SQLSTATE <code>)". The classes callers act on are also recognisable
// with Is(): ErrUniqueViolation (23505), ErrCheckViolation (23514), ErrForeignKeyViolation
// (23503), ErrSerializationFailure (40001) and ErrDeadlockDetected (40P01).
//
// Thread-safety: values.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

struct pg_result;

namespace cvn::store {

extern const Error ErrNotFound;

// "not found: <what>", recognisable as ErrNotFound.
Error NotFound(std::string_view what);
extern const Error ErrInvalid;
// An error with exactly `text`, recognisable as ErrInvalid.
Error invalid(std::string text);
extern const Error ErrNoRows;
extern const Error ErrPoolClosed;
extern const Error ErrConnClosed;
extern const Error ErrUnstorableText;
// "parameter $<n> holds <what>, which PostgreSQL cannot store", recognisable as ErrUnstorableText
// (and so as ErrNoRows and ErrNotFound).
Error UnstorableParameter(int n, std::string_view what);

extern const Error ErrUniqueViolation;
extern const Error ErrCheckViolation;
extern const Error ErrForeignKeyViolation;
extern const Error ErrSerializationFailure;
extern const Error ErrDeadlockDetected;

// The server's report of a refused statement.
struct PgError {
  std::string Severity;  // "ERROR", "FATAL", ...
  std::string Code;      // SQLSTATE, such as "23505"
  std::string Message;   // primary message
  std::string Detail;    // may quote row values: never shown to clients as is
  std::string Hint;
  std::string SchemaName;
  std::string TableName;
  std::string ColumnName;
  std::string ConstraintName;
};

// The error for a result whose status is a fatal error (or a bad response): the PgError payload,
// its text, and the class sentinel when the SQLSTATE has one. `fallback` is the connection's
// own message, used when the result carries no SQLSTATE (the connection broke).
Error TranslatePgError(const pg_result* res, std::string_view fallback);

}  // namespace cvn::store
