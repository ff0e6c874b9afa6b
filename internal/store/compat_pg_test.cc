// Compatibility pins against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/catalog_fixture_test.h"

namespace cvn::store {
namespace {

using testing::Ver;

class CompatPgTest : public testing::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddModule("foo");
    AddVersion("foo", Ver("old", 4, 2, 4, 2));
    AddVersion("foo", Ver("new", 4, 4));
    AddVersion("foo", Ver("review", std::nullopt, std::nullopt, 4));
  }

  // The rows of engine minor 4.4 as "module@version/origin".
  std::vector<std::string> Rows44() {
    auto rows = pg_->CompatList(ctx_, 4, 4);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<CompatEntry>{})) {
      out.push_back(r.Module + "@" + r.Version + "/" + r.Origin);
    }
    return out;
  }
};

TEST_F(CompatPgTest, APinOffersTheVersionOutsideItsBoundsAndRanksItFirst) {
  // No engine version 4.4 is recorded: pins are keyed by the minor alone.
  ASSERT_TRUE(pg_->PinCompat(ctx_, 4, 4, "foo", "old"));
  EXPECT_THAT(Rows44(), ::testing::ElementsAre("foo@old/admin"));
  auto entry = pg_->ModuleFor(ctx_, 4, 4, "foo");
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->Version, "old");
  ASSERT_EQ(entry->Offers.size(), 2u);
  EXPECT_TRUE(entry->Offers[0].Pinned);
  EXPECT_EQ(entry->Offers[1].Version, "new");
  EXPECT_FALSE(entry->Offers[1].Pinned);

  // A second pin for the same minor replaces the first.
  ASSERT_TRUE(pg_->PinCompat(ctx_, 4, 4, "foo", "new"));
  EXPECT_THAT(Rows44(), ::testing::ElementsAre("foo@new/admin"));
  entry = pg_->ModuleFor(ctx_, 4, 4, "foo");
  ASSERT_TRUE(entry) << entry.error().Text();
  ASSERT_EQ(entry->Offers.size(), 1u);
  EXPECT_EQ(entry->Version, "new");

  // Unpinned, the offers follow the bounds again.
  ASSERT_TRUE(pg_->UnpinCompat(ctx_, 4, 4, "foo"));
  EXPECT_TRUE(Rows44().empty());
  auto again = pg_->UnpinCompat(ctx_, 4, 4, "foo");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotFound));
  EXPECT_EQ(again.error().Text(), "not found: module \"foo\" is not on Godot 4.4's list");
}

TEST_F(CompatPgTest, Refusals) {
  struct Case {
    std::string label;
    Status st;
    std::string want;
    bool not_found;
  };
  const std::vector<Case> cases = {
      {"in review, even with a ceiling", pg_->PinCompat(ctx_, 4, 4, "foo", "review"),
       "version \"review\" of module \"foo\" has no minimum Godot version yet, so it cannot be "
       "pinned",
       false},
      {"unknown label", pg_->PinCompat(ctx_, 4, 4, "foo", "9.9"),
       "not found: module \"foo\" has no version \"9.9\"", true},
      {"unknown module", pg_->PinCompat(ctx_, 4, 4, "bar", "1.0"), "not found: module \"bar\"",
       true},
      {"unpin unknown module", pg_->UnpinCompat(ctx_, 4, 4, "bar"), "not found: module \"bar\"",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().Text(), c.want);
    EXPECT_EQ(Is(c.st.error(), ErrNotFound), c.not_found);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM godot_module_compat"), 0);
}

TEST_F(CompatPgTest, GeneratedRowsAreReplacedRemovedAndReleased) {
  CompatRow(4, 4, "foo", "old", "generated");
  // Not a pin: the version outside its bounds is not offered.
  auto entry = pg_->ModuleFor(ctx_, 4, 4, "foo");
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->Offers.size(), 1u);

  // Pinning over it turns it into the administrator's row.
  ASSERT_TRUE(pg_->PinCompat(ctx_, 4, 4, "foo", "new"));
  EXPECT_THAT(Rows44(), ::testing::ElementsAre("foo@new/admin"));

  // Refreshing keeps pins and removes only generated rows of that minor.
  AddModule("bar");
  AddVersion("bar", Ver("1.0", 4, 0));
  CompatRow(4, 4, "bar", "1.0", "generated");
  CompatRow(4, 3, "bar", "1.0", "generated");
  auto removed = pg_->RefreshCompat(ctx_, 4, 4);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 1);
  EXPECT_THAT(Rows44(), ::testing::ElementsAre("foo@new/admin"));
  removed = pg_->RefreshCompat(ctx_, 4, 4);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 0);

  // Unpinning removes a generated row as well.
  ASSERT_TRUE(pg_->UnpinCompat(ctx_, 4, 3, "bar"));
  EXPECT_EQ(Count("SELECT count(*) FROM godot_module_compat WHERE godot_minor = 3"), 0);
}

}  // namespace
}  // namespace cvn::store
