// What an ATTACH value becomes: the bytes of an inline attachment as a data URL (and back to an inline ATTACH when
// the event is written), an http(s) address or a path on the server as a link, and anything else no address.
#include <gtest/gtest.h>

#include "caldav/ical/attachment_forms.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/vevent_writer.h"

namespace brimlet::caldav::ical {
namespace {

// Wraps one ATTACH line in a minimal event and parses it. The result is empty unless exactly one
// event with exactly one attachment comes back, so a caller can tell a dropped attachment from one
// that was kept without an address.
std::optional<ParsedAttachment> attachment_of(const std::string& attach_line) {
  const auto events = parse_calendar_resource(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20270105T090000Z\r\n" + attach_line +
      "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  if (events.size() != 1 || events[0].attachments.size() != 1) return std::nullopt;
  return events[0].attachments[0];
}

TEST(AttachmentForms, EachValueIsALinkBytesOrNothing) {
  struct Case {
    const char* line;
    // Empty means the attachment is still reported, only with no address to open.
    std::optional<std::string> url;
    std::optional<std::int64_t> size;
  };
  // Without a SIZE parameter the size follows from the base64 length: 8 characters with one "="
  // are 8 / 4 * 3 - 1 = 5 bytes, and the unfolded 16 with two are 12 - 2 = 10. A given SIZE wins:
  // "AAAA" holds 3 bytes, yet 99 is expected.
  const Case cases[] = {
      {"ATTACH;FMTTYPE=text/plain;ENCODING=BASE64;VALUE=BINARY:aGVsbG8=", "data:text/plain;base64,aGVsbG8=", 5},
      // Folded and without a media type; the base64 of a JPEG begins with "/", which is no path here.
      {"ATTACH;ENCODING=BASE64;VALUE=BINARY:/9j/4AAQ\r\n SkZJRg==", "data:application/octet-stream;base64,/9j/4AAQSkZJRg==",
       10},
      {"ATTACH;VALUE=BINARY;ENCODING=base64;SIZE=99:AAAA", "data:application/octet-stream;base64,AAAA", 99},
      {"ATTACH:https://files.example.org/a.pdf", "https://files.example.org/a.pdf", std::nullopt},
      {"ATTACH:HTTP://dav.example.test/a", "HTTP://dav.example.test/a", std::nullopt},
      {"ATTACH:/dav/attachments/a.bin", "/dav/attachments/a.bin", std::nullopt},
      {"ATTACH:file:///etc/passwd", std::nullopt, std::nullopt},
      {"ATTACH:ftp://files.example.org/a", std::nullopt, std::nullopt},
      {"ATTACH://evil.example/a", std::nullopt, std::nullopt},
      {"ATTACH:https:no-host", std::nullopt, std::nullopt},
      {"ATTACH:QUJDREVGRw==", std::nullopt, std::nullopt},
      {"ATTACH:/9j/4AAQ SkZJRg==", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = attachment_of(c.line);
    ASSERT_TRUE(a) << c.line;
    EXPECT_EQ(a->url, c.url) << c.line;
    EXPECT_EQ(a->size, c.size) << c.line;
  }
}

TEST(AttachmentForms, InlineBytesAboveTheLimitAreRecordedWithoutThem) {
  // Rounding up by one group passes the limit whatever its remainder by 3: a limit of 10 would
  // give (3 + 1) * 4 = 16 characters, which decode to 12 bytes.
  const std::string encoded((kInlineAttachmentLimit / 3 + 1) * 4, 'A');
  auto a = attachment_of("ATTACH;FILENAME=big.bin;ENCODING=BASE64;VALUE=BINARY:" + encoded);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->url);
  EXPECT_EQ(a->filename, "big.bin");
  // The line carries no SIZE, so this number has to come from the encoded text even though the
  // bytes are dropped.
  EXPECT_GT(*a->size, static_cast<std::int64_t>(kInlineAttachmentLimit));
}

TEST(AttachmentForms, InlineBytesAreWrittenBackInline) {
  EventFields f;
  f.uid = "a";
  f.summary = "With bytes";
  f.dtstart = "2027-01-05T09:00:00Z";
  f.dtend = "2027-01-05T10:00:00Z";
  // Filled by position: file name, size, media type and URL follow the first member, so reordering
  // the struct changes what these rows mean.
  f.attachments = std::vector<ParsedAttachment>{
      {std::nullopt, "n.txt", 5, "text/plain", "data:text/plain;base64,aGVsbG8="},
      {std::nullopt, "l.pdf", std::nullopt, std::nullopt, "https://files.example.org/l.pdf"}};
  const std::string text = to_ical_vevent_with_attachments(f);
  std::string unfolded = text;
  // The expected ATTACH line is 85 characters, above the 75 octets at which iCalendar folds, so it
  // is joined before the search. Erasing moves the rest down, and the next search starts at the
  // same position.
  for (auto at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n ", at)) unfolded.erase(at, 3);
  EXPECT_NE(unfolded.find("ATTACH;ENCODING=BASE64;FILENAME=n.txt;FMTTYPE=text/plain;SIZE=5;VALUE=BINARY:aGVsbG8=\r\n"),
            std::string::npos)
      << text;
  // No size or media type was set, so neither parameter may appear.
  EXPECT_NE(unfolded.find("ATTACH;FILENAME=l.pdf:https://files.example.org/l.pdf\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("data:"), std::string::npos) << text;
  // Read again, the bytes come back as they were.
  const auto again = parse_calendar_resource(text);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again[0].attachments.size(), 2u);
  EXPECT_EQ(again[0].attachments[0].url, "data:text/plain;base64,aGVsbG8=");
}

TEST(AttachmentForms, OnlyABase64DataUrlIsInlineBytes) {
  EXPECT_EQ(inline_attachment_of("data:image/png;base64,iVBO")->media_type, "image/png");
  // The scheme and the base64 mark match in any letter case, and an empty media type gets the
  // default.
  EXPECT_EQ(inline_attachment_of("DATA:;BASE64,AAAA")->media_type, "application/octet-stream");
  EXPECT_FALSE(inline_attachment_of("data:text/plain,hello"));
  // The scheme must open the string; the same text further inside a link does not count.
  EXPECT_FALSE(inline_attachment_of("https://x/data:;base64,AAAA"));
  EXPECT_FALSE(inline_attachment_of("data:"));
}

}  // namespace
}  // namespace brimlet::caldav::ical
