// The {code, message, data} wrapper: only the integer 200 succeeds, each failure names service and operation,
// and the body preview keeps 500 characters with addresses masked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "mail/api_envelope/api_envelope.h"
#include "mail/large_attachment/models.h"

namespace brimlet::mail::api_envelope {
namespace {

nlohmann::json envelope_json(const std::string& text) {
  auto value = json_input::parse_unique_keys(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

std::string detail_of(const std::expected<std::vector<large_attachment::models::LaUploadIdentifier>, error::IpcError>& r) {
  return r ? std::string("ok") : r.error().detail.value_or("");
}

TEST(ApiEnvelope, OnlyTheIntegerTwoHundredSucceeds) {
  struct Case {
    const char* body;
    const char* detail;
  } cases[] = {
      {R"({"code":200,"message":"whatever","data":[{"upload_id":"u1","filename":"a"},{"upload_id":"u2"}]})", "ok"},
      {R"({"code":201,"message":"made","data":[]})", "large_attachment prepare code=201 message=made"},
      {R"({"code":"200","message":"m","data":[]})", "large_attachment prepare code=-1 message=m"},
      {R"({"code":200.0,"data":[]})", "large_attachment prepare code=-1 message="},
      {R"({"code":18446744073709551615,"data":[]})", "large_attachment prepare code=-1 message="},
      {R"({"code":-7,"message":null,"data":[]})", "large_attachment prepare code=-7 message="},
      {R"({"message":"no code"})", "large_attachment prepare code=-1 message=no code"},
      {R"([{"code":200}])", "large_attachment prepare code=-1 message="},
      {R"({"code":200,"message":5})", "large_attachment prepare: data 필드 부재"},
      {R"({"code":200,"data":null})", "large_attachment prepare data 역직렬화 실패: invalid type: expected a sequence"},
      {R"({"code":200,"data":[{"filename":"a"}]})", "large_attachment prepare data 역직렬화 실패: missing field `upload_id`"},
  };
  for (const auto& c : cases) {
    auto read = parse_api_wrapper_data<std::vector<large_attachment::models::LaUploadIdentifier>>(
        envelope_json(c.body), "large_attachment", "prepare", large_attachment::models::read_la_upload_identifiers);
    EXPECT_EQ(detail_of(read), c.detail) << c.body;
    if (!read) {
      EXPECT_EQ(read.error().code, error::ErrorCode::network);
      EXPECT_EQ(read.error().message, "error.platform.server.internal");
      EXPECT_FALSE(read.error().params);
    }
  }
  auto ok = parse_api_wrapper_data<std::vector<large_attachment::models::LaUploadIdentifier>>(
      envelope_json(cases[0].body), "large_attachment", "prepare", large_attachment::models::read_la_upload_identifiers);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].filename, "");
}

TEST(ApiEnvelope, ThePreviewKeepsFiveHundredCharactersWithAddressesMasked) {
  const std::string korean = "\xED\x95\x9C";  // one character, three bytes
  std::string body;
  for (int i = 0; i < 600; ++i) body += korean;
  const auto preview = error_body_preview(body);
  EXPECT_EQ(preview.size(), 500u * 3);
  EXPECT_EQ(error_body_preview("short"), "short");
  const auto masked = error_body_preview("{\"message\":\"no mailbox for alice@example.com\"}");
  EXPECT_EQ(masked.find("alice@example.com"), std::string::npos) << masked;
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(200), "200 OK");
}

}  // namespace
}  // namespace brimlet::mail::api_envelope
