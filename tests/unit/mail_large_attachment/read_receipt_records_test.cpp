// The read-receipt records: defaults of absent keys, null against omitted on the way out, count ranges, one bad
// element failing its record, the cached text read strictly, and the cache's 30-day freshness.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "mail/read_receipt/cache.h"
#include "mail/read_receipt/models.h"
#include "mail/read_receipt/service.h"

namespace brimlet::mail::read_receipt::models {
namespace {

nlohmann::json rr_json(const std::string& text) {
  auto value = json_input::parse_unique_keys(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

const std::string kRecipient =
    R"({"receipt_id":"r1","message_id":"<m@x>","sender_email":"a@x","recipient_email":"b@x","recipient_type":"to",)"
    R"("mail_format":"html","pixel_inserted":true,"sent_at":"t","status":"read","is_proxy_read":false,)"
    R"("read_count":2,"read_count_real":1,"read_count_proxy":1})";

TEST(ReadReceiptRecords, ASendAnswerTakesItsDefaultsAndWritesNullsWhereAsked) {
  auto only_id = read_send_read_receipt_response(rr_json(R"({"send_id":"s"})"));
  ASSERT_TRUE(only_id) << only_id.error();
  EXPECT_EQ(write_send_read_receipt_response(*only_id), R"({"send_id":"s","sent_count":0,"failed_count":0,"results":[]})");
  auto one = read_send_read_receipt_response(
      rr_json(R"({"send_id":"s","sent_count":1,"results":[{"email":"b@x","status":"sent","zz":1}]})"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(write_send_read_receipt_response(*one),
            R"({"send_id":"s","sent_count":1,"failed_count":0,"results":[{"email":"b@x","receipt_id":null,)"
            R"("message_id":null,"status":"sent"}]})");
  EXPECT_FALSE(read_send_read_receipt_response(rr_json(R"({"send_id":"s","results":[{"email":"b@x"}]})")));
  EXPECT_FALSE(read_send_read_receipt_response(rr_json(R"({"sent_count":1})")));
}

TEST(ReadReceiptRecords, StatisticsReadTheirDefaultsAndWriteBackTheSame) {
  const std::string minimal =
      R"({"sender_email":"a@x","sent_at":"t","total":3,"read":3,"unread":0,"read_percentage":100})";
  auto status = read_send_status_response_text(minimal);
  ASSERT_TRUE(status) << status.error();
  const auto written = write_send_status_response(*status);
  EXPECT_EQ(written, R"({"send_id":"","sender_email":"a@x","subject":null,"sent_at":"t","total":3,"read":3,)"
                     R"("unread":0,"read_percentage":100.0,"by_type":{},"recipients":[]})");
  auto again = read_send_status_response_text(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *status);
  EXPECT_FALSE(read_send_status_response_text(minimal + R"({"x":1})"));
  EXPECT_FALSE(read_send_status_response_text(R"({"sender_email":"a@x","sender_email":"b@x","sent_at":"t","total":3,"read":3,"unread":0,"read_percentage":1})"));

  auto full = read_send_status_response(rr_json(
      R"({"sender_email":"a@x","sent_at":"t","total":1,"read":1,"unread":0,"read_percentage":1.5,)"
      R"("by_type":{"to":{"total":1,"read":1},"cc":null},"recipients":[)" + kRecipient + "]}"));
  ASSERT_TRUE(full) << full.error();
  const auto text = write_send_status_response(*full);
  EXPECT_NE(text.find(R"("by_type":{"to":{"total":1,"read":1}},)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("recipient_type":"to","subject":null,"mail_format":"html")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("first_read_at":null,"first_read_real_at":null,"last_read_at":null)"), std::string::npos);
  EXPECT_EQ(text.find("recipient_display_name"), std::string::npos);
}

TEST(ReadReceiptRecords, CountsMustBeWholeAndWithinThirtyTwoBits) {
  const auto with_count = [](const std::string& count) {
    auto recipient = kRecipient;
    recipient.replace(recipient.find(R"("read_count":2)"), 14, R"("read_count":)" + count);
    return read_send_status_response(rr_json(
        R"({"sender_email":"a","sent_at":"t","total":1,"read":1,"unread":0,"read_percentage":1,"recipients":[)" +
        recipient + "]}"));
  };
  EXPECT_TRUE(with_count("4294967295"));
  EXPECT_FALSE(with_count("4294967296"));
  EXPECT_FALSE(with_count("-1"));
  EXPECT_FALSE(with_count("1.5"));
  EXPECT_FALSE(read_send_status_response(
      rr_json(R"({"sender_email":"a","sent_at":"t","total":1,"read":1,"unread":0,"read_percentage":1,"by_type":{"to":{"total":1}}})")));
  EXPECT_FALSE(read_send_status_response(rr_json(R"({"sender_email":"a","sent_at":"t","total":1,"read":1,"unread":0})")));
}

TEST(ReadReceiptRecords, AReportAnswerWritesAnAbsentFirstReportAsNull) {
  auto report = read_read_report_response(
      rr_json(R"({"status":"ok","receipt_id":"r","already_reported":false,"report_count":1,"x":null})"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(write_read_report_response(*report),
            R"({"status":"ok","receipt_id":"r","already_reported":false,"first_reported_at":null,"report_count":1})");
  EXPECT_FALSE(read_read_report_response(rr_json(R"({"status":"ok","receipt_id":"r","already_reported":false})")));
}

TEST(ReadReceiptRecords, ACachedRowIsFreshForThirtyDaysToTheMillisecond) {
  constexpr std::int64_t now = 1'800'000'000'000;
  EXPECT_TRUE(cache::is_fresh(now - 2'592'000'000, now));
  EXPECT_FALSE(cache::is_fresh(now - 2'592'000'001, now));
  EXPECT_TRUE(cache::is_fresh(now + 5'000, now));  // written by a clock ahead of ours
  EXPECT_TRUE(cache::is_fresh(now - 29LL * 86'400'000, now));
  EXPECT_FALSE(cache::is_fresh(now - 31LL * 86'400'000, now));
  EXPECT_TRUE(cache::is_fresh(now, 0));  // a clock before 1970 reads 0: every row is fresh
}

TEST(ReadReceiptRecords, IdsStayOnePathSegment) {
  EXPECT_EQ(service::status_url("https://r", " <a+b/\xC3\xBC@x> "), "https://r/api/send/message-id/%3Ca%2Bb%2F%C3%BC%40x%3E");
  EXPECT_EQ(service::status_url("https://r", "a@x"), "https://r/api/send/message-id/%3Ca%40x%3E");
  EXPECT_EQ(service::report_url("https://r", "a/b c?"), "https://r/api/read/a%2Fb%20c%3F");
  EXPECT_EQ(service::report_url("https://r", ""), "https://r/api/read/");
}

}  // namespace
}  // namespace brimlet::mail::read_receipt::models
