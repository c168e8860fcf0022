// Secure mail against the fake secure-send service: the request written as the records say, the answer's seven
// keys, the draft path (attachments, Reply-To, References, the policy and the attachment grant), the status,
// renewal and removal answers, and sends that are never repeated.
#include <gtest/gtest.h>

#include <fstream>

#include "integration/secure_mail/backend_mail_fixture.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Sends secure mail in two ways, from a ready request and from a draft, and compares the JSON body
// that reached the fake with the expected fields. The remaining tests follow one mail through
// status, renewal and removal, or script answers to see how replies are read. Scripted answers are
// used up in order, one for each request, and later requests get the fake's normal reply; several
// tests depend on that sequence.
class SecureMail : public BackendMailTest {
 protected:
  std::vector<FakeRequest> sends() const { return requests_under("/secure/api/v1/secure-mail/send"); }
  // Gives the other routes an existing mail to work on. When the send fails, the check is recorded
  // and an empty id comes back, so the error value is not dereferenced.
  std::string sent_mail_id() {
    auto sent = call("send_secure_mail", {{"accountId", "acc-1"}, {"request", Json::parse(kMinimal)}});
    EXPECT_TRUE(sent);
    return sent ? (*sent)["secure_mail_id"].get<std::string>() : std::string();
  }
  static constexpr const char* kMinimal =
      R"({"sender_email":"alice@example.com","recipient_list":[{"email":"b@x"}],"subject":"s","body_html":"<p>",)"
      R"("options":{},"secure_send_enabled":true,"read_receipt":false})";
};

TEST_F(SecureMail, TheRequestGoesOutAsTheRecordsWriteItAndAllSevenKeysComeBack) {
  // The input has an unknown priority field, a null bcc_list and an empty cc_list. Json sorts its
  // keys while parsing, so the order expected below cannot come from the input; it has to come
  // from the writer.
  const Json request = Json::parse(
      "{\"read_receipt\":true,\"subject\":\"\xEB\xB3\xB4\xEC\x95\x88 \\\"x\\\"\",\"cc_list\":[],\"bcc_list\":null,"
      "\"recipient_list\":[{\"name\":\"B\",\"email\":\"b@x\"},{\"email\":\"c@x\"}],\"options\":{\"expires_at\":\"2027-01-05T09:00:00Z\"},"
      "\"sender_email\":\"alice@example.com\",\"body_html\":\"<p>hi</p>\",\"secure_send_enabled\":false,"
      "\"attachments\":[{\"content_base64\":\"AAE=\",\"filename\":\"a.bin\"}],\"priority\":\"high\"}");
  auto sent = call("send_secure_mail", {{"accountId", "acc-1"}, {"request", request}});
  ASSERT_TRUE(sent) << sent.error().value.dump();
  auto posted = sends();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Authorization"), "JWT " + pair.access);
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posted[0].body,
            "{\"sender_email\":\"alice@example.com\",\"recipient_list\":[{\"email\":\"b@x\",\"name\":\"B\"},"
            "{\"email\":\"c@x\"}],\"cc_list\":[],\"subject\":\"\xEB\xB3\xB4\xEC\x95\x88 \\\"x\\\"\",\"body_html\":\"<p>hi</p>\","
            "\"attachments\":[{\"filename\":\"a.bin\",\"content_base64\":\"AAE=\"}],\"options\":{\"expires_at\":\"2027-01-05T09:00:00Z\"},"
            "\"secure_send_enabled\":false,\"read_receipt\":true}");
  std::vector<std::string> keys;
  for (auto it = sent->begin(); it != sent->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"secure_mail_id", "status", "link_url", "message_id", "sent_count",
                                            "failed_recipients", "created_at"}));
  EXPECT_EQ((*sent)["sent_count"], 2);
  EXPECT_EQ((*sent)["failed_recipients"], Json::array());
}

TEST_F(SecureMail, AnAnswerWithoutCountsReadsAsZeroAndABrokenOneIsAnError) {
  // Three answers for three calls, in order: one without the counts, one without link_url, and one
  // whose code is text instead of a number.
  fake().script("/secure/api/v1/secure-mail/send",
                {{.json = Json{{"code", 200}, {"data", {{"secure_mail_id", "m"}, {"status", "ok"}, {"link_url", "l"},
                                                        {"message_id", "<m@x>"}, {"created_at", "t"}}}}},
                 {.json = Json{{"code", 200}, {"data", {{"secure_mail_id", "m"}, {"status", "ok"}, {"message_id", "i"},
                                                        {"created_at", "t"}}}}},
                 {.json = Json{{"code", "200"}, {"message", "fine"}, {"data", nullptr}}}});
  auto first = call("send_secure_mail", {{"accountId", "acc-1"}, {"request", Json::parse(kMinimal)}});
  ASSERT_TRUE(first) << first.error().value.dump();
  // sent_count becomes 0 and failed_recipients an empty array, so a caller finds both keys even
  // when the service omits them.
  EXPECT_EQ(first->dump(), R"({"secure_mail_id":"m","status":"ok","link_url":"l","message_id":"<m@x>","sent_count":0,)"
                           R"("failed_recipients":[],"created_at":"t"})");
  auto second = call("send_secure_mail", {{"accountId", "acc-1"}, {"request", Json::parse(kMinimal)}});
  EXPECT_EQ(key_of(second), "error.platform.server.internal");
  // Only the beginning is compared, as the service's body follows it. The prefix names the missing
  // field and keeps the HTTP status, which is 200 although the command fails.
  EXPECT_TRUE(detail_of(second).starts_with("secure_mail send data 역직렬화 실패: missing field `link_url` | http_status=200 OK | body="))
      << detail_of(second);
  auto third = call("send_secure_mail", {{"accountId", "acc-1"}, {"request", Json::parse(kMinimal)}});
  // A code given as the text "200" is not converted. It reads as -1, and the answer counts as a
  // failure despite the HTTP 200.
  EXPECT_TRUE(detail_of(third).starts_with("secure_mail send code=-1 message=fine | http_status=200 OK")) << detail_of(third);
}

TEST_F(SecureMail, AFailedOrDroppedSendIsNotRepeated) {
  fake().script("/secure/api/v1/secure-mail/send", {{.status = 503}});
  auto refused = call("send_secure_mail", {{"accountId", "acc-1"}, {"request", Json::parse(kMinimal)}});
  EXPECT_EQ(key_of(refused), "error.platform.server.internal");
  EXPECT_EQ(sends().size(), 1u);
  // The journal is emptied between the three failures, so each count of 1 belongs to its own send.
  fake().clear_journal();
  fake().script("/secure/api/v1/secure-mail/send", {{.drop = true}});
  auto dropped = call("send_secure_mail", {{"accountId", "acc-1"}, {"request", Json::parse(kMinimal)}});
  EXPECT_FALSE(dropped);
  EXPECT_EQ(sends().size(), 1u);
  fake().clear_journal();
  // After 20 bytes the body ends at the opening brace of data. The mail may have been accepted by
  // then, so a broken answer must not lead to a second send.
  fake().script("/secure/api/v1/secure-mail/send", {{.status = 200, .body = R"({"code":200,"data":{"secure_mail_id")", .truncate_after = 20}});
  auto cut = call("send_secure_mail", {{"accountId", "acc-1"}, {"request", Json::parse(kMinimal)}});
  EXPECT_FALSE(cut);
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_TRUE(services_state()["secure"].empty());
}

TEST_F(SecureMail, ADraftGoesOutWithItsFilesImagesAndHeaders) {
  const auto file = attachable("plan.PDF", 3000);
  // The stored value is a JSON string, so its \n decodes to a real line break. Such a value could
  // begin a second header line, and the check below expects reply_to to be absent altogether, not
  // shortened to r@x.
  exec("INSERT INTO settings (scope, key, value, updated_at) VALUES ('account', 'replyTo', '\"r@x\\nBcc: e@x\"', 't')");
  std::string refs;
  // Sixty ids with a trailing space, ten more than are sent on.
  for (int i = 0; i < 60; ++i) refs += "<r" + std::to_string(i) + "@x> ";
  const Json req = {{"to_addr", {{{"email", "b@x"}, {"name", "B"}}}},
                    {"cc_addr", Json::array()},
                    {"subject", "s"},
                    {"body_text", "plain"},
                    {"attachments", {{{"filename", "plan.PDF"}, {"path", file.string()}, {"mime_type", " "}}}},
                    {"inline_images",
                     {{{"content_id", "c1"}, {"filename", "i.png"}, {"mime_type", "image/png"}, {"base64", "iVBO"}},
                      {{"content_id", "c1"}, {"filename", "dup.png"}, {"mime_type", "image/png"}, {"base64", "AAAA"}}}},
                    {"in_reply_to", "  <p@x> "},
                    {"references", refs}};
  auto sent = call("send_secure_mail_from_draft", {{"accountId", "acc-1"}, {"req", req}, {"readReceipt", false}});
  ASSERT_TRUE(sent) << sent.error().value.dump();
  auto posted = sends();
  ASSERT_EQ(posted.size(), 1u);
  auto body = Json::parse(posted[0].body);
  EXPECT_EQ(body["secure_send_enabled"], true);
  EXPECT_EQ(body["read_receipt"], false);
  EXPECT_EQ(body["options"], Json::object());
  // An empty cc_addr in a draft drops the field, whereas an empty cc_list in a ready request is
  // sent as it stands.
  EXPECT_FALSE(body.contains("cc_list"));
  EXPECT_FALSE(body.contains("reply_to"));
  // A draft without body_html sends its plain text in that field.
  EXPECT_EQ(body["body_html"], "plain");
  EXPECT_EQ(body["in_reply_to"], "<p@x>");
  ASSERT_EQ(body["references"].size(), 50u);
  // With 60 ids in and 50 out, <r11@x> at index 1 shows that the cut falls on the early ids: just
  // one of r0 to r10 remains, followed by r11 to r59, which are 49.
  EXPECT_EQ(body["references"][1], "<r11@x>");
  // One file and one image: the second image repeats the content_id c1, and the first one wins, as
  // an id in the HTML can point to only one part.
  ASSERT_EQ(body["attachments"].size(), 2u);
  EXPECT_EQ(body["attachments"][0]["filename"], "plan.PDF");
  EXPECT_EQ(body["attachments"][0]["content_type"], "application/pdf");
  // Base64 turns 3 bytes into 4 characters, so 3000 bytes give 4000 and need no padding.
  EXPECT_EQ(body["attachments"][0]["content_base64"].get<std::string>().size(), 4000u);
  EXPECT_FALSE(body["attachments"][0].contains("content_id"));
  EXPECT_EQ(body["attachments"][1].dump(),
            R"({"content_base64":"iVBO","content_id":"c1","content_type":"image/png","filename":"i.png"})");
}

TEST_F(SecureMail, ADraftIsRefusedUnsentWhenThePolicyOrTheAttachmentSaysNo) {
  const auto outside = std::filesystem::temp_directory_path() / ("brimlet-secure-outside-" + std::to_string(::getpid()));
  { std::ofstream(outside) << "x"; }
  // The path exists and can be read but lies outside the permitted files, so the refusal is about
  // the grant and not about a missing file.
  const Json ungranted = {{"to_addr", Json::array()}, {"subject", "s"}, {"body_text", "t"},
                          {"attachments", {{{"filename", "x"}, {"path", outside.string()}}}}};
  auto refused = call("send_secure_mail_from_draft", {{"accountId", "acc-1"}, {"req", ungranted}, {"readReceipt", true}});
  EXPECT_EQ(key_of(refused), "error.mail.attachment_failed");
  const Json etc = {{"to_addr", Json::array()}, {"subject", "s"}, {"body_text", "t"},
                    {"attachments", {{{"filename", "p"}, {"path", "/etc/passwd"}}}}};
  EXPECT_EQ(key_of(call("send_secure_mail_from_draft", {{"accountId", "acc-1"}, {"req", etc}, {"readReceipt", true}})),
            "error.mail.attachment_failed");
  // The policy is switched off only after both attachment cases. Off from the start, it could
  // answer for them and hide whether the path was checked.
  policy_mail_off();
  // No attachment here, so the policy alone can be the reason for the refusal.
  const Json plain = {{"to_addr", Json::array()}, {"subject", "s"}, {"body_text", "t"}};
  EXPECT_EQ(key_of(call("send_secure_mail_from_draft", {{"accountId", "acc-1"}, {"req", plain}, {"readReceipt", true}})),
            "error.mail.policy_email_sync_denied");
  EXPECT_EQ(key_of(call("send_secure_mail", {{"accountId", "acc-1"}, {"request", Json::parse(kMinimal)}})),
            "error.mail.policy_email_sync_denied");
  EXPECT_TRUE(requests_under("/secure/").empty());
  std::filesystem::remove(outside);
}

TEST_F(SecureMail, StatusRenewalAndRemovalReadTheirAnswers) {
  const auto id = sent_mail_id();
  auto status = call("get_secure_mail_status", {{"accountId", "acc-1"}, {"secureMailId", id}});
  ASSERT_TRUE(status) << status.error().value.dump();
  EXPECT_EQ(status->dump(), R"({"is_secure_mail":true,"expired_date":"2027-01-08T00:00:00Z"})");
  auto renewed = call("renew_secure_mail", {{"accountId", "acc-1"}, {"secureMailId", id}});
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, true);
  auto renew_req = requests_under("/secure/api/v1/secure-mail/" + id + "/renew");
  ASSERT_EQ(renew_req.size(), 1u);
  EXPECT_EQ(renew_req[0].method, "PATCH");
  EXPECT_EQ(renew_req[0].body, "{}");
  // Scripted after the first renewal, which had to get the fake's normal answer. The next call
  // takes the 204 and the one after it the wrapped 409.
  fake().script("/secure/api/v1/secure-mail/" + id + "/renew",
                {{.status = 204}, {.json = Json{{"code", 409}, {"message", "expired"}}}});
  // A 204 has no body to parse, so the status alone has to count as success.
  EXPECT_EQ(*call("renew_secure_mail", {{"accountId", "acc-1"}, {"secureMailId", id}}), true);
  auto conflict = call("renew_secure_mail", {{"accountId", "acc-1"}, {"secureMailId", id}});
  EXPECT_EQ(key_of(conflict), "error.platform.server.internal");
  // The HTTP status is 200, but the code inside the body decides. The body is quoted as received,
  // with the spaces after its colons, not written anew.
  EXPECT_EQ(detail_of(conflict),
            R"(secure_mail renew code=409 message=expired | http_status=200 OK | body={"code": 409, "message": "expired"})");
  auto removed = call("remove_secure_mail", {{"accountId", "acc-1"}, {"secureMailId", id}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, true);
  // A 404 with an empty body means there was nothing to remove and gives false without an error.
  // The next call has no script left and receives a 404 with a JSON body, which is reported as an
  // error instead.
  fake().script("/secure/api/v1/secure-mail/gone", {{.status = 404, .body = ""}});
  auto missing = call("remove_secure_mail", {{"accountId", "acc-1"}, {"secureMailId", "gone"}});
  ASSERT_TRUE(missing) << missing.error().value.dump();
  EXPECT_EQ(*missing, false);
  auto wrapped = call("remove_secure_mail", {{"accountId", "acc-1"}, {"secureMailId", "gone"}});
  EXPECT_TRUE(detail_of(wrapped).starts_with("secure_mail remove code=404 message=not found | http_status=404 Not Found"))
      << detail_of(wrapped);
  auto unknown = call("get_secure_mail_status", {{"accountId", "acc-1"}, {"secureMailId", "../x y"}});
  EXPECT_FALSE(unknown);
  // The id ../x y stays one segment, with the slash as %2F and the space as %20. Unescaped, the
  // dots could lead the request to a different route.
  EXPECT_EQ(requests_under("/secure/api/v1/secure-mail/..%2Fx%20y/status").size(), 1u);
  EXPECT_TRUE(key_of(call("renew_secure_mail", {{"accountId", "acc-1"}, {"secureMailId", ""}})).starts_with("invalid args"));
}

TEST_F(SecureMail, OnlyTheMainAccountIsServed) {
  const Json draft = {{"to_addr", Json::array()}, {"subject", "s"}, {"body_text", "t"}};
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"send_secure_mail", {{"request", Json::parse(kMinimal)}}},
           {"send_secure_mail_from_draft", {{"req", draft}, {"readReceipt", true}}},
           {"get_secure_mail_status", {{"secureMailId", "m"}}},
           {"renew_secure_mail", {{"secureMailId", "m"}}},
           {"remove_secure_mail", {{"secureMailId", "m"}}}}) {
    // Each command is otherwise given complete arguments, so main_only cannot be mistaken for a
    // complaint about a missing field.
    auto sub = args;
    sub["accountId"] = "sub-1";
    EXPECT_EQ(key_of(call(name, sub)), "error.account.main_only") << name;
  }
  EXPECT_TRUE(requests_under("/secure/").empty());
}

}  // namespace
}  // namespace brimlet::testing
