// Module selection: Registry::Select, SelectPublic and the SelectionError they fail with.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/registry/registry.h"

namespace cvn::registry {

namespace {

// The catalog's error values, held by reference so identity tests match the catalog's own.
const cvn::Error& kErrUnknownModule = catalog::ErrUnknownModule;
const cvn::Error& kErrModuleNotOffered = catalog::ErrModuleNotOffered;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// The number of runes in `s`, counting each byte that does not continue a UTF-8 sequence as the
// start of one (so an invalid byte counts as a rune).
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// The state of one selection walk.
struct selector {
  std::map<std::string, catalog::Entry> entries;  // by name
  std::map<std::string, std::string> refs;        // requested refs, non-empty only
  std::map<std::string, std::string> versions;    // requested versions, non-empty only
  std::set<std::string> explicit_names;           // names the request lists
  std::set<std::string> in_progress;
  std::set<std::string> done;
  std::vector<Selection> result;
  std::vector<std::string> missing;         // names missing from the catalog
  std::vector<std::string> cycles;          // names at which a cycle closed
  std::vector<std::string> not_at_version;  // names not offered at the requested version
  std::vector<std::string> no_default;      // names without a default offer

  // Depth first: every module's requirements are appended before the module itself.
  void visit(const std::string& name) {
    if (done.contains(name)) return;
    if (in_progress.contains(name)) {
      cycles.push_back(name);
      return;
    }
    auto it = entries.find(name);
    if (it == entries.end()) {
      missing.push_back(name);
      done.insert(name);
      return;
    }
    const catalog::Entry& entry = it->second;
    auto version = versions.find(name);
    const std::string requested = version == versions.end() ? "" : version->second;
    std::optional<catalog::Offer> offer = entry.Offer(requested);
    if (!offer) {
      (requested.empty() ? no_default : not_at_version).push_back(name);
      done.insert(name);
      return;
    }

    in_progress.insert(name);
    std::vector<std::string> requires_ = offer->Requires;
    std::sort(requires_.begin(), requires_.end());
    for (const std::string& r : requires_) visit(r);
    in_progress.erase(name);

    Selection sel;
    sel.Entry = entry;
    sel.Entry.Version = offer->Version;
    sel.Entry.Ref = entry.PinnedCommit.empty() ? offer->Ref : entry.PinnedCommit;
    sel.Entry.Requires = offer->Requires;
    sel.Entry.Offers.clear();
    auto ref = refs.find(name);
    if (ref != refs.end()) {
      sel.Ref = ref->second;
    } else if (!entry.PinnedCommit.empty()) {
      sel.Ref = entry.PinnedCommit;
    } else {
      sel.Ref = offer->Ref;
    }
    sel.Explicit = explicit_names.contains(name);
    result.push_back(std::move(sel));
    done.insert(name);
  }
};

std::string SelectionError::Error() const {
  std::string out = fmt::format("Godot {}.{} does not offer every selected module:", Major, Minor);
  for (const std::string& name : Names) {
    auto it = Detail.find(name);
    std::string_view detail =
        it == Detail.end() || it->second.empty() ? std::string_view("not offered") : it->second;
    out += "\n  ";
    out += name;
    for (std::size_t n = RuneCount(name); n < 22; ++n) out.push_back(' ');
    out.push_back(' ');
    out.append(detail);
  }
  return out;
}

bool SelectionError::Is(const cvn::Error& target) const {
  if (target.SameAs(kErrUnknownModule)) return !Unknown.empty();
  if (target.SameAs(kErrModuleNotOffered)) return Unknown.size() < Names.size();
  return false;
}

cvn::Error SelectionError::ToError() const {
  const bool unknown = Is(kErrUnknownModule);
  const bool not_offered = Is(kErrModuleNotOffered);
  return cvn::Error::WithPayload(
      *this, Error(),
      {unknown ? &kErrUnknownModule : nullptr, not_offered ? &kErrModuleNotOffered : nullptr});
}

std::vector<std::string> dedupe(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

cvn::Error versionError(int major, int minor, const std::map<std::string, catalog::Entry>& entries,
                        const std::vector<std::string>& not_at_version,
                        const std::vector<std::string>& no_default) {
  SelectionError err;
  err.Major = major;
  err.Minor = minor;
  auto versions_of = [&](const std::string& name) {
    auto it = entries.find(name);
    return it == entries.end() ? std::vector<std::string>() : it->second.OfferVersions();
  };
  for (const std::string& name : dedupe(not_at_version)) {
    std::vector<std::string> offered = versions_of(name);
    err.Detail[name] = offered.empty() ? "is offered at no version"
                                       : "is not offered at that version; this engine offers " +
                                             Join(offered, ", ");
    err.Names.push_back(name);
  }
  for (const std::string& name : dedupe(no_default)) {
    err.Detail[name] = "is published only as a moving branch (" + Join(versions_of(name), ", ") +
                       "); choose a version explicitly";
    err.Names.push_back(name);
  }
  std::sort(err.Names.begin(), err.Names.end());
  return err.ToError();
}

cvn::Error Registry::explain(const Context& ctx, int major, int minor,
                             const std::vector<std::string>& names) const {
  if (!Catalog) return cvn::Error("registry: no catalog is configured");
  SelectionError err;
  err.Major = major;
  err.Minor = minor;
  err.Names = names;
  for (const std::string& name : names) {
    Result<catalog::Entry> entry = Catalog->ModuleFor(ctx, major, minor, name);
    if (entry.has_value()) {
      err.Detail[name] = "was added to the list during this request; retry";
    } else if (const auto* not_offered = As<catalog::NotOfferedError>(entry.error())) {
      err.Detail[name] = not_offered->Requirement();
    } else if (cvn::Is(entry.error(), kErrUnknownModule)) {
      err.Detail[name] = "unknown module";
      err.Unknown.push_back(name);
    } else {
      return Wrap(entry.error(),
                  fmt::format("check module {} against Godot {}.{}", Quote(name), major, minor));
    }
  }
  return err.ToError();
}

Result<std::vector<Selection>> Registry::Select(const Context& ctx, int major, int minor,
                                                const std::vector<spec::ModuleRef>& modules) const {
  if (!Catalog) return cvn::Error("registry: no catalog is configured");
  if (modules.empty()) return std::vector<Selection>();
  CVN_ASSIGN_OR_RETURN(std::vector<catalog::Entry> entries, Catalog->ModulesFor(ctx, major, minor));

  selector s;
  for (catalog::Entry& e : entries) {
    std::string name = e.Name;
    s.entries.insert_or_assign(std::move(name), std::move(e));
  }
  std::vector<std::string> listed;
  listed.reserve(modules.size());
  for (const spec::ModuleRef& m : modules) {
    s.explicit_names.insert(m.Name);
    if (!m.Ref.empty()) s.refs[m.Name] = m.Ref;
    if (!m.Version.empty()) s.versions[m.Name] = m.Version;
    listed.push_back(m.Name);
  }
  std::sort(listed.begin(), listed.end());
  for (const std::string& name : listed) s.visit(name);

  if (!s.cycles.empty()) {
    return cvn::Error("modules form a requires cycle through " + Join(dedupe(s.cycles), ", "));
  }
  if (!s.missing.empty()) return explain(ctx, major, minor, dedupe(s.missing));
  if (!s.not_at_version.empty() || !s.no_default.empty()) {
    return versionError(major, minor, s.entries, s.not_at_version, s.no_default);
  }
  return std::move(s.result);
}

Result<std::vector<Selection>> Registry::SelectPublic(const Context& ctx, int major, int minor,
                                                      spec::BuildSpec spec) const {
  for (const spec::ModuleRef& m : spec.Modules) {
    if (!m.Ref.empty()) return cvn::Error("module ref overrides are not public inputs");
  }
  CVN_ASSIGN_OR_RETURN(std::vector<Selection> selections, Select(ctx, major, minor, spec.Modules));
  for (const Selection& sel : selections) {
    const std::string dest = CleanPath(sel.Entry.DestPath());
    const std::string leaf = BasePath(dest);
    auto unsupported = [&] {
      return cvn::Error("module " + Quote(sel.Entry.Name) + " has an unsupported destination");
    };
    if (DirPath(dest) != "modules") return unsupported();

    spec::BuildSpec probe = spec;
    probe.Options.reset();
    probe.ExtraSCons.clear();
    probe.Modules = {spec::ModuleRef{leaf, "", ""}};
    if (!spec::Validate(probe).has_value()) return unsupported();

    if (spec.Options) {
      auto opt = spec.Options->find("module_" + leaf + "_enabled");
      if (opt != spec.Options->end() && opt->second.is_string() &&
          opt->second.get<std::string>() == "disabled") {
        return cvn::Error("options disable selected module or dependency " + Quote(sel.Entry.Name));
      }
    }
  }
  return selections;
}

}  // namespace cvn::registry
