// The catalog reads over catalogs that lack a capability or fail.
#include <gtest/gtest.h>

#include "internal/httpapi/recorder_test.h"
#include "internal/httpapi/server.h"
#include "internal/store/errors.h"

namespace cvn::httpapi {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// A catalog with the four plain reads only: no snapshots, no target narrowing.
class PlainCatalog : public CatalogReader {
 public:
  // Of all refs only "4.3" resolves here, and this read pays no heed to `fail`. With `fail` set, a
  // request for ref 4.3 therefore still finds its engine and breaks one step later, in ModulesFor.
  Result<store::GodotVersion> GodotVersionByRef(const Context&, std::string_view ref) override {
    if (ref != "4.3") return store::NotFound("godot ref");
    return store::GodotVersion{1, "4.3", "4.3", "", 4, 3, false, {}};
  }
  Result<std::vector<store::GodotVersion>> GodotVersions(const Context&) override {
    if (fail) return Error("connection refused");
    return std::vector<store::GodotVersion>{};
  }
  Result<catalog::Entry> ModuleFor(const Context&, int, int, std::string_view) override {
    return catalog::ErrUnknownModule;
  }
  Result<std::vector<catalog::Entry>> ModulesFor(const Context&, int, int) override {
    // Counted before the failure check, so a read that fails counts too.
    ++plain_reads;
    if (fail) return Error("connection refused");
    catalog::Entry e;
    e.Name = "only";
    return std::vector<catalog::Entry>{e};
  }

  bool fail = false;
  int plain_reads = 0;
};

// Runs one GET through the complete handler and hands back what was recorded. The handler is built
// anew on each call, so a change to the Server between two calls is in force for the second.
ResponseRecorder Get(const Server& s, std::string_view target) {
  ResponseRecorder w;
  Request r = NewRequest("GET", target);
  s.Handler().value()(w, r);
  return w;
}

TEST(CatalogReads, NoCatalogConfigured) {
  Server s;
  for (const char* target : {"/api/v1/godot-versions", "/api/v1/modules?godot_ref=4.3"}) {
    ResponseRecorder w = Get(s, target);
    EXPECT_EQ(w.StatusCode(), 503);
    EXPECT_EQ(w.body, "{\"error\":\"no module catalog is configured\"}\n");
    EXPECT_EQ(w.Get("Retry-After"), "");  // a setting, not a passing failure
  }
  ResponseRecorder w = Get(s, "/api/v1/catalog/1");
  // The snapshot route words its refusal differently from the two lists above and marks it
  // no-store, so that a cache does not keep a 503 which a later configuration would end.
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.body, "{\"error\":\"catalog unavailable\"}\n");
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
}

TEST(CatalogReads, PlainCatalogWithoutCapabilities) {
  PlainCatalog catalog;
  Server s;
  s.Catalog = &catalog;
  EXPECT_EQ(Get(s, "/api/v1/godot-versions").body, "{\"versions\":[]}\n");
  // Without narrowing the target is echoed but the plain list is read.
  ResponseRecorder w = Get(s, "/api/v1/modules?godot_ref=4.3&platform=macos");
  EXPECT_EQ(w.body,
            R"({"godot":{"major":4,"minor":3,"ref":"4.3"},"modules":[{"name":"only","version":"",)"
            R"("default_version":"","ref":""}],"target":{"platform":"macos"}})"
            "\n");
  // One read in all: the godot-versions request above does not touch the module list, and the
  // request with a platform reads it once, without a second attempt.
  EXPECT_EQ(catalog.plain_reads, 1);
  // No snapshots: unavailable, not a client error.
  EXPECT_EQ(Get(s, "/api/v1/catalog/1").StatusCode(), 503);
  // Called directly because the error text is checked here, while the request above checks its
  // status alone.
  auto snap = s.readSnapshot(Context(), 1, {});
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Text(), "catalog snapshots unavailable");
}

TEST(CatalogReads, FailingStoreLogsAndAsksForARetry) {
  PlainCatalog catalog;
  catalog.fail = true;
  std::vector<std::string> lines;
  Server s;
  s.Catalog = &catalog;
  // The writer appends to `lines`, which is declared before the Server and so outlives the logger
  // that refers to it.
  s.Log = logging::NewWithWriter(std::make_shared<logging::LevelVar>(logging::kLevelInfo),
                                 [&](std::string_view line) { lines.emplace_back(line); });
  ResponseRecorder w = Get(s, "/api/v1/modules?godot_ref=4.3");
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.Get("Retry-After"), "5");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("level=ERROR msg=\"read module list\" ref=4.3 error=\"connection "
                          "refused\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace cvn::httpapi
