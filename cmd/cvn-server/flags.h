// Command-line flags: single or double dash, value after "=" or as the next argument.
//
// `-name=value`, `-name value`, `--name=value` and `--name value` are accepted; a boolean flag
// takes a value only in the `=` form (`-version=false`), and alone means true. Parsing stops at
// the first argument that is not a flag, and `--` ends the flags. `-h`, `-help` (and their
// double-dash forms) ask for the usage text unless such a flag is defined.
//
// Not thread-safe; parse once at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvn::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag bound to `*target`, whose current value is the default.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;              // the parser's message for kError
    std::vector<std::string> rest;    // arguments after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" followed by one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string default_text;
  };
  Flag* Find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace cvn::cmd
