#include "internal/discover/evidence.h"

#include <fmt/format.h>

#include <set>

#include "internal/discover/text.h"

namespace cvn::discover {

namespace {

constexpr std::size_t kExcerptBytes = 300;

// A bound number, or "?" for one lost to an overflow.
std::string Num(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string("?");
}

}  // namespace

std::string Bounds::String() const {
  const bool has_min = MinMajor.has_value() || MinMinor.has_value();
  const std::string min = has_min ? Num(MinMajor) + "." + Num(MinMinor) : "";
  if (!MaxMajor) {
    // A maximum minor without its major means nothing and is not shown.
    return has_min ? min + " or newer" : "";
  }
  if (!has_min) {
    return MaxMinor ? fmt::format("{}.{} or older", *MaxMajor, *MaxMinor)
                    : fmt::format("{}.x or older", *MaxMajor);
  }
  if (MaxMinor) {
    if (MinMajor == MaxMajor && MinMinor == MaxMinor) return min + " only";
    return fmt::format("{} to {}.{}", min, *MaxMajor, *MaxMinor);
  }
  if (MinMajor == MaxMajor && MinMinor == 0) return fmt::format("{}.x only", *MaxMajor);
  return fmt::format("{} to {}.x", min, *MaxMajor);
}

bool Bounds::sameAs(const Bounds& other) const { return *this == other; }

bool Bounds::empty() const { return !MinMajor && !MaxMajor; }

std::string_view String(Confidence c) {
  switch (c) {
    case Confidence::Strong:
      return "strong";
    case Confidence::Exact:
      return "exact";
    default:
      return "weak";
  }
}

int sourceRank(std::string_view source) {
  static constexpr std::string_view kOrder[] = {kSourceManifest, kSourceTag,  kSourceChangelog,
                                                kSourceReadme,   kSourceDocs, kSourceTagMessage,
                                                kSourceRelease,  kSourceWiki};
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i) {
    if (kOrder[i] == source) return i;
  }
  return 0;
}

std::string trimExcerpt(std::string_view text) {
  std::string s = CollapseSpace(text);
  if (s.size() <= kExcerptBytes) return s;
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(TrimRightUnicodeSpace(std::string_view(s).substr(0, cut)));
  out += "\u2026";
  return out;
}

std::vector<Evidence> dedupe(const std::vector<Evidence>& list) {
  std::vector<Evidence> out;
  std::set<std::string> seen;
  for (const Evidence& e : list) {
    std::string key = e.Source;
    key += '\0';
    key += e.Bounds.String();
    key += '\0';
    key += e.Excerpt;
    if (seen.insert(std::move(key)).second) out.push_back(e);
  }
  return out;
}

}  // namespace cvn::discover
