#include <gtest/gtest.h>

#include <string>

#include "logging/excerpt.h"

namespace brimlet::logging {
namespace {

TEST(Excerpt, ShortTextIsKeptLongTextIsCutAtACharacterBoundaryWithItsLength) {
  EXPECT_EQ(excerpt("get_message"), "get_message");
  EXPECT_EQ(excerpt(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(excerpt(std::string(8 * 1024 * 1024, 'k')), std::string(256, 'k') + "…(8388608 bytes)");
  // "가" is three bytes: a cut at 4 bytes would split the second one, so only the first stays.
  EXPECT_EQ(excerpt("가가가", 4), "가…(9 bytes)");
  EXPECT_EQ(excerpt("ab", 0), "…(2 bytes)");
}

}  // namespace
}  // namespace brimlet::logging
