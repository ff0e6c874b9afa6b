/*
 * Pins the exact text, comparison rules and error wording of the address, prefix and host:port
 * types in netip.h. Most tests walk a table of inputs and expected results, with SCOPED_TRACE
 * naming the row that failed. Addresses written in the tests as fixtures go through MustParse, so
 * the checks on IPAddr::Parse carry much of the rest. Expected values are compared as canonical
 * text where possible, which means that a change in how String prints shows up in prefix and asio
 * tests as well.
 */
#include "internal/base/netip.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace cvn {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
// function with a result cannot do. A bad fixture is therefore recorded as a failure and the test
// goes on with the invalid default address. The streamed error is evaluated only when the check
// fails, so error() is not asked of a good result.
IPAddr MustParse(std::string_view s) {
  auto ip = IPAddr::Parse(s);
  EXPECT_TRUE(ip.has_value()) << s << ": " << ip.error().Text();
  return ip.value_or(IPAddr());
}

// Each row gives an input, its canonical text, the bit length, whether it is IPv4-mapped, and the
// zone. A mapped address counts as 128 bits, so it must report Is6 and not Is4 even though it
// prints with a dotted tail.
TEST(IPAddrTest, ParseAndCanonicalText) {
  const struct {
    std::string in;
    std::string out;
    int bits;
    bool is4in6;
    std::string zone;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 32, false, ""},
      {"0.0.0.0", "0.0.0.0", 32, false, ""},
      {"255.255.255.255", "255.255.255.255", 32, false, ""},
      {"::", "::", 128, false, ""},
      {"::1", "::1", 128, false, ""},
      {"2001:DB8::1", "2001:db8::1", 128, false, ""},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128, false, ""},
      // Equal runs: the first is compressed. A single zero group is never compressed.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128, false, ""},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128, false, ""},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128, false, ""},
      {"1:0:0:0:0:0:0:0", "1::", 128, false, ""},
      {"0:0:0:0:0:0:0:1", "::1", 128, false, ""},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128, false, ""},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128, false, ""},
      // IPv4-mapped addresses print with the dotted tail; other embedded IPv4 forms do not.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128, true, ""},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", 128, true, ""},
      {"::1.2.3.4", "::102:304", 128, false, ""},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128, false, ""},
      {"fe80::1%eth0", "fe80::1%eth0", 128, false, "eth0"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 128, true, "eth0"},
      {"::%2", "::%2", 128, false, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IPAddr::Parse(c.in);
    // Fatal, because the lines below dereference the result. It ends the whole test, so the rows
    // after a failing one are not tried.
    ASSERT_TRUE(ip.has_value()) << ip.error().Text();
    // Groups print in lower-case hex without leading zeros, and the longest zero run is
    // compressed. In "2001:0:0:1:0:0:0:1" the run of three beats the run of two, giving
    // "2001:0:0:1::1". A dotted tail becomes two groups: 1.2 is 0x0102 and 3.4 is 0x0304, hence
    // "102:304".
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->BitLen(), c.bits);
    EXPECT_EQ(ip->Is4(), c.bits == 32);
    EXPECT_EQ(ip->Is6(), c.bits == 128);
    EXPECT_EQ(ip->Is4In6(), c.is4in6);
    // The zone is the text after "%", without the sign itself, and is empty when the input has
    // none.
    EXPECT_EQ(ip->Zone(), c.zone);
    // The canonical text parses back to the same address.
    EXPECT_EQ(MustParse(ip->String()), *ip);
  }
}

TEST(IPAddrTest, ParseErrors) {
  const struct {
    std::string in;
    std::string err;
  } cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"1234", R"(ParseAddr("1234"): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4x", R"(ParseAddr("1.2.3.4x"): unexpected character (at "x"))"},
      {"1.2.3.4:80", R"(ParseAddr("1.2.3.4:80"): unexpected character (at ":80"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3", R"(ParseAddr("1:2:3"): address string too short)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:2:3:4:5:6:7::8",
       R"(ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"::ffff:01.2.3.4",
       R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"1:2:3:4:5:6:7:8x",
       R"(ParseAddr("1:2:3:4:5:6:7:8x"): unexpected character, want colon (at "x"))"},
      {":1",
       R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"[::1]",
       R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IPAddr::Parse(c.in);
    ASSERT_FALSE(ip.has_value()) << ip->String();
    // The full text is compared, so rewording a message or moving the position it reports breaks
    // this test.
    EXPECT_EQ(ip.error().Text(), c.err);
  }
}

// Covers how the mapped form, the plain IPv4 form and the zone take part in equality, and how
// addresses convert to and from raw bytes.
TEST(IPAddrTest, UnmapAndZones) {
  const IPAddr mapped = MustParse("::ffff:192.0.2.1");
  const IPAddr v4 = MustParse("192.0.2.1");
  // The same IPv4 address in its two forms is not equal. Code that wants them to match has to call
  // Unmap first.
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_EQ(mapped.Unmap().String(), "192.0.2.1");
  EXPECT_EQ(v4.Unmap(), v4);
  // Unmapping drops the zone; non-mapped IPv6 is unchanged.
  EXPECT_EQ(MustParse("::ffff:192.0.2.1%eth0").Unmap(), v4);
  EXPECT_EQ(MustParse("2001:db8::1").Unmap().String(), "2001:db8::1");

  EXPECT_EQ(v4.WithZone("eth0"), v4);  // IPv4 takes no zone
  // WithZone returns a new address and leaves its source alone: zoned is const and still carries
  // eth1 after the call with an empty zone below, which only strips the zone from the returned
  // value.
  const IPAddr zoned = MustParse("fe80::1").WithZone("eth1");
  EXPECT_EQ(zoned.String(), "fe80::1%eth1");
  EXPECT_EQ(zoned.WithZone("").String(), "fe80::1");
  EXPECT_NE(zoned, MustParse("fe80::1"));

  EXPECT_EQ(IPAddr().String(), "invalid IP");
  EXPECT_FALSE(IPAddr().IsValid());
  EXPECT_EQ(IPAddr::From4({10, 0, 0, 1}), MustParse("10.0.0.1"));
  // Sixteen bytes always make an IPv6 address here: the mapped pattern is kept and is not turned
  // into 10.0.0.1.
  EXPECT_EQ(IPAddr::From16(MustParse("::ffff:10.0.0.1").As16()).String(), "::ffff:10.0.0.1");
  // The outer parentheses keep the commas of the array type and its braces from being read as
  // separators between macro arguments.
  EXPECT_EQ(v4.As4(), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
}

TEST(IPAddrTest, Classification) {
  const struct {
    std::string in;
    bool loopback;
    bool priv;
    bool unspecified;
  } cases[] = {
      {"127.0.0.1", true, false, false},
      {"127.255.255.254", true, false, false},
      {"::1", true, false, false},
      {"::ffff:127.0.0.1", true, false, false},
      {"::2", false, false, false},
      {"10.1.1.1", false, true, false},
      {"172.16.0.1", false, true, false},
      {"172.31.255.255", false, true, false},
      {"172.32.0.1", false, false, false},
      {"192.168.1.1", false, true, false},
      {"192.169.0.1", false, false, false},
      {"fc00::1", false, true, false},
      {"fdff::1", false, true, false},
      {"fe80::1", false, false, false},
      {"::ffff:10.0.0.1", false, true, false},
      {"8.8.8.8", false, false, false},
      {"0.0.0.0", false, false, true},
      {"::", false, false, true},
      {"::%eth0", false, false, false},
      {"::ffff:0.0.0.0", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const IPAddr ip = MustParse(c.in);
    EXPECT_EQ(ip.IsLoopback(), c.loopback);
    EXPECT_EQ(ip.IsPrivate(), c.priv);
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified);
  }
  // The invalid default address belongs to no class, so a false answer does not show that an
  // address is valid.
  EXPECT_FALSE(IPAddr().IsLoopback());
  EXPECT_FALSE(IPAddr().IsPrivate());
  EXPECT_FALSE(IPAddr().IsUnspecified());
}

TEST(IPAddrTest, OrderingAndHashing) {
  std::vector<IPAddr> ips = {MustParse("::1"),
                             MustParse("1.2.3.4"),
                             IPAddr(),
                             MustParse("fe80::1%b"),
                             MustParse("fe80::1%a"),
                             MustParse("0.0.0.1"),
                             MustParse("::ffff:0.0.0.1"),
                             MustParse("fe80::1")};
  std::sort(ips.begin(), ips.end());
  std::vector<std::string> texts;
  for (const auto& ip : ips) texts.push_back(ip.String());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"invalid IP", "0.0.0.1", "1.2.3.4", "::1", "::ffff:0.0.0.1",
                                      "fe80::1", "fe80::1%a", "fe80::1%b"}));

  // The set needs hash and equality to agree: equal addresses must hash alike whatever spelling
  // they were parsed from.
  std::unordered_set<IPAddr> set;
  set.insert(MustParse("1.2.3.4"));
  set.insert(MustParse("::ffff:1.2.3.4"));
  set.insert(MustParse("::FFFF:102:304"));  // same as the previous one
  set.insert(MustParse("fe80::1%a"));
  set.insert(MustParse("fe80::1"));
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(MustParse("::ffff:1.2.3.4").Unmap()));
}

// Addresses from asio must print like parsed ones, and a mapped address stays mapped until the
// caller unmaps it.
TEST(IPAddrTest, FromAsio) {
  EXPECT_EQ(IPAddr::FromAsio(boost::asio::ip::make_address("192.0.2.7")).String(), "192.0.2.7");
  const IPAddr mapped = IPAddr::FromAsio(boost::asio::ip::make_address("::ffff:192.0.2.7"));
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap().String(), "192.0.2.7");
  EXPECT_EQ(IPAddr::FromAsio(boost::asio::ip::make_address("2001:DB8::7")).String(), "2001:db8::7");
  // A scope id becomes the interface name, or the number when no interface has it.
  auto scoped = boost::asio::ip::make_address_v6("fe80::7");
  // if_nametoindex gives 0 when there is no such interface, so on a machine without "lo" the name
  // check is skipped instead of failing.
  if (const unsigned lo = if_nametoindex("lo"); lo != 0) {
    scoped.scope_id(lo);
    EXPECT_EQ(IPAddr::FromAsio(boost::asio::ip::address(scoped)).String(), "fe80::7%lo");
  }
  // An index that no interface is expected to have. It is also above 2147483647, so a conversion
  // through a signed 32-bit integer would print a negative zone.
  scoped.scope_id(4000000000u);
  EXPECT_EQ(IPAddr::FromAsio(boost::asio::ip::address(scoped)).String(), "fe80::7%4000000000");
}

// Each row has the input, its printed form, its masked form, and addresses that must fall inside
// or outside. In the /61 row three groups take 48 bits and 13 more come from the fourth, leaving
// its low three bits free: 2001:db8:1:0 to 2001:db8:1:7 are inside and 2001:db8:1:8 is out.
TEST(IPPrefixTest, ParseAndContains) {
  const struct {
    std::string prefix;
    std::string text;
    std::string masked;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  } cases[] = {
      {"10.0.0.0/8",
       "10.0.0.0/8",
       "10.0.0.0/8",
       {"10.0.0.0", "10.255.1.2"},
       {"11.0.0.0", "9.255.255.255", "::ffff:10.0.0.1"}},
      // Host bits are kept as written and cleared by Masked().
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", {"10.200.0.1"}, {"11.1.2.3"}},
      {"172.16.0.0/12", "172.16.0.0/12", "172.16.0.0/12", {"172.31.255.255"}, {"172.32.0.0"}},
      {"fd00::/8",
       "fd00::/8",
       "fd00::/8",
       {"fd12::1", "fdff:ffff::"},
       {"fe00::", "fd12::1%eth0", "10.0.0.1"}},
      {"::ffff:10.0.0.0/104",
       "::ffff:10.0.0.0/104",
       "::ffff:10.0.0.0/104",
       {"::ffff:10.1.1.1"},
       {"10.1.1.1"}},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}},
      {"::/0", "::/0", "::/0", {"::1", "::ffff:1.2.3.4"}, {"1.2.3.4"}},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32", {"1.2.3.4"}, {"1.2.3.5"}},
      {"2001:DB8::1/127",
       "2001:db8::1/127",
       "2001:db8::/127",
       {"2001:db8::", "2001:db8::1"},
       {"2001:db8::2"}},
      {"2001:db8:1:2:3::/61",
       "2001:db8:1:2:3::/61",
       "2001:db8:1::/61",
       {"2001:db8:1:7::1"},
       {"2001:db8:1:8::"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto p = IPPrefix::Parse(c.prefix);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->String(), c.text);
    EXPECT_EQ(p->Masked().String(), c.masked);
    for (const auto& in : c.inside) {
      EXPECT_TRUE(p->Contains(MustParse(in))) << in;
      EXPECT_TRUE(p->Masked().Contains(MustParse(in))) << in;
    }
    for (const auto& out : c.outside) EXPECT_FALSE(p->Contains(MustParse(out))) << out;
  }
  EXPECT_FALSE(IPPrefix().Contains(MustParse("1.2.3.4")));
  EXPECT_FALSE(IPPrefix().IsValid());
  EXPECT_EQ(IPPrefix().String(), "invalid Prefix");
  // A length of -1 tells the invalid prefix from a real "/0", which matches its whole family.
  EXPECT_EQ(IPPrefix().Bits(), -1);
}

// Two kinds of length error are kept apart. A plain number that is too big for the family, even
// 99999, is out of range, while signs, blanks, leading zeros, an empty length or a number with far
// too many digits are bad bits. A bad address part carries the whole ParseAddr message inside the
// prefix message.
TEST(IPPrefixTest, ParseErrors) {
  const struct {
    std::string in;
    std::string err;
  } cases[] = {
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"::/99999", R"(netip.ParsePrefix("::/99999"): prefix length out of range)"},
      {"::/99999999999999999999",
       R"(netip.ParsePrefix("::/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
      {"10.0.0.0/-1", R"(netip.ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/8 ", R"(netip.ParsePrefix("10.0.0.0/8 "): bad bits after slash: "8 ")"},
      {"fe80::1%eth0/64",
       R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"1.2.3/8", R"(netip.ParsePrefix("1.2.3/8"): ParseAddr("1.2.3"): IPv4 address too short)"},
      {"/8", R"(netip.ParsePrefix("/8"): ParseAddr(""): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = IPPrefix::Parse(c.in);
    ASSERT_FALSE(p.has_value()) << p->String();
    EXPECT_EQ(p.error().Text(), c.err);
  }
  // "/0" is a valid length; a single "0" is not a leading zero.
  EXPECT_TRUE(IPPrefix::Parse("10.0.0.0/0").has_value());
}

// IPAddr::Prefix and IPPrefix::From differ in two ways. Prefix clears the host bits and reports a
// bad length as an error, whereas From keeps the host bits and answers a bad length with an
// invalid prefix.
TEST(IPPrefixTest, AddrPrefixAndNetwork64) {
  auto p = MustParse("192.0.2.77").Prefix(24);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), "192.0.2.0/24");
  // 112 bits cover seven groups, so the last group, 2, is cleared and the one before it, 1, stays.
  // The zone is dropped, since a prefix cannot carry one.
  EXPECT_EQ(MustParse("fe80::1:2%eth0").Prefix(112).value().String(), "fe80::1:0/112");

  // The limit depends on the family: 33 is one past the 32 bits of IPv4, and 129 below is one past
  // the 128 of IPv6.
  auto too_long = MustParse("192.0.2.77").Prefix(33);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Text(), "prefix length 33 too large for IPv4");
  auto too_long6 = MustParse("::1").Prefix(129);
  ASSERT_FALSE(too_long6.has_value());
  EXPECT_EQ(too_long6.error().Text(), "prefix length 129 too large for IPv6");
  auto negative = MustParse("::1").Prefix(-1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Text(), "negative Prefix bits");
  EXPECT_FALSE(IPPrefix::From(MustParse("1.2.3.4"), 33).IsValid());
  EXPECT_EQ(IPPrefix::From(MustParse("fe80::1%eth0"), 64).String(), "fe80::1/64");

  const struct {
    std::string in;
    std::string net;
  } cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8:0:0:1::", "2001:db8::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff::/64"},
      {"1.2.3.4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The network is the first four groups. For "2001:db8:0:0:1::" the 1 is in the fifth group, so
    // it is cleared and the text is the same as for 2001:db8::1. IPv4 has no such network and
    // gives an empty string, which callers must tell apart from a real one.
    EXPECT_EQ(IPv6Network64(MustParse(c.in)), c.net);
  }
  // Every address of one /64 shares the network text.
  EXPECT_EQ(IPv6Network64(MustParse("2001:db8:5:6::1")),
            IPv6Network64(MustParse("2001:db8:5:6:ffff:ffff:ffff:fffe")));
  EXPECT_EQ(IPv6Network64(IPAddr()), "");
}

// An empty err marks a row that must split. An empty host (":80") or an empty port ("host:") is
// accepted, so a caller that needs either has to check for itself. A host with colons must be in
// brackets, or the port cannot be told from the address.
TEST(HostPortTest, SplitAndJoin) {
  struct Case {
    std::string_view in;
    std::string host, port, err;
  };
  const Case cases[] = {
      {"cache:6379", "cache", "6379", ""},
      {"[::1]:6379", "::1", "6379", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"cache", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"::1:6379", "", "", "too many colons in address"},
      {"[::1]::80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b]:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    Result<HostPort> got = SplitHostPort(c.in);
    // Failing rows leave host and port unset in the table, so only the message is compared before
    // moving on.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    // Joining gives back the text it came from (brackets for hosts with colons).
    EXPECT_EQ(JoinHostPort(got->host, got->port), c.in);
  }
}

}  // namespace
}  // namespace cvn
