/*
 * Turns the evidence about one module version into a candidate that carries either applied bounds
 * or suggestions with a note. Resolve filters and adjusts copies of the records, sorts them with
 * sortEvidence, then walks the exact ones, returning at once on an authoritative record and
 * otherwise comparing those it gathered. The later steps rely on that sort, since the front record
 * is the one applied or quoted in the note. No state is shared, and the caller's list stays
 * unchanged.
 */
#include "internal/discover/candidate.h"

#include <fmt/format.h>

#include <algorithm>

namespace cvn::discover {

namespace {

constexpr std::size_t kMaxSuggestions = 5;

bool Authoritative(const Evidence& e) {
  return e.Source == kSourceManifest || e.Source == kSourceTag;
}

void Apply(ModuleCandidate& c, const Evidence& e) {
  c.Bounds = e.Bounds;
  c.Source = e.Source;
  c.Evidence = e;
}

// The first five distinct records of the sorted list; absent when there are none.
std::optional<std::vector<Evidence>> capSuggestions(const std::vector<Evidence>& sorted) {
  // Repeats go before the cut, so they do not use up any of the five places.
  std::vector<Evidence> out = dedupe(sorted);
  if (out.empty()) return std::nullopt;
  if (out.size() > kMaxSuggestions) out.resize(kMaxSuggestions);
  return out;
}

}  // namespace

void sortEvidence(std::vector<Evidence>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Evidence& a, const Evidence& b) {
    if (a.Confidence != b.Confidence) return a.Confidence > b.Confidence;
    if (a.Scope != b.Scope) return a.Scope == Scope::VersionScope;
    return sourceRank(a.Source) < sourceRank(b.Source);
  });
}

ModuleCandidate Resolve(std::string_view name, std::string_view kind,
                        const std::vector<Evidence>& evidence) {
  ModuleCandidate c;
  c.Version = std::string(name);
  c.Kind = std::string(kind);
  c.Ref = kind == kRefBranch ? "refs/heads/" + std::string(name) : std::string(name);

  std::vector<Evidence> kept;
  for (const Evidence& e : evidence) {
    if (e.Bounds.empty()) continue;
    Evidence copy = e;
    // Must happen before sorting and matching: otherwise a module-wide statement from a manifest
    // could be applied as exact.
    if (copy.Confidence == Confidence::Exact && copy.Scope == Scope::ModuleScope) {
      copy.Confidence = Confidence::Strong;
    }
    kept.push_back(std::move(copy));
  }
  if (kept.empty()) return c;
  sortEvidence(kept);

  // Points into kept, which must not be changed or sorted again while these are in use.
  std::vector<const Evidence*> exact;
  for (const Evidence& e : kept) {
    if (e.Confidence != Confidence::Exact) continue;
    if (Authoritative(e)) {
      Apply(c, e);
      return c;
    }
    exact.push_back(&e);
  }

  if (!exact.empty()) {
    // A single exact record agrees with itself and is applied.
    const bool agree = std::all_of(exact.begin(), exact.end(), [&](const Evidence* e) {
      return e->Bounds.sameAs(exact.front()->Bounds);
    });
    if (agree) {
      Apply(c, *exact.front());
      return c;
    }
    // Disagreement takes at least two records, so exact[1] exists.
    c.Note = fmt::format("{} and {} disagree about which Godot {} needs", exact[0]->Source,
                         exact[1]->Source, name);
    c.Suggestions = capSuggestions(kept);
    return c;
  }

  c.Suggestions = capSuggestions(kept);
  if (c.Suggestions) {
    const Evidence& first = c.Suggestions->front();
    c.Note = fmt::format(
        "{} says {} ({}), which describes the module rather than naming {}; accept it to apply",
        first.Source, first.Bounds.String(), first.Location, name);
  }
  return c;
}

}  // namespace cvn::discover
