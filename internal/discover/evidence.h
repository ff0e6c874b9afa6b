// Compatibility evidence: what one statement found in a module repository (its manifest, a ref
// name, a document line, a tag message, release notes) says about the engine versions a module
// version supports.
//
// An `Evidence` record carries engine `Bounds`, the `Source` it was read from, whether it is about
// this very version or the module in general (`Scope`), how sure it is (`Confidence`), where it
// was read and the excerpt and reason shown to administrators. `Resolve` (candidate.h) weighs the
// records of one module version; nothing here does I/O or keeps state.
//
// Bound numbers are signed 64-bit. A number in a document too large for that leaves its field
// absent, so a minimum can have its major without its minor (or the reverse): such bounds print
// the missing number as "?" ("4.? or newer"), compare field by field, and never fail.
//
// Thread-safety: values and pure functions; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::discover {

// The engine versions a module version supports.
struct Bounds {
  // The lowest supported engine version MinMajor.MinMinor (a floor stated as a whole series such
  // as 4.x is 4.0). The two are present together, except after an overflow (see above).
  std::optional<std::int64_t> MinMajor;
  std::optional<std::int64_t> MinMinor;
  // The highest supported engine major; with MaxMinor, the highest minor of it (inclusive);
  // without, every minor of MaxMajor (a whole series such as 3.x).
  std::optional<std::int64_t> MaxMajor;
  std::optional<std::int64_t> MaxMinor;

  // The human text: "" (nothing), "3.x or older", "3.2 or older", "4.2 or newer", "4.2 only",
  // "4.1 to 4.3", "4.x only" (minimum N.0 with the whole series N as maximum), "4.1 to 4.x".
  std::string String() const;
  // Each field absent in both or present in both with equal values.
  bool sameAs(const Bounds& other) const;
  // Neither MinMajor nor MaxMajor present.
  bool empty() const;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// How sure a statement is. Only exact evidence is ever applied to a candidate.
enum class Confidence : int { Weak = 0, Strong = 1, Exact = 2 };
// "weak", "strong" or "exact"; any other value prints "weak".
std::string_view String(Confidence c);

// Whether a statement is about the module in general (documents of the default branch, the
// wiki) or about this very version (its manifest, name, tag message, release notes, documents
// read at its own ref).
enum class Scope : int { ModuleScope = 0, VersionScope = 1 };

// The source kinds, in precedence order (see sourceRank).
inline constexpr std::string_view kSourceManifest = "manifest";
inline constexpr std::string_view kSourceTag = "tag";
inline constexpr std::string_view kSourceChangelog = "changelog";
inline constexpr std::string_view kSourceReadme = "readme";
inline constexpr std::string_view kSourceDocs = "docs";
inline constexpr std::string_view kSourceTagMessage = "tag-message";
inline constexpr std::string_view kSourceRelease = "release";
inline constexpr std::string_view kSourceWiki = "wiki";

// manifest 0, tag 1, changelog 2, readme 3, docs 4, tag-message 5, release 6, wiki 7; a source
// not in this list ranks 0.
int sourceRank(std::string_view source);

// One statement about the engine versions a module version supports.
struct Evidence {
  discover::Bounds Bounds;
  std::string Source;  // one of the source kinds above
  discover::Scope Scope = discover::Scope::ModuleScope;
  discover::Confidence Confidence = discover::Confidence::Weak;
  // Where it was read: "<document place> line <n>", "the <v> tag message", "the <v> release
  // notes", "cvn.yaml at <ref>" or "the tag name".
  std::string Location;
  std::string Excerpt;  // the line or value it was read from, cut by trimExcerpt
  std::string Why;      // why it reads as it does
  bool Prose = false;   // read from a free-text line rather than a table or a declaration

  // The text of its bounds.
  std::string String() const { return Bounds.String(); }

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// The excerpt form of a line: words split at runs of Unicode white space and joined with single
// blanks; beyond 300 bytes, cut at byte 300 (moved back to the start of a character it falls
// inside), trailing white space removed, and "…" appended.
std::string trimExcerpt(std::string_view text);

// The records in order without repeats: a record is dropped when an earlier kept one has the
// same source, bounds text and excerpt.
std::vector<Evidence> dedupe(const std::vector<Evidence>& list);

}  // namespace cvn::discover
