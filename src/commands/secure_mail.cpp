// The secure-mail commands: each refuses any account but the main one before it logs or sends anything; the
// records keep the secure-send service's snake_case keys.
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/compose/request_arg.h"
#include "commands/instant_arg.h"
#include "commands/record_arg.h"
#include "commands/records/mail.h"
#include "logging/log.h"
#include "mail/secure_mail/service.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"

namespace brimlet::commands {
namespace {

namespace sm = brimlet::mail::secure_mail;

sm::service::ServiceContext secure_context(const CallContext& call) {
  return sm::service::ServiceContext{call.state->pool, call.app, platform::http::ZephHttpClient::shared(),
                                     platform::http::secure_mail_base()};
}

asio::awaitable<std::expected<void, CommandError>> secure_main_only(const CallContext& call,
                                                                    const std::string& account_id) {
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account_id);
  if (!main) co_return std::unexpected(CommandError::ipc(main.error()));
  co_return std::expected<void, CommandError>{};
}

std::expected<std::string, CommandError> secure_mail_id_arg(const Args& args) {
  auto id = args.string("secureMailId");
  if (id.empty()) return std::unexpected(invalid_arg(args.command(), "secureMailId", "missing value"));
  return id;
}

nlohmann::ordered_json ordered_text(const std::string& text) { return nlohmann::ordered_json::parse(text); }

}  // namespace

void register_secure_mail(Registry& registry) {
  const Param account = required("accountId", ArgType::string);
  const Param mail_id = required("secureMailId", ArgType::string);

  registry.add_async(
      "send_secure_mail", {account, required("request", ArgType::object).with_keys(records::kSecureMail)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = record_arg<sm::models::SendSecureMailRequest>(call, args, "request",
                                                                     sm::models::read_send_secure_mail_request);
        if (!request) co_return std::unexpected(std::move(request.error()));
        auto refused =
            refuse_optional_instant("expires_at", request->options.expires_at, InstantForms::instant_or_date);
        if (refused)
          co_return fail(*refused);
        auto account_id = args.string("accountId");
        auto gate = co_await secure_main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(sm::service::kLogTarget, "[CMD] send_secure_mail account_id={}", account_id);
        auto sent = co_await sm::service::send_secure_mail(secure_context(call), account_id, std::move(*request));
        if (!sent) co_return fail(sent.error());
        co_return ordered_text(sm::models::write_send_secure_mail_response(*sent));
      },
      Needs::state);

  registry.add_async(
      "send_secure_mail_from_draft",
      {account, required("req", ArgType::object).with_keys(records::kCompose), optional("expiresAt", ArgType::string),
       required("readReceipt", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = compose::compose_request_arg(call, args, "req");
        if (!request) co_return std::unexpected(std::move(request.error()));
        auto refused =
            refuse_optional_instant("expiresAt", args.opt_string("expiresAt"), InstantForms::instant_or_date);
        if (refused)
          co_return fail(*refused);
        auto account_id = args.string("accountId");
        auto gate = co_await secure_main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        sm::service::DraftSend draft{args.opt_string("expiresAt"), args.boolean("readReceipt")};
        logging::info(sm::service::kLogTarget, "[CMD] send_secure_mail_from_draft account_id={} read_receipt={}",
                      account_id, draft.read_receipt);
        auto sent = co_await sm::service::send_secure_mail_from_draft(secure_context(call), account_id,
                                                                      std::move(*request), std::move(draft));
        if (!sent) co_return fail(sent.error());
        co_return ordered_text(sm::models::write_send_secure_mail_response(*sent));
      },
      Needs::state);

  registry.add_async(
      "get_secure_mail_status", {account, mail_id},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto id = secure_mail_id_arg(args);
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto account_id = args.string("accountId");
        auto gate = co_await secure_main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(sm::service::kLogTarget, "[CMD] get_secure_mail_status account_id={} secure_mail_id={}",
                      account_id, *id);
        auto status = co_await sm::service::get_secure_mail_status(secure_context(call), account_id, *id);
        if (!status) co_return fail(status.error());
        co_return ordered_text(sm::models::write_secure_mail_status_response(*status));
      },
      Needs::state);

  for (const char* name : {"renew_secure_mail", "remove_secure_mail"}) {
    registry.add_async(
        name, {account, mail_id},
        [name](CallContext call, Args args) -> asio::awaitable<Outcome> {
          auto id = secure_mail_id_arg(args);
          if (!id) co_return std::unexpected(std::move(id.error()));
          auto account_id = args.string("accountId");
          auto gate = co_await secure_main_only(call, account_id);
          if (!gate) co_return std::unexpected(std::move(gate.error()));
          const bool renew = std::string_view(name) == "renew_secure_mail";
          logging::info(sm::service::kLogTarget, "[CMD] {} account_id={} secure_mail_id={}", name, account_id, *id);
          sm::service::Result<bool> done = std::unexpected(error::IpcError::internal("error.internal.unknown"));
          if (renew) {
            auto renewed = co_await sm::service::renew_secure_mail(secure_context(call), account_id, *id);
            done = std::move(renewed);
          } else {
            auto removed = co_await sm::service::remove_secure_mail(secure_context(call), account_id, *id);
            done = std::move(removed);
          }
          if (!done) co_return fail(done.error());
          co_return nlohmann::ordered_json(*done);
        },
        Needs::state);
  }
}

}  // namespace brimlet::commands
