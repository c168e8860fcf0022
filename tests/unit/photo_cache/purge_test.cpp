// Emptying every image cache: the photo memory cache, the photo rows on disk and the image-proxy memory cache,
// also when the database refuses the statement (the memory caches are emptied all the same).
#include <gtest/gtest.h>

#include "image_proxy/mem.h"
#include "photo_cache/purge.h"
#include "unit/db/db_test_support.h"

namespace brimlet::photo_cache::service {
namespace {

// Puts a hit and a miss into the given photo cache and one entry into the image-proxy cache, so a
// size of zero afterwards is the purge's doing. The image-proxy cache is reached through cache()
// and not passed in, so the tests here share its contents.
void purge_fill(mem::PhotoMemCache& photos) {
  photos.insert("photo:a", mem::Entry{true, std::make_shared<const std::string>("img"), "image/png"});
  photos.insert("photo:b", mem::Entry{});
  image_proxy::mem::cache().insert("https://cdn.example/a.png",
                                   image_proxy::mem::Entry::from({image_proxy::FetchKind::NotImage, {}, {}}));
}

TEST(PurgeAllCaches, EmptiesTheRowsAndBothMemoryCaches) {
  test::TempDir dir;
  auto pool = test::migrated_pool(dir.path());
  for (const char* key : {"photo:a", "photo:b"}) {
    // These rows use the same keys as the memory entries but are written separately, since
    // purge_fill touches no database.
    test::exec(pool, std::string("INSERT INTO photo_cache (cache_key, source, fetched_at, expires_at, "
                                 "last_accessed_at, is_miss) VALUES ('") + key + "', 'u', 1, 2, 1, 0)");
  }
  mem::PhotoMemCache photos;
  purge_fill(photos);
  test::run(purge_all_caches(pool, photos));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM photo_cache"), "0");
  EXPECT_EQ(photos.size(), 0u);
  EXPECT_EQ(image_proxy::mem::cache().size(), 0u);
}

TEST(PurgeAllCaches, ADatabaseFailureStillEmptiesTheMemoryCaches) {
  test::TempDir dir;
  auto pool = test::migrated_pool(dir.path());
  // Dropping the table after the migration leaves a working pool on which any statement against
  // photo_cache fails.
  test::exec(pool, "DROP TABLE photo_cache");
  mem::PhotoMemCache photos;
  purge_fill(photos);
  test::run(purge_all_caches(pool, photos));
  EXPECT_EQ(photos.size(), 0u);
  EXPECT_EQ(image_proxy::mem::cache().size(), 0u);
}

// The hit weighs its 5000 image bytes and nothing for the MIME type; a miss has no image yet still
// weighs 1. A hit lives one day, a miss one minute.
TEST(PhotoMemWeights, ImageBytesOnlyAndLifetimesByKind) {
  const mem::Entry hit{true, std::make_shared<const std::string>(std::string(5000, 'x')), "image/jpeg"};
  EXPECT_EQ(mem::weight(hit), 5000u);
  EXPECT_EQ(mem::weight(mem::Entry{}), 1u);
  EXPECT_EQ(mem::expiry(hit), std::chrono::seconds(86'400));
  EXPECT_EQ(mem::expiry(mem::Entry{}), std::chrono::seconds(60));
}

}  // namespace
}  // namespace brimlet::photo_cache::service
