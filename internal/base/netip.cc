#include "internal/base/netip.h"

#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cvn {
namespace {

// "ParseAddr(<quoted input>): <reason>", with " (at <quoted rest>)" where a position is known.
Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): ";
  text.append(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error(std::move(text));
}

Error PrefixError(std::string_view in, std::string_view msg) {
  std::string text = "netip.ParsePrefix(" + Quote(in) + "): ";
  text.append(msg);
  return Error(std::move(text));
}

// Parses the dotted quad in[off, end) into fields[0..3]; errors name the whole input `in`.
Status ParseIPv4Fields(std::string_view in, std::size_t off, std::size_t end,
                       std::uint8_t* fields) {
  const std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Tested before the digit is added: a lone "0" passes, while the second digit of "01" finds
      // one digit with value 0 and fails.
      if (digits == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checking after each digit also keeps val small, so a long run of digits cannot overflow
      // it.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches an empty field at the start, at the end or between two dots, as in "1..2.3". The
      // last field therefore has a digit once the loop is done.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // A fourth dot stops here, before pos can move past the array; the last field is stored only
      // after the loop.
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  // Empty text also ends here, as the loop never runs and pos is still 0.
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  fields[3] = static_cast<std::uint8_t>(val);
  return OkStatus();
}

Result<IPAddr> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> fields{};
  CVN_RETURN_IF_ERROR(ParseIPv4Fields(s, 0, s.size(), fields.data()));
  return IPAddr::From4(fields);
}

// The zone after "%", cut from `s`; "" without one. An empty zone fails.
Result<std::string> CutZone(std::string_view in, std::string_view& s) {
  // The first "%" splits the text, so a zone may itself contain "%". The caller's view is
  // shortened even when the empty zone then fails.
  const std::size_t pct = s.find('%');
  if (pct == std::string_view::npos) return std::string();
  std::string zone(s.substr(pct + 1));
  s = s.substr(0, pct);
  if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
  return zone;
}

// One hexadecimal field at the front of an IPv6 text: its value and its number of digits.
struct HexField {
  std::uint32_t value = 0;
  std::size_t digits = 0;
};

// Reads up to the first character that is not a hex digit and leaves `s` alone; the caller looks
// at what follows before it moves on.
Result<HexField> LeadingHexField(std::string_view in, std::string_view s) {
  HexField f;
  for (; f.digits < s.size(); ++f.digits) {
    const int h = HexDigitValue(s[f.digits]);
    if (h < 0) break;
    f.value = (f.value << 4) + static_cast<std::uint32_t>(h);
    // The count does not yet include the current digit, so this fires on the fifth one: "12345"
    // fails with digits at 4.
    if (f.digits > 3) return AddrError(in, "each group must have 4 or less digits", s);
    if (f.value > 0xffff) return AddrError(in, "IPv6 field has value >=2^16", s);
  }
  if (f.digits == 0) {
    return AddrError(in, "each colon-separated field must have at least one digit", s);
  }
  return f;
}

// The dotted quad that ends the address, into ip[i..i+3]. `s` is the rest of the address from
// where the quad starts; it may stand only for the last two fields.
Status ParseEmbeddedIPv4(std::string_view in, std::string_view s, std::size_t zone_size,
                         int ellipsis, int i, std::array<std::uint8_t, 16>& ip) {
  // Without "::" the quad must follow exactly six fields, which is 12 bytes. After a "::" fewer
  // are fine, since the zeros are inserted later.
  if (ellipsis < 0 && i != 12) {
    return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
  }
  if (i + 4 > 16) {
    return AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address",
                     s);
  }
  std::size_t end = in.size();
  if (zone_size > 0) end -= zone_size + 1;
  return ParseIPv4Fields(in, end - s.size(), end, ip.data() + i);
}

// The colon after a field, cut from `s`; a second one is the "::" that stands for zero fields,
// at byte `i`, once in an address.
Status CutColon(std::string_view in, std::string_view& s, int i, int& ellipsis) {
  // `s` must not be empty here; the parse loop leaves before calling when nothing follows the
  // field.
  if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
  // Refuses a single trailing colon, as in "1:". In "1::" two characters are left, so it passes
  // and `s` ends up empty.
  if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
  s = s.substr(1);
  if (s[0] == ':') {
    if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
    ellipsis = i;
    s = s.substr(1);
  }
  return OkStatus();
}

// The zeros "::" stands for, inserted at byte `ellipsis` of the `i` bytes parsed. An address
// without "::" must be whole, and a "::" must stand for at least one field.
Status ExpandEllipsis(std::string_view in, int i, int ellipsis, std::array<std::uint8_t, 16>& ip) {
  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    const int n = 16 - i;
    // Moves the bytes after "::" to the end, last byte first because source and target can
    // overlap. For "1::2", i is 4, ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, then bytes
    // 2 to 13 are cleared.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    // Sixteen bytes were already given, as in "1:2:3:4::5:6:7:8", so nothing is left for the "::"
    // to fill.
    return AddrError(in, "the :: must expand to at least one field of zeros");
  }
  return OkStatus();
}

// IPv6 text with an optional embedded IPv4 tail and zone; errors quote the rest of the input at
// the point where parsing failed.
Result<IPAddr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  CVN_ASSIGN_OR_RETURN(std::string zone, CutZone(in, s));

  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::", or -1
  // A leading "::" is taken before the loop, because each round there starts with a field and
  // would reject a colon. "::" alone is complete at once.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return IPAddr::From16(ip).WithZone(std::move(zone));
  }

  int i = 0;
  while (i < 16) {
    CVN_ASSIGN_OR_RETURN(const HexField field, LeadingHexField(in, s));
    // A dot shows that the digits just read as hex were the first decimal field of a quad, so the
    // value is dropped and the quad is parsed again from `s`.
    if (field.digits < s.size() && s[field.digits] == '.') {
      CVN_RETURN_IF_ERROR(ParseEmbeddedIPv4(in, s, zone.size(), ellipsis, i, ip));
      // The quad parser has accepted the whole rest or failed, so clearing `s` lets the test for
      // trailing text pass.
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(field.value >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(field.value);
    i += 2;
    s = s.substr(field.digits);
    if (s.empty()) break;
    CVN_RETURN_IF_ERROR(CutColon(in, s, i, ellipsis));
    if (s.empty()) break;
  }
  // Reached with text left when 16 bytes are full: "1:2:3:4:5:6:7:8:9" leaves "9".
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);
  CVN_RETURN_IF_ERROR(ExpandEllipsis(in, i, ellipsis, ip));
  return IPAddr::From16(ip).WithZone(std::move(zone));
}

// The first `bits` bits of a 16-byte address kept, the rest cleared.
std::array<std::uint8_t, 16> MaskBytes(std::array<std::uint8_t, 16> b, int bits) {
  for (int i = 0; i < 16; ++i) {
    // The share of `bits` that falls in this byte. With bits at 12, byte 0 keeps 8 (mask 0xff),
    // byte 1 keeps 4 (0xff00 >> 4, cut to 0xf0) and the others keep none.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return b;
}

void AppendIPv4(std::string& out, const std::array<std::uint8_t, 4>& b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

void AppendHex16(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but always prints the last digit: 0x0db8 gives "db8" and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

}  // namespace

Result<IPAddr> IPAddr::Parse(std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '.':
        return ParseIPv4(s);
      case ':':
        return ParseIPv6(s);
      case '%':
        // Most likely an IPv6 address with a zone but without the address.
        return AddrError(s, "missing IPv6 address");
      default:
        break;
    }
  }
  return AddrError(s, "unable to parse IP");
}

IPAddr IPAddr::From4(const std::array<std::uint8_t, 4>& bytes) {
  IPAddr ip;
  ip.bytes_[10] = 0xff;
  ip.bytes_[11] = 0xff;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin() + 12);
  ip.family_ = Family::k4;
  return ip;
}

IPAddr IPAddr::From16(const std::array<std::uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.bytes_ = bytes;
  ip.family_ = Family::k6;
  return ip;
}

std::string IPAddr::ZoneName(unsigned long scope_id) {
  char name[IF_NAMESIZE] = {};
  // if_indextoname takes an unsigned int. Where long is wider, a larger id would be cut by the
  // cast and could name another interface, so it is printed as a number.
  if (scope_id <= 0xffffffffUL &&
      if_indextoname(static_cast<unsigned>(scope_id), name) != nullptr) {
    return name;
  }
  return std::to_string(scope_id);
}

bool IPAddr::Is4In6() const {
  // The family comes first because a plain IPv4 address holds the same ff ff marker bytes.
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // Built from a fresh value so that the zone stays empty; the result then equals the one From4
  // gives for the same four bytes.
  IPAddr ip;
  ip.bytes_ = bytes_;
  ip.family_ = Family::k4;
  return ip;
}

int IPAddr::BitLen() const {
  switch (family_) {
    case Family::k4:
      return 32;
    case Family::k6:
      return 128;
    case Family::kInvalid:
      break;
  }
  return 0;
}

IPAddr IPAddr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IPAddr ip = *this;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IPAddr::IsLoopback() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 127;
  if (ip.Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (ip.bytes_[i] != 0) return false;
    }
    return ip.bytes_[15] == 1;
  }
  return false;
}

bool IPAddr::IsPrivate() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) {
    const std::uint8_t a = ip.bytes_[12];
    const std::uint8_t b = ip.bytes_[13];
    // Masking with 0xf0 accepts second bytes 16 to 31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  if (ip.Is6()) return (ip.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsUnspecified() const {
  if (!zone_.empty()) return false;
  if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  if (Is6())
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
  return false;
}

std::array<std::uint8_t, 4> IPAddr::As4() const {
  if (!Is4() && !Is4In6()) return {};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

Result<IPPrefix> IPAddr::Prefix(int bits) const {
  if (bits < 0) return Error("negative Prefix bits");
  if (!IsValid()) return IPPrefix();
  int effective = bits;
  if (Is4()) {
    if (bits > 32) return Error("prefix length " + std::to_string(bits) + " too large for IPv4");
    // The IPv4 bits sit after 96 bits of mapped form: a /8 keeps 104 bits, up to and including
    // byte 12. The prefix itself still records 8.
    effective += 96;
  } else if (bits > 128) {
    return Error("prefix length " + std::to_string(bits) + " too large for IPv6");
  }
  IPAddr masked = *this;
  masked.bytes_ = MaskBytes(bytes_, effective);
  return IPPrefix::From(masked, bits);
}

std::string IPAddr::String() const {
  std::string out;
  switch (family_) {
    case Family::kInvalid:
      return "invalid IP";
    case Family::k4:
      AppendIPv4(out, As4());
      return out;
    case Family::k6:
      break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendIPv4(out, As4());
  } else {
    auto group = [this](int g) { return unsigned{bytes_[2 * g]} << 8 | bytes_[2 * g + 1]; };
    // The longest run of at least two zero groups; the first one wins a tie.
    int zero_start = -1;
    int zero_len = 0;
    for (int g = 0; g < 8; ++g) {
      int e = g;
      while (e < 8 && group(e) == 0) ++e;
      // The strict comparison keeps the first of equal runs, and also ignores the shorter tails
      // seen as g moves through a run. 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
      if (e - g >= 2 && e - g > zero_len) {
        zero_start = g;
        zero_len = e - g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zero_start) {
        out += "::";
        // One less than the run, because the loop's own ++g steps over the last zero group.
        g += zero_len - 1;
        continue;
      }
      if (g > 0 && !out.ends_with("::")) out.push_back(':');
      AppendHex16(out, group(g));
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

int IPAddr::Compare(const IPAddr& other) const {
  // Families are ordered by bit length before the bytes are looked at, since an IPv4 address and
  // its mapped IPv6 form have equal bytes. The bytes are in network order, so memcmp orders by
  // numeric value.
  if (const int d = BitLen() - other.BitLen(); d != 0) return d < 0 ? -1 : 1;
  if (const int d = std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()); d != 0) {
    return d < 0 ? -1 : 1;
  }
  if (const int d = zone_.compare(other.zone_); d != 0) return d < 0 ? -1 : 1;
  return 0;
}

std::size_t IPAddr::Hash() const {
  // FNV-1a over family, bytes and zone.
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  // Family, bytes and zone are the same fields that operator== compares, so equal addresses give
  // equal hashes. A field added to one must be added to the other.
  mix(static_cast<std::uint8_t>(family_));
  for (const std::uint8_t b : bytes_) mix(b);
  for (const char c : zone_) mix(static_cast<std::uint8_t>(c));
  return static_cast<std::size_t>(h);
}

Result<IPPrefix> IPPrefix::Parse(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return PrefixError(s, "no '/'");
  auto ip = IPAddr::Parse(s.substr(0, slash));
  if (!ip) return PrefixError(s, ip.error().Text());
  if (ip->Is6() && !ip->Zone().empty()) {
    return PrefixError(s, "IPv6 zones cannot be present in a prefix");
  }
  const std::string_view bits_text = s.substr(slash + 1);
  // Decimal digits only: no sign, no leading zero.
  const bool digits_only =
      !bits_text.empty() &&
      std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits_only || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return PrefixError(s, "bad bits after slash: " + Quote(bits_text));
  }
  // A length that does not fit in 64 bits is "bad bits", any other too large one is "out of
  // range".
  std::int64_t bits = 0;
  for (const char c : bits_text) {
    // Tests before multiplying, so that bits * 10 plus the digit never exceeds INT64_MAX; signed
    // overflow would be undefined.
    if (bits > (INT64_MAX - (c - '0')) / 10) {
      return PrefixError(s, "bad bits after slash: " + Quote(bits_text));
    }
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip->BitLen()) return PrefixError(s, "prefix length out of range");
  return From(*ip, static_cast<int>(bits));
}

IPPrefix IPPrefix::From(const IPAddr& addr, int bits) {
  IPPrefix p;
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return p;
  p.addr_ = addr.WithZone("");
  p.bits_ = bits;
  return p;
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return IPPrefix();
  auto masked = addr_.Prefix(bits_);
  return masked ? *masked : IPPrefix();
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.Zone().empty()) return false;
  if (ip.BitLen() != addr_.BitLen()) return false;
  const int effective = bits_ + (addr_.Is4() ? 96 : 0);
  return MaskBytes(ip.As16(), effective) == MaskBytes(addr_.As16(), effective);
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::string IPv6Network64(const IPAddr& addr) {
  if (!addr.Is6()) return "";
  // An IPv4-mapped address counts as IPv6 here, and its first 64 bits are zero, so each of them
  // gives "::/64".
  auto prefix = addr.Prefix(64);
  return prefix ? prefix->String() : "";
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Error(std::string(kMissingPort));
  std::string_view host;
  std::size_t no_open_from = 0;   // no '[' from here on
  std::size_t no_close_from = 0;  // no ']' from here on
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Error("missing ']' in address");
    if (end + 1 == hostport.size()) return Error(std::string(kMissingPort));
    // The last colon must directly follow the bracket. "[::1]:80" has end 4 and colon 5;
    // "[::1]:80:90" has too many colons, and "[::1]80" has no port.
    if (end + 1 != colon) {
      return Error(std::string(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    // The searches below skip only the brackets already matched, so a second "[" inside the host,
    // as in "[a[b]:80", is still found. Without brackets both start at 0 and cover host and port.
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Error(std::string(kTooManyColons));
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) {
    return Error("unexpected '[' in address");
  }
  if (hostport.find(']', no_close_from) != std::string_view::npos) {
    return Error("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // The host must come without brackets, as SplitHostPort returns it; "[::1]" contains a colon and
  // would be wrapped a second time.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace cvn
