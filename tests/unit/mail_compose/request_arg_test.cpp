// The compose request argument as a command reads it: refusals name the key, the command and the reason, and a
// key the frame wrote twice is refused even though the parsed value kept only the last. Every command that takes a
// compose request takes it in both of its forms, the object and the array of its fields in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/areas.h"
#include "commands/compose/request_arg.h"
#include "commands/registry.h"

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

TEST(ComposeRequestArg, EveryComposeCommandTakesBothForms) {
  Registry registry;
  register_compose(registry);
  register_drafts(registry);
  const json object_form = {{"to_addr", {{{"email", "bob@example.test"}}}}, {"subject", "s"}, {"body_text", "b"}};
  // to, cc, bcc, subject, text, html, attachments, inline images, in-reply-to, references, from.
  const json array_form = json::array({json::array({{{"email", "bob@example.test"}}}), nullptr, nullptr, "s", "b",
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  ASSERT_TRUE(mail::compose::read_compose_request(array_form)) << "the array form itself is readable";
  for (const char* command : {"send_mail", "start_individual_send", "save_draft", "autosave_draft", "save_draft_to_trash"}) {
    SCOPED_TRACE(command);
    const auto* entry = registry.find(command);
    ASSERT_NE(entry, nullptr);
    for (const auto& request : {object_form, array_form}) {
      const json args = {{"accountId", "acc"}, {"request", request}};
      auto refused = check_args(command, args, entry->params);
      EXPECT_FALSE(refused) << refused->value.dump();
      CallContext call{platform::AppHandle::create(), "main", nullptr, command};
      auto read = compose_request_arg(call, Args(command, args), "request");
      ASSERT_TRUE(read) << read.error().value.dump();
      EXPECT_EQ(read->subject, "s");
    }
    const json number = {{"accountId", "acc"}, {"request", 3}};
    auto refused = check_args(command, number, entry->params);
    CallContext call{platform::AppHandle::create(), "main", nullptr, command};
    EXPECT_TRUE(refused || !compose_request_arg(call, Args(command, number), "request"));
  }
}

}  // namespace
}  // namespace brimlet::commands::compose
