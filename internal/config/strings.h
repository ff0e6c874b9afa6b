// Small text helpers shared by the configuration code.
//
// Internal to package config. Pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvn::config {

// `s` with ASCII letters lower-cased.
std::string ToLowerASCII(std::string_view s);

// "host:port", with the host in square brackets when it contains ":" (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::int64_t port);

}  // namespace cvn::config
