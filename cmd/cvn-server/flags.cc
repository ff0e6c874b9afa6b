/*
 * Turns an argument list into writes through pointers the caller owns. Registration stores each
 * target's address and a text of its value at that moment; Parse walks the arguments from left to
 * right, looks each name up and writes its target at once, and Usage prints from the same list.
 * Flags must therefore be registered before Parse, and their targets must outlive it. An error
 * does not undo the values that earlier arguments have already set.
 */
#include "cmd/cvn-server/flags.h"

#include <algorithm>

#include "internal/base/format.h"

namespace cvn::cmd {
namespace {

// The boolean words: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
bool ParseBoolWord(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // The default text is copied here, so Usage still shows the default after Parse has changed the
  // target.
  flags_.push_back(Flag{std::move(name), std::move(usage), false, target, nullptr, *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  // A false default is stored as empty text, which makes Usage leave out the "(default ...)" part.
  flags_.push_back(
      Flag{std::move(name), std::move(usage), true, nullptr, target, *target ? "true" : ""});
}

// With duplicate names the first one registered wins. The pointer goes stale at the next
// registration, which may reallocate the vector.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  std::size_t i = 0;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.message = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be a flag, so it ends parsing and stays in `rest`.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Only the first "=" splits: "-addr=a=b" gives "a=b", and "-addr=" gives an empty value
    // without taking the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->is_bool) {
      bool v = true;
      if (has_value && !ParseBoolWord(value, &v)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + flag->name +
                    ": parse error");
      }
      *flag->boolean = v;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + flag->name);
      // The next argument is taken whatever it looks like, even with a leading dash.
      value = args[i++];
    }
    *flag->str = std::string(value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->is_bool) out += " string";
    out += "\n    \t" + f->usage;
    if (!f->default_text.empty()) {
      out += f->is_bool ? " (default " + f->default_text + ")"
                        : " (default " + Quote(f->default_text) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace cvn::cmd
