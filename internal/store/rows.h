// Results of statements: the rows a query returned, read column by column into typed values.
//
// A query's rows are fully received before the call that ran it returns, so a `Rows` holds no
// connection: it may be read after the connection went back to the pool, and a failure of the
// result set is reported by the query call itself. `Row` is a cheap handle on one row of a
// shared result and stays valid on its own.
//
// Reading a row: `Scan` fills one destination per column, in order:
//   std::int64_t id; std::string name; std::optional<Time> last;
//   CVN_RETURN_IF_ERROR(row.Scan(&id, &name, &last));
// Destinations: std::string (text, JSON as text, INET as text), std::int32_t, std::int64_t,
// bool, double, Time (timestamptz, to the microsecond, UTC), Bytes (bytea),
// std::vector<std::string> / std::vector<std::optional<std::string>> (text[]),
// std::vector<std::int64_t> / std::vector<std::int32_t> (integer arrays), and std::optional of
// any of these for a column that may be NULL. NULL into a non-optional destination is an error,
// as is a value out of the destination's range; the error names the column.
//
// Thread-safety: Rows and Row are immutable values; copies may be read from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/values.h"

struct pg_result;

namespace cvn::store {

namespace rows_internal {
// Decoders for one column value; `null` says the column is NULL.
Status Decode(std::string_view raw, bool null, std::string* out);
Status Decode(std::string_view raw, bool null, std::int32_t* out);
Status Decode(std::string_view raw, bool null, std::int64_t* out);
Status Decode(std::string_view raw, bool null, bool* out);
Status Decode(std::string_view raw, bool null, double* out);
Status Decode(std::string_view raw, bool null, Time* out);
Status Decode(std::string_view raw, bool null, Bytes* out);
Status Decode(std::string_view raw, bool null, std::vector<std::string>* out);
Status Decode(std::string_view raw, bool null, std::vector<std::optional<std::string>>* out);
Status Decode(std::string_view raw, bool null, std::vector<std::int64_t>* out);
Status Decode(std::string_view raw, bool null, std::vector<std::int32_t>* out);
template <typename T>
Status Decode(std::string_view raw, bool null, std::optional<T>* out) {
  if (null) {
    out->reset();
    return OkStatus();
  }
  T v{};
  CVN_RETURN_IF_ERROR(Decode(raw, false, &v));
  *out = std::move(v);
  return OkStatus();
}
}  // namespace rows_internal

// The server's command tag of a statement ("UPDATE 3", "INSERT 0 1", "SELECT 2").
class CommandTag {
 public:
  CommandTag() = default;
  explicit CommandTag(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  // The number of rows the statement inserted, updated, deleted, selected or copied; 0 when
  // the tag carries no count.
  std::int64_t RowsAffected() const;

 private:
  std::string text_;
};

using ResultHandle = std::shared_ptr<pg_result>;

class Row {
 public:
  Row(ResultHandle res, int row) : res_(std::move(res)), row_(row) {}

  int Columns() const;
  std::string_view ColumnName(int col) const;
  bool IsNull(int col) const;
  // The column's text form; empty for NULL.
  std::string_view Raw(int col) const;

  // Reads every column into one destination each (see the file comment). The number of
  // destinations must equal the number of columns.
  template <typename... T>
  Status Scan(T*... dest) const {
    if (static_cast<int>(sizeof...(T)) != Columns()) return CountMismatch(sizeof...(T));
    int col = 0;
    Status st;
    ((st.has_value() ? (st = ScanOne(col++, dest), 0) : 0), ...);
    return st;
  }

  // One column as T.
  template <typename T>
  Result<T> Get(int col) const {
    T v{};
    CVN_RETURN_IF_ERROR(ScanOne(col, &v));
    return v;
  }

 private:
  template <typename T>
  Status ScanOne(int col, T* dest) const {
    Status st = rows_internal::Decode(Raw(col), IsNull(col), dest);
    if (!st) return ColumnError(col, st.error());
    return OkStatus();
  }
  Error ColumnError(int col, const Error& cause) const;
  Error CountMismatch(std::size_t n) const;

  ResultHandle res_;
  int row_;
};

// All rows of one result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(ResultHandle res);

  int size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  Row operator[](int i) const { return Row(res_, i); }
  const CommandTag& Tag() const { return tag_; }

  class iterator {
   public:
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_;
    int i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, rows_); }

 private:
  ResultHandle res_;
  int rows_ = 0;
  CommandTag tag_;
};

}  // namespace cvn::store
