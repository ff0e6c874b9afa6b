// The two request hashes, computed the way the service computes them (the streaming JsonWriter
// feeding SHA-256 directly) against the obvious alternative (build a nlohmann::ordered_json
// document with the same members, dump it to a string, hash the string), in the same run:
//   - Revision of a 200-entry catalog snapshot (runs inside the admission lock);
//   - CacheKey of a build request with modules and options.
// Each baseline first checks once that it produces the same digest as the writer, so both sides
// hash the very same bytes (the data holds no characters the two encoders escape differently).
// The ratio of BM_*Baseline to BM_*Writer is the speed-up.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/catalog/catalog.h"
#include "internal/spec/options.h"
#include "internal/spec/spec.h"

namespace {

using cvn::catalog::Entry;
using cvn::catalog::Offer;
using cvn::catalog::Snapshot;
using cvn::spec::BuildSpec;
using cvn::spec::OptionDefinition;
using ojson = nlohmann::ordered_json;

// Varies each entry by its index so that optional members are both present and absent. Entry 0 has
// an empty Path, three offers and a PinnedCommit; entry 1 has a Path, two Requires, two offers and
// no PinnedCommit. The data depends on nothing but the count, so the writer and baseline
// benchmarks hash equal snapshots.
Snapshot MakeSnapshot(int entries) {
  Snapshot s;
  s.VersionID = 12;
  s.Name = "4.3-stable";
  s.Repo = "https://github.example.org/engine/engine.git";
  s.Ref = "4.3-stable";
  s.Major = 4;
  s.Minor = 3;
  s.Options = cvn::spec::PublicOptions();
  s.SchemaVersion = cvn::catalog::kSnapshotSchemaVersion;
  s.Platform = "linuxbsd";
  s.Arch = "x86_64";
  s.Runtime = "standard";
  for (int i = 0; i < entries; ++i) {
    Entry e;
    // Starting at 1000 keeps the names equally long: 200 entries run from module_1000 to
    // module_1199.
    e.Name = "module_" + std::to_string(1000 + i);
    e.Endpoint = "https://git.example.org/modules/" + e.Name + ".git";
    e.Path = i % 3 == 0 ? "" : "modules/" + e.Name;
    e.Description = "Adds the " + e.Name +
                    " nodes and resources to the engine, with editor plugins and documentation.";
    // SnapshotJson never writes this member, so the digests agree only as long as Revision leaves
    // it out too.
    e.DonationURL = "https://donate.example.org/" + e.Name;
    e.Version = "2." + std::to_string(i % 7) + ".0";
    e.Ref = "v" + e.Version;
    if (i % 4 == 1) e.Requires = {"module_1000", "module_1001"};
    e.Offers.push_back(Offer{e.Version, e.Ref, e.Requires, i % 5 == 0, false});
    e.Offers.push_back(Offer{"1.9.3", "v1.9.3", {}, false, false});
    if (i % 2 == 0) e.Offers.push_back(Offer{"main", "refs/heads/main", {}, false, true});
    if (i % 6 == 0) e.PinnedCommit = std::string(40, 'a');
    s.Entries.push_back(std::move(e));
  }
  return s;
}

BuildSpec MakeSpec() {
  BuildSpec s;
  // Two texts and a boolean, so both branches of Scalar run.
  s.Options = cvn::spec::Options{{"optimize", "speed"}, {"lto", "full"}, {"vulkan", false}};
  s.GodotVersionID = 12;
  s.CatalogRevision = std::string(64, 'c');
  s.GodotRef = "4.3-stable";
  s.Platform = "linuxbsd";
  s.Arch = "x86_64";
  s.Target = "template_release";
  for (const char* name : {"zeta", "spine", "fmod", "alpha", "terrain", "voxel"}) {
    s.Modules.push_back({name, "1.2.0", ""});
  }
  s.DisableDefaultModules = true;
  return s;
}

// The baseline encoders: the same members in the same order, left out under the same rules.
// Option values in this data are booleans and texts.
ojson Scalar(const nlohmann::json& v) {
  // A number or null would take the second branch, where get<std::string>() throws a type_error,
  // so new option data must stay within these two types.
  return v.is_boolean() ? ojson(v.get<bool>()) : ojson(v.get<std::string>());
}

ojson RequiresJson(const std::vector<std::string>& names) {
  // An empty list has to become null: ojson(names) would dump it as [] and change the digest.
  return names.empty() ? ojson(nullptr) : ojson(names);
}

// ordered_json dumps members in the order they were first assigned, so the order of these
// statements is part of the hashed bytes. The same holds for SnapshotJson and SpecJson.
ojson OptionJson(const OptionDefinition& d) {
  ojson o;
  o["key"] = d.Key;
  o["label"] = d.Label;
  o["description"] = d.Description;
  o["kind"] = d.Kind;
  o["default"] = Scalar(d.Default);
  if (!d.Values.empty()) o["values"] = d.Values;
  return o;
}

ojson SnapshotJson(const Snapshot& s) {
  ojson o;
  o["VersionID"] = s.VersionID;
  o["Name"] = s.Name;
  o["Repo"] = s.Repo;
  o["Ref"] = s.Ref;
  o["Major"] = s.Major;
  o["Minor"] = s.Minor;
  ojson options = ojson::array();
  for (const OptionDefinition& d : s.Options) options.push_back(OptionJson(d));
  // An empty list is written as null here, while OptionJson drops an empty "values" altogether;
  // the two forms are not interchangeable.
  o["Options"] = s.Options.empty() ? ojson(nullptr) : std::move(options);
  o["SchemaVersion"] = s.SchemaVersion;
  ojson entries = ojson::array();
  for (const Entry& e : s.Entries) {
    ojson j;
    j["Name"] = e.Name;
    j["Endpoint"] = e.Endpoint;
    j["Path"] = e.Path;
    j["Description"] = e.Description;
    j["Version"] = e.Version;
    j["Ref"] = e.Ref;
    j["Requires"] = RequiresJson(e.Requires);
    // Without offers the key is absent, unlike "Requires", which is written for every entry.
    if (!e.Offers.empty()) {
      ojson offers = ojson::array();
      for (const Offer& f : e.Offers) {
        ojson x;
        x["Version"] = f.Version;
        x["Ref"] = f.Ref;
        x["Requires"] = RequiresJson(f.Requires);
        // A false flag leaves no key. In entry 0 the first offer gets "Pinned", the second neither
        // flag and the third "Moving".
        if (f.Pinned) x["Pinned"] = true;
        if (f.Moving) x["Moving"] = true;
        offers.push_back(std::move(x));
      }
      // Moving the finished array avoids a deep copy, which would otherwise be charged to the
      // baseline's time.
      j["Offers"] = std::move(offers);
    }
    if (!e.PinnedCommit.empty()) j["PinnedCommit"] = e.PinnedCommit;
    entries.push_back(std::move(j));
  }
  o["Entries"] = std::move(entries);
  // These follow "Entries" in the hashed text; grouping them with the other snapshot fields above
  // would change the digest.
  if (!s.Platform.empty()) o["Platform"] = s.Platform;
  if (!s.Arch.empty()) o["Arch"] = s.Arch;
  if (!s.Runtime.empty()) o["Runtime"] = s.Runtime;
  return o;
}

ojson SpecJson(const BuildSpec& in) {
  // Works on a normalized copy, so the caller's spec stays unchanged and the baseline pays for
  // normalization in every timed iteration.
  const BuildSpec s = cvn::spec::normalized(in);
  ojson o;
  // The first test guards the dereference; unset and empty options both leave the key out.
  if (s.Options && !s.Options->empty()) {
    ojson options = ojson::object();
    for (const auto& [key, value] : *s.Options) options[key] = Scalar(value);
    o["options"] = std::move(options);
  }
  // Zero counts as unset and is left out; MakeSpec's 12 is written.
  if (s.GodotVersionID != 0) o["godot_version_id"] = s.GodotVersionID;
  if (!s.CatalogRevision.empty()) o["catalog_revision"] = s.CatalogRevision;
  // Written even when empty, as are platform, arch and target, whereas an empty runtime or
  // precision is dropped.
  o["godot_ref"] = s.GodotRef;
  o["platform"] = s.Platform;
  o["arch"] = s.Arch;
  if (!s.Runtime.empty()) o["runtime"] = s.Runtime;
  o["target"] = s.Target;
  if (!s.Precision.empty()) o["precision"] = s.Precision;
  if (!s.Modules.empty()) {
    ojson modules = ojson::array();
    for (const auto& m : s.Modules) {
      ojson x;
      x["name"] = m.Name;
      // A module with version 1.2.0 and no ref becomes {"name":"zeta","version":"1.2.0"}.
      if (!m.Version.empty()) x["version"] = m.Version;
      if (!m.Ref.empty()) x["ref"] = m.Ref;
      modules.push_back(std::move(x));
    }
    o["modules"] = std::move(modules);
  }
  if (s.DisableDefaultModules) o["disable_default_modules"] = true;
  if (!s.ExtraSCons.empty()) o["extra_scons"] = s.ExtraSCons;
  return o;
}

// dump() without an indent argument emits no whitespace between tokens; pretty-printing would hash
// different bytes.
std::string BaselineRevision(const Snapshot& s) { return cvn::Sha256Hex(SnapshotJson(s).dump()); }
std::string BaselineCacheKey(const BuildSpec& s) { return cvn::Sha256Hex(SpecJson(s).dump()); }

void BM_RevisionWriter(benchmark::State& state) {
  // Built before the loop, so the timing covers hashing but not the making of the data.
  const Snapshot s = MakeSnapshot(200);
  for (auto _ : state) benchmark::DoNotOptimize(s.Revision());
}
BENCHMARK(BM_RevisionWriter);

void BM_RevisionBaseline(benchmark::State& state) {
  const Snapshot s = MakeSnapshot(200);
  // Runs ahead of the timed loop, so the comparison adds nothing to the measured time.
  if (BaselineRevision(s) != s.Revision()) {
    state.SkipWithError("the baseline hashes other bytes than Revision");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(BaselineRevision(s));
}
BENCHMARK(BM_RevisionBaseline);

void BM_CacheKeyWriter(benchmark::State& state) {
  const BuildSpec s = MakeSpec();
  for (auto _ : state) benchmark::DoNotOptimize(cvn::spec::CacheKey(s));
}
BENCHMARK(BM_CacheKeyWriter);

void BM_CacheKeyBaseline(benchmark::State& state) {
  const BuildSpec s = MakeSpec();
  if (BaselineCacheKey(s) != cvn::spec::CacheKey(s)) {
    state.SkipWithError("the baseline hashes other bytes than CacheKey");
    // SkipWithError only marks the run as failed; the return is what keeps the loop from being
    // entered.
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(BaselineCacheKey(s));
}
BENCHMARK(BM_CacheKeyBaseline);

}  // namespace
