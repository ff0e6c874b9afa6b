/*
 * Checks the hashing, key derivation, cipher, random, comparison and text encoding functions
 * against fixed answers, round trips and inputs that must be refused. Table-driven tests run the
 * same checks on each row, and SCOPED_TRACE names the row in a failure message. Binary values are
 * mostly compared as hex, so a fault in HexEncode or HexDecode also shows up in the digest,
 * derivation and cipher tests. ASSERT stops a test before a missing value or error is read, while
 * EXPECT lets the later rows run. The tests share no state and can run in any order.
 */
#include "internal/base/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace cvn {
namespace {

// Turns a hex literal into bytes for keys, salts and nonces. A bad literal is reported as a
// non-fatal failure and yields an empty string, because a fatal ASSERT cannot be used in a
// function that returns a value.
std::string Unhex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

TEST(Sha256Test, KnownDigestsAndStreaming) {
  struct Case {
    std::string input;
    std::string hex;
  };
  // The rows cover different padding shapes. The 56-byte text needs a marker byte and an 8-byte
  // length after it, 65 bytes in all, so its padding spills into a second 64-byte block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Cutting the label to 20 characters keeps the million-byte input out of failure messages;
    // substr(0, 20) is also valid on the empty input.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    // The view points into a temporary array, which lives until the end of the full expression;
    // HexEncode has built its own string by then. Storing the view in a variable first would leave
    // it dangling.
    EXPECT_EQ(
        HexEncode(std::string_view(reinterpret_cast<const char*>(Sha256Sum(c.input).data()), 32)),
        c.hex);
    // The same bytes fed in uneven pieces.
    Sha256 h;
    for (std::size_t i = 0; i < c.input.size();) {
      // Piece sizes run 1, 2, 4, 8, 16, 32, 64, then 31 (127 % 97 + 1), and never exceed 97, so
      // pieces start and end at varied offsets within the 64-byte blocks. The min keeps the last
      // piece inside the input. An empty input makes no Update call, which checks the digest of an
      // untouched hash.
      std::size_t n = std::min<std::size_t>(c.input.size() - i, 1 + i % 97);
      h.Update(std::string_view(c.input).substr(i, n));
      i += n;
    }
    EXPECT_EQ(h.HexSum(), c.hex);
  }
}

TEST(Sha256Test, SumStartsOverAndMoveKeepsState) {
  Sha256 h;
  h.Update("ab");
  Sha256 moved(std::move(h));
  // Continues the hash that began with "ab" in the other object, so the digest matches "abc" only
  // if the move carried the partial state. The source is not used again, as a moved-from object
  // may only be destroyed or assigned to.
  moved.Update("c");
  EXPECT_EQ(moved.HexSum(), Sha256Hex("abc"));
  EXPECT_EQ(moved.HexSum(), Sha256Hex(""));  // finalised: a fresh hash afterwards
  moved.Update("x");
  Sha256 other;
  // Move assignment replaces a context that already exists, unlike the move construction above.
  // The pending "x" also shows that an object accepts new data after being finalised.
  other = std::move(moved);
  EXPECT_EQ(other.HexSum(), Sha256Hex("x"));
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key is a valid key (all zeros after padding).
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.hex);
  }
}

TEST(HkdfSha256Test, Rfc5869Vectors) {
  struct Case {
    std::string name;
    std::string ikm, salt, info;
    std::size_t length;
    std::string okm_hex;
  };
  // 42 bytes is one full 32-byte SHA-256 output plus 10 bytes of a second, so these rows check
  // both the chaining of blocks and the cut of the last one.
  const Case cases[] = {
      {"basic", std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"),
       Unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"no salt, no info", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"zero length", "secret", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Text();
    EXPECT_EQ(HexEncode(*okm), c.okm_hex);
  }
  // The limit itself must succeed: 255 blocks of 32 bytes is 8160, the last count that fits the
  // one-byte block counter of HKDF. One byte more would need block 256 and must be an error, not a
  // short result.
  auto max = HkdfSha256("s", "", "i", 255 * 32);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 255u * 32);
  auto too_long = HkdfSha256("s", "", "i", 255 * 32 + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Text(), "hkdf: requested length too large");
}

TEST(AesGcmTest, KnownAnswerAndRoundTrip) {
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  // NIST GCM test cases 13 and 14 (AES-256, zero key and IV).
  auto empty = AesGcmSeal(key, nonce, "", "");
  ASSERT_TRUE(empty.has_value());
  // With no plaintext the output is the tag alone, 16 bytes or 32 hex digits.
  EXPECT_EQ(HexEncode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = AesGcmSeal(key, nonce, std::string(16, '\0'), "");
  ASSERT_TRUE(block.has_value());
  // The first 32 hex digits are the ciphertext block and the last 32 are the tag, which pins the
  // order in which Seal joins them.
  EXPECT_EQ(HexEncode(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const std::string k = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string n = "nonce-12byte";
  auto sealed = AesGcmSeal(k, n, "ticket payload", "aad");
  ASSERT_TRUE(sealed.has_value());
  // "ticket payload" is 14 bytes, and the ciphertext is as long as the plaintext, so only the
  // 16-byte tag is added.
  EXPECT_EQ(sealed->size(), 14u + 16);
  auto opened = AesGcmOpen(k, n, *sealed, "aad");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(*opened, "ticket payload");
}

TEST(AesGcmTest, TamperingIsAnAuthenticationFailure) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  auto sealed = AesGcmSeal(key, nonce, "secret data", "header");
  ASSERT_TRUE(sealed.has_value());
  // Takes the string by value, so the sealed message stays intact for the other rows, and inverts
  // the lowest bit of one byte.
  auto flip = [](std::string s, std::size_t i) {
    s[i] = static_cast<char>(s[i] ^ 1);
    return s;
  };
  struct Case {
    std::string name;
    std::string key, nonce, sealed, aad;
  };
  // Each row departs from a valid call in one argument. The sealed message is 27 bytes, 11 of
  // ciphertext and 16 of tag, so index 0 hits the ciphertext and index 26 the tag. The 15-byte and
  // empty inputs cannot hold a tag, yet must give the same error as a mismatch.
  const Case cases[] = {
      {"ciphertext bit", key, nonce, flip(*sealed, 0), "header"},
      {"tag bit", key, nonce, flip(*sealed, sealed->size() - 1), "header"},
      {"other aad", key, nonce, *sealed, "headex"},
      {"missing aad", key, nonce, *sealed, ""},
      {"other key", std::string(32, 'K'), nonce, *sealed, "header"},
      {"other nonce", key, std::string(12, 'N'), *sealed, "header"},
      {"truncated", key, nonce, sealed->substr(0, sealed->size() - 1), "header"},
      {"shorter than a tag", key, nonce, sealed->substr(0, 15), "header"},
      {"empty", key, nonce, "", "header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.has_value());
    // Is checks the identity that callers test for, and the text check below also rules out added
    // wrapping.
    EXPECT_TRUE(Is(opened.error(), ErrAuthenticationFailed));
    EXPECT_EQ(opened.error().Text(), "cipher: message authentication failed");
  }
}

TEST(AesGcmTest, BadKeyOrNonceSizeIsAnError) {
  struct Case {
    std::string key, nonce, text;
  };
  const Case cases[] = {
      {std::string(16, 'k'), std::string(12, 'n'), "aes-gcm: key must be 32 bytes"},
      {std::string(32, 'k'), std::string(16, 'n'), "aes-gcm: nonce must be 12 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sealed = AesGcmSeal(c.key, c.nonce, "x", "");
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().Text(), c.text);
    // 32 bytes is long enough to hold a tag, so a short input cannot be the cause of the failure
    // and the size message must come from the key or nonce.
    auto opened = AesGcmOpen(c.key, c.nonce, std::string(32, 'x'), "");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), c.text);
    // Wrong sizes are caller mistakes and must stay distinguishable from a message that fails
    // authentication.
    EXPECT_FALSE(Is(opened.error(), ErrAuthenticationFailed));
  }
}

TEST(RandomBytesTest, LengthAndVariety) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws coincide with probability 2^-256, so equality here means the
  // generator repeats itself.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

TEST(ConstantTimeEqualTest, Cases) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, both strings
  // would be "a" and compare equal.
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokex", false},
      {"token", "token2", false},  // prefix of the other
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes after a NUL count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

TEST(Base64Test, EncodeRfc4648) {
  struct Case {
    std::string in, std, url;
  };
  // The last row exercises both characters that differ between the alphabets: its 24 bits split
  // into 62, 63, 62, 63, written "+/+/" or "-_-_".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    // An empty optional is unequal to any string, so a refused input fails the check without being
    // dereferenced.
    EXPECT_EQ(Base64Decode(c.std), c.in);
    EXPECT_EQ(Base64URLDecode(c.url), c.in);
  }
  // A 32-byte key: 44 padded standard characters, 43 unpadded URL-safe ones.
  std::string key(32, '\xfe');
  // Ten groups of three bytes give 40 characters, and the remaining two bytes give three more plus
  // one '='.
  EXPECT_EQ(Base64Encode(key).size(), 44u);
  EXPECT_EQ(Base64URLEncode(key).size(), 43u);
}

TEST(Base64Test, DecodeLeniencyAndStrictness) {
  struct Case {
    std::string in;
    std::optional<std::string> std;  // Base64Decode (StdEncoding)
    std::optional<std::string> url;  // Base64URLDecode (RawURLEncoding)
  };
  const std::nullopt_t bad = std::nullopt;
  // Each text goes through both decoders, so a row also shows what one accepts and the other
  // refuses. A lone "Z" carries 6 bits, less than a byte, and is bad for both.
  const Case cases[] = {
      {"", "", ""},
      {"Zg==", "f", bad},
      {"Zg=", bad, bad},
      {"Zg", bad, "f"},
      {"Z", bad, bad},
      {"Zm8=", "fo", bad},
      {"Zm8", bad, "fo"},
      {"Z===", bad, bad},
      {"====", bad, bad},
      {"=", bad, bad},
      {"Zg==Zg==", bad, bad},  // data after padding
      {"Zg==\r\n", "f", bad},  // line breaks are skipped everywhere
      {"Zm9v\nYmFy\n", "foobar", "foobar"},
      {"Z\r\ng=\n=", "f", bad},
      {"Zh==", "f", bad},       // unused bits are not checked (not Strict)
      {"Zm9v YmFy", bad, bad},  // spaces are not skipped
      {"+/+/", "\xfb\xff\xbf", bad},
      {"-_-_", bad, "\xfb\xff\xbf"},
      {"Zm9v!", bad, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Decode(c.in), c.std);
    EXPECT_EQ(Base64URLDecode(c.in), c.url);
  }
}

TEST(Base64Test, StrictURLDecodeTakesOnlyTheCanonicalSpelling) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // "Zg" and "Zh" both hold the byte 'f' in their first 8 bits; 'h' is 33, which sets one of the 4
  // bits left over. "Zm9" likewise sets one of 2 spare bits after "fo". The lenient decoder
  // ignores such bits.
  const Case cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"-_-_", "\xfb\xff\xbf"},
      {"Zg", "f"},
      {"Zh", std::nullopt},  // same byte, unused bits set
      {"Zm8", "fo"},
      {"Zm9", std::nullopt},  // same bytes, unused bits set
      {"Zm8=", std::nullopt},
      {"Zm9v\nYmFy", std::nullopt},
      {"Zm9vYmFy\r\n", std::nullopt},
      {"Z", std::nullopt},
      {"+/+/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64URLDecodeStrict(c.in), c.out);
  }
}

TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // "abc" has valid digits but an odd length, while "zz" and "0x00" have even lengths and fail on
  // a character, so the two reasons for refusal are tested apart. A "0x" prefix is not accepted.
  const Case cases[] = {
      {"", ""},
      {"0001abff", std::string("\x00\x01\xab\xff", 4)},
      {"DEADbeef", "\xde\xad\xbe\xef"},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0x00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HexDecode(c.in), c.out);
  }
}

}  // namespace
}  // namespace cvn
