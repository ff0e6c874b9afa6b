// A Lua script for EVALSHA, with its text and SHA-1 digest.
//
// Scripts run by digest (EVALSHA) so that the text crosses the network only when the server does
// not know it yet; `Client::EvalSha` falls back to EVAL with the text on a NOSCRIPT reply, which
// also loads the script for the next call.
//
// Thread-safety: an immutable value; share freely.
#pragma once

#include <string>
#include <string_view>

namespace cvn::redis {

class Script {
 public:
  explicit Script(std::string text);

  const std::string& Text() const { return text_; }
  // The lower-case hexadecimal SHA-1 of the text, the name Redis knows the script by.
  const std::string& Hash() const { return hash_; }

 private:
  std::string text_;
  std::string hash_;
};

// The lower-case hexadecimal SHA-1 of `text`.
std::string Sha1Hex(std::string_view text);

}  // namespace cvn::redis
