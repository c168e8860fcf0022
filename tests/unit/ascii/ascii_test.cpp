// ASCII case and blanks: only A-Z and a-z fold, byte by byte, so that a name outside ASCII never equals another by
// a locale's or Unicode's rules; the blanks are the six of the C locale.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ascii/ascii.h"

namespace brimlet::ascii {
namespace {

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
  EXPECT_EQ(lower("MailTo:Ärger@EXAMPLE.test [Z]@`{"), "mailto:\xc3\x84rger@example.test [z]@`{");
  EXPECT_EQ(upper("begin:vevent \xc3\xa4 z{"), "BEGIN:VEVENT \xc3\xa4 Z{");
  EXPECT_EQ(lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"BEGIN:VCALENDAR", "begin:vCalendar", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},  // one apart from each other as A and a are, but no letters
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä
      {"K", "\xe2\x84\xaa", false},     // the Kelvin sign folds to k in Unicode only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ieq(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ieq(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(istarts_with("HTTPS://a.test", "https://"));
  EXPECT_FALSE(istarts_with("http", "https://"));
  EXPECT_TRUE(iends_with("mail.EXAMPLE.Test", ".example.test"));
  EXPECT_FALSE(iends_with("test", ".example.test"));
}

TEST(Ascii, TrimTakesTheSixCLocaleBlanksAtTheEndsOnly) {
  EXPECT_EQ(trim(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
  EXPECT_EQ(trim(std::string_view("\0x", 2)), std::string_view("\0x", 2));
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(rtrim("  x  "), "  x");
}

}  // namespace
}  // namespace brimlet::ascii
