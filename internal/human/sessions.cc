/*
 * Puts shape checks and hashing between callers and the session store. Input of the wrong length,
 * or an address with a zone, is answered here; the rest goes to State as digests, and its reply
 * becomes tokens, a duration or an error. No session data is kept here, so the store alone decides
 * what is still valid.
 */
#include "internal/human/sessions.h"

#include "internal/human/hash.h"

namespace cvn::human {

namespace {

constexpr std::size_t kTokenSize = 64;

// Canonical address text carries '%' only before an IPv6 zone.
bool Zoned(std::string_view ip) { return ip.find('%') != std::string_view::npos; }

}  // namespace

// The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would hash
// alike. It goes in with push_back because append("\0") would add nothing.
std::string binding(std::string_view device_id, std::string_view ip) {
  std::string text;
  text.reserve(device_id.size() + 1 + ip.size());
  text.append(device_id);
  text.push_back('\0');
  text.append(ip);
  return Hash(text);
}

long long ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Result<bool> Sessions::AllowIssue(const Context& ctx, std::string_view ip) const {
  if (Zoned(ip)) return ErrInvalidClientAddress;
  return State->AllowIssue(ctx, Hash(ip), IssuesPerMinute);
}

Result<Tokens> Sessions::Mint(const Context& ctx, std::string_view ticket_id,
                              std::string_view device_id, std::string_view ip,
                              Duration marker_ttl) const {
  CVN_ASSIGN_OR_RETURN(std::string access, Random());
  CVN_ASSIGN_OR_RETURN(std::string refresh, Random());
  CVN_ASSIGN_OR_RETURN(std::string session_id, Random());
  if (Zoned(ip)) return ErrVerificationRequired;
  // The six strings between ctx and *this share one type, so the compiler would not notice two of
  // them swapped.
  CVN_ASSIGN_OR_RETURN(bool minted,
                       State->Mint(ctx, Hash(ticket_id), session_id, Hash(access), Hash(refresh),
                                   binding(device_id, ip), Hash(ip), *this, marker_ttl));
  if (!minted) return ErrVerificationRequired;
  return Tokens{.access = std::move(access), .refresh = std::move(refresh), .ttl = Access};
}

Result<Duration> Sessions::Remaining(const Context& ctx, std::string_view access_token,
                                     std::string_view device_id, std::string_view ip) const {
  // Only lengths are compared, so 64 characters of any kind go on to be hashed.
  if (access_token.size() != kTokenSize || device_id.size() != kTokenSize || Zoned(ip)) {
    return Duration::zero();
  }
  return State->Look(ctx, Hash(access_token), binding(device_id, ip));
}

Result<Tokens> Sessions::Rotate(const Context& ctx, std::string_view refresh_token,
                                std::string_view device_id, std::string_view ip) const {
  if (refresh_token.size() != kTokenSize || device_id.size() != kTokenSize || Zoned(ip)) {
    return ErrVerificationRequired;
  }
  CVN_ASSIGN_OR_RETURN(std::string access, Random());
  CVN_ASSIGN_OR_RETURN(std::string refresh, Random());
  // The raw new pair stays in this function until the store confirms the exchange; on other
  // replies it is dropped.
  CVN_ASSIGN_OR_RETURN(int code, State->Turn(ctx, Hash(refresh_token), Hash(access), Hash(refresh),
                                             binding(device_id, ip), Hash(ip), *this));
  switch (code) {
    case kTurnRotated:
      return Tokens{.access = std::move(access), .refresh = std::move(refresh), .ttl = Access};
    case kTurnInProgress:
      return ErrRotationInProgress;
    case kTurnRevoked:
      return ErrSessionRevoked;
    // Takes kTurnRefused and every code without a case, so an unexpected reply hands out no
    // tokens.
    default:
      return ErrVerificationRequired;
  }
}

Status Sessions::End(const Context& ctx, std::string_view access_token, std::string_view ip) const {
  if (access_token.size() != kTokenSize || Zoned(ip)) return OkStatus();
  return State->Drop(ctx, Hash(access_token), Hash(ip));
}

}  // namespace cvn::human
