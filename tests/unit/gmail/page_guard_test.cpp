// The guard of a paged read: exactly the read's pages are followed, a token given before ends the read even after
// other tokens, and a new listing of the same read may meet the first listing's tokens again but not more pages.
#include <gtest/gtest.h>

#include "gmail/page_guard.h"

namespace brimlet::gmail {
namespace {

TEST(PageGuard, FollowsTheReadsPagesAndNoTokenTwice) {
  PageGuard three("events.list", 3);
  EXPECT_TRUE(three.follow("a"));
  EXPECT_TRUE(three.follow("b"));
  auto fourth = three.follow("c");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().kind(), GmailError::Kind::parse);
  EXPECT_EQ(fourth.error().message(), "events.list: more than 3 pages");

  PageGuard back("people.connections.list", 10);
  for (const char* token : {"p1", "p2", "p3"}) EXPECT_TRUE(back.follow(token));
  auto again = back.follow("p1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "people.connections.list: page token repeated after 4 pages");
}

TEST(PageGuard, ANewListingMayMeetTheSameTokensButPagesStillCount) {
  PageGuard pages("events.list", 4);
  EXPECT_TRUE(pages.follow("250"));
  EXPECT_TRUE(pages.follow("500"));
  pages.restart();  // the full listing after an expired sync token hands out the same offsets
  EXPECT_TRUE(pages.follow("250"));
  EXPECT_FALSE(pages.follow("500"));
}

}  // namespace
}  // namespace brimlet::gmail
