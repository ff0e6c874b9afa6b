#include "internal/job/id.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/logging/logger.h"

namespace cvn::job {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kRandomBytes = 10;  // 80 bits: 16 characters of 5 bits

[[noreturn]] void DieWithoutRandom(std::string_view cause) {
  const std::string msg = "job: cannot read random bytes for a job ID: " + std::string(cause);
  logging::Default().Error(msg);
  std::abort();
}

}  // namespace

bool ValidID(std::string_view id) {
  if (id.size() != 26) return false;
  for (char c : id) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string NewIDFrom(Time now, const RandomSource& random) {
  Result<std::string> bytes = random(kRandomBytes);
  if (!bytes.has_value()) DieWithoutRandom(bytes.error().Text());
  if (bytes->size() != kRandomBytes) DieWithoutRandom("short read");

  // Floor, not truncation, so that times before the epoch still count down by whole
  // milliseconds; only the low 50 bits are kept.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const auto stamp = static_cast<std::uint64_t>(ms);

  std::string id(26, '0');
  for (int i = 0; i < 10; ++i) {
    id[static_cast<std::size_t>(i)] = kAlphabet[(stamp >> (5 * (9 - i))) & 0x1f];
  }
  // 80 bits, most significant bit of the first byte first, 5 at a time.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 10;
  for (unsigned char b : *bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      id[out++] = kAlphabet[(acc >> bits) & 0x1f];
    }
    acc &= (1u << bits) - 1;
  }
  return id;
}

std::string NewID(Time now) { return NewIDFrom(now, RandomBytes); }

}  // namespace cvn::job
