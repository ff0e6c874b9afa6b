// What the fuzz harnesses share: a reader that splits one input into the pieces a harness needs,
// the check that turns a broken property into a crash the fuzzer records, and the call whose value
// is not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::fuzz {

// Stops the run with `what` when `ok` is false; libFuzzer keeps the input that did it.
inline void Check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Calls the function for its crashes and sanitizer reports; the value is not checked.
template <typename T>
void Exercise(T&&) {}

// Consumes an input from the front. Running out is not an error: every read then gives zeros or
// empty text, so any input maps to some case.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // A little-endian 16-bit number.
  std::uint16_t U16() {
    std::uint16_t lo = Byte();
    return static_cast<std::uint16_t>(lo | (Byte() << 8));
  }
  bool Bool() { return (Byte() & 1) != 0; }

  // Text up to the next `sep` (consumed) or to the end.
  std::string_view Until(char sep) {
    std::size_t at = rest_.find(sep);
    std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return piece;
  }
  // At most `n` bytes.
  std::string_view Take(std::size_t n) {
    std::string_view piece = rest_.substr(0, n);
    rest_.remove_prefix(piece.size());
    return piece;
  }
  // Everything that is left.
  std::string_view Rest() {
    std::string_view piece = rest_;
    rest_ = {};
    return piece;
  }

 private:
  std::string_view rest_;
};

// `s` cut into pieces of `piece` bytes (the last one shorter), as a stream might arrive in reads.
inline std::vector<std::string_view> Cut(std::string_view s, std::size_t piece) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < s.size(); at += piece) pieces.push_back(s.substr(at, piece));
  return pieces;
}

}  // namespace cvn::fuzz
