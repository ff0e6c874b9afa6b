/*
 * Tests the session facade against a fake store, so no Redis is needed. Each test builds a
 * Sessions over a FakeState, calls the facade, then compares what the fake recorded and what came
 * back. The reply fields steer the fake between calls, which makes the order of steps inside a
 * test matter. A last test checks the form of hashes and random tokens.
 */
#include "internal/human/sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/human/hash.h"

namespace cvn::human {
namespace {

// Records every call and answers with the configured values.
struct FakeState final : SessionState {
  // Grows with each store call, so an empty list proves that the facade answered by itself.
  std::vector<std::string> calls;
  Result<bool> mint_reply = true;
  // Holds a Result and not a bare int, so a test can also make the store fail.
  Result<int> turn_reply = kTurnRotated;
  // Overwritten by each call, so it must be read before the next one. The order of the strings is
  // the order in which the method below lists them.
  std::vector<std::string> last_args;

  Result<bool> AllowIssue(const Context&, std::string_view ip_hash, int limit) override {
    calls.push_back("AllowIssue");
    last_args = {std::string(ip_hash), std::to_string(limit)};
    return true;
  }
  Status Drop(const Context&, std::string_view access_hash, std::string_view ip_hash) override {
    calls.push_back("Drop");
    last_args = {std::string(access_hash), std::string(ip_hash)};
    return OkStatus();
  }
  Result<Duration> Look(const Context&, std::string_view access_hash,
                        std::string_view binding) override {
    calls.push_back("Look");
    last_args = {std::string(access_hash), std::string(binding)};
    // Not zero, so a zero from Remaining cannot have come from this store.
    return Duration(std::chrono::seconds(7));
  }
  Result<bool> Mint(const Context&, std::string_view ticket_hash, std::string_view session_id,
                    std::string_view access_hash, std::string_view refresh_hash,
                    std::string_view binding, std::string_view ip_hash, const Sessions&,
                    Duration marker_ttl) override {
    calls.push_back("Mint");
    last_args = {std::string(ticket_hash),      std::string(session_id), std::string(access_hash),
                 std::string(refresh_hash),     std::string(binding),    std::string(ip_hash),
                 std::to_string(ms(marker_ttl))};
    return mint_reply;
  }
  // The two new hashes are left unnamed and go unrecorded; tests see only the old token's hash,
  // the binding and the address hash.
  Result<int> Turn(const Context&, std::string_view old_refresh_hash, std::string_view,
                   std::string_view, std::string_view binding, std::string_view ip_hash,
                   const Sessions&) override {
    calls.push_back("Turn");
    last_args = {std::string(old_refresh_hash), std::string(binding), std::string(ip_hash)};
    return turn_reply;
  }
};

// Exactly the length the facade demands. Token and device use different letters, so a mix-up of
// the two would change the expected digests.
const std::string kToken(64, 'a');
const std::string kDevice(64, 'd');
const std::string kIP = "2001:db8::1";

TEST(SessionsTest, MalformedCredentialsAndZonedAddressesNeverReachTheStore) {
  auto state = std::make_shared<FakeState>();
  Sessions s{.State = state};
  struct Case {
    const char* name;
    std::string token, device, ip;
  };
  // Each row spoils one value and leaves the other two acceptable, so a failure points at a single
  // check. The lengths 63 and 65 sit on both sides of the required 64.
  const Case cases[] = {
      {"63-character token", kToken.substr(1), kDevice, kIP},
      {"65-character token", kToken + "a", kDevice, kIP},
      {"empty device", kToken, "", kIP},
      {"63-character device", kToken, kDevice.substr(1), kIP},
      {"zoned address", kToken, kDevice, "fe80::1%eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto left = s.Remaining(Context(), c.token, c.device, c.ip);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, Duration::zero());
    auto turned = s.Rotate(Context(), c.token, c.device, c.ip);
    ASSERT_FALSE(turned);
    EXPECT_TRUE(turned.error().SameAs(ErrVerificationRequired));
  }
  // End checks the token's length (and the address), not the device.
  EXPECT_TRUE(s.End(Context(), kToken.substr(1), kIP));
  EXPECT_TRUE(s.End(Context(), kToken, "fe80::1%eth0"));
  // The device is well formed here, so the zone is the only reason for the refusal.
  auto minted = s.Mint(Context(), "ticket", kDevice, "fe80::1%eth0", std::chrono::seconds(180));
  ASSERT_FALSE(minted);
  EXPECT_TRUE(minted.error().SameAs(ErrVerificationRequired));
  auto allowed = s.AllowIssue(Context(), "fe80::1%eth0");
  ASSERT_FALSE(allowed);
  EXPECT_TRUE(allowed.error().SameAs(ErrInvalidClientAddress));
  // Checked once at the end, this covers every row above as well as the End, Mint and AllowIssue
  // calls.
  EXPECT_TRUE(state->calls.empty());
}

TEST(SessionsTest, PassesDigestsAndMapsReplies) {
  auto state = std::make_shared<FakeState>();
  Sessions s{.State = state};
  // Built by hand with Sha256Hex, so that binding is compared with an independent result. The
  // string(1, '\0') form is needed because a plain "\0" literal would add no byte.
  const std::string bind = Sha256Hex(kDevice + std::string(1, '\0') + kIP);
  EXPECT_EQ(binding(kDevice, kIP), bind);

  ASSERT_TRUE(s.Remaining(Context(), kToken, kDevice, kIP));
  EXPECT_EQ(state->last_args, (std::vector<std::string>{Hash(kToken), bind}));
  ASSERT_TRUE(s.End(Context(), kToken, kIP));
  EXPECT_EQ(state->last_args, (std::vector<std::string>{Hash(kToken), Hash(kIP)}));
  ASSERT_TRUE(s.AllowIssue(Context(), kIP));
  // The "5" is the default of IssuesPerMinute, which this test leaves unchanged.
  EXPECT_EQ(state->last_args, (std::vector<std::string>{Hash(kIP), "5"}));

  // The marker life is 180999.9 ms, so rounding to the nearest would give 181000 where truncation
  // gives 180999.
  auto minted = s.Mint(Context(), "0123456789abcdef0123456789abcdef", kDevice, kIP,
                       std::chrono::milliseconds(180999) + std::chrono::microseconds(900));
  ASSERT_TRUE(minted) << minted.error().Text();
  EXPECT_EQ(minted->ttl, s.Access);
  // A reference into the fake, not a copy: the next store call replaces what it shows, so these
  // checks must come before the second Mint.
  const auto& a = state->last_args;
  EXPECT_EQ(a[0], Hash("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(a[1].size(), 64u);  // the session id, stored as drawn
  EXPECT_EQ(a[2], Hash(minted->access));
  EXPECT_EQ(a[3], Hash(minted->refresh));
  EXPECT_EQ(a[4], bind);
  EXPECT_EQ(a[5], Hash(kIP));
  EXPECT_EQ(a[6], "180999");  // whole milliseconds, truncated
  EXPECT_NE(minted->access, minted->refresh);

  // The reply stays in force until it is set again, so the refusal and the store failure are tried
  // one after the other on the same state.
  state->mint_reply = false;
  auto refused = s.Mint(Context(), "t", kDevice, kIP, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrVerificationRequired));
  state->mint_reply = ErrEnforcementUnavailable;
  refused = s.Mint(Context(), "t", kDevice, kIP, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  // A store failure must not look like a refusal, or callers would ask for verification when the
  // service is merely unavailable.
  EXPECT_FALSE(Is(refused.error(), ErrVerificationRequired));
  EXPECT_EQ(refused.error().Text(), "verification enforcement temporarily unavailable");

  struct Case {
    Result<int> reply;
    const Error* want;  // null: rotated
  };
  // Declared before the table because its last row uses the error twice: as the store's reply and,
  // by address, as the expected result.
  const Error redis_down("redis: dial: connection refused");
  // The reply 7 matches no kTurn constant and so exercises the default branch of Rotate. The last
  // row checks that a store error comes through unchanged.
  const Case cases[] = {
      {kTurnRotated, nullptr},
      {kTurnRefused, &ErrVerificationRequired},
      {kTurnRevoked, &ErrSessionRevoked},
      {kTurnInProgress, &ErrRotationInProgress},
      {7, &ErrVerificationRequired},
      {redis_down, &redis_down},
  };
  for (const Case& c : cases) {
    state->turn_reply = c.reply;
    auto r = s.Rotate(Context(), kToken, kDevice, kIP);
    if (c.want == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->ttl, s.Access);
      EXPECT_EQ(state->last_args, (std::vector<std::string>{Hash(kToken), bind, Hash(kIP)}));
      continue;
    }
    SCOPED_TRACE(c.want->Text());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(*c.want));
  }
  EXPECT_EQ(ErrSessionRevoked.Text(), "verification required: session revoked");
  // Callers that test only for ErrVerificationRequired therefore also catch a revoked session,
  // while a rotation in progress stays a separate answer.
  EXPECT_TRUE(Is(ErrSessionRevoked, ErrVerificationRequired));
  EXPECT_FALSE(Is(ErrRotationInProgress, ErrVerificationRequired));
}

TEST(HashTest, HashAndRandomAreLowerCaseHex) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto a = Random();
  auto b = Random();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  // A result of npos means that no character outside the lower-case hex digits was found.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace cvn::human
