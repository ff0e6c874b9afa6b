#include "internal/discover/scan.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "internal/base/format.h"
#include "internal/discover/text.h"

namespace cvn::discover {

namespace {

// The scanner's patterns, compiled once.
struct Patterns {
  RE2 fence_line{R"((?m)^\s*(```|~~~))"};
  RE2 html_comment{R"((?s)<!--.*?-->)"};
  RE2 heading{R"((?m)^#{1,6}\s+(.*)$)"};
  RE2 inline_markup{R"((\*\*|__|`))"};
  RE2 separator_cell{R"(^:?-{2,}:?$)"};
  RE2 engine_header{R"((?i)godot|engine)"};
  RE2 version_header{R"((?i)^\s*(?:module|plugin|add-?on|this)?\s*(?:version|release|tag)\s*$)"};
  RE2 engine_anywhere{R"((?i)godot(?:\s+engine)?[\s:_.v-]*?(\d+)\.(\d+)\b)"};
  RE2 module_header{R"((?i)\bmodules?\b)"};
  RE2 extension_header{R"((?i)gd-?extension|extension|asset\s*-?lib|add-?on|plugin)"};
  RE2 leading_version{R"((?i)^v?(\d+(?:\.(?:\d+|x))*))"};
  RE2 range_cell{R"((?i)^v?(\d+(?:\.(?:\d+|x))*)\s*(?:-|to|\.\.\.?)\s*v?(\d+(?:\.(?:\d+|x))*))"};
  RE2 engine_prefix{R"((?i)^godot(?:\s+engine)?[\s:_.-]*)"};
  RE2 changelog_heading{R"((?i)^\s*\[?v?(\d+\.\d+(?:\.\d+)?)\]?)"};
  RE2 line_suffix{R"(^(.*) line (\d+)$)"};
  RE2 prose_range{
      R"((?i)godot(?:\s+engine)?[\s:_.v-]*?(\d+)\.(\d+)\b\s*(?:-{1,2}|to|through|\.\.\.?|until)\s*v?(\d+)\.(\d+)\b)"};
  RE2 prose_series{R"((?i)godot(?:\s+engine)?[\s:_.v-]*?(\d+)\.x\b)"};
  RE2 prose_only{R"((?i)\bonly\b)"};
  RE2 prose_maximum{R"((?i)(?:up\s+to|at\s+most|no\s+newer\s+than|maximum|max\.?)\s+)"
                    R"(godot(?:\s+engine)?[\s:_.v-]*?(\d+)\.(\d+)\b)"};
  RE2 prose_requirement{
      R"((?i)(?:require(?:s|d|ment)?|need(?:s|ed)?|minimum|min\.?|target(?:s|ed|ing)?|built\s+for|designed\s+for|compatible\s+with|works\s+with|support(?:s|ed|ing)?|tested\s+(?:on|with)|for)\s+)"
      R"(godot(?:\s+engine)?[\s:_.v-]*?(\d+)\.(\d+)\b)"
      R"(\s*(\+|or\s+(?:later|newer|above|higher|up))?)"};
  // Engine cell forms, tried in this order on the whole cleaned cell.
  RE2 cell_range{R"(^v?(\d+)\.(\d+)\s*(?:-|to|\.\.\.?)\s*v?(\d+)\.(\d+)$)"};
  RE2 cell_series{R"((?i)^v?(\d+)\.x$)"};
  RE2 cell_open{
      R"((?i)^v?(\d+)\.(\d+)\s*(?:\+|or\s+(?:higher|newer|later|above|up)|and\s+(?:higher|newer|later|above))$)"};
  RE2 cell_list{R"(^v?(\d+)\.(\d+)(?:\s*,\s*v?(?:\d+)\.(?:\d+))*\s*,\s*v?(\d+)\.(\d+)$)"};
  RE2 cell_single{R"(^v?(\d+)\.(\d+)(?:\.\d+)?$)"};
};

const Patterns& P() {
  static const Patterns* const p = new Patterns();
  return *p;
}

using Piece = re2::StringPiece;

std::string_view View(const Piece& p) { return std::string_view(p.data(), p.size()); }

// The first match of `re` in `text` and its groups (group 0 is the whole match).
bool Find(const RE2& re, std::string_view text, std::vector<Piece>* groups) {
  groups->assign(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1, Piece());
  return re.Match(Piece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups->data(),
                  static_cast<int>(groups->size()));
}

bool Found(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(Piece(text.data(), text.size()), re);
}

// A decimal number as a signed 64-bit value; absent when it does not fit (or is not a number).
std::optional<std::int64_t> Num(std::string_view digits) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return v;
}

void SetMin(Bounds& b, std::string_view major, std::string_view minor) {
  b.MinMajor = Num(major);
  b.MinMinor = Num(minor);
}

// A maximum minor without its major means nothing, so it is kept only with one.
void SetMax(Bounds& b, std::string_view major, std::optional<std::string_view> minor) {
  b.MaxMajor = Num(major);
  if (b.MaxMajor && minor) b.MaxMinor = Num(*minor);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Trim white space, the markup characters `*_ at both ends, then white space again.
std::string_view StripCellMarkup(std::string_view cell) {
  return TrimUnicodeSpace(TrimChars(TrimUnicodeSpace(cell), "`*_"));
}

std::string normVersionCell(std::string_view cell) {
  return std::string(TrimUnicodeSpace(AsciiLower(StripCellMarkup(cell))));
}

std::string versionToken(std::string_view version) {
  const std::string norm = normVersionCell(version);
  std::vector<Piece> g;
  if (!Find(P().leading_version, norm, &g)) return "";
  return std::string(View(g[1]));
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Compares versions part by part. A missing or non-numeric part of `a` counts 0; a part of `b`
// that is "x" counts `x`, a missing or non-numeric one 0.
int cmpVersion(std::string_view a, std::string_view b, std::int64_t x) {
  const auto pa = SplitDots(a);
  const auto pb = SplitDots(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t va = i < pa.size() ? Num(pa[i]).value_or(0) : 0;
    std::int64_t vb = 0;
    if (i < pb.size()) vb = pb[i] == "x" ? x : Num(pb[i]).value_or(0);
    if (va != vb) return va < vb ? -1 : 1;
  }
  return 0;
}

bool withinVersionRange(std::string_view v, std::string_view low, std::string_view high) {
  return cmpVersion(v, low, 0) >= 0 &&
         cmpVersion(v, high, std::numeric_limits<std::int64_t>::max()) <= 0;
}

std::string WithLine(std::string_view location, std::size_t line) {
  return fmt::format("{} line {}", location, line);
}

// A table row of the text: its cells, parsed once per line.
struct Row {
  std::vector<std::string> cells;
};

// A table found in the text: where its data rows lie and which columns it is read by.
struct Table {
  const std::vector<std::string>* header;
  std::size_t first;  // the data rows are [first, end)
  std::size_t end;
  std::size_t version_col;
  std::vector<std::size_t> engine_cols;
  std::size_t preferred;  // one of engine_cols
};

// The end of the data rows starting at `first`: consecutive lines with at least two cells.
std::size_t tableRows(const std::vector<Row>& rows, std::size_t first) {
  std::size_t end = first;
  while (end < rows.size() && rows[end].cells.size() >= 2) ++end;
  return end;
}

// The first header cell that names a version column.
std::optional<std::size_t> VersionCol(const std::vector<std::string>& header) {
  for (std::size_t c = 0; c < header.size(); ++c) {
    if (Found(P().version_header, header[c])) return c;
  }
  return std::nullopt;
}

// The columns whose header names an engine.
std::vector<std::size_t> headerEngineCols(const std::vector<std::string>& header,
                                          std::size_t version_col) {
  std::vector<std::size_t> cols;
  for (std::size_t c = 0; c < header.size(); ++c) {
    if (c != version_col && Found(P().engine_header, header[c])) cols.push_back(c);
  }
  return cols;
}

// The columns, up to the longest row, whose non-blank cells all name an engine version (and
// that have at least one).
std::vector<std::size_t> cellEngineCols(const std::vector<Row>& rows, std::size_t first,
                                        std::size_t end, std::size_t version_col) {
  std::size_t longest = 0;
  for (std::size_t r = first; r < end; ++r) longest = std::max(longest, rows[r].cells.size());
  std::vector<std::size_t> cols;
  for (std::size_t c = 0; c < longest; ++c) {
    if (c == version_col) continue;
    bool any = false, all = true;
    for (std::size_t r = first; r < end && all; ++r) {
      const auto& cells = rows[r].cells;
      if (c >= cells.size() || TrimUnicodeSpace(cells[c]).empty()) continue;
      any = true;
      all = Found(P().engine_anywhere, cells[c]);
    }
    if (any && all) cols.push_back(c);
  }
  return cols;
}

// The engine column for engine modules (rather than extensions, add-ons or plugins), else the
// first one.
std::size_t preferredEngineCol(const std::vector<std::string>& header,
                               const std::vector<std::size_t>& engine_cols) {
  for (std::size_t c : engine_cols) {
    if (c < header.size() && Found(P().module_header, header[c]) &&
        !Found(P().extension_header, header[c])) {
      return c;
    }
  }
  return engine_cols.front();
}

// Whether line `i` heads a table: at least two cells, and a separator row next.
bool IsTableHeader(const std::vector<Row>& rows, std::size_t i) {
  return rows[i].cells.size() >= 2 && isSeparatorRow(rows[i + 1].cells);
}

// The table whose header is line `i`, or none when its lines make no table with a version
// column and an engine column. `read` marks the data rows of the tables found so far, and gets
// this one's.
std::optional<Table> TableAt(const std::vector<Row>& rows, std::size_t i, std::vector<bool>& read) {
  const std::vector<std::string>& header = rows[i].cells;
  const std::size_t first = i + 2;
  if (first < rows.size() && read[first]) return std::nullopt;
  const std::size_t end = tableRows(rows, first);
  if (first == end) return std::nullopt;
  const std::optional<std::size_t> version_col = VersionCol(header);
  if (!version_col) return std::nullopt;
  for (std::size_t r = first; r < end; ++r) read[r] = true;

  std::vector<std::size_t> engine_cols = headerEngineCols(header, *version_col);
  if (engine_cols.empty()) engine_cols = cellEngineCols(rows, first, end, *version_col);
  if (engine_cols.empty()) return std::nullopt;
  const std::size_t preferred = preferredEngineCol(header, engine_cols);
  return Table{&header, first, end, *version_col, std::move(engine_cols), preferred};
}

// How each data row's version cell matches `version`, and whether any names it exactly.
std::pair<std::vector<CellMatch>, bool> VersionMatches(const std::vector<Row>& rows, const Table& t,
                                                       std::string_view version) {
  std::vector<CellMatch> matches(t.end - t.first);
  bool any_exact = false;
  for (std::size_t r = t.first; r < t.end; ++r) {
    const auto& cells = rows[r].cells;
    if (t.version_col >= cells.size()) continue;
    matches[r - t.first] = versionCellMatches(cells[t.version_col], version);
    any_exact = any_exact || (matches[r - t.first].matches && matches[r - t.first].exact);
  }
  return {std::move(matches), any_exact};
}

// Why a row's engine cell counts, and how much: a series or range row counts less when another
// row names the version exactly, and any column but the preferred one counts less.
void ExplainTableCell(const Table& t, const std::string& version_cell, std::size_t c,
                      const CellMatch& m, bool any_exact, Evidence& e) {
  e.Why = "support table row for " + version_cell;
  e.Confidence = Confidence::Exact;
  if (!m.exact) {
    if (any_exact) {
      e.Why += ", a series this release belongs to; a row elsewhere names it exactly";
      e.Confidence = Confidence::Strong;
    } else {
      e.Why += ", the series this release belongs to";
    }
  }
  if (c == t.preferred) return;
  // A column found by its cells beyond the header's last cell has no header text; it is named by
  // its position.
  const std::vector<std::string>& header = *t.header;
  if (c < header.size()) {
    e.Why +=
        ", from the " + Quote(TrimUnicodeSpace(header[c])) + " column rather than the module one";
  } else {
    e.Why += fmt::format(", from column {} rather than the module one", c + 1);
  }
  e.Confidence = Confidence::Strong;
}

// One record per engine cell with bounds in each data row whose version cell matches.
void TableEvidence(const std::vector<std::string_view>& lines, const std::vector<Row>& rows,
                   const Table& t, std::string_view source, std::string_view location,
                   std::string_view version, std::vector<Evidence>& out) {
  const auto [matches, any_exact] = VersionMatches(rows, t, version);
  for (std::size_t r = t.first; r < t.end; ++r) {
    const CellMatch m = matches[r - t.first];
    if (!m.matches) continue;
    const auto& cells = rows[r].cells;
    for (std::size_t c : t.engine_cols) {
      if (c >= cells.size()) continue;
      std::optional<Bounds> b = boundsFromCell(cells[c]);
      if (!b) continue;
      Evidence e;
      e.Bounds = *b;
      e.Source = std::string(source);
      e.Scope = Scope::ModuleScope;
      e.Prose = false;
      e.Location = WithLine(location, r + 1);
      e.Excerpt = trimExcerpt(lines[r]);
      ExplainTableCell(t, cells[t.version_col], c, m, any_exact, e);
      out.push_back(std::move(e));
    }
  }
}

void scanTables(const std::vector<std::string_view>& lines, std::string_view source,
                std::string_view location, std::string_view version, std::vector<Evidence>& out) {
  const std::size_t n = lines.size();
  std::vector<Row> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i].cells = tableRow(lines[i]);
  // A line already read as a data row of a table is not read again by a table whose header lies
  // inside that one's body (a header-like line followed by a separator within a table body is a
  // row of it, as markdown renders it). This keeps the scan linear in the text.
  std::vector<bool> read(n, false);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (!IsTableHeader(rows, i)) continue;
    const std::optional<Table> t = TableAt(rows, i, read);
    // The search for the next header resumes after the separator, so data rows are candidates
    // themselves and a separator is never a header.
    ++i;
    if (t) TableEvidence(lines, rows, *t, source, location, version, out);
  }
}

void scanProse(std::string_view text, std::string_view source, std::string_view location,
               std::vector<Evidence>& out) {
  const std::vector<std::string_view> lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view trimmed = TrimUnicodeSpace(lines[i]);
    if (trimmed.empty() || trimmed.front() == '|') continue;
    std::optional<LineBounds> lb = boundsFromLine(lines[i]);
    if (!lb) continue;
    Evidence e;
    e.Bounds = lb->bounds;
    e.Source = std::string(source);
    e.Scope = Scope::ModuleScope;
    e.Confidence = Confidence::Strong;
    e.Prose = true;
    e.Location = WithLine(location, i + 1);
    e.Excerpt = trimExcerpt(lines[i]);
    e.Why = std::move(lb->why);
    out.push_back(std::move(e));
  }
}

// `loc` ("<x> line <n>") as "<location> line <offset + n>"; unchanged when it has no line.
std::string shiftLine(const std::string& loc, std::string_view location, std::size_t offset) {
  std::vector<Piece> g;
  if (!Find(P().line_suffix, loc, &g)) return loc;
  const std::optional<std::int64_t> line = Num(View(g[2]));
  if (!line) return loc;
  return fmt::format("{} line {}", location, static_cast<std::int64_t>(offset) + *line);
}

void scanChangelog(std::string_view text, std::string_view source, std::string_view location,
                   std::string_view version, std::vector<Evidence>& out) {
  const Patterns& p = P();
  struct Heading {
    std::size_t start, end;
    std::string_view title;
  };
  std::vector<Heading> headings;
  const Piece whole(text.data(), text.size());
  Piece g[2];
  std::size_t pos = 0;
  while (pos <= text.size() && p.heading.Match(whole, pos, text.size(), RE2::UNANCHORED, g, 2)) {
    const auto start = static_cast<std::size_t>(g[0].data() - text.data());
    const std::size_t end = start + g[0].size();
    headings.push_back({start, end, View(g[1])});
    pos = end > start ? end : end + 1;
  }
  if (headings.empty()) return;

  std::string_view wanted = TrimUnicodeSpace(version);
  std::string wanted_lower = AsciiLower(wanted);
  if (wanted_lower.starts_with('v')) wanted_lower.erase(0, 1);

  // Line breaks before the end of the heading being looked at, counted as the loop goes.
  std::size_t breaks = 0;
  std::size_t counted_to = 0;
  for (std::size_t h = 0; h < headings.size(); ++h) {
    breaks += static_cast<std::size_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                   text.begin() + static_cast<std::ptrdiff_t>(headings[h].end), '\n'));
    counted_to = headings[h].end;
    const std::string title(TrimUnicodeSpace(headings[h].title));
    const std::string lower = AsciiLower(title);
    if (lower.find("unreleased") != std::string::npos ||
        lower.find("unpublished") != std::string::npos) {
      continue;
    }
    std::vector<Piece> m;
    if (!Find(p.changelog_heading, title, &m) || AsciiLower(View(m[1])) != wanted_lower) continue;

    const std::size_t sec_end = h + 1 < headings.size() ? headings[h + 1].start : text.size();
    const std::string_view section = text.substr(headings[h].end, sec_end - headings[h].end);
    const std::size_t offset = breaks;
    std::vector<Evidence> found;
    scanProse(section, source, location, found);
    for (Evidence& e : found) {
      e.Confidence = Confidence::Exact;
      e.Why = "the " + title + " section of the changelog";
      e.Location = shiftLine(e.Location, location, offset);
      out.push_back(std::move(e));
    }
  }
}

// The text after normalise and stripNoise.
std::string Clean(std::string_view body) { return stripNoise(normalise(body)); }

}  // namespace

std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\u2013") || rest.starts_with("\u2014") || rest.starts_with("\u2212") ||
        rest.starts_with("\u2192")) {
      out += '-';
      i += 2;
    } else if (rest.starts_with("\u00a0")) {
      out += ' ';
      i += 1;
    } else if (rest.starts_with("\r\n")) {
      out += '\n';
      i += 1;
    } else if (rest.front() == '\r') {
      out += '\n';
    } else {
      out += rest.front();
    }
  }
  return out;
}

std::string stripNoise(std::string_view text) {
  const Patterns& p = P();
  // HTML comments become as many line feeds as they hold.
  std::string uncommented;
  uncommented.reserve(text.size());
  const Piece whole(text.data(), text.size());
  Piece m;
  std::size_t pos = 0;
  while (pos < text.size() &&
         p.html_comment.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    uncommented.append(text.substr(pos, start - pos));
    uncommented.append(static_cast<std::size_t>(std::count(m.begin(), m.end(), '\n')), '\n');
    pos = start + m.size();
  }
  if (pos < text.size()) uncommented.append(text.substr(pos));

  std::string out;
  out.reserve(uncommented.size());
  bool fence = false;
  bool first = true;
  for (std::string_view line : SplitLines(uncommented)) {
    if (!first) out += '\n';
    first = false;
    if (Found(p.fence_line, line)) {
      fence = !fence;
      continue;
    }
    if (fence) continue;
    if (line.starts_with("    ")) {
      const std::string_view trimmed = TrimUnicodeSpace(line);
      if (!trimmed.empty() && trimmed.front() != '-' && trimmed.front() != '*' &&
          trimmed.front() != '|') {
        continue;  // an indented code block
      }
    }
    out.append(line);
  }
  return out;
}

std::string stripInline(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, P().inline_markup, "");
  return out;
}

std::vector<std::string> tableRow(std::string_view line) {
  std::string_view s = TrimUnicodeSpace(line);
  if (!s.starts_with('|')) return {};
  s = TrimChars(s, "|");
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = s.find('|', start);
    const std::string_view cell =
        bar == std::string_view::npos ? s.substr(start) : s.substr(start, bar - start);
    cells.emplace_back(TrimUnicodeSpace(cell));
    if (bar == std::string_view::npos) return cells;
    start = bar + 1;
  }
}

bool isSeparatorRow(const std::vector<std::string>& cells) {
  if (cells.empty()) return false;
  return std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
    return Found(P().separator_cell, TrimUnicodeSpace(c));
  });
}

std::optional<Bounds> boundsFromCell(std::string_view cell) {
  const Patterns& p = P();
  std::string_view s = StripCellMarkup(cell);
  if (s.empty()) return std::nullopt;
  std::vector<Piece> g;
  if (Find(p.engine_prefix, s, &g)) s = TrimUnicodeSpace(s.substr(g[0].size()));
  if (s.empty()) return std::nullopt;

  Bounds b;
  if (Find(p.cell_range, s, &g)) {
    SetMin(b, View(g[1]), View(g[2]));
    SetMax(b, View(g[3]), View(g[4]));
  } else if (Find(p.cell_series, s, &g)) {
    SetMin(b, View(g[1]), "0");
    SetMax(b, View(g[1]), std::nullopt);
  } else if (Find(p.cell_open, s, &g)) {
    SetMin(b, View(g[1]), View(g[2]));
  } else if (Find(p.cell_list, s, &g)) {
    SetMin(b, View(g[1]), View(g[2]));
    SetMax(b, View(g[3]), View(g[4]));
  } else if (Find(p.cell_single, s, &g)) {
    SetMin(b, View(g[1]), View(g[2]));
  } else {
    return std::nullopt;
  }
  return b;
}

CellMatch versionCellMatches(std::string_view cell, std::string_view version) {
  const Patterns& p = P();
  const std::string number = versionToken(version);
  const std::string text = normVersionCell(cell);
  if (number.empty() || text.empty()) return {};
  std::vector<Piece> g;
  if (Find(p.range_cell, text, &g)) {
    return {withinVersionRange(number, View(g[1]), View(g[2])), false};
  }
  if (!Find(p.leading_version, text, &g)) return {};
  const std::string_view lead = View(g[1]);
  if (lead == number) return {true, true};
  if (lead.ends_with(".x")) {
    return {std::string_view(number).starts_with(lead.substr(0, lead.size() - 1)), false};
  }
  return {};
}

std::optional<LineBounds> boundsFromLine(std::string_view line) {
  const Patterns& p = P();
  std::vector<Piece> g;
  LineBounds lb;
  if (Find(p.prose_range, line, &g)) {
    SetMin(lb.bounds, View(g[1]), View(g[2]));
    SetMax(lb.bounds, View(g[3]), View(g[4]));
    lb.why = "a stated range";
  } else if (Find(p.prose_series, line, &g)) {
    SetMin(lb.bounds, View(g[1]), "0");
    if (Found(p.prose_only, line)) {
      SetMax(lb.bounds, View(g[1]), std::nullopt);
      lb.why = "a series named as the only one supported";
    } else {
      lb.why = "a series, read as its first minor";
    }
  } else if (Find(p.prose_maximum, line, &g)) {
    SetMax(lb.bounds, View(g[1]), View(g[2]));
    lb.why = "a stated maximum";
  } else if (Find(p.prose_requirement, line, &g)) {
    SetMin(lb.bounds, View(g[1]), View(g[2]));
    lb.why = "a stated requirement";
  } else {
    return std::nullopt;
  }
  return lb;
}

std::vector<Evidence> Scan(std::string_view body, std::string_view source,
                           std::string_view location, std::string_view version) {
  const std::string text = stripInline(Clean(body));
  std::vector<Evidence> out;
  scanTables(SplitLines(text), source, location, version, out);
  scanChangelog(text, source, location, version, out);
  scanProse(text, source, location, out);
  return out;
}

int countEngineVersions(std::string_view text) {
  const Patterns& p = P();
  const std::string clean = Clean(text);
  const Piece whole(clean.data(), clean.size());
  std::set<std::string> seen;
  Piece g[3];
  for (std::size_t pos = 0; pos < clean.size() && p.engine_anywhere.Match(whole, pos, clean.size(),
                                                                          RE2::UNANCHORED, g, 3);) {
    seen.insert(std::string(View(g[1])) + "." + std::string(View(g[2])));
    pos = static_cast<std::size_t>(g[0].data() - clean.data()) +
          std::max<std::size_t>(g[0].size(), 1);
  }
  for (std::size_t pos = 0; pos < clean.size() && p.prose_series.Match(whole, pos, clean.size(),
                                                                       RE2::UNANCHORED, g, 2);) {
    seen.insert(std::string(View(g[1])) + ".x");
    pos = static_cast<std::size_t>(g[0].data() - clean.data()) +
          std::max<std::size_t>(g[0].size(), 1);
  }
  return static_cast<int>(seen.size());
}

}  // namespace cvn::discover
