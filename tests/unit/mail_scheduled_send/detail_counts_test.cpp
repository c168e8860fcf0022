// The detail view parsed from a stored message and the status counts read from the counts answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "mail/scheduled_send/counts.h"
#include "mail/scheduled_send/detail.h"
#include "support/zone_for_scope.h"

namespace brimlet::mail::scheduled_send::service {
namespace {

// Every line feed gains a carriage return, so raw strings typed with bare line feeds get mail line
// endings. Pass text without carriage returns: "a\r\n" would come out as "a\r\r\n".
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// Builds a multipart/mixed message whose first part is a multipart/related group, the HTML body
// with three image parts, and whose second part is a PDF attachment. The date line is glued
// directly before From, so it must bring its own line feed; an empty one leaves the message
// without a Date header.
std::string message(const std::string& html, const std::string& date_line) {
  return crlf(date_line + R"(From: a@example.com
To: b@example.com
Subject: s
Message-ID: <m1@example.com>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="OUT"

--OUT
Content-Type: multipart/related; boundary="REL"

--REL
Content-Type: text/html; charset=utf-8

)" + html + R"(
--REL
Content-Type: image/png; name="logo.png"
Content-ID: <logo1>
Content-Transfer-Encoding: base64

iVBORw0=
--REL
Content-Type: image
Content-ID: <bare>
Content-Transfer-Encoding: base64

AAEC
--REL
Content-ID: <>
Content-Type: image/gif
Content-Transfer-Encoding: base64

R0lG
--REL--
--OUT
Content-Type: application/pdf; name="a.pdf"
Content-Disposition: attachment; filename="a.pdf"
Content-Transfer-Encoding: base64

JVBERg==
--OUT--
)");
}

// Running the same message under three process zones shows that the date keeps the offset of its
// header: 08:52:17 +0900 stays 08:52:17+09:00 even where local time differs.
TEST(ScheduledDetail, NumbersAttachmentsAndSendsImagesOnlyToABodyThatRefersToThem) {
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    testing::ZoneForScope tz(zone);
    auto detail = detail_from_eml(message(R"(<img src="cid:logo1">)", "Date: Thu, 17 Dec 2026 08:52:17 +0900\n"));
    EXPECT_EQ(detail.message_id, "m1@example.com") << zone;
    EXPECT_EQ(detail.date, "2026-12-17T08:52:17+09:00") << zone;
    ASSERT_FALSE(detail.attachments.empty());
    // Ordinals count from one without gaps, so the attachment at index 0 has ordinal 1.
    for (std::size_t i = 0; i < detail.attachments.size(); ++i) EXPECT_EQ(detail.attachments[i].ordinal, i + 1);
    // Three image parts go in but two come out: the GIF has the empty Content-ID "<>", which gives
    // a body nothing to refer to.
    ASSERT_EQ(detail.inline_images.size(), 2u);
    EXPECT_EQ(detail.inline_images[0].content_id, "logo1");
    EXPECT_EQ(detail.inline_images[0].filename, "logo.png");
    EXPECT_EQ(detail.inline_images[0].mime_type, "image/png");
    EXPECT_EQ(detail.inline_images[0].base64, "iVBORw0=");
    // This part has no name, so its content id serves as the filename, and its bare type "image"
    // is completed to image/octet-stream.
    EXPECT_EQ(detail.inline_images[1].filename, "bare");
    EXPECT_EQ(detail.inline_images[1].mime_type, "image/octet-stream");
    EXPECT_EQ(detail.inline_images[1].base64, "AAEC");
    // The reference stays in the HTML as written; the image bytes travel beside it in
    // inline_images.
    EXPECT_NE(detail.body_html->find("cid:logo1"), std::string::npos);
  }
  // A zero offset is written as Z, not as +00:00.
  EXPECT_EQ(detail_from_eml(message("<b>CID:logo1</b>", "Date: Thu, 17 Dec 2026 08:52:17 +0000\n")).date,
            "2026-12-17T08:52:17Z");
  // The body holds "CID:logo1" only as upper-case text, which does not count as a reference, so no
  // images are sent although the parts are there.
  EXPECT_TRUE(detail_from_eml(message("<b>CID:logo1</b>", "")).inline_images.empty());
  EXPECT_FALSE(detail_from_eml(message("<b>x</b>", "")).date);
}

// Every key is still present for empty input: single values become null and lists become empty
// arrays.
TEST(ScheduledDetail, BytesThatAreNoMessageGiveTheEmptyView) {
  EXPECT_EQ(detail_json(detail_from_eml("")).dump(),
            R"({"message_id":null,"date":null,"body_html":null,"body_text":null,"attachments":[],"inline_images":[]})");
  // Iterating the keys checks their order as well as their names. An attachment entry describes
  // the part but carries no content, unlike an inline image with its base64.
  auto one = detail_json(detail_from_eml(message("<p>cid:</p>", "")));
  const auto& first = one["attachments"][0];
  std::string keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "ordinal,filename,mime_type,size,content_id,is_inline,");
}

// The counts stand either at the top level or under "data", and the tag is read from the top level
// in both shapes. A "data" key wins even when it is null or an array, so {"data":null,"pending":4}
// gives all zeros. A value that is not a signed 64-bit integer counts as 0: "5", 5.5, 1e2 (parsed
// as a float) and 18446744073709551615 are dropped, while -1 is kept.
TEST(ScheduledCounts, BothShapesAndOnlyWholeIntegersCount) {
  struct Case {
    const char* data;
    StatusCounts counts;
    std::optional<std::string> tag;
  } cases[] = {
      {R"({"pending":3,"sent":10})", {3, 0, 10, 0, 0, 0}, std::nullopt},
      {R"({"etag":"w1","data":{"pending":1,"queued":2,"sent":3,"failed":4,"partial_failed":5,"cancelled":6}})",
       {1, 2, 3, 4, 5, 6}, "w1"},
      {R"({"etag":"e2","pending":7})", {7, 0, 0, 0, 0, 0}, "e2"},
      {R"({"etag":5,"pending":7})", {7, 0, 0, 0, 0, 0}, std::nullopt},
      {R"({"pending":"5","sent":5.5,"failed":-1,"queued":1e2,"cancelled":18446744073709551615,"partial_failed":true})",
       {0, 0, 0, -1, 0, 0}, std::nullopt},
      {R"([1,2,3])", {}, std::nullopt},
      {R"({"data":[1],"etag":"x"})", {}, "x"},
      {R"({"data":null,"pending":4})", {}, std::nullopt},
      {R"(12)", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [counts, tag] = parse_status_counts_response(nlohmann::json::parse(c.data));
    EXPECT_EQ(counts, c.counts) << c.data;
    EXPECT_EQ(tag, c.tag) << c.data;
  }
  // The six numbers are filled by position, so distinct values reveal two swapped members. A
  // missing tag is written as null, not left out.
  EXPECT_EQ(status_counts_json(StatusCountsResult{{1, 2, 3, 4, 5, 6}, std::nullopt, false}).dump(),
            R"({"counts":{"pending":1,"queued":2,"sent":3,"failed":4,"partial_failed":5,"cancelled":6},)"
            R"("etag":null,"is_changed":false})");
}

}  // namespace
}  // namespace brimlet::mail::scheduled_send::service
