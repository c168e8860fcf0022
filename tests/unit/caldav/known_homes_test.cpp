// The DAV homes a discovery found, kept with the account in the store: once memory is forgotten (a restart), they
// are found there again, but only for the same account, kind and server, and for a day; forgetting them drops the
// row, and so does removing the account.
#include "caldav/client/known_homes.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::caldav::client {
namespace {

constexpr const char* kBase = "https://dav.example.com";
constexpr const char* kUser = "alice@example.com";

class KeptHomes : public ::testing::Test {
 protected:
  KeptHomes() : pool(test::migrated_pool(dir.path())) {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, "
                     "updated_at) VALUES ('acc', 'Alice@Example.com', 'A', 'imap', 'password', 1, 't', 't')");
    // The store and the remembered homes are shared by the whole process, so what an earlier test
    // left in memory is cleared here. Clearing memory does not touch the rows.
    keep_homes_in(pool);
    testing::forget_all_homes();
  }
  ~KeptHomes() override {
    // The destructor body runs before the members go, so the shared code lets go of the pool while
    // it is still alive.
    keep_homes_in(nullptr);
    testing::forget_all_homes();
  }
  std::optional<KnownHomes> recall(const char* kind, const char* base, const char* user) {
    return rt::block_on(runtime.executor(), recall_homes(kind, base, user, std::chrono::steady_clock::now()));
  }

  // Must stand before pool, whose initializer reads dir.path().
  test::TempDir dir;
  db::pool::PoolHandle pool;
  rt::Runtime runtime{1};
};

TEST_F(KeptHomes, ARestartFindsTheHomesOfTheSameAccountKindAndServerForADay) {
  const KnownHomes found{"https://dav.example.com/.well-known/caldav", {"/cal/home/", "https://other.example.com/x/"},
                         std::chrono::steady_clock::now()};
  rt::block_on(runtime.executor(), remember_homes("caldav", kBase, kUser, found));
  // Without this the recall below could be answered from memory and would prove nothing about the
  // row.
  testing::forget_all_homes();

  const auto again = recall("caldav", kBase, kUser);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bound_url, found.bound_url);
  EXPECT_EQ(again->homes, found.homes);
  EXPECT_FALSE(recall("carddav", kBase, kUser));
  EXPECT_FALSE(recall("caldav", "https://moved.example.com", kUser)) << "homes of another server";
  EXPECT_FALSE(recall("caldav", kBase, "bob@example.com"));

  // The successful recall may have put the homes back in memory, which would hide the changed row.
  testing::forget_all_homes();
  // 86400 seconds are one day, so the row is now at least that old and must be refused.
  test::exec(pool, "UPDATE dav_known_homes SET found_at = found_at - 86400");
  EXPECT_FALSE(recall("caldav", kBase, kUser)) << "served past a day";
}

TEST_F(KeptHomes, ForgettingOrRemovingTheAccountDropsTheRow) {
  const KnownHomes found{"https://dav.example.com/dav/calendars", {"/cal/home/"}, std::chrono::steady_clock::now()};
  rt::block_on(runtime.executor(), remember_homes("caldav", kBase, kUser, found));
  // A second kind shows that forgetting caldav leaves carddav alone, and it is the row that must
  // go with the account below.
  rt::block_on(runtime.executor(), remember_homes("carddav", kBase, kUser, found));
  rt::block_on(runtime.executor(), forget_homes("caldav", kBase, kUser));
  testing::forget_all_homes();
  EXPECT_FALSE(recall("caldav", kBase, kUser));
  EXPECT_TRUE(recall("carddav", kBase, kUser));
  test::exec(pool, "DELETE FROM accounts WHERE id = 'acc'");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM dav_known_homes"), "0");
}

}  // namespace
}  // namespace brimlet::caldav::client
