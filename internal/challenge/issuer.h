// Sealed verification tickets: a short text handed to a browser and taken back when it asks for
// a session, carrying its own id and expiry under authenticated encryption.
//
// The server keeps no record of issued tickets. A ticket is bound to two texts (the caller passes
// the digest of the device id first and the digest of the client address second) through the
// additional authenticated data, so it opens only for the device and address it was issued to.
// Single use is enforced at redemption by the session store's ticket marker, not here.
//
// Format: the cipher key is HKDF-SHA-256 of `Key` (no salt, an 18-byte format label as info),
// 32 bytes for AES-256-GCM. The plaintext is the 16-byte ticket id and the expiry in Unix
// milliseconds (8 bytes, big-endian); the ticket text is URL-safe unpadded base64 of nonce (12),
// ciphertext (24) and tag (16): always 70 characters. Decoding is strict: only the exact text the
// issuer wrote opens, so no line break, padding or altered unused bit passes.
//
// Errors: a key shorter than 32 bytes ("challenge: key must be at least 32 bytes") fails both
// operations; Issue also refuses a TTL of zero or less and returns the random source's failure.
// Open tells only two outcomes apart: ErrTicketExpired for an authentic ticket opened with the
// texts it was bound to once its expiry has come, and ErrTicketInvalid for everything else
// (tampering, another device or address, another key, a cut or padded text). Authentication comes
// first, so a forged ticket never reads as expired.
//
// Thread-safety: an Issuer is immutable after set-up and may be used from any number of threads at
// once; `Rand` and `Now`, when set, must be safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/challenge/ticket.h"

namespace cvn::challenge {

// A source of random bytes: writes up to out.size() bytes into `out` and returns how many it
// wrote (0 means it has nothing more), or its failure.
using ByteSource = std::function<Result<std::size_t>(std::span<std::uint8_t> out)>;

struct Issuer {
  // The ticket key; at least 32 bytes.
  std::string Key;
  // How long a ticket stays valid.
  Duration TTL{0};
  // Random source; empty: the system's secure random source.
  ByteSource Rand;
  // Clock; empty: the wall clock.
  std::function<TimePoint()> Now;

  // Seals a new ticket bound to the two texts.
  Result<Issued> Issue(std::string_view bind1, std::string_view bind2) const;

  // Opens a ticket bound to the two texts and returns its id as 32 lower-case hex characters.
  Result<std::string> Open(std::string_view ticket, std::string_view bind1,
                           std::string_view bind2) const;
};

}  // namespace cvn::challenge
