// Byte streams read once from start to end: artifacts, job logs, files copied out of build
// containers, HTTP bodies.
//
// `Reader` is a source of bytes (an artifact store's `Put` reads one); `ReadCloser` also holds a
// resource and is what an `Open` of a stored object returns. A reader is used by one thread at a
// time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace cvn {

// Bytes that several users share rather than copy: `data` stays valid and unchanged while
// `owner` is held, from any thread.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view data;
};

class Reader {
 public:
  virtual ~Reader() = default;

  // Reads up to `buf.size()` bytes into `buf` and returns how many were read. 0 for a non-empty
  // `buf` means the end of the stream. A reader may return fewer bytes than asked for at any
  // time. After an error the stream is unusable; reading again gives an error again.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// A reader holding a resource (an open file, a network transfer). Close releases it and reports
// a failure to release; destroying the object without Close releases it too and drops that
// failure. Reading after Close is an error.
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// Reads a string it refers to; the string must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;  // what is left to read
};

// Reads a file descriptor that the reader owns and closes (read(2), restarted on EINTR).
class FileReader final : public ReadCloser {
 public:
  // Takes ownership of `fd`; `path` only names the file in errors.
  FileReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Opens `path` for reading.
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);

  Result<std::size_t> Read(std::span<char> buf) override;
  Status Close() override;

 private:
  UniqueFd fd_;
  std::string path_;
};

// Reads `r` to its end into a string.
Result<std::string> ReadAll(Reader& r);

}  // namespace cvn
