// The two identifier functions of human verification: `Hash`, the one digest used for stored
// credentials, ticket ids, client addresses, bindings and owner hashes, and `Random`, the source
// of tokens, session ids, device ids and lease tokens.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cvn::human {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string Hash(std::string_view text);

// 32 bytes from the system's secure random source as 64 lower-case hexadecimal characters, or the
// random source's failure.
Result<std::string> Random();

}  // namespace cvn::human
