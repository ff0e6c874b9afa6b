// The shared store behaviour table, run against the file-system store.
#include <memory>

#include "internal/artifact/fs_store.h"
#include "internal/artifact/store_behaviour_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::artifact::testing {
namespace {

StoreFixture MakeFSStore() {
  auto root = std::make_shared<testsupport::TempDir>("cvn-artifact-fs");
  return {.store = NewFSStore(root->path() + "/artifacts"),
          .cleanup = [root]() mutable { root.reset(); }};
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreBehaviourTest,
                         ::testing::Values(StoreBackend{"FS", MakeFSStore}), PrintBackend);

}  // namespace
}  // namespace cvn::artifact::testing
