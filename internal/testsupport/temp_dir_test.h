// A fresh directory under the system's temporary directory for one test (or benchmark, or fuzz
// run), removed with everything in it when the object goes.
//
// Failing to make the directory ends the process with a message: a test that cannot get a
// scratch directory can say nothing about the code under test. Not thread-safe to destroy while
// another thread still writes below the path.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace cvn::testsupport {

class TempDir {
 public:
  // `prefix` starts the directory's name ("<prefix>-XXXXXX", the X's random).
  explicit TempDir(std::string_view prefix = "cvn") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "make a temporary directory %s failed\n", tmpl.c_str());
      std::abort();
    }
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to `name` inside the directory, making the directories on the way, and
  // returns the full path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::filesystem::path p = std::filesystem::path(path_) / name;
    std::error_code ignored;
    std::filesystem::create_directories(p.parent_path(), ignored);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p.string();
  }

 private:
  std::string path_;
};

}  // namespace cvn::testsupport
