// Suggestions: engine bounds for a module version that version discovery found in a repository's
// documents but does not apply by itself. An administrator accepts one (its bounds are copied
// onto the version) or dismisses it. A dismissed row stays as a tombstone, so the same finding,
// read again by every later discovery run, never comes back. Suggestions never change what any
// engine offers; only a version's own bounds and the pins do.
//
// Written by Postgres::RecordSuggestions, read by ModuleSuggestions, resolved by
// AcceptSuggestion and DismissSuggestion (postgres.h, import.cc).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace cvn::store {

// A proposed engine floor and ceiling, in the shape of a module version's bounds, so accepting
// copies values and never translates them. The floor is both or neither and may be absent (a
// finding that a module supports only the 3.x series states just a ceiling), but a suggestion
// gives at least a floor or a ceiling major; the schema refuses any other shape, and a ceiling
// below the floor.
struct SuggestedBounds {
  std::optional<int> MinMajor;
  std::optional<int> MinMinor;
  std::optional<int> MaxMajor;
  std::optional<int> MaxMinor;

  friend bool operator==(const SuggestedBounds&, const SuggestedBounds&) = default;
};

// How firmly the words found support the bounds.
inline constexpr std::string_view kConfidenceWeak = "weak";      // prose about the repository
inline constexpr std::string_view kConfidenceStrong = "strong";  // prose that named this release
// Discovery's label for a statement about exactly this release; recorded as "strong", the
// strongest level the table knows.
inline constexpr std::string_view kConfidenceExact = "exact";

// One suggestion about one module version (a row of module_version_suggestions).
struct Suggestion {
  std::int64_t ID = 0;
  std::string Version;  // label of the module version it is about
  std::string Module;   // the module's name
  SuggestedBounds Bounds;
  std::string Source;      // what kind of document said it
  std::string Scope;       // not stored; empty when read back
  std::string Confidence;  // "weak" or "strong" (input "exact" is recorded as "strong")
  // Where in that document it was said. One row exists per (version, Source, Location).
  std::string Location;
  // The words that were found, for an administrator to judge. Untrusted text from another
  // party's repository: stored as it is and only ever shown as text.
  std::string Excerpt;
  std::string Why;         // not stored; empty when read back
  Time FoundAt{};          // when the row was first recorded
  bool Dismissed = false;  // not filled by the reads, which return pending suggestions only

  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

}  // namespace cvn::store
