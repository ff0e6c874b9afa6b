// The results of module selection: the selected modules and the explanatory failure.
//
// Selection (Registry::Select, Registry::SelectPublic in registry.h) turns the modules a build
// request names into the exact list the build contains for one engine major.minor: every
// required module added transitively, one offered version and git ref fixed per module, every
// module after the modules it requires. When modules are unknown, not offered for that minor,
// not offered at the requested version or published only as a moving branch, it fails with one
// `SelectionError` naming them all.
//
// Thread-safety: plain values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/catalog.h"

namespace cvn::registry {

// One selected module.
struct Selection {
  // The catalog entry narrowed to the chosen offer: Version, Ref and Requires are the offer's,
  // Offers is empty, and Ref is PinnedCommit instead when that is set. Name, Endpoint, Path,
  // Description, DonationURL and PinnedCommit are as the catalog gave them.
  catalog::Entry Entry;
  // The git ref to build: the request's ref for this module; else the pinned commit; else the
  // offer's ref.
  std::string Ref;
  // The request named this module itself (false: added only because another module needs it).
  bool Explicit = false;

  friend bool operator==(const Selection&, const Selection&) = default;
};

// A selection that failed for one engine minor. It travels as the payload of an Error
// (As<SelectionError>) made by ToError; the Error's text is Error().
struct SelectionError {
  int Major = 0;
  int Minor = 0;
  std::vector<std::string> Names;             // the failed modules, byte-wise ascending, each once
  std::vector<std::string> Unknown;           // those the catalog does not know at all
  std::map<std::string, std::string> Detail;  // per name, the reason as a short phrase

  // "Godot <major>.<minor> does not offer every selected module:" and, per name, a line feed,
  // two blanks, the name padded with blanks to 22 characters (a longer name is not cut), a
  // blank and its detail ("not offered" when it has none). No line feed at the end.
  std::string Error() const;

  // ErrUnknownModule: some failed module is unknown. ErrModuleNotOffered: some failed module is
  // known. Nothing else.
  bool Is(const cvn::Error& target) const;

  // This failure as an Error: text Error(), payload *this. Is() on the Error answers as the
  // payload's own Is: ErrUnknownModule when some failed module is unknown, ErrModuleNotOffered
  // when some failed module is known, so with one unknown and one unoffered module the Error
  // matches both.
  cvn::Error ToError() const;
};

// The names in byte-wise ascending order without repeats, as a new list.
std::vector<std::string> dedupe(std::vector<std::string> names);

// The SelectionError for names not offered at their requested version and names without a
// default offer (both lists unsorted, possibly with repeats), with details built from
// `entries` (by name).
cvn::Error versionError(int major, int minor, const std::map<std::string, catalog::Entry>& entries,
                        const std::vector<std::string>& not_at_version,
                        const std::vector<std::string>& no_default);

}  // namespace cvn::registry
