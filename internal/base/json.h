// JSON writing and strict JSON decoding.
//
// Writing: `JsonWriter` is the one JSON encoder for API bodies and for the hashes that identify
// requests and catalogs, so its bytes are fixed: compact (no white space), members in the order
// the code writes them, and strings escaped as follows:
//   - `"` and `\` as \" and \\; line feed, carriage return and tab as \n, \r and \t;
//   - every other byte below 0x20 as \u00XX with lower-case hex digits. Backspace and form feed
//     are written as \u0008 and \u000c, never as \b and \f: hashes of stored requests depend on
//     this, so it stays fixed;
//   - `<`, `>` and `&` as \u003c, \u003e and \u0026; U+2028 and U+2029 as \u2028 and \u2029;
//   - each byte that is not part of a valid UTF-8 sequence as \ufffd; everything else as is.
// Numbers: integers in decimal; doubles in the shortest text that reads back as the same double,
// plain decimal for 1e-6 <= |x| < 1e21, otherwise exponent form with a sign and at least one
// exponent digit (1e+21, 1e-7). NaN and infinities have no JSON form: the writer puts null in their
// place and Finish reports "json: unsupported value: NaN" (or +Inf, -Inf).
//
// Omitting empty members is the caller's choice, made by using the Opt* helpers:
// they write nothing for "", 0, false or an empty container. Objects built from key-value maps
// must come out sorted by key: callers hold such data in std::map (ordered by bytes) and write it
// with StringMap, or iterate their own std::map in order.
//
// A writer streams into a std::string (appended to at once) or into a Sha256 (through a small
// internal buffer that is flushed when full, by Finish and by the destructor), so a hash never
// needs the text in memory. Call Finish (or destroy the writer) before taking the hash's Sum.
// Misuse of the structure (a value without a key inside an object, unbalanced End calls) is a
// programming error checked by assertions in debug builds.
//
// Decoding: ParseJson parses text with nlohmann::json and turns its exceptions into errors that
// start "invalid JSON" ("invalid JSON at line 1, column 8: syntax error while parsing object -
// ..."; "invalid JSON: unexpected end of input" for empty text). Bytes inside strings that are not
// valid UTF-8 are replaced by U+FFFD, one per byte (clients rely on that leniency); outside
// strings they are a syntax error. A leading byte order mark is a syntax error. Duplicate keys:
// the last one wins.
//
// `JsonReader` then takes an object's members by exact, case-sensitive name into typed fields:
//
//   void FromJson(JsonReader& r, Module* m) {           // found by argument-dependent lookup
//     r.Get("name", &m->name).Get("version", &m->version);
//   }
//   void FromJson(JsonReader& r, BuildSpec* s) {
//     r.Get("platform", &s->platform).Get("modules", &s->modules).Get("options", &s->options);
//   }
//   BuildSpec spec;
//   Status st = DecodeJson(body, &spec, /*strict=*/true);
//
// Get accepts std::string, bool, integer types, double, nlohmann::json (any value, copied), and
// std::vector<T>, std::map<std::string, T> and std::optional<T> of those or of any record type
// with a FromJson overload. Rules:
//   - an absent member or a JSON null leaves the destination untouched (std::optional stays
//     empty);
//   - a wrong type is an error naming the member by its path: `json: field "platform" must be a
//     string`, `json: field "modules[1].name" must be a string`, `json: field "options.x" ...`;
//   - integers must be integer literals in range: 1.0 and 1e3 are refused ("must be an integer"),
//     out-of-range values too ("is out of range"); doubles take any number;
//   - strict readers refuse members that no Get asked for: `json: unknown field "x"` (nested:
//     `json: unknown field "modules[0].x"`). The first unknown member in key order is named.
// The first error wins; later Gets still run but change nothing once an error is recorded.
//
// Thread-safety: writers and readers are single-threaded objects; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace cvn {

class Sha256;

class JsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit JsonWriter(std::string* out) : out_(out) {}
  // Streams into *hash, which must outlive the writer.
  explicit JsonWriter(Sha256* hash) : hash_(hash) {}
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's name; the next call writes its value.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Writes `json`, which must already be one valid, compact JSON value, as it is.
  JsonWriter& Raw(std::string_view json);

  // Members left out when empty ("", 0, false, an empty container).
  JsonWriter& OptString(std::string_view key, std::string_view value);
  JsonWriter& OptInt(std::string_view key, std::int64_t value);
  JsonWriter& OptUint(std::string_view key, std::uint64_t value);
  JsonWriter& OptDouble(std::string_view key, double value);
  JsonWriter& OptBool(std::string_view key, bool value);
  JsonWriter& OptStrings(std::string_view key, const std::vector<std::string>& values);
  JsonWriter& OptStringMap(std::string_view key, const std::map<std::string, std::string>& values);

  // An array of strings, and an object from a map (keys come out in the map's byte order).
  JsonWriter& Strings(const std::vector<std::string>& values);
  JsonWriter& StringMap(const std::map<std::string, std::string>& values);

  // An array with one element per item, each written by write(*this, item).
  template <typename Range, typename Fn>
  JsonWriter& Array(const Range& items, Fn&& write) {
    BeginArray();
    for (const auto& item : items) write(*this, item);
    return EndArray();
  }
  // The member `key` holding Array(items, write); nothing at all when items is empty.
  template <typename Range, typename Fn>
  JsonWriter& OptArray(std::string_view key, const Range& items, Fn&& write) {
    if (std::empty(items)) return *this;
    Key(key);
    return Array(items, std::forward<Fn>(write));
  }

  // Flushes buffered bytes into the hash and reports the first unsupported value written (NaN or
  // an infinity). Writing may go on afterwards.
  Status Finish();

 private:
  static constexpr std::size_t kBufferSize = 4096;

  void BeforeValue();
  void Put(std::string_view s);
  void Put(char c);
  void PutEscaped(std::string_view s);
  void Flush();

  // Exactly one sink is set, for the writer's lifetime.
  std::string* out_ = nullptr;
  Sha256* hash_ = nullptr;

  bool need_comma_ = false;  // a value was completed at the current level
  bool after_key_ = false;   // Key was written; the value follows without a comma
  int depth_ = 0;
  std::uint64_t object_bits_ = 0;           // bit d: level d+1 is an object (debug checks only)
  std::optional<std::string> unsupported_;  // first NaN/Inf written, for Finish

  std::size_t buffered_ = 0;  // bytes in buf_, used with hash_ only
  char buf_[kBufferSize];
};

// Whether `c` is JSON white space: space, tab, line feed or carriage return.
bool IsJsonSpace(char c);

// Parses `text` as one JSON value with optional white space around it.
Result<nlohmann::json> ParseJson(std::string_view text);
// Parses the first JSON value of `text` (after leading white space) and sets *rest to the text
// after it, unexamined, so a caller can decide what trailing data means.
Result<nlohmann::json> ParseJsonPrefix(std::string_view text, std::string_view* rest);

// Reads the members of one JSON object. A reader refers to the value (and, when nested, to its
// parent's error slot); it must not outlive them.
class JsonReader {
 public:
  // A reader over `value`. When `value` is not an object, every Get finds nothing and Finish
  // reports "json: value must be an object".
  explicit JsonReader(const nlohmann::json& value, bool strict = false);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Decodes member `key` into *out by the rules in the file comment.
  template <typename T>
  JsonReader& Get(std::string_view key, T* out) {
    const nlohmann::json* v = Find(key);
    if (v != nullptr && ok()) {
      const Path path{path_, key, 0, false};
      Decode(*v, &path, out);
    }
    return *this;
  }

  // The member's value for decoding by hand, or null when it is absent or JSON null. Marks the
  // member as known.
  const nlohmann::json* Find(std::string_view key);
  // Records "json: field "<path of key>" <message>" unless an error is already recorded.
  void Fail(std::string_view key, std::string_view message);

  bool ok() const { return !error_->has_value(); }
  // The first error; when strict and there is none, the first unknown member. Nested readers
  // are finished by Get.
  Status Finish();

  // Decodes a whole value (object, array, scalar) into *out, as Get does for a member.
  template <typename T>
  static Status DecodeValue(const nlohmann::json& value, T* out, bool strict) {
    std::optional<Error> error;
    JsonReader root(value, strict, nullptr, &error);
    root.Decode(value, nullptr, out);
    if (error) return *error;
    return OkStatus();
  }

 private:
  // A member path, rendered only for messages: a chain of keys and indexes on the stack.
  struct Path {
    const Path* parent;
    std::string_view key;
    std::size_t index;
    bool is_index;
  };

  JsonReader(const nlohmann::json& value, bool strict, const Path* path,
             std::optional<Error>* error);

  static std::string Render(const Path* path);
  void FailAt(const Path* path, std::string_view message);

  template <typename T>
  struct IsVector : std::false_type {};
  template <typename T, typename A>
  struct IsVector<std::vector<T, A>> : std::true_type {};
  template <typename T>
  struct IsMap : std::false_type {};
  template <typename T, typename C, typename A>
  struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
  template <typename T>
  struct IsOptional : std::false_type {};
  template <typename T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  void DecodeString(const nlohmann::json& v, const Path* path, std::string* out);
  void DecodeBool(const nlohmann::json& v, const Path* path, bool* out);
  void DecodeDouble(const nlohmann::json& v, const Path* path, double* out);
  // Range-checked integer; *out stays untouched on error.
  bool DecodeInteger(const nlohmann::json& v, const Path* path, std::int64_t min, std::uint64_t max,
                     bool is_signed, std::int64_t* s, std::uint64_t* u);

  template <typename T>
  void Decode(const nlohmann::json& v, const Path* path, T* out) {
    if (v.is_null()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      DecodeString(v, path, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      DecodeBool(v, path, out);
    } else if constexpr (std::is_integral_v<T>) {
      std::int64_t s = 0;
      std::uint64_t u = 0;
      if constexpr (std::is_signed_v<T>) {
        if (DecodeInteger(v, path, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                          true, &s, &u)) {
          *out = static_cast<T>(s);
        }
      } else {
        if (DecodeInteger(v, path, 0, std::numeric_limits<T>::max(), false, &s, &u)) {
          *out = static_cast<T>(u);
        }
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      DecodeDouble(v, path, &d);
      if (ok()) *out = static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      *out = v;
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type value{};
      Decode(v, path, &value);
      if (ok()) *out = std::move(value);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return FailAt(path, "must be an array");
      T list;
      list.reserve(v.size());
      for (std::size_t i = 0; i < v.size() && ok(); ++i) {
        const Path item{path, {}, i, true};
        list.emplace_back();
        Decode(v[i], &item, &list.back());
      }
      if (ok()) *out = std::move(list);
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return FailAt(path, "must be an object");
      T map;
      for (auto it = v.begin(); it != v.end() && ok(); ++it) {
        const Path item{path, it.key(), 0, false};
        typename T::mapped_type value{};
        Decode(it.value(), &item, &value);
        map.insert_or_assign(it.key(), std::move(value));
      }
      if (ok()) *out = std::move(map);
    } else {
      // A record: its FromJson overload, found by argument-dependent lookup, reads the members.
      if (!v.is_object()) return FailAt(path, "must be an object");
      JsonReader nested(v, strict_, path, error_);
      FromJson(nested, out);
      IgnoreError(nested.Finish(), "a failure is already in the shared error slot");
    }
  }

  const nlohmann::json* object_;  // null when the value is not an object
  bool strict_;
  const Path* path_;                         // where this object sits; null at the root
  std::optional<Error> own_error_;           // the slot of a root reader
  std::optional<Error>* error_;              // the slot shared by a root and its nested readers
  std::vector<const nlohmann::json*> seen_;  // members found, when strict
};

// Parses `text` (ParseJson) and decodes it into *out (JsonReader::DecodeValue).
template <typename T>
Status DecodeJson(std::string_view text, T* out, bool strict) {
  CVN_ASSIGN_OR_RETURN(nlohmann::json value, ParseJson(text));
  return JsonReader::DecodeValue(value, out, strict);
}

}  // namespace cvn
