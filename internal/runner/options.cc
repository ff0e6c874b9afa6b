/*
 * Packs a registry login into the header value the daemon reads, or gives an empty string without
 * a user.
 */
#include "internal/runner/options.h"

#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace cvn::runner {

std::string RegistryAuth(std::string_view user, std::string_view password,
                         std::string_view server) {
  if (user.empty()) return "";
  std::string json;
  JsonWriter w(&json);
  w.BeginObject()
      .Key("username")
      .String(user)
      .Key("password")
      .String(password)
      .Key("serveraddress")
      .String(server)
      .EndObject();
  if (!w.Finish()) return "";
  // An encoding of 10 characters gets two '=' to reach 12.
  std::string out = Base64URLEncode(json);  // unpadded; the daemon expects the padded form
  while (out.size() % 4 != 0) out += '=';
  return out;
}

}  // namespace cvn::runner
