// API tokens: the records the store hands out, and the token text itself.
//
// A token's text is "cvn_" followed by 32 random bytes in unpadded URL-safe base64, 47
// characters in all. It exists only in the answer to its creation: the database keeps its
// SHA-256 digest (hashToken), which is also the lookup key. The operations on tokens are members
// of Postgres (postgres.h).
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cvn::store {

// "invalid token": a presented token that is empty, unknown, revoked or does not match.
extern const Error ErrInvalidToken;

// An API token as callers see it; never carries the token text or its digest.
struct Token {
  std::int64_t ID = 0;
  std::string Name;
  bool IsAdmin = false;
  Time CreatedAt;
  std::optional<Time> LastUsedAt;  // last recorded use as stored; absent when never used
  bool IsBootstrap = false;        // not stored: Name == "bootstrap"

  bool operator==(const Token&) const = default;
};

// A token just created: its row id and its text, shown to the caller once.
struct NewToken {
  std::int64_t ID = 0;
  std::string Text;
};

// The name the seeded admin token carries.
inline constexpr std::string_view kBootstrapTokenName = "bootstrap";
// The environment variable the bootstrap admin token is seeded from.
inline constexpr std::string_view kBootstrapTokenEnv = "CVN_ADMIN_BOOTSTRAP_TOKEN";

// A new token text from the secure random source; "generate token: <cause>" when it fails.
Result<std::string> generateToken();

// The SHA-256 of the whole token text, as 32 raw bytes.
std::string hashToken(std::string_view token);

}  // namespace cvn::store
