// The instance id kept in the data directory.
#include "internal/runner/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/base/fs.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::runner {
namespace {

namespace fs = std::filesystem;

// The first start makes the id (and the data directory); later starts read the same one back;
// another data directory has another id.
TEST(InstanceIDTest, KeptAcrossStartsAndOwnToItsDataDirectory) {
  testsupport::TempDir root("cvn-instance");
  const std::string data = root.path() + "/data";
  Result<std::string> first = LoadInstanceID(data);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_THAT(*first, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(ReadFile(data + "/instance-id").value_or(""), *first + "\n");
  EXPECT_EQ(ListDir(data).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"instance-id"});

  EXPECT_EQ(LoadInstanceID(data).value_or(""), *first);
  Result<std::string> other = LoadInstanceID(root.path() + "/other");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
}

// Processes starting at once over one data directory agree on one id.
TEST(InstanceIDTest, StartsAtOnceAgree) {
  testsupport::TempDir root("cvn-instance");
  std::vector<std::string> ids(8);
  {
    std::vector<std::jthread> starts;
    for (std::string& id : ids) {
      starts.emplace_back([&] { id = LoadInstanceID(root.path()).value_or("error"); });
    }
  }
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_THAT(ids[0], ::testing::MatchesRegex("[0-9a-f]{32}"));
}

TEST(InstanceIDTest, AFileThatIsNoIdIsAnError) {
  testsupport::TempDir root("cvn-instance");
  for (const std::string& text :
       std::vector<std::string>{"", "not an id\n", std::string(32, 'G'), std::string(33, 'a')}) {
    SCOPED_TRACE(text);
    std::ofstream(root.path() + "/instance-id", std::ios::trunc) << text;
    Result<std::string> id = LoadInstanceID(root.path());
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Text(), root.path() + "/instance-id holds no instance id");
  }
}

}  // namespace
}  // namespace cvn::runner
