// What the metadata save takes from a message's API record: the folder gate, the rebuilt header block, the
// internal date and the row, as tables. Times are UTC instants, so the zone the test runs in must not matter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sync/gmail_provider/meta_record.h"

namespace brimlet::sync::gmail_provider {
namespace {

TEST(GmailMetaRecord, FolderGate) {
  const LabelMap with_all_mail{{"____ALL_MAIL____", "f-all"}, {"INBOX", "f-in"}, {"TRASH", "f-tr"}};
  const LabelMap without_all_mail{{"INBOX", "f-in"}, {"Label_7", "f-7"}, {"CATEGORY_SOCIAL", "f-soc"}};
  const LabelMap trash_only{{"TRASH", "f-tr"}};
  const LabelMap mixed_case{{"Category_Social", "f"}};
  const LabelMap eight_letters{{"CATEGORY", "f"}};
  const LabelMap none;
  struct Case {
    std::vector<std::string> labels;
    const LabelMap* map;
    bool kept;
  } cases[] = {
      {{}, &with_all_mail, true},                       // archived, all-mail mapped
      {{}, &without_all_mail, false},                   // archived, nothing maps
      {{"Label_7"}, &without_all_mail, true},
      {{"TRASH", "INBOX", "Label_7"}, &without_all_mail, false},  // trash excludes the rest
      {{"TRASH", "INBOX", "Label_7"}, &trash_only, true},
      {{"INBOX", "CATEGORY_SOCIAL"}, &without_all_mail, true},
      {{"CATEGORY_SOCIAL"}, &without_all_mail, false},  // a category outside the inbox does not count
      {{"Category_Social"}, &mixed_case, false},
      {{"CATEGORY"}, &eight_letters, true},  // exactly the eight letters
      {{"anything"}, &none, true},                 // no folders yet: everything is kept
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& l : c.labels) names += l + " ";
    EXPECT_EQ(kept_locally(c.labels, *c.map), c.kept) << names;
  }
}

TEST(GmailMetaRecord, InternalDates) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"1700000000000", "2023-11-14T22:13:20+00:00"},
      {"1700000000123", "2023-11-14T22:13:20.123+00:00"},
      {"+0", "1970-01-01T00:00:00+00:00"},
      {"-5", "1969-12-31T23:59:59.995+00:00"},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"17e11", std::nullopt},
      {" 1700000000000", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},  // over 64 bits
  };
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const auto& c : cases) EXPECT_EQ(internal_date_to_rfc3339(c.text), c.want) << c.text << " in " << zone;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(GmailMetaRecord, HeaderBlockAndRow) {
  EXPECT_EQ(header_block({{"Subject", "a\r\n folded"}, {"X\nOdd", "v"}}), "Subject: a folded\r\nXOdd: v\r\n\r\n");
  EXPECT_EQ(header_block({}), "\r\n");

  gmail::GmailMessageMeta meta;
  meta.id = "m1";
  meta.thread_id = "t1";
  meta.label_ids = {"INBOX", "UNREAD"};
  meta.snippet = "hello there";
  meta.size_estimate = 4321;
  meta.internal_date = "1700000000000";
  meta.payload = gmail::GmailPayload{
      .mime_type = "multipart/mixed",
      .headers = {{"From", "Ann Lee <ann@example.com>"}, {"Subject", "=?UTF-8?B?7JWI64WV?="},
                  {"Date", "Tue, 14 Nov 2023 09:00:00 +0900"}, {"Message-ID", "<m1@example.com>"}},
      .parts = {gmail::GmailPayload{.filename = "a.pdf"}}};
  auto row = message_input("acc", "m1", meta);
  EXPECT_EQ(row.remote_id, "m1");
  EXPECT_EQ(row.thread_id, "t1");
  EXPECT_EQ(row.subject, "안녕");
  EXPECT_EQ(row.from_addr, R"([{"email":"ann@example.com","name":"Ann Lee"}])");
  EXPECT_EQ(row.from_name, "Ann Lee");
  EXPECT_TRUE(row.message_id.has_value());
  EXPECT_EQ(row.internal_date, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(row.date, "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(row.sender_date.has_value());
  EXPECT_TRUE(row.has_attachments);
  EXPECT_EQ(row.preview, "hello there");
  EXPECT_EQ(row.size, 4321);

  // No payload: no header columns; an unreadable internal date: the display date is the Date header's (none here).
  gmail::GmailMessageMeta bare{.id = "m2", .thread_id = "t2", .internal_date = "soon"};
  auto plain = message_input("acc", "m2", bare);
  EXPECT_FALSE(plain.subject);
  EXPECT_FALSE(plain.internal_date);
  EXPECT_FALSE(plain.date);
  EXPECT_FALSE(plain.has_attachments);
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
