// IP addresses and address prefixes: parsing, canonical text, IPv4-mapped addresses, containment.
//
// Client addresses are hashed, compared and stored in their canonical text, and trusted-proxy
// ranges are parsed from configuration, so parsing and printing follow these rules exactly:
//
//  - IPv4 is a dotted quad of decimal fields without leading zeros ("01.2.3.4" is refused).
//  - IPv6 takes every RFC 4291 text form, an embedded IPv4 tail ("::ffff:1.2.3.4") and an
//    optional zone ("fe80::1%eth0"). An IPv4-mapped IPv6 address stays IPv6 until Unmap().
//  - String() is RFC 5952 text: lower case, the longest run of two or more zero groups
//    compressed to "::" (the first on a tie), IPv4-mapped addresses as "::ffff:1.2.3.4", the zone
//    after "%".
//  - A prefix needs a length, refuses a zone and keeps host bits as written ("10.1.2.3/8");
//    Masked() clears them. Contains() never matches across families or an address with a zone.
//
// Errors are "ParseAddr(<quoted input>): <reason>" (`ParseAddr("1.2.3"): IPv4 address too
// short`) and "netip.ParsePrefix(<quoted input>): <reason>" (`netip.ParsePrefix("10.0.0.0"): no
// '/'`); operators know these texts from earlier versions of the service, so they stay.
//
// IPAddr and IPPrefix are small values; a default-constructed one is the invalid zero value
// ("invalid IP", "invalid Prefix"). Thread-safety: values; use from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cvn {

class IPPrefix;

class IPAddr {
 public:
  // The invalid zero value.
  IPAddr() = default;

  static Result<IPAddr> Parse(std::string_view s);
  static IPAddr From4(const std::array<std::uint8_t, 4>& bytes);
  // Always IPv6, also for an IPv4-mapped address.
  static IPAddr From16(const std::array<std::uint8_t, 16>& bytes);

  // The peer address of a socket as Boost.Asio gives it (boost::asio::ip::address). A non-zero
  // IPv6 scope id becomes the zone: the interface name when it has one, else the number. An IPv4
  // peer on a dual-stack socket arrives IPv4-mapped; callers Unmap() it.
  template <typename AsioAddress>
  static IPAddr FromAsio(const AsioAddress& address) {
    if (address.is_v4()) return From4(address.to_v4().to_bytes());
    const auto v6 = address.to_v6();
    IPAddr ip = From16(v6.to_bytes());
    if (v6.scope_id() != 0) ip = ip.WithZone(ZoneName(v6.scope_id()));
    return ip;
  }

  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::k4; }
  bool Is6() const { return family_ == Family::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped one (its zone dropped); any other address unchanged.
  IPAddr Unmap() const;
  // 32, 128, or 0 for the invalid value.
  int BitLen() const;

  // The IPv6 zone, or "" (always "" for IPv4).
  const std::string& Zone() const { return zone_; }
  // The same address with `zone` ("" removes it). IPv4 addresses take no zone: unchanged.
  IPAddr WithZone(std::string zone) const;

  bool IsLoopback() const;     // 127.0.0.0/8 or ::1 (also IPv4-mapped)
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7 (also IPv4-mapped)
  bool IsUnspecified() const;  // 0.0.0.0 or :: without zone

  // The four bytes of an IPv4 or IPv4-mapped address (zeros otherwise).
  std::array<std::uint8_t, 4> As4() const;
  // The sixteen bytes; an IPv4 address in its IPv4-mapped form.
  std::array<std::uint8_t, 16> As16() const { return bytes_; }

  // The prefix of `bits` leading bits with the rest cleared (and the zone dropped). Fails for a
  // negative length or one longer than the family's ("prefix length 33 too large for IPv4"); the
  // invalid address gives the invalid prefix.
  Result<IPPrefix> Prefix(int bits) const;

  // Canonical text; "invalid IP" for the zero value.
  std::string String() const;

  // Order: invalid, then IPv4, then IPv6; by address; then by zone.
  int Compare(const IPAddr& other) const;
  bool operator==(const IPAddr& other) const = default;
  std::strong_ordering operator<=>(const IPAddr& other) const { return Compare(other) <=> 0; }

  std::size_t Hash() const;

 private:
  enum class Family : std::uint8_t { kInvalid, k4, k6 };

  static std::string ZoneName(unsigned long scope_id);

  // Address bytes; an IPv4 address is held IPv4-mapped.
  std::array<std::uint8_t, 16> bytes_{};
  Family family_ = Family::kInvalid;
  std::string zone_;
};

class IPPrefix {
 public:
  // The invalid zero value.
  IPPrefix() = default;

  // "10.0.0.0/8", "fd00::/8". The length is required (decimal, no sign, no leading zero) and in
  // range for the family; a zone is refused; host bits are kept.
  static Result<IPPrefix> Parse(std::string_view s);
  // `addr` (zone dropped) with `bits`; the invalid prefix when addr is invalid or bits is out of
  // range. Host bits are kept.
  static IPPrefix From(const IPAddr& addr, int bits);

  bool IsValid() const { return bits_ >= 0; }
  const IPAddr& Addr() const { return addr_; }
  // The prefix length, -1 for the invalid prefix.
  int Bits() const { return bits_; }

  // The same prefix with its host bits cleared.
  IPPrefix Masked() const;
  // Whether `ip` lies in the prefix. An IPv4 prefix never contains an IPv6 address (IPv4-mapped
  // included) and vice versa, and an address with a zone is never contained: unmap first.
  bool Contains(const IPAddr& ip) const;

  // "addr/bits"; "invalid Prefix" for the zero value.
  std::string String() const;

  bool operator==(const IPPrefix& other) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// The /64 network of an IPv6 address in CIDR text, such as "2001:db8:1:2::/64" for
// 2001:db8:1:2:aaaa::1 (zone dropped); "" for an address that is not IPv6.
std::string IPv6Network64(const IPAddr& addr);

// A network address split into its host and port.
struct HostPort {
  std::string host;  // without the square brackets of "[::1]:80"
  std::string port;  // not checked: any text after the last colon, also ""
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" at the last colon. The host must not
// contain a colon unless it is bracketed, and brackets may appear only around the host. The
// error text is the reason alone, for the caller to put after the address it names: "missing
// port in address", "too many colons in address", "missing ']' in address", "unexpected '[' in
// address" or "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with the host in square brackets when it contains a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace cvn

template <>
struct std::hash<cvn::IPAddr> {
  std::size_t operator()(const cvn::IPAddr& ip) const noexcept { return ip.Hash(); }
};
