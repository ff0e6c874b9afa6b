// IP addresses and prefixes from configuration (trusted proxies) and from client headers.
//
// Properties: the canonical text of a parsed address or prefix parses back to the same value and
// the same text; a prefix contains its own masked address (without a zone) and what it contains
// its masked form contains too; unmapping keeps IPv4 addresses whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "internal/base/netip.h"

using cvn::fuzz::Check;
using cvn::fuzz::Exercise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (cvn::Result<cvn::IPAddr> a = cvn::IPAddr::Parse(text); a.has_value()) {
    const std::string canonical = a->String();
    cvn::Result<cvn::IPAddr> again = cvn::IPAddr::Parse(canonical);
    Check(again.has_value(), "canonical address text does not parse");
    Check(*again == *a && again->String() == canonical, "canonical address text changes");
    const cvn::IPAddr plain = a->Unmap();
    Check(plain.IsValid(), "unmapped address is invalid");
    if (a->Is4In6()) Check(plain.Is4(), "an IPv4-mapped address does not unmap to IPv4");
    Exercise(a->IsLoopback());
    Exercise(a->IsPrivate());
    Exercise(a->IsUnspecified());
    Exercise(cvn::IPv6Network64(*a));
    for (int bits : {0, 8, 32, 64, 128}) {
      cvn::IPPrefix p = cvn::IPPrefix::From(*a, bits);
      if (p.IsValid() && a->Zone().empty()) {
        Check(p.Contains(*a), "a prefix made from an address does not contain it");
      }
    }
  }

  if (cvn::Result<cvn::IPPrefix> p = cvn::IPPrefix::Parse(text); p.has_value()) {
    const std::string canonical = p->String();
    cvn::Result<cvn::IPPrefix> again = cvn::IPPrefix::Parse(canonical);
    Check(again.has_value(), "canonical prefix text does not parse");
    Check(*again == *p && again->String() == canonical, "canonical prefix text changes");
    const cvn::IPPrefix masked = p->Masked();
    Check(masked.Bits() == p->Bits(), "masking changes the length");
    Check(masked.Masked() == masked, "masking is not idempotent");
    Check(p->Contains(p->Addr()) && masked.Contains(p->Addr()) && p->Contains(masked.Addr()),
          "a prefix does not contain its own address");
  }
  return 0;
}
