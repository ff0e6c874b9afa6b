/*
 * Checks which parts of a workspace decide its compiler cache namespace. One base workspace gives
 * the reference value; each row of a table then changes a copy of it and says whether the
 * namespace has to stay the same or differ.
 */
#include "internal/runner/ccache.h"

#include <gtest/gtest.h>

namespace cvn::runner {
namespace {

// Name, version, ref and destination are fixed here, so two modules built by this helper differ
// only in endpoint and commit.
job::ModuleResolution Module(std::string endpoint, std::string commit) {
  return job::ModuleResolution{.Name = "m",
                               .Version = "1.0",
                               .Endpoint = std::move(endpoint),
                               .Ref = "v1.0",
                               .Commit = std::move(commit),
                               .DestPath = "modules/m"};
}

// Two workspaces share a namespace exactly when the same engine repository and the same module
// sources run in them.
TEST(CompilerCacheNamespaceTest, SharedOnlyBySameEngineAndModuleSources) {
  // The last component of Mirror stands for the engine repository: the cases below may move it to
  // another directory or add a trailing slash without effect, but another component must give
  // another namespace.
  job::Workspace base{
      .Dir = "/w/JOB1",
      .GodotCommit = std::string(40, '1'),
      .Modules = {Module("https://x/a.git", "aaa"), Module("https://x/b.git", "bbb")},
      .Mirror = "/cache/engine/0123456789abcdef.git"};
  const std::string ns = CompilerCacheNamespace(base);
  EXPECT_EQ(ns.size(), 16u);
  EXPECT_EQ(ns.find_first_not_of("0123456789abcdef"), std::string::npos);

  // None of the lambdas captures anything, so each converts to a plain function pointer.
  const struct {
    const char* name;
    void (*change)(job::Workspace&);
    bool same;
  } cases[] = {
      {"another job directory", [](job::Workspace& w) { w.Dir = "/w/JOB2"; }, true},
      {"another engine commit", [](job::Workspace& w) { w.GodotCommit = std::string(40, '2'); },
       true},
      {"the mirror under another cache directory",
       [](job::Workspace& w) { w.Mirror = "/other/engine/0123456789abcdef.git/"; }, true},
      {"modules in another order", [](job::Workspace& w) { std::swap(w.Modules[0], w.Modules[1]); },
       true},
      {"another ref or destination of the same commit",
       [](job::Workspace& w) {
         w.Modules[0].Ref = "main";
         w.Modules[0].DestPath = "modules/other";
       },
       true},
      {"another engine repository",
       [](job::Workspace& w) { w.Mirror = "/cache/engine/fedcba9876543210.git"; }, false},
      {"a module at another commit", [](job::Workspace& w) { w.Modules[1].Commit = "ccc"; }, false},
      {"a module from another repository",
       [](job::Workspace& w) { w.Modules[1].Endpoint = "https://y/b.git"; }, false},
      {"one module fewer", [](job::Workspace& w) { w.Modules.pop_back(); }, false},
      {"no modules", [](job::Workspace& w) { w.Modules.clear(); }, false},
      {"endpoint and commit split elsewhere",
       [](job::Workspace& w) {
         w.Modules[0].Endpoint = "https://x/a.git@a";
         w.Modules[0].Commit = "aa";
       },
       false},
  };
  for (const auto& c : cases) {
    // The check below compares two bools, so without the trace a failure would not tell which row
    // it belongs to.
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh copy. Otherwise the module removed by one case would still be
    // missing in the next.
    job::Workspace w = base;
    c.change(w);
    EXPECT_EQ(CompilerCacheNamespace(w) == ns, c.same);
  }
  EXPECT_EQ(CompilerCacheSubpath(ns), "ns/" + ns);
}

}  // namespace
}  // namespace cvn::runner
