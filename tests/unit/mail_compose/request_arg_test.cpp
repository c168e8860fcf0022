// The compose request argument as a command reads it: refusals name the key, the command and the reason, and a
// key the frame wrote twice is refused even though the parsed value kept only the last.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/compose/request_arg.h"

namespace brimlet::commands::compose {
namespace {

using nlohmann::json;

std::string refusal(const std::expected<mail::compose::ComposeRequest, CommandError>& r) {
  return r ? std::string("accepted") : r.error().value.get<std::string>();
}

TEST(ComposeRequestArg, RefusesBeforeTheBodyWithKeyCommandAndReason) {
  CallContext call{platform::AppHandle::create(), "main", nullptr, "send_mail"};
  json args = {{"request", {{"to_addr", json::array()}, {"subject", "s"}, {"body_text", ""}}}};
  auto ok = compose_request_arg(call, Args("send_mail", args), "request");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->subject, "s");

  json missing_subject = {{"req", {{"to_addr", json::array()}, {"body_text", ""}}}};
  EXPECT_EQ(refusal(compose_request_arg(call, Args("send_secure_mail_from_draft", missing_subject), "req")),
            "invalid args `req` for command `send_secure_mail_from_draft`: missing field `subject`");
  EXPECT_EQ(refusal(compose_request_arg(call, Args("save_draft", json::object()), "request")),
            "invalid args `request` for command `save_draft`: missing value");
  EXPECT_NE(refusal(compose_request_arg(call, Args("save_draft", json{{"request", 3}}), "request"))
                .find("invalid type: number `3`"),
            std::string::npos);

  call.repeated_args = {"/other/x", "/request/to_addr/0/email"};
  EXPECT_EQ(refusal(compose_request_arg(call, Args("send_mail", args), "request")),
            "invalid args `request` for command `send_mail`: duplicate field `email`");
  call.repeated_args = {"/requestx/a"};
  EXPECT_TRUE(compose_request_arg(call, Args("send_mail", args), "request"));
}

}  // namespace
}  // namespace brimlet::commands::compose
