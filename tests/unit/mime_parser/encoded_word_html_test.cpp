// RFC 2047 encoded-word runs and the HTML-to-text converter.
#include <gtest/gtest.h>

#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {
namespace {

std::optional<std::string> ew(std::string_view text) {
  // The stream stands on the '?' after '='.
  MessageStream s(text);
  s.skip();
  return decode_rfc2047(s);
}

TEST(MimeEncodedWords, Runs) {
  // 가 = EA B0 80, 나 = EB 82 98
  EXPECT_EQ(ew("=?utf-8?b?6rCA?= =?utf-8?b?64KY?=").value(), "가나");
  // 가 split across two words of one charset comes out whole ...
  EXPECT_EQ(ew("=?utf-8?q?=EA=B0?= =?utf-8?q?=80?=").value(), "가");
  // ... also when the charset names differ in case or in a language suffix.
  EXPECT_EQ(ew("=?utf-8?q?=EA=B0?= =?UTF-8?q?=80?=").value(), "가");
  EXPECT_EQ(ew("=?utf-8?q?=EA=B0?= =?UTF-8*sl?q?=80?=").value(), "가");
  EXPECT_FALSE(ew("=?u?q?a?="));
  EXPECT_EQ(ew("=?utf-8*ko?q?x?=").value(), "x");
  EXPECT_EQ(ew("=?utf-8?q?a_b=3F?=").value(), "a b?");
  EXPECT_FALSE(ew("=?utf-8?q?=ZZ?="));
  EXPECT_EQ(ew("=?utf-8?b?QUI=?=").value(), "AB");
  EXPECT_EQ(ew("=?utf-8?b?QUJDRA?=").value(), "ABC");
  EXPECT_FALSE(ew("=?utf-8?x?abc?="));
  EXPECT_FALSE(ew("=?utf-8?q?no end"));
  EXPECT_EQ(ew("=?iso-8859-1?q?caf=E9?=").value(), "caf\xC3\xA9");
}

// Stateful charsets are converted word by word: each word opens and closes its own shift state.
TEST(MimeEncodedWords, StatefulCharsetsWordByWord) {
  struct Case {
    const char* words;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?= =?ISO-2022-JP?B?GyRCOGwbKEI=?=", "日本語"},
      {"=?iso-2022-jp?B?GyRCRnxLXBsoQg==?=\r\n =?ISO-2022-JP*ja?B?GyRCOGwbKEI=?=", "日本語"},
      {"=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?= =?utf-8?q?!?=", "日本!"},
      {"=?utf-7?q?+ZeU-?= =?UTF-7?B?K1plVS0=?=", "日日"},
  };
  for (const auto& c : cases) {
    auto got = ew(c.words);
    ASSERT_TRUE(got) << c.words;
    EXPECT_EQ(*got, c.text) << c.words;
    EXPECT_EQ(got->find("\xEF\xBF\xBD"), std::string::npos) << c.words;
  }
}

TEST(MimeEncodedWords, StreamStopsBeforeTrailingText) {
  MessageStream s("=?utf-8?q?a?=  tail");
  s.skip();
  EXPECT_EQ(decode_rfc2047(s).value(), "a");
  EXPECT_EQ(s.data().substr(s.offset()), "  tail");
}

struct HtmlCase {
  const char* html;
  const char* text;
};

TEST(MimeHtmlToText, Cases) {
  const std::vector<HtmlCase> cases = {
      {"a<br>b", "a\nb"},
      {"<p>x</p><p>y</p>", "x\ny\n"},
      {"<p class=\"c\">x</p>", "x\n"},
      {"<head><title>T</title></head>body", "body"},
      {"a&amp;b", "a&b"},
      {"AT&T", "AT&T"},
      {"&#x41;&#66;", "AB"},
      {"&#0;", "&#0;"},
      {"&ohm;", "\xE2\x84\xA6"},
      {"&fjlig;", "&fjlig;"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"x <!-- c --> y", "x y"},
      {"  many   spaces\n\there ", "many spaces here"},
      {"line<br/>  next", "line\nnext"},
      {"  lead<b>x</b>", " leadx"},
      {"a<br />b", "a\nb"},
      {"text <unclosed", "text"},
      {"&nbsp;x", "\xC2\xA0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(MimeHtmlToText, EntityTable) {
  EXPECT_EQ(html_entity("amp"), U'&');
  EXPECT_EQ(html_entity("angst"), 0x212Bu);
  EXPECT_EQ(html_entity("race"), 0x29DAu);
  EXPECT_EQ(html_entity("bsolhsub"), 0u);
  EXPECT_EQ(html_entity("AMP"), U'&');
  EXPECT_EQ(html_entity("Amp"), 0u);
}

}  // namespace
}  // namespace brimlet::mime_parser
