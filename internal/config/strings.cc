/*
 * Lower-cases ASCII and joins host and port, independent of the locale.
 */
#include "internal/config/strings.h"

#include <fmt/format.h>

namespace cvn::config {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  // "::1" and 6379 give "[::1]:6379"; the host must come without brackets.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace cvn::config
