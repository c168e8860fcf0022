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

// A card is read only whole: BEGIN:VCARD closed by END:VCARD. The forms servers send stay readable; a card whose
// END names another component, or that is cut or runs on, is not, whatever UID line it holds.
TEST(CardDavPullRules, OnlyAWholeCardIsReadable) {
  const struct {
    const char* name;
    const char* text;
    bool readable;
  } cases[] = {
      {"plain", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:Sora\r\nEND:VCARD\r\n", true},
      {"no final line break", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:Sora\r\nEND:VCARD", true},
      {"bare line feeds and blank lines after", "BEGIN:VCARD\nVERSION:3.0\nUID:u\nFN:Sora\nEND:VCARD\n\r\n\n", true},
      {"lower-case names, the END too", "BEGIN:VCARD\r\nversion:4.0\r\nuid:u\r\nfn:Sora\r\nend:vCard\r\n", true},
      {"folded lines, the END too", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:So\r\n ra\r\nEND:VC\r\n ARD\r\n", true},
      {"an agent's card inside",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nUID:u\r\nFN:Sora\r\nAGENT:\r\nBEGIN:VCARD\r\nFN:Min\r\nEND:VCARD\r\nEND:VCARD\r\n",
       true},
      {"its END names a calendar", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:Sora\r\nEND:VCALENDAR\r\n", false},
      {"its END names a journal", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:Sora\r\nEND:VJOURNAL\r\n", false},
      {"cut before its END", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:Sora\r\n", false},
      {"lines after its END", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nEND:VCARD\r\nFN:Sora\r\n", false},
      {"lines before its BEGIN", "UID:u\r\nBEGIN:VCARD\r\nVERSION:4.0\r\nFN:Sora\r\nEND:VCARD\r\n", false},
      {"an inner card left open", "BEGIN:VCARD\r\nUID:u\r\nFN:Sora\r\nBEGIN:VCARD\r\nFN:Min\r\nEND:VCARD\r\n", false},
      {"a calendar holding the UID",
       "BEGIN:VCALENDAR\r\nBEGIN:VCARD\r\nUID:u\r\nFN:Sora\r\nEND:VCARD\r\nEND:VCALENDAR\r\n", false},
      {"another card's UID", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:v\r\nFN:Sora\r\nEND:VCARD\r\n", false},
  };
  const auto readable = readable_card(std::string("u"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readable(c.text), c.readable);
    // The pull reads a member by the same rule (the UID check aside).
    if (std::string_view(c.name) != "another card's UID") {
      EXPECT_EQ(read_server_card(c.text, std::string("zv-uid:/ab/u.vcf")).has_value(), c.readable);
    }
  }
}

}  // namespace
}  // namespace brimlet::contacts::sync
