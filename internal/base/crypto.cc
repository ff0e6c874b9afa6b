/*
 * Wraps OpenSSL for SHA-256, HMAC, HKDF, AES-256-GCM and random bytes, and does Base64 and hex by
 * itself. Failures take two roads: hashing and HMAC abort the process through Fatal, while the
 * other operations return an Error, worded by OpenSslError when OpenSSL is the one that failed.
 * Malformed text decodes to nullopt. Algorithm objects are shared for the life of the process;
 * cipher and KDF contexts last for one call, and a Sha256 object keeps its digest context between
 * calls.
 */
#include "internal/base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "internal/base/strings.h"

namespace cvn {
namespace {

// The algorithm objects are fetched once: an explicit fetch per use costs a provider lookup.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_CIPHER* Aes256Gcm() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A failed fetch leaves null here for the rest of the process; HkdfSha256 checks for that and
// returns an error.
EVP_KDF* HkdfKdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// OpenSSL failed where no caller can act on a failure (hashing): stop rather than return a wrong
// digest.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: openssl %s failed\n", what);
  std::abort();
}

// The error of an OpenSSL operation: "<op>: <reason>", with the oldest queued OpenSSL reason (or
// "unknown error"). Clears the thread's OpenSSL error queue.
Error OpenSslError(std::string_view op) {
  // Takes the oldest entry off the queue. The queue is cleared further down so that a later
  // failure on this thread does not report a reason left over from this one.
  unsigned long code = ERR_get_error();
  std::string text(op);
  text += ": ";
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  text += reason != nullptr ? reason : "unknown error";
  ERR_clear_error();
  return Error(std::move(text));
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes two lower-case digits per byte, high half first: 0x4d becomes "4d".
std::string HexOf(const std::uint8_t* p, std::size_t n) {
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0x0f];
  }
  return out;
}

// Owns an EVP_CIPHER_CTX.
struct CipherCtx {
  // Allocation may fail and leave `ctx` null, so users test it before the first cipher call. The
  // destructor covers every early return.
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// Bytes of tag that AesGcmSeal appends and AesGcmOpen splits off; both must agree on it.
constexpr std::size_t kGcmTagSize = 16;

// OpenSSL gets only pointers for the key and nonce and reads as many bytes as the cipher needs, so
// a shorter view would be read past its end.
Status CheckGcmParams(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return Error("aes-gcm: key must be 32 bytes");
  if (nonce.size() != 12) return Error("aes-gcm: nonce must be 12 bytes");
  return OkStatus();
}

// --- base64 ---

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only in symbols 62 and 63.
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit value, 0 to 63, or to 0xff when it is not in the alphabet.
struct DecodeMap {
  std::uint8_t v[256];
};

constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (int i = 0; i < 256; ++i) m.v[i] = 0xff;
  // Stops at 64 so that the string's closing NUL stays unmapped.
  for (int i = 0; i < 64; ++i)
    m.v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

// Turns each 3 bytes into 4 symbols. One byte left over gives two symbols and two left over give
// three, filled up to four with '=' only when `pad` is set: "M" (0x4d) is shifted to 0x4d0000,
// whose top two groups are 19 and 16, giving "TQ==" or "TQ".
std::string EncodeBase64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 symbols; unpadded output may need fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  const unsigned char* p = Bytes(data);
  std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t left = n - i;
  if (left == 0) return out;
  std::uint32_t v = std::uint32_t{p[i]} << 16;
  if (left == 2) v |= std::uint32_t{p[i + 1]} << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (left == 2) {
    out += alphabet[(v >> 6) & 63];
  } else if (pad) {
    out += '=';
  }
  if (pad) out += '=';
  return out;
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Base64 decoding quantum by quantum, with '\r' and '\n' skipped everywhere; unused trailing
// bits are not checked.
std::optional<std::string> DecodeBase64(std::string_view src, const DecodeMap& map, bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  // One round per group of four symbols. `dlen` counts the symbols really read, and the rest of
  // `dbuf` stays zero. "TWE=" reads 19, 22 and 4, which make 0x4d6100; with `dlen` 3 the first two
  // bytes, "Ma", are written.
  while (true) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between groups is complete, and empty input gives an empty string.
        if (j == 0) return out;
        // A lone symbol carries 6 bits, too few for a byte. With padding in force, a group cut
        // short is an error as well.
        if (j == 1 || padded) return std::nullopt;
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      std::uint8_t d = map.v[static_cast<unsigned char>(in)];
      if (d != 0xff) {
        dbuf[j] = d;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's own increment, so a line break takes up no place in the group.
        --j;
        continue;
      }
      if (!padded || in != '=') return std::nullopt;
      // Padding: only valid after two or three symbols, and it ends the input.
      if (j < 2) return std::nullopt;
      // After two symbols a second '=' must follow, perhaps behind line breaks; after three, the
      // one already read is enough.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size() || src[si] != '=') return std::nullopt;
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Nothing but line breaks may follow the padding, so two padded texts joined together are
      // refused.
      if (si < src.size()) return std::nullopt;
      dlen = j;
      end = true;
      break;
    }
    std::uint32_t val = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                        (std::uint32_t{dbuf[2]} << 6) | dbuf[3];
    out += static_cast<char>(val >> 16);
    // Two symbols yield one byte, three yield two and four yield three.
    if (dlen >= 3) out += static_cast<char>((val >> 8) & 0xff);
    if (dlen == 4) out += static_cast<char>(val & 0xff);
    if (end) return out;
  }
}

}  // namespace

// --- SHA-256 ---

void Sha256::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), Sha256Md(), nullptr) != 1) Fatal("sha256 init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) Fatal("sha256 update");
}

// Finishes the digest and starts a new one in the same context, so the object can be used again at
// once. A second call with no Update in between returns the digest of empty input, not the same
// sum again.
std::array<std::uint8_t, 32> Sha256::Sum() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx_.get(), Sha256Md(), nullptr) != 1) {
    Fatal("sha256 final");
  }
  return out;
}

std::string Sha256::HexSum() {
  auto sum = Sum();
  return HexOf(sum.data(), sum.size());
}

std::array<std::uint8_t, 32> Sha256Sum(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Sha256Md(), nullptr) != 1) {
    Fatal("sha256");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto sum = Sha256Sum(data);
  return HexOf(sum.data(), sum.size());
}

// --- HMAC and HKDF ---

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // HMAC() refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : Bytes(key);
  // The size test comes first, so an oversized key never reaches the narrowing cast. The result is
  // 32 raw bytes, not hex.
  if (key.size() > INT_MAX ||
      HMAC(Sha256Md(), k, static_cast<int>(key.size()), Bytes(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != 32) {
    Fatal("hmac-sha256");
  }
  return out;
}

Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, std::size_t length) {
  // HKDF numbers its output blocks with a single byte, so SHA-256 can give at most 255 blocks of
  // 32 bytes, 8160 in all.
  if (length > 255 * 32) return Error("hkdf: requested length too large");
  if (length == 0) return std::string();
  if (HkdfKdf() == nullptr) return OpenSslError("hkdf");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(HkdfKdf());
  if (ctx == nullptr) return OpenSslError("hkdf");

  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The entries point at the caller's bytes
  // and at `digest` without copying them, so all must stay alive until the derive call. A new
  // parameter needs a larger array.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<char*>(secret.data()), secret.size());
  // Leaving out an empty salt gives the same result as HKDF's default salt of zeros.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();

  std::string out(length, '\0');
  int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  // Freed before `rc` is looked at, so success and failure both release it.
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return OpenSslError("hkdf");
  return out;
}

// --- AES-256-GCM ---

const Error ErrAuthenticationFailed = Error::Sentinel("cipher: message authentication failed");

// Returns the ciphertext followed by the 16-byte tag; the nonce is not included, so the caller
// must keep it for AesGcmOpen. A nonce must never be used twice with one key, as GCM loses both
// secrecy and authenticity then; nothing here checks for that.
Result<std::string> AesGcmSeal(std::string_view key32, std::string_view nonce12,
                               std::string_view plaintext, std::string_view aad) {
  CVN_RETURN_IF_ERROR(CheckGcmParams(key32, nonce12));
  // OpenSSL takes lengths as int, and the output with its tag must fit as well.
  if (plaintext.size() > INT_MAX - kGcmTagSize || aad.size() > INT_MAX) {
    return Error("aes-gcm: input too large");
  }
  CipherCtx c;
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex2(c.ctx, Aes256Gcm(), Bytes(key32), Bytes(nonce12), nullptr) != 1) {
    return OpenSslError("aes-gcm seal");
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // A null output pointer marks the bytes as additional data: authenticated but not encrypted.
  // They must go in before the plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return OpenSslError("aes-gcm seal");
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.ctx, o, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) !=
        1) {
      return OpenSslError("aes-gcm seal");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(c.ctx, o + written, &len) != 1) return OpenSslError("aes-gcm seal");
  written += len;
  // GCM output is as long as its input, so the tag lands exactly in the last 16 bytes of `out`. It
  // can be read only after the final step.
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, o + written) != 1) {
    return OpenSslError("aes-gcm seal");
  }
  return out;
}

// Undoes AesGcmSeal with the same key, nonce and additional data. A sealed text of 20 bytes splits
// into 4 of ciphertext and 16 of tag; one of exactly 16 opens to an empty string if the tag
// matches.
Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12,
                               std::string_view sealed, std::string_view aad) {
  CVN_RETURN_IF_ERROR(CheckGcmParams(key32, nonce12));
  // Too short to hold a tag, so it is reported like any other text that fails authentication.
  if (sealed.size() < kGcmTagSize) return ErrAuthenticationFailed;
  if (sealed.size() > INT_MAX || aad.size() > INT_MAX) return Error("aes-gcm: input too large");
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because the control call that sets the tag takes a pointer to non-const data.
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx c;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex2(c.ctx, Aes256Gcm(), Bytes(key32), Bytes(nonce12), nullptr) != 1) {
    return OpenSslError("aes-gcm open");
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return OpenSslError("aes-gcm open");
  }
  std::string out(ciphertext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(c.ctx, o, &len, Bytes(ciphertext), static_cast<int>(ciphertext.size())) !=
        1) {
      return OpenSslError("aes-gcm open");
    }
    written = len;
  }
  // The expected tag must be set before the final step, which does the comparing.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return OpenSslError("aes-gcm open");
  }
  // The text was decrypted before the tag was checked, so until this succeeds `out` must not leave
  // the function. On a mismatch it is wiped, and the queue is cleared because the fixed error
  // carries no OpenSSL reason.
  if (EVP_DecryptFinal_ex(c.ctx, o + written, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return ErrAuthenticationFailed;
  }
  return out;
}

// --- random, comparison ---

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes its count as int.
  if (n > INT_MAX) return Error("random bytes: request too large");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return OpenSslError("random bytes");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly, so the time taken can reveal a difference in length, but not
  // where the contents differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- text encodings ---

std::string Base64Encode(std::string_view data) { return EncodeBase64(data, kStdAlphabet, true); }

// Leaves out the padding, which Base64URLDecode in turn refuses.
std::string Base64URLEncode(std::string_view data) {
  return EncodeBase64(data, kURLAlphabet, false);
}

std::optional<std::string> Base64Decode(std::string_view text) {
  return DecodeBase64(text, kStdDecode, true);
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  return DecodeBase64(text, kURLDecode, false);
}

// Accepts one spelling for each value, for callers that compare or store the text itself. "TQ" and
// "TR" both decode to "M", but only "TQ" is what the encoder writes, so "TR" is refused.
std::optional<std::string> Base64URLDecodeStrict(std::string_view text) {
  std::optional<std::string> out = DecodeBase64(text, kURLDecode, false);
  // The encoder writes the one canonical spelling; any other text that decoded (a line break,
  // set trailing bits) differs from it.
  if (!out || EncodeBase64(*out, kURLAlphabet, false) != text) return std::nullopt;
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexOf(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// Each pair of digits makes one byte: "4d" gives 4 << 4 | 13, or 77. An odd length or a single bad
// digit rejects the whole text, and empty text gives an empty string.
std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]);
    int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace cvn
