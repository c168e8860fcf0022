// The two sending paths build their requests from a compose request: recipients as given, the HTML body or the
// text in its place, In-Reply-To trimmed, References cut to 50, a Reply-To with a control character left out.
#include <gtest/gtest.h>

#include "mail/read_receipt/models.h"
#include "mail/read_receipt/service.h"
#include "mail/secure_mail/service.h"

namespace brimlet::mail {
namespace {

compose::ComposeRequest draft_request() {
  compose::ComposeRequest r;
  r.to_addr = {{"b@x", std::nullopt}, {"c@x", std::string("")}};
  r.cc_addr = std::vector<compose::AddrEntry>{};
  r.subject = "\xEC\xA0\x9C\xEB\xAA\xA9 \"q\"";
  r.body_text = "hello";
  r.in_reply_to = "  <p@x>  ";
  std::string refs;
  for (int i = 0; i < 60; ++i) refs += "<r" + std::to_string(i) + "@x> ";
  refs += "r0@x";  // a repeat of the first without brackets
  r.references = refs;
  return r;
}

TEST(SecureDraftBuild, TheSecureRequestFollowsTheComposeRequest) {
  auto built = secure_mail::service::build_secure_mail_request("a@x", "", draft_request(), std::nullopt,
                                                               std::nullopt, false, std::string(" r@x "));
  EXPECT_FALSE(built.sender_name);
  ASSERT_EQ(built.recipient_list.size(), 2u);
  EXPECT_FALSE(built.recipient_list[0].name);
  EXPECT_EQ(built.recipient_list[1].name.value_or("?"), "");
  EXPECT_FALSE(built.cc_list);  // an empty list is no list
  EXPECT_EQ(built.body_html, "hello");
  EXPECT_EQ(built.in_reply_to.value_or(""), "<p@x>");
  ASSERT_TRUE(built.references);
  ASSERT_EQ(built.references->size(), 50u);
  EXPECT_EQ(built.references->front(), "<r0@x>");
  EXPECT_EQ((*built.references)[1], "<r11@x>");
  EXPECT_EQ(built.references->back(), "<r59@x>");
  EXPECT_EQ(built.reply_to, (std::vector<std::string>{"r@x"}));
  EXPECT_TRUE(built.secure_send_enabled);
  EXPECT_EQ(secure_mail::models::write_secure_mail_options(built.options), "{}");

  auto html = draft_request();
  html.body_html = "";
  EXPECT_EQ(secure_mail::service::build_secure_mail_request("a@x", "A", html, std::nullopt, std::string(""), true,
                                                           std::nullopt)
                .body_html,
            "");
  for (const char* reply_to : {"r@x\r\nBcc: evil@x", "r@\tx", "r\xC2\x85@x", "   "}) {
    EXPECT_FALSE(secure_mail::service::build_secure_mail_request("a@x", "A", html, std::nullopt, std::nullopt, true,
                                                                 std::string(reply_to))
                     .reply_to)
        << reply_to;
  }
}

TEST(SecureDraftBuild, TheTrackedRequestLeavesEmptyListsAndTextOut) {
  auto request = draft_request();
  request.to_addr.clear();
  request.cc_addr = std::vector<compose::AddrEntry>{{"c@x", std::string("C")}};
  request.body_text = "";
  request.body_html = "";
  auto built = read_receipt::service::build_read_receipt_request("a@x", "Alice", request, std::nullopt,
                                                                 std::string("r\n@x"));
  const auto text = read_receipt::models::write_send_read_receipt_request(built);
  EXPECT_TRUE(text.starts_with(R"({"sender":{"email":"a@x","display_name":"Alice"},"cc":[{"email":"c@x","display_name":"C"}],)"
                               R"("subject":"\uC81C\uBAA9 \"q\"","html_body":"",)") ||
              text.starts_with(R"({"sender":{"email":"a@x","display_name":"Alice"},"cc":[{"email":"c@x","display_name":"C"}],)"
                               "\"subject\":\"\xEC\xA0\x9C\xEB\xAA\xA9 \\\"q\\\"\",\"html_body\":\"\","))
      << text;
  EXPECT_EQ(text.find("text_body"), std::string::npos);
  EXPECT_EQ(text.find("\"reply_to\""), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);  // Korean stays UTF-8
}

}  // namespace
}  // namespace brimlet::mail

namespace brimlet::mail {
namespace {

TEST(SecureWrapperOk, RenewalAndRemovalAnswersAreReadByTheirCodeAlone) {
  struct Case {
    int status;
    std::string body;
    std::optional<bool> result;  // none: an error with `detail`
    std::string detail;
  } cases[] = {
      {200, "", true, ""},
      {204, " \n", true, ""},
      {404, "", false, ""},
      {200, "true", true, ""},
      {200, "false", false, ""},
      {404, R"({"code":200,"data":{"x":1}})", true, ""},
      {200, R"({"code":409,"message":"expired"})", std::nullopt,
       R"(secure_mail renew code=409 message=expired | http_status=200 OK | body={"code":409,"message":"expired"})"},
      {200, "5", std::nullopt, "secure_mail renew code=-1 message= | http_status=200 OK | body=5"},
      {200, R"(["a"])", std::nullopt, R"(secure_mail renew code=-1 message= | http_status=200 OK | body=["a"])"},
  };
  for (const auto& c : cases) {
    auto read = secure_mail::service::parse_wrapper_ok_with_preview(c.status, c.body, "renew", "acc", "m");
    if (c.result) {
      ASSERT_TRUE(read) << c.body;
      EXPECT_EQ(*read, *c.result) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error().code, error::ErrorCode::network);
      EXPECT_EQ(read.error().message, "error.platform.server.internal");
      EXPECT_EQ(read.error().detail.value_or(""), c.detail) << c.body;
    }
  }
  std::string page = "<html>carol@example.com " + std::string(800, 'p');
  auto broken = secure_mail::service::parse_wrapper_ok_with_preview(502, page, "remove", "acc", "m");
  ASSERT_FALSE(broken);
  const auto detail = broken.error().detail.value_or("");
  EXPECT_TRUE(detail.starts_with("secure_mail remove 응답 JSON 파싱 실패: ")) << detail;
  EXPECT_NE(detail.find(" | http_status=502 Bad Gateway | body="), std::string::npos) << detail;
  EXPECT_EQ(detail.find("carol@example.com"), std::string::npos);
  EXPECT_EQ(detail.find(std::string(600, 'p')), std::string::npos);
}

}  // namespace
}  // namespace brimlet::mail
