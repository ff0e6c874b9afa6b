#include "internal/store/errors.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <string_view>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cvn::store {

const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrInvalid = Error::Sentinel("invalid");
const Error ErrNoRows = Error::Sentinel("no rows in result set");
const Error ErrPoolClosed = Error::Sentinel("closed pool");
const Error ErrConnClosed = Error::Sentinel("conn closed");
const Error ErrUnstorableText = Error::Sentinel("text PostgreSQL cannot store");

const Error ErrUniqueViolation = Error::Sentinel("unique violation");
const Error ErrCheckViolation = Error::Sentinel("check violation");
const Error ErrForeignKeyViolation = Error::Sentinel("foreign key violation");
const Error ErrSerializationFailure = Error::Sentinel("serialization failure");
const Error ErrDeadlockDetected = Error::Sentinel("deadlock detected");

namespace {

std::string Field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? std::string(v) : std::string();
}

const Error* ClassSentinel(std::string_view code) {
  if (code == "23505") return &ErrUniqueViolation;
  if (code == "23514") return &ErrCheckViolation;
  if (code == "23503") return &ErrForeignKeyViolation;
  if (code == "40001") return &ErrSerializationFailure;
  if (code == "40P01") return &ErrDeadlockDetected;
  return nullptr;
}

}  // namespace

Error TranslatePgError(const pg_result* res, std::string_view fallback) {
  PgError pe;
  if (res != nullptr) {
    pe.Code = Field(res, PG_DIAG_SQLSTATE);
    pe.Severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (pe.Severity.empty()) pe.Severity = Field(res, PG_DIAG_SEVERITY);
    pe.Message = Field(res, PG_DIAG_MESSAGE_PRIMARY);
    pe.Detail = Field(res, PG_DIAG_MESSAGE_DETAIL);
    pe.Hint = Field(res, PG_DIAG_MESSAGE_HINT);
    pe.SchemaName = Field(res, PG_DIAG_SCHEMA_NAME);
    pe.TableName = Field(res, PG_DIAG_TABLE_NAME);
    pe.ColumnName = Field(res, PG_DIAG_COLUMN_NAME);
    pe.ConstraintName = Field(res, PG_DIAG_CONSTRAINT_NAME);
  }
  if (pe.Code.empty()) {
    // No report from the server: libpq's own message (a lost connection, a protocol failure).
    std::string_view text = TrimAsciiSpace(fallback);
    if (text.empty() && res != nullptr) text = TrimAsciiSpace(PQresultErrorMessage(res));
    if (text.empty()) text = "unknown database error";
    return Error(std::string(text));
  }
  std::string text = fmt::format("{}: {} (SQLSTATE {})", pe.Severity, pe.Message, pe.Code);
  const Error* also = ClassSentinel(pe.Code);
  return Error::WithPayload(std::move(pe), std::move(text), also);
}

Error NotFound(std::string_view what) {
  return Error::WithCause(fmt::format("{}: {}", ErrNotFound.Text(), what), ErrNotFound);
}

Error invalid(std::string text) { return Error::WithCause(std::move(text), ErrInvalid); }

Error UnstorableParameter(int n, std::string_view what) {
  struct Unstorable {
    int parameter;
  };
  return Error::WithPayload(
      Unstorable{n}, fmt::format("parameter ${} holds {}, which PostgreSQL cannot store", n, what),
      {&ErrUnstorableText, &ErrNoRows, &ErrNotFound});
}

}  // namespace cvn::store
