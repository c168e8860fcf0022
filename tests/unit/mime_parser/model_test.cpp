// Accessors of the parsed message model.
#include <gtest/gtest.h>

#include <deque>

#include "mime_parser/core/builder.h"
#include "parse_kept.h"

namespace brimlet::mime_parser {
namespace {

// The parsed message holds views into its input: the inputs are kept for the whole test program.
using test_parsing::parse;

TEST(MimeModel, LastDateHeaderDecidesEvenWhenItDoesNotParse) {
  auto m = parse("Date: Mon, 15 Jan 2024 10:20:30 +0900\r\nDate: garbage\r\n\r\nhi");
  EXPECT_EQ(m.date(), nullptr);
}

TEST(MimeModel, HeaderNameEquality) {
  HeaderName lower = HeaderName::make_other(Text("x-custom"));
  HeaderName mixed = HeaderName::make_other(Text("X-Custom"));
  EXPECT_TRUE(lower == mixed);
  EXPECT_FALSE(HeaderName::make_other(Text("Subject")) == HeaderName(HeaderNameId::Subject));
  EXPECT_TRUE(HeaderName(HeaderNameId::Subject) == HeaderName(HeaderNameId::Subject));
  EXPECT_EQ(HeaderNameHash{}(lower), HeaderNameHash{}(mixed));
}

TEST(MimeModel, BodyHtmlWrapsText) {
  auto m = parse("Subject: x\r\n\r\na<b\r\nc");
  auto html = m.body_html(0);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->view(), "<html><body>a&lt;b<br/>c</body></html>");
  EXPECT_FALSE(m.body_text(5));
  // The bytes that change at either end of the body, next to each other, and a CR without LF.
  const std::pair<const char*, const char*> cases[] = {
      {"<x\r\n", "&lt;x<br/>"},
      {"\n\n<<", "<br/><br/>&lt;&lt;"},
      {"a\rb", "ab"},
      {"plain", "plain"},
  };
  for (const auto& [body, wrapped] : cases) {
    auto c = parse(std::string("Subject: x\r\n\r\n") + body);
    auto h = c.body_html(0);
    ASSERT_TRUE(h) << body;
    EXPECT_EQ(h->view(), std::string("<html><body>") + wrapped + "</body></html>") << body;
  }
}

// The wrapping scans eight bytes at a time: every byte that changes is found wherever it falls in a word and
// whatever surrounds it (bytes with the high bit set, the same byte repeated, a body shorter than a word), checked
// against the rule written out byte by byte.
TEST(MimeModel, BodyHtmlWrapsEveryByteThatChangesWhereverItFalls) {
  auto wrapped_bytewise = [](std::string_view t) {
    std::string out = "<html><body>";
    for (char c : t) {
      if (c == '\n') out += "<br/>";
      else if (c == '<') out += "&lt;";
      else if (c != '\r') out += c;
    }
    return out + "</body></html>";
  };
  // U+008A, U+00BC and U+008D hold the bytes that differ from LF, "<" and CR only in the high bit.
  const std::string fillers[] = {"a", "\xc2\x8a\xc2\xbc\xc2\x8d", "\xe2\x80\x8c"};
  const char changes[] = {'\n', '<', '\r'};
  for (const auto& filler : fillers) {
    for (char change : changes) {
      for (std::size_t at = 0; at < 17; ++at) {
        const std::string lead(at, 'a');
        const std::string bodies[] = {
            lead + change + "b",
            lead + filler + change + filler + std::string(9, change) + filler + filler + filler + "b",
            lead + filler + "<" + change + "\r\n" + filler + "b",
        };
        for (const auto& body : bodies) {
          auto m = parse("Subject: x\r\n\r\n" + body);
          auto h = m.body_html(0);
          ASSERT_TRUE(h) << body;
          EXPECT_EQ(h->view(), wrapped_bytewise(body)) << "filler " << filler.size() << " at " << at;
        }
      }
    }
  }
}

TEST(MimeModel, Rfc3339AndValidity) {
  DateTime d{2024, 1, 2, 3, 4, 5, 0, 0, true};
  EXPECT_EQ(d.to_rfc3339(), "2024-01-02T03:04:05Z");
  d.zone_hours = 5;
  d.zone_minutes = 30;
  EXPECT_EQ(d.to_rfc3339(), "2024-01-02T03:04:05-05:30");
  EXPECT_TRUE(d.is_valid());
  d.month = 0;
  EXPECT_FALSE(d.is_valid());
}

TEST(MimeModel, LengthOfContainersAndNestedMessages) {
  auto m = parse(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
      "Subject: inner\r\n\r\nbody\r\n--b--\r\n");
  EXPECT_EQ(m.parts[0].len(), 0u);
  ASSERT_EQ(m.parts[1].body.kind, PartType::Kind::NestedMessage);
  EXPECT_EQ(m.parts[1].len(), m.parts[1].body.message->raw_message().size());
  EXPECT_EQ(m.parts[1].contents(), "Subject: inner\r\n\r\nbody");
}

TEST(MimeModel, IntoOwnedOutlivesTheInput) {
  std::string raw = "From: A <a@example.com>\r\nSubject: hello\r\n\r\nbody";
  auto m = MessageParser::default_().parse(raw);
  ASSERT_TRUE(m);
  Message owned = m->into_owned();
  std::fill(raw.begin(), raw.end(), 'x');
  EXPECT_EQ(owned.subject().value(), "hello");
  EXPECT_EQ(owned.from()->first()->address->view(), "a@example.com");
  EXPECT_EQ(owned.parts[0].contents(), "body");
  EXPECT_EQ(owned.raw_message().substr(0, 5), "From:");
}

TEST(MimeModel, BorrowsTheInputWhenNothingNeedsDecoding) {
  std::string raw = "Subject: plain words\r\n\r\nplain body";
  auto m = MessageParser::default_().parse(raw);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->parts[0].body.data.is_owned());
  EXPECT_EQ(m->parts[0].body.data.data(), raw.data() + raw.find("plain body"));
  EXPECT_FALSE(m->parts[0].headers[0].value.as_text_value()->is_owned());
}

}  // namespace
}  // namespace brimlet::mime_parser
