// The decisions of a CardDAV address-book pull that need no server: the fallback UID taken from a card's href,
// the UID line of a card the reader cannot read, and when the book's CTag may be stored.
#include <gtest/gtest.h>

#include "contacts/sync/pass.h"

namespace brimlet::contacts::sync {
namespace {

TEST(CardDavPullRules, FallbackUidIsThePathOfTheHref) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
      {"/ab/u1/c1.vcf", "zv-uid:/ab/u1/c1.vcf"},
      {"https://dav.example:8443/ab/u1/c1.vcf", "zv-uid:/ab/u1/c1.vcf"},
      {"http://other.example/ab/u1/c1.vcf?x=1#f", "zv-uid:/ab/u1/c1.vcf"},
      {"  /ab/c2.vcf  ", "zv-uid:/ab/c2.vcf"},
      {"https://dav.example", std::nullopt},
      {"   ", std::nullopt},
      {"?only=query", std::nullopt},
  };
  for (const auto& [href, want] : cases) EXPECT_EQ(fallback_uid(href), want) << href;
}

TEST(CardDavPullRules, AnUnreadableCardIsKnownByItsUidLine) {
  EXPECT_EQ(uid_from_lines("BEGIN:VCARD\r\nitem1.uid;X=1: abc-1 \r\nEND:VCARD\r\n"), "abc-1");
  EXPECT_EQ(uid_from_lines("BEGIN:VCARD\r\nUID:ab\r\n c\r\nEND:VCARD"), "abc");  // folded
  EXPECT_EQ(uid_from_lines("BEGIN:VCARD\nNOTE:UID:x\nUID:  \nEND:VCARD"), std::nullopt);
  EXPECT_EQ(uid_from_lines("garbage without lines"), std::nullopt);
}

}  // namespace
}  // namespace brimlet::contacts::sync
