/*
 * Pins the exact bytes JsonWriter emits, the exact error texts of ParseJson and JsonReader, and
 * what decoding does to its destinations. Writer tests compare text in a string or compare
 * digests, and some send the text back through ParseJson to show that nothing was lost. Reader
 * tests decode into Request and Module, whose FromJson overloads below the parser tests drive Get
 * and Find, while ToJson goes the other way for a full round trip. Most tests are tables that run
 * one loop body over named inputs, so a new rule usually needs just a new row.
 */
#include "internal/base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/crypto.h"

namespace cvn {
namespace {

using ::testing::StartsWith;
using std::string_literals::operator""s;

// The string sink is appended to at once, so the text is complete when the temporary writer dies
// at the end of the statement and no Finish is needed.
std::string Encode(std::string_view s) {
  std::string out;
  JsonWriter(&out).String(s);
  return out;
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // Control bytes are built with an explicit length of 3, because a plain literal would end at its
  // leading zero byte. The separator literals are split before b, since a hex escape takes every
  // hex digit that follows and would swallow it. The UTF-8 rows sit just past the valid ranges: c0
  // af is a two-byte form of the slash, ed a0 80 would be U+D800, and f4 90 80 80 would be
  // U+110000, one past the last code point. e2 80 aa differs from the two escaped separators only
  // in its last byte.
  const Case cases[] = {
      {"plain", "linux/x86_64 v4.4", R"("linux/x86_64 v4.4")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"backspace and form feed as \\u escapes", "\b\f", R"("\u0008\u000c")"},
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"DEL and slash as they are", "\x7f/", "\"\x7f/\""},
      {"multi-byte UTF-8 as it is", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbour of the separators", "\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"truncated sequence, each byte replaced", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated before ASCII", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"valid U+FFFD stays raw", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.in), c.out);
  }
}

TEST(JsonWriterTest, ValidTextRoundTripsThroughAParser) {
  // The s suffix on the first sample keeps its embedded zero byte, which would otherwise cut the
  // string short. All samples are valid UTF-8; an invalid byte would come back as U+FFFD and could
  // not compare equal.
  const std::string samples[] = {
      "ctl\x00\x01\x02\x1e\x1f end"s,
      "mixed <>&\"\\ \xce\xa9 \xe2\x80\xa8 \xf0\x90\x8d\x88 \t\n",
      std::string(5000, 'x') + "\x01" + std::string(5000, '<'),
  };
  for (const auto& s : samples) {
    auto parsed = ParseJson(Encode(s));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->get<std::string>(), s);
  }
}

TEST(JsonWriterTest, DoublesAsGoPrintsThem) {
  struct Case {
    double in;
    std::string out;
  };
  // The rows bracket both switches of notation: 1e20 and 1e21 at the top, 1e-6 and 9.99e-7 at the
  // bottom. 1.2345678901234568e20 has 17 significant digits but 21 integer digits, so four zeros
  // pad it. 5e-324 is the smallest positive double, for which a single digit is enough to read
  // back the same value.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},  // shortest digits, then zeros
      {1e21, "1e+21"},
      {1.2345678901234568e21, "1.2345678901234568e+21"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},  // one-digit negative exponent without the leading zero
      {1e-7, "1e-7"},
      {-3.25e-10, "-3.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    JsonWriter w(&out);
    w.Double(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(w.Finish().has_value());
  }
}

TEST(JsonWriterTest, NonFiniteDoublesAreReported) {
  std::string out;
  JsonWriter w(&out);
  // Writing null keeps the array well formed, so the text alone does not show the failure; only
  // Finish tells the caller. NaN comes before the infinity here, which decides the message below.
  w.BeginArray().Double(std::nan("")).Double(INFINITY).EndArray();
  EXPECT_EQ(out, "[null,null]");
  Status s = w.Finish();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "json: unsupported value: NaN");  // the first one

  std::string out2;
  JsonWriter w2(&out2);
  // A writer of its own makes -Inf the first unsupported value, so its message can be seen.
  w2.Double(-INFINITY);
  Status s2 = w2.Finish();
  ASSERT_FALSE(s2.has_value());
  EXPECT_EQ(s2.error().Text(), "json: unsupported value: -Inf");
}

TEST(JsonWriterTest, StructureCommasAndOmittedMembers) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("name").String("x");
  // These calls must leave neither a key nor a stray comma: in the expected text "min" follows
  // directly after "name".
  w.OptString("empty", "").OptInt("zero", 0).OptUint("uzero", 0).OptBool("no", false);
  w.OptDouble("dzero", 0).OptStrings("none", {}).OptStringMap("nomap", {});
  w.OptArray("noitems", std::vector<int>{}, [](JsonWriter& j, int v) { j.Int(v); });
  // The two extremes need separate methods, as the largest unsigned value does not fit in the
  // signed type and the smallest signed one does not fit in the unsigned.
  w.Key("min").Int(std::numeric_limits<std::int64_t>::min());
  w.Key("max").Uint(std::numeric_limits<std::uint64_t>::max());
  w.OptInt("neg", -1).OptBool("yes", true).OptDouble("half", 0.5);
  // Empty containers count as completed values, so a comma must follow each one although nothing
  // was written inside it: [1,{},[],null].
  w.Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .EndArray();
  w.OptStrings("tags", {"a", "b"});
  // The callback gets the same writer and must write exactly one value per item; Array adds the
  // brackets, and the commas come from the writer's own state.
  w.OptArray("items", std::vector<int>{1, 2}, [](JsonWriter& j, int v) { j.Int(v * 10); });
  // Map keys in byte order: upper case sorts before lower case.
  w.Key("options").StringMap({{"b", "2"}, {"a", "1"}, {"B", "3"}});
  // Raw text takes part in the comma handling like any other value, so the member after it is
  // separated correctly.
  w.Key("raw").Raw(R"({"pre":"built"})");
  // Member names go through the same escaping as string values.
  w.Key("<&>").Bool(false);
  w.EndObject();
  EXPECT_EQ(out, R"({"name":"x","min":-9223372036854775808,"max":18446744073709551615,)"
                 R"("neg":-1,"yes":true,"half":0.5,"list":[1,{},[],null],"tags":["a","b"],)"
                 R"("items":[10,20],"options":{"B":"3","a":"1","b":"2"},"raw":{"pre":"built"},)"
                 R"("\u003c\u0026\u003e":false})");
  EXPECT_TRUE(w.Finish().has_value());
}

TEST(JsonWriterTest, HashSinkEqualsHashOfText) {
  // Large enough to pass the internal buffer several times, with single strings longer than it.
  auto write = [](JsonWriter& w) {
    w.BeginArray();
    for (int i = 0; i < 300; ++i) {
      // String lengths vary from 0 to 49, so the edges of the buffer fall at different places
      // within the objects. For i = 8 the length is 56 % 50 = 6 and the letter is i.
      w.BeginObject().Key("i").Int(i).Key("s").String(std::string(i * 7 % 50, 'a' + i % 26));
      w.EndObject();
    }
    // Escaping turns these 10000 bytes into 60000, while the z string after it passes through
    // unescaped; each is longer than the 4096-byte buffer.
    w.String(std::string(10000, '<'));
    w.String(std::string(5000, 'z'));
    w.EndArray();
  };
  std::string text;
  {
    JsonWriter w(&text);
    write(w);
  }
  // Guards the test itself: if the text shrank below a few bufferfuls, the digest checks would no
  // longer exercise flushing in mid-stream.
  ASSERT_GT(text.size(), 3 * 4096u);

  Sha256 finished;
  JsonWriter w(&finished);
  write(w);
  // Finish has to come before HexSum, because the last bytes may still be in the writer's buffer
  // and would be missing from the digest.
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(finished.HexSum(), Sha256Hex(text));

  Sha256 destroyed;
  {
    // The inner scope ends the writer's life before HexSum is called; without it the tail of the
    // text would not have reached the hash.
    JsonWriter w2(&destroyed);
    write(w2);
  }  // the destructor flushes
  EXPECT_EQ(destroyed.HexSum(), Sha256Hex(text));
}

TEST(ParseJsonTest, ErrorsAreValues) {
  struct Case {
    std::string in;
    std::string error_prefix;
  };
  // Columns count from 1. A lone opening brace fails at column 2, where the input ends, and in the
  // row with two objects the first takes columns 1 to 7, so the second brace is at column 9.
  // Number overflow is reported without a position.
  const Case cases[] = {
      {"", "invalid JSON: unexpected end of input"},
      {" \n\t", "invalid JSON: unexpected end of input"},
      {"{", "invalid JSON at line 1, column 2: syntax error"},
      {"[1,]", "invalid JSON at line 1, column 4: syntax error"},
      {"{\"a\":1} {}", "invalid JSON at line 1, column 9: syntax error"},
      {"{'a':1}", "invalid JSON at line 1, column 2: syntax error"},
      {"1e999", "invalid JSON: number overflow"},
      {"\xff", "invalid JSON at line 1, column 1: syntax error"},  // outside a string
      {"\xef\xbb\xbf{}", "invalid JSON at line 1, column 1: byte order mark is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v.has_value());
    // Only the start is compared, since the rest of the message is the parser library's own
    // wording.
    EXPECT_THAT(v.error().Text(), StartsWith(c.error_prefix));
  }
}

TEST(ParseJsonTest, InvalidUtf8InStringsBecomesReplacementAndLastKeyWins) {
  // The lone ff becomes one U+FFFD and the cut-off e2 82 becomes two, one per byte. The escaped
  // quote between them must not end the string, and the real closing quote right after the broken
  // sequence must still be recognised.
  auto v = ParseJson("{\"a\":\"x\xffy\\\"\xe2\x82\",\"b\":1,\"b\":2}");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ((*v)["a"].get<std::string>(), "x\xef\xbf\xbdy\"\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ((*v)["b"].get<int>(), 2);
}

TEST(ParseJsonTest, PrefixLeavesTheRestUnexamined) {
  struct Case {
    std::string in;
    std::string value;  // compact dump of the parsed value
    std::string rest;
  };
  // Brackets and escaped quotes inside strings must not affect where the value ends, and [1,[2]]]
  // must stop at the bracket that closes the outer array. Scalars have no closing bracket, so they
  // end at the space or comma after them, which stays in the rest.
  const Case cases[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})", R"( {"b":2})"},
      {R"( {"a":"}]\"{"}x)", R"({"a":"}]\"{"})", "x"},
      {"[1,[2]]]", "[1,[2]]", "]"},
      {R"("s\"x" 1)", R"("s\"x")", " 1"},
      {"123 4", "123", " 4"},
      {"true,", "true", ","},
      {"{}\n", "{}", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string_view rest;
    auto v = ParseJsonPrefix(c.in, &rest);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->dump(), c.value);
    EXPECT_EQ(rest, c.rest);
  }
  for (std::string bad : {"", "  ", R"({"a":1)", "[1,}", "tru e"}) {
    SCOPED_TRACE(bad);
    // Set anew for each input, so the check below proves that a failed parse does not write to the
    // caller's view.
    std::string_view rest = "untouched";
    EXPECT_FALSE(ParseJsonPrefix(bad, &rest).has_value());
    EXPECT_EQ(rest, "untouched");
  }
}

// A realistic nested record: a build request with modules, options and optional members.
struct Module {
  std::string name;
  std::string version;
  std::string ref;
  // The defaulted comparison covers every field, so a field added later is compared without
  // further work. Request's own comparison relies on this one for its modules vector.
  friend bool operator==(const Module&, const Module&) = default;
};

// A new member must also be added to FromJson and ToJson: a strict decode refuses a name that
// FromJson never asks for, and the round trip loses a member that ToJson does not write.
struct Request {
  std::string platform;
  std::int64_t godot_version_id = 0;
  bool disable_default_modules = false;
  std::vector<Module> modules;
  std::map<std::string, std::string> options;
  // Optional, so that a quota of 0 can be told apart from no quota at all.
  std::optional<std::int64_t> quota;
  // This field and port are narrower than 64 bits on purpose of range checks: a value can fit the
  // JSON integer and still be refused for the field.
  std::int32_t priority = 0;
  std::uint16_t port = 0;
  double cpus = 0;
  std::vector<std::string> extra_scons;
  std::int64_t timeout_seconds = 0;  // written as text such as "90s", decoded by hand
  nlohmann::json detail;
  friend bool operator==(const Request&, const Request&) = default;
};

// Both overloads must stay in the namespace of their record types, as the reader's template finds
// them only through the argument's type.
void FromJson(JsonReader& r, Module* m) {
  r.Get("name", &m->name).Get("version", &m->version).Get("ref", &m->ref);
}

void FromJson(JsonReader& r, Request* q) {
  r.Get("platform", &q->platform)
      .Get("godot_version_id", &q->godot_version_id)
      .Get("disable_default_modules", &q->disable_default_modules)
      .Get("modules", &q->modules)
      .Get("options", &q->options)
      .Get("quota", &q->quota)
      .Get("priority", &q->priority)
      .Get("port", &q->port)
      .Get("cpus", &q->cpus)
      .Get("extra_scons", &q->extra_scons)
      .Get("detail", &q->detail);
  // Find also marks the member as known, so a strict reader does not report timeout as an unknown
  // field. It gives null for an absent member and for JSON null, and then the default of 0 stays.
  if (const nlohmann::json* t = r.Find("timeout")) {
    // get_ptr gives null for a value that is not a string instead of throwing, so a wrong type
    // ends in the same field error as a string without the s suffix.
    const std::string* s = t->get_ptr<const std::string*>();
    if (s == nullptr || !s->ends_with("s")) return r.Fail("timeout", "must be a duration");
    q->timeout_seconds = std::stoll(*s);
  }
}

void ToJson(JsonWriter& w, const Request& q) {
  w.BeginObject();
  w.OptString("platform", q.platform).OptInt("godot_version_id", q.godot_version_id);
  w.OptBool("disable_default_modules", q.disable_default_modules);
  // The name is written with Key and String, so each module has one even when it is empty; version
  // and ref disappear when empty and decode back to the same empty strings.
  w.OptArray("modules", q.modules, [](JsonWriter& j, const Module& m) {
    j.BeginObject().Key("name").String(m.name).OptString("version", m.version);
    j.OptString("ref", m.ref).EndObject();
  });
  w.OptStringMap("options", q.options);
  // OptInt would drop a quota of 0, and decoding would then give an empty optional instead of 0.
  if (q.quota) w.Key("quota").Int(*q.quota);
  w.OptInt("priority", q.priority).OptUint("port", q.port).OptDouble("cpus", q.cpus);
  w.OptStrings("extra_scons", q.extra_scons);
  if (q.timeout_seconds != 0) w.Key("timeout").String(std::to_string(q.timeout_seconds) + "s");
  // A default dump has no white space, which Raw requires. A null detail is left out, and decoding
  // then leaves the field at its null default.
  if (!q.detail.is_null()) w.Key("detail").Raw(q.detail.dump());
  w.EndObject();
}

TEST(JsonReaderTest, DecodesANestedRecord) {
  const std::string body = R"({
    "platform": "linux", "godot_version_id": 42, "disable_default_modules": true,
    "modules": [{"name": "a", "version": "1.0"}, {"name": "b", "ref": "main"}],
    "options": {"b": "y", "a": "x"}, "quota": 0, "priority": -3, "port": 8080,
    "cpus": 2, "extra_scons": ["x=1"], "timeout": "90s", "detail": {"k": [1, null]}
  })";
  Request q;
  Status s = DecodeJson(body, &q, /*strict=*/true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  Request want;
  want.platform = "linux";
  want.godot_version_id = 42;
  want.disable_default_modules = true;
  want.modules = {{"a", "1.0", ""}, {"b", "", "main"}};
  want.options = {{"a", "x"}, {"b", "y"}};
  want.quota = 0;  // present, though zero
  want.priority = -3;
  want.port = 8080;
  want.cpus = 2;
  want.extra_scons = {"x=1"};
  want.timeout_seconds = 90;
  want.detail = nlohmann::json::parse(R"({"k":[1,null]})");
  EXPECT_EQ(q, want);

  // What the writer makes of it decodes to the same record.
  std::string text;
  {
    JsonWriter w(&text);
    ToJson(w, q);
  }
  Request again;
  // Strict decoding also proves that ToJson writes no name that FromJson does not ask for.
  Status s2 = DecodeJson(text, &again, true);
  ASSERT_TRUE(s2.has_value()) << s2.error().Text();
  EXPECT_EQ(again, q);
}

TEST(JsonReaderTest, AbsentAndNullLeaveDefaults) {
  Request q;
  q.platform = "keep";
  q.priority = 7;
  q.modules = {{"m", "", ""}};
  // Null and absent members are both covered: modules is null and keeps its one element, priority
  // is missing and keeps 7. The empty options object is a real value and is decoded as an empty
  // map.
  Status s = DecodeJson(R"({"platform":null,"modules":null,"quota":null,"options":{}})", &q, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(q.platform, "keep");
  EXPECT_EQ(q.priority, 7);
  EXPECT_EQ(q.modules.size(), 1u);
  EXPECT_FALSE(q.quota.has_value());
  EXPECT_TRUE(q.options.empty());
}

TEST(JsonReaderTest, ErrorsNameTheMember) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The range rows are one step outside their types: 9223372036854775808 is 2^63, 2147483648 is
  // 2^31 and 65536 is 2^16. In [null,1] the null leaves element 0 as an empty string but still
  // takes up an index, so the error names element 1. With both a wrong type and an unknown member,
  // the type error is reported, since unknown members are looked at only when nothing else failed.
  const Case cases[] = {
      {R"({"platform":1})", R"(json: field "platform" must be a string)"},
      {R"({"godot_version_id":1.0})", R"(json: field "godot_version_id" must be an integer)"},
      {R"({"godot_version_id":1e3})", R"(json: field "godot_version_id" must be an integer)"},
      {R"({"godot_version_id":"1"})", R"(json: field "godot_version_id" must be an integer)"},
      {R"({"godot_version_id":9223372036854775808})",
       R"(json: field "godot_version_id" is out of range)"},
      {R"({"priority":2147483648})", R"(json: field "priority" is out of range)"},
      {R"({"priority":-2147483649})", R"(json: field "priority" is out of range)"},
      {R"({"port":65536})", R"(json: field "port" is out of range)"},
      {R"({"port":-1})", R"(json: field "port" is out of range)"},
      {R"({"quota":true})", R"(json: field "quota" must be an integer)"},
      {R"({"cpus":"2"})", R"(json: field "cpus" must be a number)"},
      {R"({"disable_default_modules":"true"})",
       R"(json: field "disable_default_modules" must be a boolean)"},
      {R"({"modules":{}})", R"(json: field "modules" must be an array)"},
      {R"({"modules":[1]})", R"(json: field "modules[0]" must be an object)"},
      {R"({"modules":[{"name":"a"},{"name":2}]})",
       R"(json: field "modules[1].name" must be a string)"},
      {R"({"options":[]})", R"(json: field "options" must be an object)"},
      {R"({"options":{"a":"x","b":1}})", R"(json: field "options.b" must be a string)"},
      {R"({"extra_scons":[null,1]})", R"(json: field "extra_scons[1]" must be a string)"},
      {R"({"timeout":"soon"})", R"(json: field "timeout" must be a duration)"},
      {R"({"x":1})", R"(json: unknown field "x")"},
      {R"({"Platform":"linux"})", R"(json: unknown field "Platform")"},  // names are exact
      {R"({"a\nb":1})", R"(json: unknown field "a\nb")"},
      {R"({"modules":[{"name":"a","dest_path":"x"}]})",
       R"(json: unknown field "modules[0].dest_path")"},
      {R"({"platform":1,"arch":2})", R"(json: field "platform" must be a string)"},  // first wins
      {R"([])", "json: value must be an object"},
      {R"("linux")", "json: value must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request q;
    Status s = DecodeJson(c.body, &q, /*strict=*/true);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

// Containers are decoded into a local copy that is moved to the destination only if no error was
// recorded. Here the first module and the first option decode well before the second fails, yet
// neither shows up in q. This holds per container, not per record: members that Get has already
// stored stay stored when a later one fails.
TEST(JsonReaderTest, FailedMembersLeaveDestinationsAlone) {
  Request q;
  q.modules = {{"old", "", ""}};
  q.options = {{"k", "v"}};
  EXPECT_FALSE(DecodeJson(R"({"modules":[{"name":"new"},{"name":1}]})", &q, true).has_value());
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(q.modules, (std::vector<Module>{{"old", "", ""}}));
  EXPECT_FALSE(DecodeJson(R"({"options":{"a":"1","b":2}})", &q, true).has_value());
  EXPECT_EQ(q.options, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(JsonReaderTest, LenientReaderIgnoresUnknownMembers) {
  Request q;
  // There is an unknown member at both levels, because nested readers take over the strictness of
  // their parent.
  Status s = DecodeJson(R"({"platform":"web","later":{"x":1},"modules":[{"name":"m","z":1}]})", &q,
                        /*strict=*/false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(q.platform, "web");
  EXPECT_EQ(q.modules.at(0).name, "m");
}

TEST(JsonReaderTest, ReaderUsedByHand) {
  auto v = ParseJson(R"({"token":" abc ","extra":1})");
  ASSERT_TRUE(v.has_value());
  std::string token;
  // The reader holds a reference into the parsed value, so v has to outlive r.
  JsonReader r(*v, /*strict=*/true);
  r.Get("token", &token);
  EXPECT_EQ(token, " abc ");
  // The Get succeeded and token is already set; a member nobody asked for comes to light only
  // here, so a caller who skips Finish loses the strict check.
  Status s = r.Finish();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), R"(json: unknown field "extra")");

  JsonReader not_object(nlohmann::json::array(), true);
  not_object.Get("token", &token);
  EXPECT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.Finish().error().Text(), "json: value must be an object");

  // Whole values other than records decode too.
  std::vector<Module> list;
  auto arr = ParseJson(R"([{"name":"a"},{"name":"b","ref":"r"}])");
  ASSERT_TRUE(arr.has_value());
  // The root reader only dispatches on the type of the destination, so a top-level array is
  // accepted for a vector. Each element then gets its own nested reader, which applies the strict
  // check to that element.
  Status ls = JsonReader::DecodeValue(*arr, &list, true);
  ASSERT_TRUE(ls.has_value()) << ls.error().Text();
  EXPECT_EQ(list, (std::vector<Module>{{"a", "", ""}, {"b", "", "r"}}));
}

}  // namespace
}  // namespace cvn
