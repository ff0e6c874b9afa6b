// The document scanner: what a markdown text (a README, a changelog, a documentation or wiki
// page, a tag message, release notes) says about the engine versions a module version supports.
//
// `Scan` finds three kinds of statements and makes one `Evidence` record of each:
//  - rows of support tables whose version cell names the version (or a series or range holding
//    it), read from the table's engine columns;
//  - lines of the changelog section headed by the version;
//  - prose lines stating an engine range, series, maximum or requirement.
// Fenced code blocks, indented code blocks and HTML comments are ignored, line numbers are kept,
// and inline markup (**, __, `) is removed before reading, so excerpts come from the cleaned
// line. Records carry module scope; the caller sets the scope that fits the document's place.
//
// Scanning never fails: text that matches nothing gives nothing. Every pattern is a compiled-once
// RE2 expression (linear-time matching), and a text is read in time about linear in its size.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/discover/evidence.h"

namespace cvn::discover {

// The evidence of `body` about version `version` (a tag or branch name): table records, then
// changelog records, then prose records, each in document order. `source` is the document's kind
// ("readme", "changelog", "docs", "wiki", "tag-message", "release"); `location` its place, to
// which " line <n>" is added per statement.
std::vector<Evidence> Scan(std::string_view body, std::string_view source,
                           std::string_view location, std::string_view version);

// How many distinct engine versions ("4.2") and series ("4.x") the text names, counted by their
// text. Code blocks and comments are left out; inline markup is kept, so "**Godot** 4.2" does
// not count.
int countEngineVersions(std::string_view text);

// Internal steps, exposed for tests.

// En and em dashes, the minus sign and the rightwards arrow become "-", a no-break space a
// blank, CR LF and then a lone CR a line feed.
std::string normalise(std::string_view text);
// Blanks HTML comments, fenced code blocks (with their fence lines) and indented code lines,
// keeping every line break.
std::string stripNoise(std::string_view text);
// Deletes "**", "__" and "`".
std::string stripInline(std::string_view text);
// The cells of a table row: the trimmed line must start with "|"; every leading and trailing "|"
// is stripped, the rest split at each "|" and each cell trimmed. No row: no cells.
std::vector<std::string> tableRow(std::string_view line);
// Whether every cell is two or more hyphens, optionally with a colon at either end.
bool isSeparatorRow(const std::vector<std::string>& cells);
// The bounds an engine cell states: a range "4.1 - 4.3", a series "4.x", an open range "4.2+",
// a list "4.1, 4.2, 4.3" or a single "4.2" (read as a minimum), after removing surrounding
// markup and a leading "Godot" or "Godot Engine".
std::optional<Bounds> boundsFromCell(std::string_view cell);
// Whether a version cell names `version`, and whether exactly (not through a series or range).
struct CellMatch {
  bool matches = false;
  bool exact = false;
};
CellMatch versionCellMatches(std::string_view cell, std::string_view version);
// The bounds and reason a prose line states, or nothing.
struct LineBounds {
  Bounds bounds;
  std::string why;
};
std::optional<LineBounds> boundsFromLine(std::string_view line);

}  // namespace cvn::discover
