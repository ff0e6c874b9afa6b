/*
 * Checks that a ticket opens only with the key, the two texts and the exact characters it was
 * issued with, that it stops opening at its expiry, and how bad settings or a failing random
 * source are reported. The issuers read time from a FakeClock that the test moves, and use the
 * system's random source unless Rand is set. The clock must outlive each issuer and copy made from
 * it, as they hold a pointer to it.
 */
#include "internal/challenge/issuer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "internal/base/crypto.h"

namespace cvn::challenge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kDevice = Sha256Hex("device");
const std::string kIP = Sha256Hex("192.0.2.1");

// A fixed wall clock the test moves by hand.
struct FakeClock {
  // The extra 250 µs give the expiry a fraction that a ticket, which stores whole milliseconds,
  // has to drop.
  TimePoint t = TimePoint(milliseconds(1'800'000'000'000)) + std::chrono::microseconds(250);
  // Captures the clock by pointer, so moving t later is seen by issuers that were already built.
  std::function<TimePoint()> Fn() {
    return [this] { return t; };
  }
};

Issuer NewIssuer(FakeClock& clock) {
  return Issuer{.Key = std::string(32, 'k'), .TTL = seconds(120), .Rand = {}, .Now = clock.Fn()};
}

TEST(IssuerTest, IssuesSeventyCharacterTicketsThatOpenOnlyForTheirBinding) {
  FakeClock clock;
  Issuer issuer = NewIssuer(clock);
  auto a = issuer.Issue(kDevice, kIP);
  auto b = issuer.Issue(kDevice, kIP);  // the same millisecond
  ASSERT_TRUE(a && b);
  // Nonce, ciphertext and tag are 12 + 24 + 16 = 52 bytes. The first 51 make 68 base64 characters
  // and the last byte makes 2 more.
  EXPECT_EQ(a->ticket.size(), 70u);
  EXPECT_NE(a->ticket, b->ticket);
  EXPECT_EQ(a->expiry, clock.t + seconds(120));

  auto id = issuer.Open(a->ticket, kDevice, kIP);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*id, issuer.Open(b->ticket, kDevice, kIP).value());

  struct Case {
    const char* name;
    std::string ticket, bind1, bind2;
  };
  const std::string t = a->ticket;
  std::vector<Case> cases = {
      {"binds swapped", t, kIP, kDevice},
      {"other device", t, Sha256Hex("other"), kIP},
      {"other address", t, kDevice, Sha256Hex("192.0.2.2")},
      {"padding added", t + "=", kDevice, kIP},
      {"cut", t.substr(0, 69), kDevice, kIP},
      {"cut to the nonce and tag", t.substr(0, 37), kDevice, kIP},
      {"line break", t.substr(0, 35) + "\n" + t.substr(35), kDevice, kIP},
      {"trailing line break", t + "\r\n", kDevice, kIP},
      {"empty", "", kDevice, kIP},
  };
  // Every single-character change, including each spelling of the last character that differs
  // only in its unused bits (the 70th character carries 4 of them).
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < t.size(); ++i) {
    std::string changed = t;
    // Takes the next character of the alphabet, with the last wrapping to the first, so the result
    // always differs from the original.
    changed[i] = alphabet[(alphabet.find(t[i]) + 1) % 64];
    cases.push_back({"one character changed", changed, kDevice, kIP});
  }
  const size_t last = alphabet.find(t.back());
  for (size_t spare = 1; spare < 16; ++spare) {
    std::string changed = t;
    // Keeps the upper two of the character's six bits, which carry data, and steps the lower four
    // through their other 15 values. For Q, index 16, this gives R (17) up to f (31). A lenient
    // decoder would read the same bytes from all of them.
    changed.back() = alphabet[(last & ~size_t{15}) | ((last + spare) & 15)];
    cases.push_back({"unused bits set", changed, kDevice, kIP});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.ticket);
    auto r = issuer.Open(c.ticket, c.bind1, c.bind2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTicketInvalid)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "challenge: invalid or malformed");
  }

  // Another key opens nothing either.
  Issuer other = issuer;
  // Still 32 bytes long, so the failure comes from authentication and not from the key length
  // check.
  other.Key = std::string(32, 'j');
  auto r = other.Open(t, kDevice, kIP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTicketInvalid));
}

TEST(IssuerTest, ExpiresAtTheMillisecondOfItsExpiry) {
  FakeClock clock;
  Issuer issuer = NewIssuer(clock);
  auto issued = issuer.Issue(kDevice, kIP);
  ASSERT_TRUE(issued);
  // The expiry is held to the millisecond: 120 s after issue, the 250 µs dropped.
  const TimePoint at = std::chrono::floor<milliseconds>(issued->expiry);

  // One microsecond early rounds down to the millisecond before the expiry, so the ticket still
  // opens. At the expiry itself, now is no longer below it.
  clock.t = at - std::chrono::microseconds(1);
  EXPECT_TRUE(issuer.Open(issued->ticket, kDevice, kIP));
  clock.t = at - milliseconds(1);
  EXPECT_TRUE(issuer.Open(issued->ticket, kDevice, kIP));
  clock.t = at;
  auto r = issuer.Open(issued->ticket, kDevice, kIP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTicketExpired));
  EXPECT_EQ(r.error().Text(), "challenge: expired");

  // An expired ticket opened for another device is invalid, not expired: authentication first.
  r = issuer.Open(issued->ticket, Sha256Hex("other"), kIP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTicketInvalid));
}

TEST(IssuerTest, RefusesBadSettingsAndAShortRandomSource) {
  FakeClock clock;
  Issuer good = NewIssuer(clock);
  auto ticket = good.Issue(kDevice, kIP);
  ASSERT_TRUE(ticket);

  Issuer short_key = good;
  short_key.Key = std::string(31, 'k');
  auto issued = short_key.Issue(kDevice, kIP);
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Text(), "challenge: key must be at least 32 bytes");
  auto opened = short_key.Open(ticket->ticket, kDevice, kIP);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "challenge: key must be at least 32 bytes");

  // The TTL is checked before the key.
  for (Duration ttl : {Duration::zero(), Duration(-seconds(1))}) {
    // Copied from the issuer with the short key, so both settings are bad and the message shows
    // which check runs first.
    Issuer bad = short_key;
    bad.TTL = ttl;
    auto r = bad.Issue(kDevice, kIP);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "challenge: ttl must be positive");
  }

  // A source that runs dry after 27 bytes, in two reads: the ticket needs 28.
  std::atomic<int> left{27};
  Issuer dry = good;
  dry.Rand = [&left](std::span<std::uint8_t> out) -> Result<std::size_t> {
    // At most 20 bytes a call: 28 are asked for and 20 given, then 8 asked for and 7 given. The
    // third call asks for 1 and gets 0, and since 27 bytes had already arrived the error says
    // unexpected EOF instead of EOF.
    size_t n = std::min<size_t>(out.size(), std::min(left.load(), 20));
    std::fill_n(out.begin(), n, std::uint8_t{7});
    left -= static_cast<int>(n);
    return n;
  };
  auto r = dry.Issue(kDevice, kIP);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "challenge: read random bytes: unexpected EOF");

  Issuer failing = good;
  failing.Rand = [](std::span<std::uint8_t>) -> Result<std::size_t> {
    return Error("entropy gone");
  };
  r = failing.Issue(kDevice, kIP);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "challenge: read random bytes: entropy gone");
}

}  // namespace
}  // namespace cvn::challenge
