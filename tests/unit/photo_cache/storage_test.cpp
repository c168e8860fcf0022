// The photo rows: a hit and a miss replace each other whole, a confirmation extends the life, and the start-up
// clean-up keeps rows whose life ended up to 30 days ago (an ETag can still revalidate them) and removes older ones.
#include <gtest/gtest.h>

#include "photo_cache/storage.h"
#include "unit/db/db_test_support.h"

namespace brimlet::photo_cache::storage {
namespace {

constexpr std::int64_t kRowsNow = 1'800'000'000;
constexpr std::int64_t kRowsDay = 86'400;

class PhotoRows : public ::testing::Test {
 protected:
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::optional<PhotoCacheRow> row(const std::string& key) {
    auto found = test::run(find(pool, key));
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
};

TEST_F(PhotoRows, AHitAndAMissReplaceEachOtherWholeAndAConfirmationExtendsTheLife) {
  const std::string image("\x89PNG\0\x01binary", 12);
  ASSERT_TRUE(test::run(upsert_hit(pool, "photo:k", image, "image/png", std::string("\"e1\""), kRowsNow)));
  auto hit = row("photo:k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->bytes, image);
  EXPECT_EQ(hit->mime_type, "image/png");
  EXPECT_EQ(hit->etag, "\"e1\"");
  EXPECT_EQ(hit->expires_at, kRowsNow + kRowsDay);
  EXPECT_FALSE(hit->is_miss);

  ASSERT_TRUE(test::run(upsert_miss(pool, "photo:k", kRowsNow + 10, 3600)));
  auto miss = row("photo:k");
  ASSERT_TRUE(miss);
  EXPECT_TRUE(miss->is_miss);
  EXPECT_EQ(miss->bytes, std::nullopt);
  EXPECT_EQ(miss->etag, std::nullopt);
  EXPECT_EQ(miss->expires_at, kRowsNow + 10 + 3600);

  ASSERT_TRUE(test::run(upsert_hit(pool, "photo:k", "img", "image/jpeg", std::nullopt, kRowsNow)));
  ASSERT_TRUE(test::run(touch_hit(pool, "photo:k", kRowsNow + 500)));
  EXPECT_EQ(row("photo:k")->expires_at, kRowsNow + 500 + kRowsDay);
  ASSERT_TRUE(test::run(touch_hit(pool, "photo:none", kRowsNow)));
  EXPECT_FALSE(row("photo:none"));
}

TEST_F(PhotoRows, TheCleanUpKeepsRowsExpiredUpToThirtyDaysAgo) {
  struct Row {
    const char* key;
    std::int64_t expired_days_ago;
    bool kept;
  };
  const Row rows[] = {{"photo:fresh", -1, true}, {"photo:29", 29, true}, {"photo:30", 30, true},
                      {"photo:31", 31, false}, {"photo:400", 400, false}};
  for (const auto& r : rows) {
    // A miss whose life ended the given number of days before now.
    ASSERT_TRUE(test::run(upsert_miss(pool, r.key, kRowsNow - r.expired_days_ago * kRowsDay - 60, 60)));
  }
  auto deleted = test::run(cleanup_expired(pool, kRowsNow));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2);
  for (const auto& r : rows) EXPECT_EQ(row(r.key).has_value(), r.kept) << r.key;
}

}  // namespace
}  // namespace brimlet::photo_cache::storage
