// JSON as clients send it: parsing, strict decoding into records, and writing back.
//
// Properties: whatever parses writes back (through the writer, into text and into a hash) as text
// that parses to the same value, and the hash is the hash of that text; a strict decode either
// fills the record or fails with an error, never anything else.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace {

using cvn::JsonWriter;
using cvn::fuzz::Check;

// Walks the value depth first, calling itself for each member and element, so the recursion goes
// as deep as the input nests. An object member's key has to go out just before its value.
void Write(JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        Write(w, it.value());
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const nlohmann::json& e : v) Write(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      break;
    // The parser holds non-negative integers as unsigned, so 18446744073709551615 arrives here; it
    // would not fit the signed 64-bit case above.
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    // Null lands here, as would the library's binary and discarded kinds, which have no JSON text
    // of their own.
    default:
      w.Null();
      break;
  }
}

struct Item {
  std::string name;
  std::optional<int> count;
};
void FromJson(cvn::JsonReader& r, Item* item) {
  r.Get("name", &item->name).Get("count", &item->count);
}

// One field for each shape of target: text, flag, signed, narrow unsigned and floating numbers, a
// list of records, a map, an optional list and raw JSON.
struct Record {
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  // Kept narrow on purpose of range: 65536 is a valid JSON number but does not fit here.
  std::uint16_t small = 0;
  double real = 0;
  std::vector<Item> items;
  std::map<std::string, std::string> labels;
  std::optional<std::vector<std::uint32_t>> ids;
  nlohmann::json any;
};
void FromJson(cvn::JsonReader& r, Record* rec) {
  r.Get("text", &rec->text)
      .Get("flag", &rec->flag)
      .Get("number", &rec->number)
      .Get("small", &rec->small)
      .Get("real", &rec->real)
      .Get("items", &rec->items)
      .Get("labels", &rec->labels)
      .Get("ids", &rec->ids)
      .Get("any", &rec->any);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  cvn::Result<nlohmann::json> parsed = cvn::ParseJson(text);
  if (parsed.has_value()) {
    std::string out;
    cvn::Sha256 hash;
    {
      // Two writers get the same walk, one into text and one into the hash; both must finish
      // before out and hash are compared.
      JsonWriter w(&out);
      Write(w, *parsed);
      cvn::IgnoreError(w.Finish(), "only NaN or infinities fail, and parsed JSON holds neither");
      JsonWriter h(&hash);
      Write(h, *parsed);
      cvn::IgnoreError(h.Finish(), "only NaN or infinities fail, and parsed JSON holds neither");
    }
    Check(hash.HexSum() == cvn::Sha256Hex(out), "hashed writer differs from text");
    cvn::Result<nlohmann::json> again = cvn::ParseJson(out);
    // Check aborts on failure, so the dereference on the next line is reached only with a value.
    Check(again.has_value(), "written JSON does not parse");
    Check(*again == *parsed, "written JSON reads back as another value");
  }

  std::string_view rest;
  cvn::Result<nlohmann::json> prefix = cvn::ParseJsonPrefix(text, &rest);
  if (prefix.has_value()) {
    // The rest must be a view into text itself that ends where text ends: with 10 bytes and 4
    // left, it starts at offset 6. When nothing is left, it still has to point at the end.
    Check(rest.size() <= text.size() && rest.data() >= text.data() &&
              rest.data() + rest.size() == text.data() + text.size(),
          "rest of a prefix parse is not the tail of the text");
  }

  for (bool strict : {false, true}) {
    // A fresh record for each mode, so nothing the lenient pass filled in carries over to the
    // strict one.
    Record rec;
    cvn::Status st = cvn::DecodeJson(text, &rec, strict);
    if (!st.has_value()) Check(!st.error().Text().empty(), "decode error without a message");
  }
  return 0;
}
