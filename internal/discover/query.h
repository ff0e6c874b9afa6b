// What a caller asks of discovery: which engine repository an engine discovery reads
// (NamesEngineRepository), and what a module discovery is to do (ModuleOptions). The Discoverer
// (discoverer.h) answers with the candidates of candidate.h.
//
// Thread-safety: values and pure functions; use from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace cvn::discover {

// Whether a request's engine repository names one: anything but white space. A repository that
// does not is the discoverer's EngineRepo, and a caller that records where versions came from
// records "" (the configured repository) for it, never the blank text.
bool NamesEngineRepository(std::string_view repository);

// What module discovery is asked to do (Discoverer::ModuleVersions).
struct ModuleOptions {
  // Version labels the catalog already has: such refs are examined but never deep-scanned.
  std::set<std::string> Known;
  // Read documentation, tag messages, the wiki (with Wiki) and release notes.
  bool Deep = false;
  // With Deep, also read the module's wiki.
  bool Wiki = false;
  // Most tags deep-scanned in one call; 0 or less means 200.
  int MaxTags = 0;
  // Most branches examined, and most deep-scanned, in one call; 0 or less means 50.
  int MaxBranches = 0;
  // Report the module directory the default branch's register_types.h asks for.
  bool Directory = false;
};

}  // namespace cvn::discover
