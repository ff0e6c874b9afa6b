/*
 * Wraps the base crypto calls; Random encodes its 32 bytes only after a successful read.
 */
#include "internal/human/hash.h"

#include "internal/base/crypto.h"

namespace cvn::human {

std::string Hash(std::string_view text) { return Sha256Hex(text); }

Result<std::string> Random() {
  CVN_ASSIGN_OR_RETURN(std::string bytes, RandomBytes(32));
  return HexEncode(bytes);
}

}  // namespace cvn::human
