// The read-receipt commands: the tracked send and its statistics serve the main account only (refused before
// anything is logged or sent); the read report and its state belong to no account.
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/blank_id.h"
#include "commands/compose/request_arg.h"
#include "commands/records/mail.h"
#include "logging/log.h"
#include "mail/read_receipt/service.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"

namespace brimlet::commands {
namespace {

namespace rr = brimlet::mail::read_receipt;

// Built anew for each command from the call's pool and app, while the HTTP client is the shared
// one.
rr::service::ServiceContext receipt_context(const CallContext& call) {
  return rr::service::ServiceContext{call.state->pool, call.app, platform::http::ZephHttpClient::shared(),
                                     platform::http::read_receipt_base()};
}

// Takes references in a coroutine, so both arguments must outlive the await; the callers await it
// at once with locals of their own. Success carries no value: an empty expected means the account
// may go on.
asio::awaitable<std::expected<void, CommandError>> receipt_main_only(const CallContext& call,
                                                                     const std::string& account_id) {
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account_id);
  if (!main) co_return std::unexpected(CommandError::ipc(main.error()));
  co_return std::expected<void, CommandError>{};
}

// The service's writers produce text, while an Outcome holds a JSON value, so the text is parsed
// back. Input that is not JSON would throw.
nlohmann::ordered_json receipt_json(const std::string& text) { return nlohmann::ordered_json::parse(text); }

}  // namespace

void register_read_receipt(Registry& registry) {
  // One declaration copied into both commands that are limited to the main account, so the key and
  // its type cannot drift apart.
  const Param account = required("accountId", ArgType::string);

  registry.add_async(
      "send_read_receipt_mail_from_draft", {account, required("req", ArgType::object).with_keys(records::kCompose)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Read before the account gate, so a malformed request is refused as an argument whichever
        // account is named.
        auto request = compose::compose_request_arg(call, args, "req");
        if (!request) co_return std::unexpected(std::move(request.error()));
        auto account_id = args.string("accountId");
        // Must come before the log line and the send: any account the resolver refuses leaves here
        // with nothing done.
        auto gate = co_await receipt_main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(rr::service::kLogTarget, "[CMD] send_read_receipt_mail_from_draft account_id={}", account_id);
        // The request is moved into the service and must not be used after this call.
        auto sent = co_await rr::service::send_read_receipt_mail_from_draft(receipt_context(call), account_id,
                                                                           std::move(*request));
        // Service errors are wrapped by fail, whereas the request and gate errors above are
        // already CommandError and pass through as they are.
        if (!sent) co_return fail(sent.error());
        co_return receipt_json(rr::models::write_send_read_receipt_response(*sent));
      },
      Needs::state);

  registry.add_async(
      "get_read_receipt_status_by_message_id",
      {account, required("messageId", ArgType::string), required("force", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto account_id = args.string("accountId");
        // The gate applies to reading statistics as much as to sending; without it a sub account
        // could query them.
        auto gate = co_await receipt_main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        const bool force = args.boolean("force");
        // The message id is left out of the log line.
        logging::info(rr::service::kLogTarget, "[CMD] get_read_receipt_status_by_message_id account_id={} force={}",
                      account_id, force);
        auto status = co_await rr::service::get_read_receipt_status_by_message_id(
            receipt_context(call), account_id, args.string("messageId"), force);
        if (!status) co_return fail(status.error());
        co_return receipt_json(rr::models::write_send_status_response(*status));
      },
      Needs::state);

  registry.add_async(
      "report_read_receipt", {required("receiptId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // A blank id is refused before the log line and before the service is called. No account
        // is taken here, so there is no gate to pass.
        if (auto refused = blank_id_refusal("receiptId", args.string("receiptId"))) co_return fail(*refused);
        // Says only that the command ran; the receipt id is not logged.
        logging::info(rr::service::kLogTarget, "[CMD] report_read_receipt");
        auto report = co_await rr::service::report_read_receipt(receipt_context(call), args.string("receiptId"));
        if (!report) co_return fail(report.error());
        co_return receipt_json(rr::models::write_read_report_response(*report));
      },
      Needs::state);

  registry.add_async(
      "get_read_receipt_state", {required("receiptId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The same refusal as in report_read_receipt, so both commands treat a blank id alike.
        if (auto refused = blank_id_refusal("receiptId", args.string("receiptId"))) co_return fail(*refused);
        logging::info(rr::service::kLogTarget, "[CMD] get_read_receipt_state");
        auto state = co_await rr::service::get_read_receipt_state(receipt_context(call), args.string("receiptId"));
        if (!state) co_return fail(state.error());
        // Uses the same writer as report_read_receipt, so the page can read both answers with one
        // shape. A change to that writer changes both commands.
        co_return receipt_json(rr::models::write_read_report_response(*state));
      },
      Needs::state);
}

}  // namespace brimlet::commands
