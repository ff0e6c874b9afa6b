/*
 * Maps a kind's text to its fixed public sentence by exact, case-sensitive comparison, with an
 * empty result for anything else; the returned views point at string literals, so they outlive the
 * Kind.
 */
#include "internal/publiclog/kind.h"

namespace cvn::publiclog {

std::string_view Kind::Message() const {
  if (text_ == "preparing") return "Preparing source and selected modules.";
  if (text_ == "compiling") return "Compiling the selected configuration.";
  if (text_ == "compiler_output") return "Compiler output received.";
  if (text_ == "warning") {
    return "Compiler reported warnings. Detailed diagnostics are available to administrators.";
  }
  if (text_ == "error") {
    return "Compiler reported errors. Detailed diagnostics are available to administrators.";
  }
  if (text_ == "publishing") return "Finalizing build artifacts.";
  return "";
}

}  // namespace cvn::publiclog
