// Registration of the compose commands: sending, retrying and listing the Outbox, and the inline images a compose
// window reopens a message with.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/compose/inline_cmd.h"
#include "commands/compose/request_arg.h"
#include "commands/compose/send_cmds.h"
#include "data_root/data_root.h"
#include "mail/outbox/inline_images.h"
#include "mail/outbox/outbox_list.h"
#include "mail/outbox/reply_data.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/reading/inline_quote.h"

namespace brimlet::commands {
namespace {

// Serves both "send_mail" and "start_individual_send". The command name plays no part: start_send
// decides by the request's own individual_send field.
asio::awaitable<Outcome> send_body(CallContext call, Args args) {
  auto request = co_await compose::account_compose_request(call, args, "request");
  if (!request) co_return std::unexpected(request.error());
  // Never null, as installed_send_transport creates the real transport when the slot is empty, so
  // start_send's own fallback is not used on this path.
  std::shared_ptr<brimlet::mail::send_transport::SendTransport> transport = compose::installed_send_transport();
  // Without "draftId" a new Outbox row is written; with it the named draft is promoted and its id
  // comes back.
  auto id = co_await compose::start_send(call.app, call.state->pool, args.string("accountId"), std::move(*request),
                                         args.opt_string("draftId"), std::move(transport));
  if (!id) co_return fail(id.error());
  // The answer is a bare JSON string, the row's id. It says that the send has started, not that it
  // succeeded.
  co_return nlohmann::ordered_json(*id);
}

// The answer's record: the message's inline files made present first, and its quoted HTML made displayable.
asio::awaitable<Outcome> reply_data_body(CallContext call, std::string message_id, bool forward) {
  // A reference into the state that `call` points to. `call` is a by-value parameter and so lives
  // in the coroutine frame across the awaits below.
  const auto& pool = call.state->pool;
  // A first open answers before it has written the body, its attachment rows and its inline files: a reply made
  // right after it would quote and carry what is not stored yet.
  co_await brimlet::mail::reading::wait_for_body_write(message_id);
  // Has to come before the record is read and its HTML resolved, as both steps work on what is
  // stored for the message.
  co_await brimlet::mail::reading::ensure_inline_binaries_cached(pool, message_id);
  auto data = co_await brimlet::mail::outbox::get_reply_data(pool, message_id, forward);
  if (!data) co_return fail(data.error());
  // A message without quoted HTML skips the rewriting and keeps the field empty in the answer.
  if (data->quoted_html) {
    std::optional<std::filesystem::path> attachments_folder;
    // Without a data root the folder stays unset, and the HTML is still passed on for resolving.
    if (auto root = data_root::get()) attachments_folder = *root / "attachments";
    // Moved out and then assigned back: between the two, `data->quoted_html` holds a moved-from
    // string and must not be read.
    std::string html = std::move(*data->quoted_html);
    data->quoted_html = co_await brimlet::mail::reading::resolve_inline_cid_urls(pool, message_id,
                                                                                std::move(attachments_folder),
                                                                                std::move(html));
  }
  co_return brimlet::mail::outbox::to_json_value(*data);
}

}  // namespace

void register_compose(Registry& registry) {
  // One parameter list for both send commands, since they share a body; a parameter added here
  // reaches both.
  const std::vector<Param> send_params{required("accountId", ArgType::string), compose::compose_request_param(),
                                       optional("draftId", ArgType::string)};
  registry.add_async("send_mail", send_params, send_body, Needs::state);
  registry.add_async("start_individual_send", send_params, send_body, Needs::state);
  // Unlike the send commands, this one answers only when the attempt has ended: null means that
  // the retry went through, and a failure comes back as the command's error.
  registry.add_async(
      "retry_send", {required("accountId", ArgType::string), required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        std::shared_ptr<brimlet::mail::send_transport::SendTransport> transport = compose::installed_send_transport();
        auto done = co_await compose::retry_send(call.app, call.state->pool, args.string("accountId"),
                                                 args.string("messageId"), std::move(transport));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
  registry.add_async(
      "list_outbox_items", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto rows = co_await brimlet::mail::outbox::list_outbox(call.state->pool, args.string("accountId"));
        // The Outbox list reports its failure as keyed text, so it is converted first; the other
        // bodies here receive a ready IpcError.
        if (!rows) co_return fail(error::IpcError::from_keyed(rows.error()));
        // Created as an array explicitly, so an empty Outbox answers [] and not null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& row : *rows) {
          nlohmann::ordered_json item;
          // An unqualified call, found through the row's type by argument-dependent lookup.
          to_json(item, row);
          out.push_back(std::move(item));
        }
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "get_reply_data", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // `false` asks for the reply form of the record. "get_forward_data" below differs only in
        // passing `true`, so a change in reply_data_body affects both.
        auto out = co_await reply_data_body(call, args.string("messageId"), false);
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "get_forward_data", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto out = co_await reply_data_body(call, args.string("messageId"), true);
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "load_inline_images", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Takes only the message id and goes straight to the loader, without the wait for a
        // pending body write that reply_data_body makes.
        auto entries = co_await compose::load_inline_images(call.state->pool, args.string("messageId"));
        if (!entries) co_return fail(entries.error());
        co_return brimlet::mail::outbox::inline_entries_json(*entries);
      },
      Needs::state);
}

}  // namespace brimlet::commands
