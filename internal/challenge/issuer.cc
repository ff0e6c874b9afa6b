#include "internal/challenge/issuer.h"

#include <algorithm>
#include <limits>

#include "internal/base/crypto.h"

namespace cvn::challenge {

namespace {

// Names the ticket format in the key derivation and at the head of the additional data; a ticket
// opens only under the label it was sealed with. Exactly 18 bytes.
constexpr std::string_view kLabel = "cvn-human-ticket-1";
static_assert(kLabel.size() == 18);

constexpr std::size_t kIDSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kPlainSize = kIDSize + 8;

// The AES-256 key for this issuer's `Key`, derived afresh each time.
Result<std::string> CipherKey(std::string_view key) {
  if (key.size() < 32) return Error("challenge: key must be at least 32 bytes");
  return HkdfSha256(key, "", kLabel, 32);
}

std::string Bind(std::string_view bind1, std::string_view bind2) {
  std::string aad;
  aad.reserve(kLabel.size() + 2 + bind1.size() + bind2.size());
  aad.append(kLabel);
  aad.push_back('\0');
  aad.append(bind1);
  aad.push_back('\0');
  aad.append(bind2);
  return aad;
}

Result<std::size_t> SystemRandom(std::span<std::uint8_t> out) {
  CVN_ASSIGN_OR_RETURN(std::string bytes, RandomBytes(out.size()));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return bytes.size();
}

// Fills `n` bytes from `src`, reading as often as it takes; a source that runs dry first is an
// error, as is any failure of its own.
Result<std::string> ReadFull(const ByteSource& src, std::size_t n) {
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    std::span<std::uint8_t> rest(reinterpret_cast<std::uint8_t*>(buf.data()) + got, n - got);
    Result<std::size_t> r = src(rest);
    if (!r) return Wrap(r.error(), "challenge: read random bytes");
    if (*r == 0) {
      return Error(got == 0 ? "challenge: read random bytes: EOF"
                            : "challenge: read random bytes: unexpected EOF");
    }
    got += std::min(*r, n - got);
  }
  return buf;
}

// Whole Unix milliseconds, the fraction dropped.
std::int64_t UnixMilli(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<Issued> Issuer::Issue(std::string_view bind1, std::string_view bind2) const {
  if (TTL <= Duration::zero()) return Error("challenge: ttl must be positive");
  CVN_ASSIGN_OR_RETURN(std::string key, CipherKey(Key));
  CVN_ASSIGN_OR_RETURN(std::string random,
                       ReadFull(Rand ? Rand : SystemRandom, kIDSize + kNonceSize));
  const std::string_view id = std::string_view(random).substr(0, kIDSize);
  const std::string_view nonce = std::string_view(random).substr(kIDSize);

  const TimePoint expiry = (Now ? Now() : std::chrono::system_clock::now()) +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(TTL);
  const auto ms = static_cast<std::uint64_t>(UnixMilli(expiry));
  std::string plain(id);
  for (int shift = 56; shift >= 0; shift -= 8) {
    plain.push_back(static_cast<char>((ms >> shift) & 0xff));
  }
  CVN_ASSIGN_OR_RETURN(std::string sealed, AesGcmSeal(key, nonce, plain, Bind(bind1, bind2)));
  std::string raw(nonce);
  raw += sealed;
  return Issued{.ticket = Base64URLEncode(raw), .expiry = expiry};
}

Result<std::string> Issuer::Open(std::string_view ticket, std::string_view bind1,
                                 std::string_view bind2) const {
  CVN_ASSIGN_OR_RETURN(std::string key, CipherKey(Key));
  std::optional<std::string> raw = Base64URLDecodeStrict(ticket);
  if (!raw || raw->size() < kNonceSize + kTagSize) return ErrTicketInvalid;
  const std::string_view bytes = *raw;
  Result<std::string> plain =
      AesGcmOpen(key, bytes.substr(0, kNonceSize), bytes.substr(kNonceSize), Bind(bind1, bind2));
  if (!plain || plain->size() != kPlainSize) return ErrTicketInvalid;

  std::uint64_t expiry = 0;
  for (std::size_t i = kIDSize; i < kPlainSize; ++i) {
    expiry = expiry << 8 | static_cast<std::uint8_t>((*plain)[i]);
  }
  // now < expiry holds exactly when the whole milliseconds of now are below it.
  const std::int64_t now = UnixMilli(Now ? Now() : std::chrono::system_clock::now());
  const bool live = expiry > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                    now < static_cast<std::int64_t>(expiry);
  if (!live) return ErrTicketExpired;
  return HexEncode(plain->substr(0, kIDSize));
}

}  // namespace cvn::challenge
