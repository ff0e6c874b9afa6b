// Version labels parsed for ordering.
//
// Module versions carry free-form labels: release numbers such as "v1.2.3", pre-releases such as
// "2.0.0-rc.2", or any other text an administrator or discovery wrote ("master"). `Parse` turns a
// label into parts the database can sort, so that the newest release of a module is decided by
// its label and not by insert order. The parts fill the ordering columns of module versions
// (sv_valid, sv_major, sv_minor, sv_patch, sv_pre), which are 32-bit integers: a number that does
// not fit a signed 32-bit integer makes the label "not a version" rather than a value the store
// cannot hold.
//
// Ordering, newest first (`Before`): versions before non-versions; then higher Major, Minor,
// Patch; a release before its own pre-releases; pre-releases by byte comparison of their
// normalised text, the greater first. Numeric pre-release identifiers are zero-padded by `Parse`
// so that this byte comparison follows version precedence ("rc.2" before "rc.10" ascending).
// A database comparing `Pre` must use byte order (COLLATE "C"), not a locale collation.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvn::semver {

// A parsed label. When Valid is false every other field is zero or empty.
struct Version {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;  // 0 when the label has none
  std::int32_t Patch = 0;  // 0 when the label has none
  std::string Pre;         // normalised pre-release text; empty for a release
  bool Valid = false;      // whether the label is a version at all

  friend bool operator==(const Version&, const Version&) = default;
};

// Parses a label. Never fails: a label that is not a version gives Valid false.
//
// Steps: trim white space; drop one leading "v" or "V"; drop build metadata after the first "+";
// split the pre-release part off at the first "-"; the core is one to three dot-separated
// components of decimal digits (leading zeros allowed), each fitting a signed 32-bit integer.
Version Parse(std::string_view label);

// Whether `a` comes before `b` in the offer order, newest first. A strict weak ordering, usable
// with std::sort; labels that are not versions are all equal to each other and come last.
bool Before(const Version& a, const Version& b);

}  // namespace cvn::semver
