#include "internal/publiclog/writer.h"

#include <cstring>
#include <utility>

namespace cvn::publiclog {

Writer::Writer(EmitFunc emit) : emit_(std::move(emit)) {}

std::unique_ptr<Writer> NewWriter(Writer::EmitFunc emit) {
  return std::make_unique<Writer>(std::move(emit));
}

void Writer::send(const Kind& kind) {
  if (!seen_.insert(kind.Text()).second) return;
  if (emit_) emit_(kind);
}

void Writer::line(std::string_view text) {
  // Lower-case as Unicode simple case mapping would for the letters that matter here: ASCII
  // capitals, and U+0130 (capital I with dot above), whose lower case is the ASCII "i". No other
  // character lowers to a character of the searched texts, and non-ASCII bytes stay non-ASCII,
  // so matches are the same as on a fully lower-cased line.
  lower_.clear();
  lower_.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xC4' && i + 1 < text.size() && text[i + 1] == '\xB0') {
      c = 'i';
      ++i;
    }
    lower_.push_back(c);
  }
  if (lower_.find("warning:") != std::string::npos) send(kKindWarning);
  if (lower_.find("error:") != std::string::npos ||
      lower_.find("scons: ***") != std::string::npos) {
    send(kKindError);
  }
  partial_.clear();
  discard_ = false;
}

void Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.empty()) return;
  send(kKindCompilerOutput);
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t len =
        lf == nullptr ? bytes.size()
                      : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    std::string_view piece = bytes.substr(0, len);
    if (!discard_) {
      if (partial_.size() + piece.size() > kMaxClassifiedLine) {
        // The line has grown past the cap: skip the rest of it up to its line feed.
        partial_.clear();
        discard_ = true;
      } else if (lf != nullptr && partial_.empty()) {
        line(piece);  // a whole line in this write: no copy
        bytes.remove_prefix(len + 1);
        continue;
      } else {
        partial_.append(piece);
      }
    }
    if (lf == nullptr) break;
    bytes.remove_prefix(len + 1);
    if (discard_) {
      partial_.clear();
      discard_ = false;
    } else {
      line(partial_);
    }
  }
}

void Writer::Close() {
  std::lock_guard lock(mu_);
  if (!discard_ && !partial_.empty()) line(partial_);
  partial_.clear();
}

}  // namespace cvn::publiclog
