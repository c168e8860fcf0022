// The answer wrapper: what decodes, what the success rule refuses and with which key and detail, the debug form of
// an optional text and the 256-character head of a body.
#include <gtest/gtest.h>

#include "mail/scheduled_send/envelope.h"
#include "mail/scheduled_send/models.h"

namespace brimlet::mail::scheduled_send::service {
namespace {

// The reader passed to decode_envelope sets the payload type and judges "data", so a bad payload
// already fails at decoding.
const PayloadReader<models::ScheduledEmail> kOne = models::read_scheduled_email;
const PayloadReader<std::vector<models::ScheduledEmail>> kList = models::read_scheduled_emails;

// Only "code" is required, and it must be a 32-bit integer: -2147483648 decodes, 2147483648 is one
// too large. Absent or null data still decodes, but text after the object, a repeated key or one
// unreadable list element refuses the whole body.
TEST(ScheduledEnvelope, DecodesWithItsPayloadOrNotAtAll) {
  struct Case {
    const char* body;
    bool decodes;
  } cases[] = {
      {R"({"code":200,"data":[],"total":0})", true},
      {R"({"code":200,"data":[],"total":57,"other":[1,2]})", true},
      {R"({"code":200})", true},
      {R"({"code":-2147483648,"data":null})", true},
      {R"({"data":[]})", false},
      {R"({"code":2147483648,"data":[]})", false},
      {R"({"code":200.5,"data":[]})", false},
      {R"({"code":"200","data":[]})", false},
      {R"({"code":200,"data":[]} x)", false},
      {R"({"code":200,"code":200,"data":[]})", false},
      {R"({"code":200,"data":[{"id":"a"}]})", false},
      {R"({"code":200,"data":[],"total":1.5})", false},
      {R"({"code":200,"data":[],"message":5})", false},
      {"<html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_envelope(c.body, kList).has_value(), c.decodes) << c.body;
}

TEST(ScheduledEnvelope, TheSuccessRuleNamesWhatWentWrong) {
  // Takes a body through both steps, decoding and then the success rule. Each body given here must
  // decode, because the envelope is moved out right after the check.
  auto judge = [](const char* body) {
    auto envelope = decode_envelope(body, kOne);
    EXPECT_TRUE(envelope) << body;
    return parse_zeph_envelope(std::move(*envelope));
  };
  // Code 200 alone is not success: absent data and null data are both refused at this second step.
  auto missing = judge(R"({"code":200})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "error.platform.server.internal");
  EXPECT_EQ(missing.error().detail, "ZEPH 응답 data 누락");
  EXPECT_FALSE(judge(R"({"code":200,"data":null})"));

  // JSON decoding turns the escapes into a real quote, backslash and line feed; the detail then
  // escapes them again, so it stays on one line.
  auto failed = judge(R"({"code":500,"message":"boom \"q\" \\ \n","data":null})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error.platform.network.http_status");
  EXPECT_EQ(failed.error().detail, R"(ZEPH 응답 실패 code=500 message=Some("boom \"q\" \\ \n"))");
  // This body lacks data too, yet the detail names the code: the code is judged before the data.
  // An absent message shows as None.
  auto bare = judge(R"({"code":404})");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().detail, "ZEPH 응답 실패 code=404 message=None");

  // An empty list counts as data. The total is passed on as sent, 57 here, and is not taken from
  // the length of the list.
  auto list = decode_envelope(R"({"code":200,"data":[],"total":57})", kList);
  ASSERT_TRUE(list);
  auto ok = parse_zeph_envelope(std::move(*list));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->first.empty());
  EXPECT_EQ(ok->second, 57);
}

// Each of these characters takes three bytes in UTF-8, so a head of 256 characters is 768 bytes
// long. A text shorter than the limit comes back whole.
TEST(ScheduledEnvelope, HeadCountsCharactersNotBytes) {
  std::string korean;
  for (int i = 0; i < 300; ++i) korean += "가";
  EXPECT_EQ(head_characters(korean, 256).size(), 256u * 3);
  EXPECT_EQ(head_characters("abc", 256), "abc");
  // A broken sequence counts one character per byte and is never split into a longer read.
  EXPECT_EQ(head_characters("\xE0\x80" "abc", 2), "\xE0\x80");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  // A tab has a short escape, while a control character without one is written as its hex code in
  // braces.
  EXPECT_EQ(debug_optional(std::string("a\tb\x01")), "Some(\"a\\tb\\u{1}\")");
}

}  // namespace
}  // namespace brimlet::mail::scheduled_send::service
