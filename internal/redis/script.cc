#include "internal/redis/script.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace cvn::redis {

std::string Sha1Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only memory exhaustion inside OpenSSL makes this fail; a wrong digest would be worse.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

Script::Script(std::string text) : text_(std::move(text)), hash_(Sha1Hex(text_)) {}

}  // namespace cvn::redis
