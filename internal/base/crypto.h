// Cryptographic primitives and binary-to-text encodings, on OpenSSL 3.
//
// SHA-256 (streaming and one-shot), HMAC-SHA-256, HKDF-SHA-256, AES-256-GCM, secure random bytes,
// constant-time comparison, base64 (standard padded, URL-safe unpadded) and hexadecimal.
//
// Binary values travel as std::string (bytes, not text). Failures of the library itself (out of
// memory inside OpenSSL, a broken random source) come back as errors where the signature allows
// one; SHA-256 and HMAC cannot fail short of memory exhaustion and abort the process in that case
// instead of returning a wrong digest.
//
// The decoders are lenient where other tools' output needs it and strict elsewhere, so that keys
// and digests written by those tools decode the same way: base64 padding is checked strictly,
// carriage returns and line feeds anywhere in the input are skipped, and unused trailing bits are
// not checked.
//
// Thread-safety: all free functions may be called from any thread. A Sha256 object is not
// synchronised; distinct objects may be used from different threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace cvn {

// A streaming SHA-256. Construction allocates one small OpenSSL context; moving is a pointer
// move. A moved-from object may only be destroyed or assigned to.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);

  // The digest of everything written so far. Finalises: afterwards the object starts over as a
  // fresh, empty hash.
  std::array<std::uint8_t, 32> Sum();
  // Sum() as 64 lower-case hexadecimal digits.
  std::string HexSum();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

std::array<std::uint8_t, 32> Sha256Sum(std::string_view data);
// Lower-case hexadecimal SHA-256 of `data` (64 digits).
std::string Sha256Hex(std::string_view data);

// HMAC-SHA-256 of `data` under `key`: the raw 32 bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// HKDF (RFC 5869) with SHA-256: `length` bytes derived from the input keying material `secret`.
// An empty salt means "no salt" (a block of zeros, as the RFC says). `length` may be at most
// 255 * 32 = 8160; 0 gives an empty string.
Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, std::size_t length);

// Returned (possibly wrapped) by AesGcmOpen when the tag does not match: the ciphertext, the
// nonce, the additional data or the key is wrong. Text: "cipher: message authentication failed".
extern const Error ErrAuthenticationFailed;

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Seal returns ciphertext followed by the
// tag (plaintext.size() + 16 bytes). A key that is not 32 bytes or a nonce that is not 12 bytes
// is an error. Never reuse a nonce under the same key.
Result<std::string> AesGcmSeal(std::string_view key32, std::string_view nonce12,
                               std::string_view plaintext, std::string_view aad);
// The inverse of AesGcmSeal. Any authentication failure, including input shorter than the tag,
// is ErrAuthenticationFailed; no plaintext is ever returned for an unauthenticated message.
Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12,
                               std::string_view sealed, std::string_view aad);

// `n` bytes from OpenSSL's cryptographically secure generator.
Result<std::string> RandomBytes(std::size_t n);

// Whether a and b hold the same bytes, in time that depends only on the lengths. Inputs of
// different lengths are unequal (the length is not secret; the content is).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Standard base64 (RFC 4648 section 4) with padding.
std::string Base64Encode(std::string_view data);
// URL-safe base64 (RFC 4648 section 5) without padding.
std::string Base64URLEncode(std::string_view data);
// Decodes standard padded base64; nullopt for any malformed input (wrong alphabet, missing or
// misplaced padding, trailing data). '\r' and '\n' are skipped wherever they appear.
std::optional<std::string> Base64Decode(std::string_view text);
// Decodes URL-safe unpadded base64; '=' is refused, '\r' and '\n' are skipped.
std::optional<std::string> Base64URLDecode(std::string_view text);
// Decodes URL-safe unpadded base64 in its one canonical spelling: padding, line breaks and
// non-zero unused trailing bits are all refused, so exactly one text decodes to given bytes. For
// sealed tokens, where an altered spelling must not pass for the original.
std::optional<std::string> Base64URLDecodeStrict(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
// Decodes hexadecimal digits of either case; nullopt for an odd length or a non-hex character.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace cvn
