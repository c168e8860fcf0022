// The secure-send records: required keys and flags without defaults, optional keys left out when absent (never
// null), defaults of the send answer, and one bad element failing its record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "mail/secure_mail/models.h"

namespace brimlet::mail::secure_mail::models {
namespace {

// On a parse failure the test is marked failed and a null value is returned, so the caller can go
// on without touching a missing result.
nlohmann::json parsed(const std::string& text) {
  auto value = json_input::parse_unique_keys(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

// A full request with three things to watch: a recipient without a name beside one with a name,
// empty options, and the unknown key "zzz".
constexpr const char* kRequest =
    R"({"sender_email":"a@x","recipient_list":[{"email":"b@x"},{"email":"c@x","name":"C"}],"cc_list":[],)"
    R"("subject":"s","body_html":"<p>","options":{},"secure_send_enabled":true,"read_receipt":false,"zzz":[1]})";

// An absent expiry leaves no key behind, so empty options are written as {} and not with a null
// inside.
TEST(SecureMailRecords, OptionsAreEmptyOrTheExpiryAlone) {
  EXPECT_EQ(write_secure_mail_options({}), "{}");
  EXPECT_EQ(write_secure_mail_options({"2027-01-01T00:00:00Z"}), R"({"expires_at":"2027-01-01T00:00:00Z"})");
  // A null expiry reads as absent and the unknown key is ignored, but a number in its place, or a
  // plain text instead of the object, is refused.
  auto read = read_secure_mail_options(parsed(R"({"expires_at":null,"other":1})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->expires_at);
  EXPECT_FALSE(read_secure_mail_options(parsed(R"({"expires_at":5})")));
  EXPECT_FALSE(read_secure_mail_options(parsed(R"("x")")));
}

// Reading and writing give the same text except for "zzz", which is dropped. The name missing for
// b@x stays missing: it becomes neither null nor an empty text.
TEST(SecureMailRecords, ARequestIsWrittenBackAsReadWithoutAbsentKeys) {
  auto request = read_send_secure_mail_request(parsed(kRequest));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(write_send_secure_mail_request(*request),
            R"({"sender_email":"a@x","recipient_list":[{"email":"b@x"},{"email":"c@x","name":"C"}],"cc_list":[],)"
            R"("subject":"s","body_html":"<p>","options":{},"secure_send_enabled":true,"read_receipt":false})");
  // The first three texts leave out options, secure_send_enabled and read_receipt in turn, so none
  // of them falls back to a default. The others have a recipient without an email, the number 1
  // where a boolean is needed, and a references list that holds a number.
  const char* refused[] = {
      R"({"sender_email":"a@x","recipient_list":[],"subject":"s","body_html":"","secure_send_enabled":true,"read_receipt":false})",
      R"({"sender_email":"a@x","recipient_list":[],"subject":"s","body_html":"","options":{},"read_receipt":false})",
      R"({"sender_email":"a@x","recipient_list":[],"subject":"s","body_html":"","options":{},"secure_send_enabled":true})",
      R"({"sender_email":"a@x","recipient_list":[{"name":"n"}],"subject":"s","body_html":"","options":{},"secure_send_enabled":true,"read_receipt":false})",
      R"({"sender_email":"a@x","recipient_list":[],"subject":"s","body_html":"","options":{},"secure_send_enabled":1,"read_receipt":false})",
      R"({"sender_email":"a@x","recipient_list":[],"subject":"s","body_html":"","options":{},"secure_send_enabled":true,"read_receipt":false,"references":[1]})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_send_secure_mail_request(parsed(text))) << text;
}

// Only sent_count and failed_recipients are missing from this input, and they are written out as 0
// and an empty list. A caller therefore finds both keys in the output even when the service sent
// neither.
TEST(SecureMailRecords, TheSendAnswerTakesItsDefaultsAndRefusesMissingTexts) {
  auto answer = read_send_secure_mail_response(
      parsed(R"({"secure_mail_id":"s1","status":"ok","link_url":"https://l","message_id":"<m>","created_at":"c"})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(write_send_secure_mail_response(*answer),
            R"({"secure_mail_id":"s1","status":"ok","link_url":"https://l","message_id":"<m>","sent_count":0,)"
            R"("failed_recipients":[],"created_at":"c"})");
  // The count is checked for its type, not its range: -1 is kept as sent, while 2.5 is refused
  // below.
  auto negative = read_send_secure_mail_response(parsed(
      R"({"secure_mail_id":"s","status":"ok","link_url":"l","message_id":"m","created_at":"c","sent_count":-1})"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->sent_count, -1);
  // In turn: no link_url, no created_at, a fractional count, and a failed recipient that gives
  // only its email. The last shows that one incomplete element makes the whole answer unreadable,
  // even though the list itself may be absent.
  const char* refused[] = {
      R"({"secure_mail_id":"s","status":"ok","message_id":"m","created_at":"c"})",
      R"({"secure_mail_id":"s","status":"ok","link_url":"l","message_id":"m"})",
      R"({"secure_mail_id":"s","status":"ok","link_url":"l","message_id":"m","created_at":"c","sent_count":2.5})",
      R"({"secure_mail_id":"s","status":"ok","link_url":"l","message_id":"m","created_at":"c","failed_recipients":[{"email":"e"}]})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_send_secure_mail_response(parsed(text))) << text;
  // A null expired_date is read as absent and so disappears on writing; a status of false needs no
  // other key.
  auto status = read_secure_mail_status_response(parsed(R"({"is_secure_mail":false,"expired_date":null})"));
  ASSERT_TRUE(status);
  EXPECT_EQ(write_secure_mail_status_response(*status), R"({"is_secure_mail":false})");
}

}  // namespace
}  // namespace brimlet::mail::secure_mail::models
