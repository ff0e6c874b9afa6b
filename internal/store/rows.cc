/*
 * Turns the text that libpq returns for each column into typed values. Row's Scan and Get pass a
 * column's raw text and NULL flag to the Decode overload for the destination type, which leaves
 * the syntax to the Parse functions, and ColumnError then adds the column to a failure. The
 * accessors read straight from the shared result, so the views they return are valid only while
 * some handle keeps that result alive. Rows takes the row count and command tag once, when it is
 * built.
 */
#include "internal/store/rows.h"

#include <libpq-fe.h>

#include <charconv>

namespace cvn::store {

namespace rows_internal {
namespace {

Error NullError() { return Error("cannot read NULL into a non-optional value"); }

// The destination is cleared only after the array itself has parsed, but elements are appended one
// at a time. A bad element therefore leaves the earlier ones behind: `{1,x}` read as integers
// fails with 1 already in *out.
template <typename T, typename Parse>
Status DecodeArray(std::string_view raw, bool null, std::vector<T>* out, Parse parse) {
  if (null) return NullError();
  CVN_ASSIGN_OR_RETURN(auto items, ParseTextArray(raw));
  out->clear();
  out->reserve(items.size());
  for (auto& item : items) {
    if (!item) return Error("cannot read a NULL array element into a non-optional value");
    CVN_ASSIGN_OR_RETURN(T v, parse(*item));
    out->push_back(std::move(v));
  }
  return OkStatus();
}

}  // namespace

Status Decode(std::string_view raw, bool null, std::string* out) {
  // libpq gives an empty string for NULL, so without this check a NULL would read as an empty
  // text.
  if (null) return NullError();
  out->assign(raw);
  return OkStatus();
}

Status Decode(std::string_view raw, bool null, std::int32_t* out) {
  if (null) return NullError();
  CVN_ASSIGN_OR_RETURN(*out, ParseInt32(raw));
  return OkStatus();
}

Status Decode(std::string_view raw, bool null, std::int64_t* out) {
  if (null) return NullError();
  CVN_ASSIGN_OR_RETURN(*out, ParseInt64(raw));
  return OkStatus();
}

Status Decode(std::string_view raw, bool null, bool* out) {
  if (null) return NullError();
  CVN_ASSIGN_OR_RETURN(*out, ParseBool(raw));
  return OkStatus();
}

Status Decode(std::string_view raw, bool null, double* out) {
  if (null) return NullError();
  CVN_ASSIGN_OR_RETURN(*out, ParseDouble(raw));
  return OkStatus();
}

Status Decode(std::string_view raw, bool null, Time* out) {
  if (null) return NullError();
  CVN_ASSIGN_OR_RETURN(*out, ParseTimestamptz(raw));
  return OkStatus();
}

Status Decode(std::string_view raw, bool null, Bytes* out) {
  if (null) return NullError();
  CVN_ASSIGN_OR_RETURN(out->data, ParseBytea(raw));
  return OkStatus();
}

Status Decode(std::string_view raw, bool null, std::vector<std::string>* out) {
  // The lambda returns a Result so that DecodeArray can unwrap it like the result of a real
  // parser.
  return DecodeArray(raw, null, out, [](const std::string& s) -> Result<std::string> { return s; });
}

Status Decode(std::string_view raw, bool null, std::vector<std::optional<std::string>>* out) {
  if (null) return NullError();
  CVN_ASSIGN_OR_RETURN(*out, ParseTextArray(raw));
  return OkStatus();
}

Status Decode(std::string_view raw, bool null, std::vector<std::int64_t>* out) {
  return DecodeArray(raw, null, out, [](const std::string& s) { return ParseInt64(s); });
}

Status Decode(std::string_view raw, bool null, std::vector<std::int32_t>* out) {
  return DecodeArray(raw, null, out, [](const std::string& s) { return ParseInt32(s); });
}

}  // namespace rows_internal

std::int64_t CommandTag::RowsAffected() const {
  // The count is the last word: "INSERT 0 1", "UPDATE 3", "SELECT 2".
  auto sp = text_.rfind(' ');
  if (sp == std::string::npos) return 0;
  std::int64_t n = 0;
  const char* first = text_.data() + sp + 1;
  const char* last = text_.data() + text_.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  // The whole last word must be a number. "CREATE TABLE" ends in a word that is none and gives 0,
  // as does "BEGIN", which has no space at all.
  if (ec != std::errc() || ptr != last) return 0;
  return n;
}

int Row::Columns() const { return PQnfields(res_.get()); }

std::string_view Row::ColumnName(int col) const {
  const char* name = PQfname(res_.get(), col);
  // PQfname returns null for a column out of range, and a string_view must not be built from null.
  return name ? std::string_view(name) : std::string_view();
}

bool Row::IsNull(int col) const { return PQgetisnull(res_.get(), row_, col) != 0; }

std::string_view Row::Raw(int col) const {
  // PQgetvalue returns null for a column out of range, so the range is checked before the view is
  // built.
  if (col < 0 || col >= Columns()) return {};
  return std::string_view(PQgetvalue(res_.get(), row_, col),
                          static_cast<std::size_t>(PQgetlength(res_.get(), row_, col)));
}

Error Row::ColumnError(int col, const Error& cause) const {
  // For a column out of range the cause would only speak of NULL, so the message gives the column
  // count instead.
  if (col < 0 || col >= Columns()) {
    return Error(fmt::format("read column {}: the result has {} columns", col, Columns()));
  }
  return Wrap(cause, fmt::format("read column {} ({})", col, ColumnName(col)));
}

Error Row::CountMismatch(std::size_t n) const {
  return Error(fmt::format("read row: the result has {} columns but {} destinations were given",
                           Columns(), n));
}

Rows::Rows(ResultHandle res) : res_(std::move(res)) {
  // A null handle leaves zero rows and an empty tag.
  if (res_) {
    rows_ = PQntuples(res_.get());
    tag_ = CommandTag(PQcmdStatus(res_.get()));
  }
}

}  // namespace cvn::store
