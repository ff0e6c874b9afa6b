// Hostile git content for tests, made without writing what it stands for: a commit of a
// 10,000,000,000-byte file of zeros (a 63 MB loose object, written straight into the object
// store), and commits of trees thousands of levels deep (through git fast-import, so that no
// path on disk comes near the system's length limit).
//
// The helpers run git with the given environment and return an error text on failure; the
// caller asserts. Thread-safety: plain functions over the caller's repositories.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace cvn::testsupport {

// The object id of a blob of kSparseSize zero bytes, as git computes it.
inline constexpr std::string_view kSparseBlob = "ebcaf7b86aa5f3576688a615b28e1267f5979e67";
inline constexpr std::uint64_t kSparseSize = 10'000'000'000ULL;

namespace internal {

// A deflate bit stream, least significant bit first, with Huffman codes written most
// significant bit first as the format wants.
class DeflateBits {
 public:
  void Put(std::uint32_t value, int bits) {
    acc_ |= static_cast<std::uint64_t>(value) << n_;
    n_ += bits;
    while (n_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ >>= 8;
      n_ -= 8;
    }
  }
  void Code(std::uint32_t code, int bits) { Put(Reverse(code, bits), bits); }
  // A literal byte with the fixed Huffman code.
  void Literal(unsigned char c) {
    if (c < 144) {
      Code(0x30 + c, 8);
    } else {
      Code(0x190 + (c - 144), 9);
    }
  }
  std::string Finish() {
    if (n_ > 0) out_.push_back(static_cast<char>(acc_ & 0xff));
    acc_ = 0;
    n_ = 0;
    return std::move(out_);
  }
  static std::uint32_t Reverse(std::uint32_t code, int bits) {
    std::uint32_t r = 0;
    for (int i = 0; i < bits; ++i) r |= ((code >> i) & 1u) << (bits - 1 - i);
    return r;
  }
  std::string& Out() { return out_; }

 private:
  std::string out_;
  std::uint64_t acc_ = 0;
  int n_ = 0;
};

}  // namespace internal

// The zlib stream of a loose object holding kSparseSize zeros: one fixed-Huffman block, a
// literal zero and then matches of 258 bytes at distance 1.
inline std::string SparseLooseObject() {
  const std::string header = "blob " + std::to_string(kSparseSize) + std::string(1, '\0');
  internal::DeflateBits bits;
  bits.Out().reserve(64 << 20);
  bits.Put(1, 1);  // the final block
  bits.Put(1, 2);  // fixed Huffman codes
  for (unsigned char c : header) bits.Literal(c);
  bits.Literal(0);
  std::uint64_t left = kSparseSize - 1;
  // Length 258 is code 285 (8 bits, no extra bits); distance 1 is code 0 (5 bits).
  const std::uint32_t match = internal::DeflateBits::Reverse(0xC5, 8);
  while (left >= 258) {
    bits.Put(match, 13);
    left -= 258;
  }
  for (; left > 0; --left) bits.Literal(0);
  bits.Code(0, 7);  // end of block
  std::string deflated = bits.Finish();

  // Adler-32 of the header followed by the zeros: a zero adds the running sum to the second
  // half and nothing to the first.
  constexpr std::uint64_t kMod = 65521;
  std::uint64_t a = 1;
  std::uint64_t b = 0;
  for (unsigned char c : header) {
    a = (a + c) % kMod;
    b = (b + a) % kMod;
  }
  b = (b + (kSparseSize % kMod) * a) % kMod;
  const std::uint32_t adler = static_cast<std::uint32_t>((b << 16) | a);

  std::string out = "\x78\x01";
  out += deflated;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(adler >> shift));
  return out;
}

// Runs git with `env` and `args` (stdin from `input`); the trimmed output, or an error text
// starting with "git failed:".
inline std::string RunGit(const std::vector<std::string>& env, const std::vector<std::string>& args,
                          const std::string& input = "") {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
  if (!input.empty()) opts.stdin_data = input;
  Result<ProcessOutput> out = RunProcess(Context(), std::move(opts));
  if (!out.has_value()) return "git failed: " + WrapProcessError(out.error(), "git").Text();
  return std::string(TrimAsciiSpace(out->stdout_data));
}

// Writes the loose object of kSparseBlob into the repository whose git directory is `git_dir`.
inline bool WriteSparseBlob(const std::string& git_dir) {
  const std::string dir = git_dir + "/objects/" + std::string(kSparseBlob.substr(0, 2));
  if (!MkdirAll(dir).has_value()) return false;
  const std::string path = dir + "/" + std::string(kSparseBlob.substr(2));
  const std::string data = SparseLooseObject();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// A fast-import stream that commits `files` (path -> content, paths of any depth) on top of
// branch `branch` (or as its first commit when `first`).
inline std::string FastImport(const std::string& branch, bool first,
                              const std::vector<std::pair<std::string, std::string>>& files) {
  std::string s = "commit refs/heads/" + branch +
                  "\ncommitter Fixture <fixture@example.com> 1704164645 +0000\ndata 7\nhostile\n";
  if (!first) s += "from refs/heads/" + branch + "^0\n";
  for (const auto& [path, content] : files) {
    s += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content +
         "\n";
  }
  s += "\n";
  return s;
}

// "d/" repeated `levels` times.
inline std::string DeepDir(int levels) {
  std::string p;
  p.reserve(static_cast<std::size_t>(levels) * 2);
  for (int i = 0; i < levels; ++i) p += "d/";
  return p;
}

}  // namespace cvn::testsupport
