// Attributes and their typed values: the key=value pairs a log record carries.
//
// Two value types split the work between the call site and the handler:
//
//  - `ValueView` is what a call site builds. It only records the kind and a view of the caller's
//    data (a string_view, a pointer to an Error or a list, a pointer to an object with a
//    LogValue member), so building one costs a few stores and never formats, copies a string or
//    calls LogValue. A record below the logger's level is dropped before anything is looked at.
//    A ValueView (and an `Attr` holding one) refers to the caller's objects: it is valid only
//    while they live, which for `log.Info("msg", {{"key", value}})` is the whole call. Do not
//    keep one beyond the statement that built it.
//  - `Value` owns what it shows. It is what a `LogValue()` member returns, so that a record
//    holding secrets can print a safe replacement built on the spot (a group of the fields that
//    may be shown, computed strings included). It is cheap to copy (shared immutable storage).
//
// Kinds and how the text handler prints them: strings (quoted when needed), signed and unsigned
// integers, doubles (shortest form: "1.5", "1e+06"), booleans, durations ("15s", "1m0s"), time
// points (the log-line time form), errors (their text), string lists ("[a b c]"), levels, and
// groups of attributes, which flatten into dotted keys ("database.host=...").
//
// Any type T with a `LogValue() const` member returning something convertible to `Value` may be
// used directly as a value: the handler calls LogValue only when the record is written, and
// prints its result in place of the object.
//
// Thread-safety: values are immutable; distinct objects may be used from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/level.h"

namespace cvn::logging {

struct Attr;
class Value;

enum class ValueKind : uint8_t {
  kString,
  kInt64,
  kUint64,
  kFloat64,
  kBool,
  kDuration,
  kTime,
  kError,
  kStringList,
  kLevel,
  kGroup,
  kLogValuer,  // an object whose LogValue() gives the value; resolved when printed
};

template <typename T>
concept LogValuer = requires(const T& t) {
  { t.LogValue() } -> std::convertible_to<Value>;
};

template <typename T>
concept CharLike = std::same_as<T, char> || std::same_as<T, signed char> ||
    std::same_as<T, unsigned char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// A non-owning typed value; see the file comment for its lifetime.
class ValueView {
 public:
  ValueView(const char* s)
      : kind_(ValueKind::kString), u_{.str = {s, std::char_traits<char>::length(s)}} {}  // NOLINT
  ValueView(std::string_view s)
      : kind_(ValueKind::kString), u_{.str = {s.data(), s.size()}} {}  // NOLINT
  ValueView(const std::string& s) : ValueView(std::string_view(s)) {}  // NOLINT

  // Exactly bool: pointers and characters must not slip in through a boolean conversion.
  template <std::same_as<bool> B>
  ValueView(B b) : kind_(ValueKind::kBool), u_{.b = b} {}  // NOLINT

  template <std::signed_integral I>
  requires(!CharLike<I>) ValueView(I i) : kind_(ValueKind::kInt64), u_{.i = i} {}  // NOLINT

  template <std::unsigned_integral U>
  requires(!CharLike<U> && !std::same_as<U, bool>) ValueView(U u)
      : kind_(ValueKind::kUint64), u_{.u = u} {}  // NOLINT

  template <std::floating_point F>
  ValueView(F f) : kind_(ValueKind::kFloat64), u_{.f = static_cast<double>(f)} {}  // NOLINT

  template <typename Rep, typename Period>
  ValueView(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(ValueKind::kDuration), u_{.i = std::chrono::duration_cast<Duration>(d).count()} {}

  template <typename Dur>
  ValueView(std::chrono::time_point<std::chrono::system_clock, Dur> t)  // NOLINT
      : kind_(ValueKind::kTime),
        u_{.i = std::chrono::time_point_cast<Time::duration>(t).time_since_epoch().count()} {}

  ValueView(const Error& e) : kind_(ValueKind::kError), u_{.err = &e} {}  // NOLINT

  ValueView(std::span<const std::string> list)  // NOLINT
      : kind_(ValueKind::kStringList), u_{.list = {list.data(), list.size()}} {}
  ValueView(const std::vector<std::string>& list)  // NOLINT
      : ValueView(std::span<const std::string>(list)) {}

  ValueView(Level l) : kind_(ValueKind::kLevel), u_{.i = l.value} {}  // NOLINT

  // A group: `{"database", {{"host", h}, {"user", u}}}`.
  ValueView(std::initializer_list<Attr> group);  // NOLINT
  ValueView(std::span<const Attr> group);        // NOLINT
  ValueView(const std::vector<Attr>& group);     // NOLINT

  // A view of an owned value. A template so that no other type reaches it through Value's
  // converting constructor.
  template <std::same_as<Value> V>
  ValueView(const V& v) : ValueView(v.view()) {}  // NOLINT

  template <LogValuer T>
  requires(!std::same_as<T, Value>) ValueView(const T& obj)  // NOLINT
      : kind_(ValueKind::kLogValuer), u_{.valuer = {&obj, &CallLogValue<T>}} {}

  ValueKind kind() const { return kind_; }

  // Accessors; each is valid only for its kind.
  std::string_view string() const { return {u_.str.data, u_.str.size}; }
  int64_t int64() const { return u_.i; }
  uint64_t uint64() const { return u_.u; }
  double float64() const { return u_.f; }
  bool boolean() const { return u_.b; }
  Duration duration() const { return Duration(u_.i); }
  Time time() const { return Time(Time::duration(u_.i)); }
  const Error& error() const { return *u_.err; }
  std::span<const std::string> list() const { return {u_.list.data, u_.list.size}; }
  int level() const { return static_cast<int>(u_.i); }
  std::span<const Attr> group() const;
  // Calls the object's LogValue (kLogValuer only).
  Value Resolve() const;

 private:
  template <typename T>
  static Value CallLogValue(const void* obj);

  struct Str {
    const char* data;
    size_t size;
  };
  struct List {
    const std::string* data;
    size_t size;
  };
  struct Group {
    const Attr* data;
    size_t size;
  };
  struct Valuer {
    const void* obj;
    Value (*fn)(const void*);
  };

  ValueKind kind_;
  union {
    Str str;
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const Error* err;
    List list;
    Group group;
    Valuer valuer;
  } u_;
};

// A key and a value, as a call site passes them. Non-owning, like ValueView.
struct Attr {
  std::string_view key;
  ValueView value;
};

// A value that owns what it shows; what LogValue returns. Built from anything a ValueView can
// view (the data is copied and any LogValue is called at once), or from a list of attributes,
// which makes a group:
//   logging::Value LogValue() const { return logging::Value({{"host", Host()}, {"db", db_}}); }
class Value {
 public:
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, Value> &&
           std::constructible_from<ValueView, const T&>) Value(const T& v)
      : Value(Materialize(ValueView(v))) {}                                           // NOLINT
  Value(std::initializer_list<Attr> group) : Value(Materialize(ValueView(group))) {}  // NOLINT

  const ValueView& view() const { return view_; }

 private:
  struct Storage;
  Value(ValueView view, std::shared_ptr<const Storage> storage)
      : view_(view), storage_(std::move(storage)) {}
  static Value Materialize(ValueView v);

  ValueView view_;  // points into storage_ (or holds a scalar)
  std::shared_ptr<const Storage> storage_;
};

// The attributes of one call: `{{"workers", 1}, {"capacity", 100}}`, or a span or vector of
// Attr. Non-owning.
class Attrs {
 public:
  Attrs() = default;
  Attrs(std::initializer_list<Attr> attrs) : attrs_(attrs.begin(), attrs.size()) {}  // NOLINT
  Attrs(std::span<const Attr> attrs) : attrs_(attrs) {}                              // NOLINT
  Attrs(const std::vector<Attr>& attrs) : attrs_(attrs) {}                           // NOLINT

  std::span<const Attr> span() const { return attrs_; }
  bool empty() const { return attrs_.empty(); }

 private:
  std::span<const Attr> attrs_;
};

// Defined here, where Attr is complete.
inline ValueView::ValueView(std::initializer_list<Attr> group)
    : kind_(ValueKind::kGroup), u_{.group = {group.begin(), group.size()}} {}
inline ValueView::ValueView(std::span<const Attr> group)
    : kind_(ValueKind::kGroup), u_{.group = {group.data(), group.size()}} {}
inline ValueView::ValueView(const std::vector<Attr>& group)
    : ValueView(std::span<const Attr>(group)) {}

inline std::span<const Attr> ValueView::group() const { return {u_.group.data, u_.group.size}; }

inline Value ValueView::Resolve() const { return u_.valuer.fn(u_.valuer.obj); }

template <typename T>
Value ValueView::CallLogValue(const void* obj) {
  return Value(static_cast<const T*>(obj)->LogValue());
}

}  // namespace cvn::logging
