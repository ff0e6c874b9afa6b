#include "internal/base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme;
  std::string user;      // "-" when there is no User
  std::string password;  // "-" when no password is set
  std::string host;
  std::string hostname;
  std::string port;
  std::string path;
  std::string raw_path;
  std::string raw_query;
  std::string fragment;
  std::string opaque;
  std::string string;    // String()
  std::string redacted;  // Redacted()
};

TEST(URLTest, ParseTable) {
  const std::vector<ParseCase> cases = {
      {"postgres://user:p%40ss@db:5432/name?sslmode=require", "postgres", "user", "p@ss", "db:5432",
       "db", "5432", "/name", "", "sslmode=require", "", "",
       "postgres://user:p%40ss@db:5432/name?sslmode=require",
       "postgres://user:xxxxx@db:5432/name?sslmode=require"},
      {"redis://:pw@host:6379/2", "redis", "", "pw", "host:6379", "host", "6379", "/2", "", "", "",
       "", "redis://:pw@host:6379/2", "redis://:xxxxx@host:6379/2"},
      {"rediss://default:s3cr%3At@cache.example.com:6380/0?dial_timeout=3s", "rediss", "default",
       "s3cr:t", "cache.example.com:6380", "cache.example.com", "6380", "/0", "", "dial_timeout=3s",
       "", "", "rediss://default:s3cr%3At@cache.example.com:6380/0?dial_timeout=3s",
       "rediss://default:xxxxx@cache.example.com:6380/0?dial_timeout=3s"},
      // The scheme is lower-cased, the host is not; an escaped "/" keeps its spelling.
      {"HTTPS://EXAMPLE.com:443/a%2Fb?x=1#f", "https", "-", "-", "EXAMPLE.com:443", "EXAMPLE.com",
       "443", "/a/b", "/a%2Fb", "x=1", "f", "", "https://EXAMPLE.com:443/a%2Fb?x=1#f",
       "https://EXAMPLE.com:443/a%2Fb?x=1#f"},
      {"http://[::1]:80/x", "http", "-", "-", "[::1]:80", "::1", "80", "/x", "", "", "", "",
       "http://[::1]:80/x", "http://[::1]:80/x"},
      {"http://[fe80::1%25en0]:8080/", "http", "-", "-", "[fe80::1%en0]:8080", "fe80::1%en0",
       "8080", "/", "", "", "", "", "http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      // An empty "@" still gives a user; an empty password after ":" is still a password.
      {"http://@host/", "http", "", "-", "host", "host", "", "/", "", "", "", "", "http://@host/",
       "http://@host/"},
      {"http://user:@host", "http", "user", "", "host", "host", "", "", "", "", "", "",
       "http://user:@host", "http://user:xxxxx@host"},
      // A raw "@" in the password: the authority splits at its last "@".
      {"https://user:p@ss@host/x", "https", "user", "p@ss", "host", "host", "", "/x", "", "", "",
       "", "https://user:p%40ss@host/x", "https://user:xxxxx@host/x"},
      {"https://user@example.com", "https", "user", "-", "example.com", "example.com", "", "", "",
       "", "", "", "https://user@example.com", "https://user@example.com"},
      {"mailto:joe@example.com", "mailto", "-", "-", "", "", "", "", "", "", "", "joe@example.com",
       "mailto:joe@example.com", "mailto:joe@example.com"},
      {"/relative/p?q=1", "", "-", "-", "", "", "", "/relative/p", "", "q=1", "", "",
       "/relative/p?q=1", "/relative/p?q=1"},
      {"//host/path", "", "-", "-", "host", "host", "", "/path", "", "", "", "", "//host/path",
       "//host/path"},
      // A blank in the path is kept, and escaped on the way out; the written form is
      // kept as RawPath but is not a valid encoding, so String() does not use it.
      {"http://x/a b", "http", "-", "-", "x", "x", "", "/a b", "/a b", "", "", "", "http://x/a%20b",
       "http://x/a%20b"},
      {"http://h/%7Efoo", "http", "-", "-", "h", "h", "", "/~foo", "/%7Efoo", "", "", "",
       "http://h/%7Efoo", "http://h/%7Efoo"},
      {"file:///tmp/x", "file", "-", "-", "", "", "", "/tmp/x", "", "", "", "", "file:///tmp/x",
       "file:///tmp/x"},
      {"https://example.com#frag%20x", "https", "-", "-", "example.com", "example.com", "", "", "",
       "", "frag x", "", "https://example.com#frag%20x", "https://example.com#frag%20x"},
      {"http://example.com/?", "http", "-", "-", "example.com", "example.com", "", "/", "", "", "",
       "", "http://example.com/?", "http://example.com/?"},
      // A port that is not all digits stays in the host name when splitting.
      {"http://example.com:/", "http", "-", "-", "example.com:", "example.com", "", "/", "", "", "",
       "", "http://example.com:/", "http://example.com:/"},
      {"HTTP:/only/path", "http", "-", "-", "", "", "", "/only/path", "", "", "", "",
       "http:/only/path", "http:/only/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme);
    if (c.user == "-") {
      EXPECT_FALSE(u->User.has_value());
    } else {
      ASSERT_TRUE(u->User.has_value());
      EXPECT_EQ(u->User->Username(), c.user);
      EXPECT_EQ(u->User->HasPassword(), c.password != "-");
      if (c.password != "-") {
        EXPECT_EQ(u->User->Password(), c.password);
      }
    }
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.raw_path);
    EXPECT_EQ(u->RawQuery, c.raw_query);
    EXPECT_EQ(u->Fragment, c.fragment);
    EXPECT_EQ(u->Opaque, c.opaque);
    EXPECT_EQ(u->String(), c.string);
    EXPECT_EQ(u->Redacted(), c.redacted);
  }
}

TEST(URLTest, ParseErrors) {
  const struct {
    std::string in;
    std::string err;
  } cases[] = {
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://host:80x", R"(parse "http://host:80x": invalid port ":80x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a\nb/", R"(parse "http://a\nb/": net/url: invalid control character in URL)"},
      {std::string("http://a/\x7f"),
       R"(parse "http://a/\x7f": net/url: invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://%41b/", R"(parse "http://%41b/": invalid URL escape "%41")"},
      {"http://a%zz/", R"(parse "http://a%zz/": invalid URL escape "%zz")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"http://u:p%zz@host/", R"(parse "http://u:p%zz@host/": invalid URL escape "%zz")"},
      {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      // A bad fragment is reported against the whole input.
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_FALSE(u.has_value()) << u->String();
    EXPECT_EQ(u.error().Text(), c.err);
  }
}

TEST(URLTest, ParseErrorPayloadHoldsTheBareReason) {
  auto u = URL::Parse("redis://:secret@host:bad/");
  ASSERT_FALSE(u.has_value());
  const URLError* e = As<URLError>(u.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Op, "parse");
  EXPECT_EQ(e->Reason, R"(invalid port ":bad" after host)");
}

TEST(URLTest, StringOfBuiltURLEscapesEachPart) {
  Values q;
  q.Set("sslmode", "verify-full");
  q.Set("application_name", "cvn server");
  URL u;
  u.Scheme = "postgres";
  u.User = Userinfo::UserPassword("us@r", "p:w/?# x");
  u.Host = "db.internal:5432";
  u.Path = "/builds db";
  u.RawQuery = q.Encode();
  EXPECT_EQ(u.String(),
            "postgres://us%40r:p%3Aw%2F%3F%23%20x@db.internal:5432/builds%20db"
            "?application_name=cvn+server&sslmode=verify-full");
  EXPECT_EQ(u.Redacted(),
            "postgres://us%40r:xxxxx@db.internal:5432/builds%20db"
            "?application_name=cvn+server&sslmode=verify-full");

  // Round trip through the parser gives the same record.
  auto back = URL::Parse(u.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, u);

  // A relative path whose first segment holds ":" is written with "./" so it stays a path.
  URL rel;
  rel.Path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
  // A path without a leading slash gets one when there is a host.
  URL host_rel;
  host_rel.Host = "h";
  host_rel.Path = "p";
  EXPECT_EQ(host_rel.String(), "//h/p");
}

TEST(URLTest, EscapeFunctions) {
  const std::string all = "a b/c?d=e&f+g~h:i@j;k,l$m%n#o\xc3\xa9";
  EXPECT_EQ(QueryEscape(all), "a+b%2Fc%3Fd%3De%26f%2Bg~h%3Ai%40j%3Bk%2Cl%24m%25n%23o%C3%A9");
  EXPECT_EQ(PathEscape(all), "a%20b%2Fc%3Fd=e&f+g~h:i@j%3Bk%2Cl$m%25n%23o%C3%A9");
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value(), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)).value(), all);

  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(QueryUnescape("%e2%82%AC").value(), "\xe2\x82\xac");

  const struct {
    std::string in;
    std::string err;
  } bad[] = {{"%", R"(invalid URL escape "%")"},
             {"ab%4", R"(invalid URL escape "%4")"},
             {"%zz1", R"(invalid URL escape "%zz")"},
             {"x%G0", R"(invalid URL escape "%G0")"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto q = QueryUnescape(c.in);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Text(), c.err);
    auto p = PathUnescape(c.in);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.err);
  }
}

TEST(URLTest, ValuesEncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  EXPECT_EQ(v.Encode(), "");
  v.Add("b", "2");
  v.Add("b", "x y");
  v.Add("a", "1&2");
  v.Add("\xc3\xa9", "\xc3\xbc/?");
  v.Add("", "empty key");
  EXPECT_EQ(v.Encode(), "=empty+key&a=1%262&b=2&b=x+y&%C3%A9=%C3%BC%2F%3F");
  EXPECT_EQ(v.Get("b"), "2");
  EXPECT_EQ(v.All("b"), (std::vector<std::string>{"2", "x y"}));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_FALSE(v.Has("missing"));

  v.Set("b", "3");
  EXPECT_EQ(v.All("b"), std::vector<std::string>{"3"});
  v.Del("b");
  EXPECT_FALSE(v.Has("b"));

  // An empty value is a value: the key is present and encodes as "k=".
  Values e;
  e.Set("k", "");
  EXPECT_TRUE(e.Has("k"));
  EXPECT_EQ(e.Encode(), "k=");
}

TEST(URLTest, ParseQuery) {
  auto v = ParseQuery("a=1&b=x+y&a=3&&c&d=%26");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->All("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v->Get("b"), "x y");
  EXPECT_TRUE(v->Has("c"));
  EXPECT_EQ(v->Get("c"), "");
  EXPECT_EQ(v->Get("d"), "&");
  EXPECT_EQ(v->Encode(), "a=1&a=3&b=x+y&c=&d=%26");

  auto semi = ParseQuery("a=1;b=2&c=3");
  ASSERT_FALSE(semi.has_value());
  EXPECT_EQ(semi.error().Text(), "invalid semicolon separator in query");
  auto esc = ParseQuery("x=%zz&y=%G1");
  ASSERT_FALSE(esc.has_value());
  EXPECT_EQ(esc.error().Text(), R"(invalid URL escape "%zz")");

  // Query() skips the bad pairs and keeps the good ones.
  auto u = URL::Parse("http://h/?a=1;b=2&c=3&d=%zz&e=5");
  ASSERT_TRUE(u.has_value());
  const Values q = u->Query();
  EXPECT_FALSE(q.Has("a"));
  EXPECT_EQ(q.Get("c"), "3");
  EXPECT_FALSE(q.Has("d"));
  EXPECT_EQ(q.Get("e"), "5");
}

}  // namespace
}  // namespace cvn
