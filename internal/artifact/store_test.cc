// The shared store behaviour table, run against the file-system store.
#include <stdlib.h>

#include <filesystem>

#include "internal/artifact/fs_store.h"
#include "internal/artifact/store_behaviour_test.h"

namespace cvn::artifact::testing {
namespace {

StoreFixture MakeFSStore() {
  char tmpl[] = "/tmp/cvn-artifact-fs.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return {.skip = "mkdtemp failed"};
  const std::string root = dir;
  return {.store = NewFSStore(root + "/artifacts"),
          .cleanup = [root] { std::filesystem::remove_all(root); }};
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreBehaviourTest,
                         ::testing::Values(StoreBackend{"FS", MakeFSStore}), PrintBackend);

}  // namespace
}  // namespace cvn::artifact::testing
