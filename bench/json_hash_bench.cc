// Hashing a catalog-sized JSON document: the streaming JsonWriter feeding SHA-256 directly (what
// the service does for every hash) against building the same document as an
// nlohmann::ordered_json, dumping it and hashing the string, in the same run.
//
// The document has 200 entries, each with a name, a few strings, a null member, an empty list
// and a list of offers of three or four members. Before timing, the setup checks once that both
// ways hash exactly the same bytes (the data holds no character that the two encoders escape
// differently). The speed-up is BM_HashCatalogOrderedJson / BM_HashCatalogWriter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace {

struct Offer {
  std::string version;
  std::string ref;
  std::vector<std::string> requires_;
  bool moving = false;  // left out when false
};

struct Entry {
  std::string name, endpoint, path, description, version, ref;
  std::vector<Offer> offers;
};

struct Catalog {
  std::int64_t version_id = 0;
  std::string name, ref;
  std::int64_t major = 0, minor = 0;
  std::vector<Entry> entries;
};

Catalog MakeCatalog() {
  Catalog c;
  c.version_id = 12;
  c.name = "4.3-stable";
  c.ref = "4.3-stable";
  c.major = 4;
  c.minor = 3;
  for (int i = 0; i < 200; ++i) {
    Entry e;
    e.name = "module_" + std::to_string(1000 + i);
    e.endpoint = "https://git.example.org/modules/" + e.name + ".git";
    e.path = "modules/" + e.name;
    e.description = "Adds the " + e.name +
                    " nodes and resources to the engine, with editor plugins and documentation.";
    e.version = "2." + std::to_string(i % 7) + ".0";
    e.ref = "v" + e.version;
    e.offers.push_back({e.version, e.ref, {"module_1000"}, false});
    e.offers.push_back({"1.9.3", "v1.9.3", {}, false});
    if (i % 2 == 0) e.offers.push_back({"main", "refs/heads/main", {}, true});
    c.entries.push_back(std::move(e));
  }
  return c;
}

std::string HashWithWriter(const Catalog& c) {
  cvn::Sha256 hash;
  {
    cvn::JsonWriter w(&hash);
    w.BeginObject();
    w.Key("version_id").Int(c.version_id).Key("name").String(c.name).Key("ref").String(c.ref);
    w.Key("major").Int(c.major).Key("minor").Int(c.minor);
    w.Key("entries").Array(c.entries, [](cvn::JsonWriter& out, const Entry& e) {
      out.BeginObject();
      out.Key("name").String(e.name).Key("endpoint").String(e.endpoint);
      out.Key("path").String(e.path).Key("description").String(e.description);
      out.Key("version").String(e.version).Key("ref").String(e.ref);
      out.Key("requires").Null();
      out.Key("tags").BeginArray().EndArray();
      out.Key("offers").Array(e.offers, [](cvn::JsonWriter& ow, const Offer& o) {
        ow.BeginObject().Key("version").String(o.version).Key("ref").String(o.ref);
        ow.Key("requires").Strings(o.requires_).OptBool("moving", o.moving).EndObject();
      });
      out.EndObject();
    });
    w.EndObject();
    if (!w.Finish().has_value()) std::abort();
  }
  return hash.HexSum();
}

std::string HashWithOrderedJson(const Catalog& c) {
  using ojson = nlohmann::ordered_json;
  ojson doc;
  doc["version_id"] = c.version_id;
  doc["name"] = c.name;
  doc["ref"] = c.ref;
  doc["major"] = c.major;
  doc["minor"] = c.minor;
  ojson entries = ojson::array();
  for (const Entry& e : c.entries) {
    ojson je;
    je["name"] = e.name;
    je["endpoint"] = e.endpoint;
    je["path"] = e.path;
    je["description"] = e.description;
    je["version"] = e.version;
    je["ref"] = e.ref;
    je["requires"] = nullptr;
    je["tags"] = ojson::array();
    ojson offers = ojson::array();
    for (const Offer& o : e.offers) {
      ojson jo;
      jo["version"] = o.version;
      jo["ref"] = o.ref;
      jo["requires"] = o.requires_;
      if (o.moving) jo["moving"] = true;
      offers.push_back(std::move(jo));
    }
    je["offers"] = std::move(offers);
    entries.push_back(std::move(je));
  }
  doc["entries"] = std::move(entries);
  return cvn::Sha256Hex(doc.dump());
}

// The data, checked once: both ways must hash the same bytes.
const Catalog& Data() {
  static const Catalog catalog = [] {
    Catalog c = MakeCatalog();
    const std::string a = HashWithWriter(c);
    const std::string b = HashWithOrderedJson(c);
    if (a != b) {
      std::fprintf(stderr, "hash mismatch: writer %s, ordered_json %s\n", a.c_str(), b.c_str());
      std::abort();
    }
    return c;
  }();
  return catalog;
}

void BM_HashCatalogWriter(benchmark::State& state) {
  const Catalog& c = Data();
  for (auto _ : state) benchmark::DoNotOptimize(HashWithWriter(c));
}
BENCHMARK(BM_HashCatalogWriter);

void BM_HashCatalogOrderedJson(benchmark::State& state) {
  const Catalog& c = Data();
  for (auto _ : state) benchmark::DoNotOptimize(HashWithOrderedJson(c));
}
BENCHMARK(BM_HashCatalogOrderedJson);

}  // namespace
