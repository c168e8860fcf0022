/*
 * Registers the signature commands and translates between their JSON arguments and the typed
 * bodies. List and get read local storage directly; sync, create, update, delete and set-default
 * build a ServerContext from the call and hand it to a body; the import opens a file panel and
 * reads the chosen file. Outcomes are a JSON value or a failure, with null standing for success
 * without data, a signature that does not exist, or a cancelled panel.
 */
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/signature/bodies.h"
#include "logging/log.h"
#include "mail/signature/storage.h"
#include "platform/file_panels.h"
#include "platform/http/client.h"
#include "rt/blocking.h"

namespace brimlet::commands {
namespace {

using error::IpcError;
using signature::ServerContext;
namespace storage = brimlet::mail::signature::storage;
namespace models = brimlet::mail::signature::models;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::signature";

// Reads the pool from call.state, so a command using it must be registered with Needs::state.
ServerContext server_context(const CallContext& call) {
  return ServerContext{call.state->pool, call.app, platform::http::ZephHttpClient::shared()};
}

IpcError read_database_error(std::string text) { return IpcError{error::ErrorCode::database, std::move(text), {}, {}}; }

Outcome done_or_fail(const signature::Result<void>& done) {
  if (!done) return fail(done.error());
  return nlohmann::ordered_json(nullptr);
}

Outcome record_or_fail(const signature::Result<models::Signature>& stored) {
  if (!stored) return fail(stored.error());
  return models::to_json(*stored);
}

asio::awaitable<Outcome> list_signatures(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  logging::debug(kTarget, "[CMD] list_signatures_cmd account_id={}", account_id);
  auto rows = co_await storage::list_signatures(call.state->pool, account_id);
  if (!rows) co_return fail(read_database_error(rows.error()));
  // Starts as an array so that an account without signatures yields [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : *rows) out.push_back(models::to_json(row));
  co_return out;
}

asio::awaitable<Outcome> get_signature(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  logging::debug(kTarget, "[CMD] get_signature_cmd account_id={}", account_id);
  auto row = co_await storage::get_signature(call.state->pool, account_id, args.string("signatureId"));
  if (!row) co_return fail(read_database_error(row.error()));
  // An unknown id is answered with null, and the sender is not looked up for it.
  if (!*row) co_return nlohmann::ordered_json(nullptr);
  auto sender = co_await storage::account_sender(call.state->pool, account_id);
  if (!sender) co_return fail(read_database_error(sender.error()));
  auto filled = std::move(**row);
  // Placeholders are filled in the copy returned to the caller; nothing is written back here.
  // list_signatures returns its rows without this step, so their placeholders are still visible.
  filled.html_content = models::fill_placeholders(std::move(filled.html_content), sender->display_name, sender->email);
  co_return models::to_json(filled);
}

asio::awaitable<Outcome> pick_signature_html(CallContext, Args) {
  logging::debug(kTarget, "[CMD] pick_signature_html_cmd");
  auto work = [] { return platform::show_open_panel_one(platform::PanelFilter{"HTML", {"html"}}); };
  // The panel waits for the user, so it runs through spawn_blocking and the coroutine is suspended
  // meanwhile. The outer result tells whether that work failed, the inner optional whether a file
  // was chosen.
  auto chosen = co_await rt::spawn_blocking(std::move(work));
  if (!chosen) co_return fail(IpcError::internal_with_detail("error.internal.unknown", chosen.error()));
  if (!*chosen) co_return nlohmann::ordered_json(nullptr);
  auto path = **chosen;
  // The path is captured by value, so the blocking work owns its copy.
  auto read = [path] { return signature::read_signature_file(path); };
  auto html = co_await rt::spawn_blocking(std::move(read));
  if (!html) co_return fail(html.error());
  co_return nlohmann::ordered_json(std::move(*html));
}

}  // namespace

void register_signature(Registry& registry) {
  // The names declared here must match those the handlers ask for through args, such as
  // "accountId".
  const Param account = required("accountId", ArgType::string);
  const Param signature_id = required("signatureId", ArgType::string);
  registry.add_async("list_signatures_cmd", {account}, list_signatures, Needs::state);
  registry.add_async("get_signature_cmd", {account, signature_id}, get_signature, Needs::state);
  registry.add_async("pick_signature_html_cmd", {}, pick_signature_html, Needs::state);
  // The coroutine lambdas capture nothing and take call and args by value: a coroutine frame keeps
  // copies of its parameters, but captures would stay in the closure object and could be gone
  // after a suspension.
  registry.add_async(
      "sync_signatures_cmd", {account},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::debug(kTarget, "[CMD] sync_signatures_cmd");
        auto done = co_await signature::sync_signatures_internal(server_context(call), args.string("accountId"));
        co_return done_or_fail(done);
      },
      Needs::state);
  registry.add_async(
      "create_signature_cmd",
      {account, required("title", ArgType::string), required("html", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::debug(kTarget, "[CMD] create_signature_cmd");
        auto ctx = server_context(call);
        // ctx is copied into the body and not moved, because the event below still needs its app
        // handle.
        auto stored = co_await signature::create_signature_with(ctx, args.string("accountId"), args.string("title"),
                                                                args.string("html"), signature::backend_steps());
        // For create and update the event is emitted here, and only after a successful store. The
        // sync, delete and set-default bodies emit it themselves, so their commands must not add a
        // second one.
        if (stored) signature::emit_signatures_changed(ctx);
        co_return record_or_fail(stored);
      },
      Needs::state);
  registry.add_async(
      "update_signature_cmd",
      {account, signature_id, required("title", ArgType::string), required("html", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::debug(kTarget, "[CMD] update_signature_cmd");
        auto ctx = server_context(call);
        auto stored = co_await signature::update_signature_with(ctx, args.string("accountId"),
                                                                args.string("signatureId"), args.string("title"),
                                                                args.string("html"), signature::backend_steps());
        // Emitted before the record is returned; a failed update skips it and goes straight to the
        // error.
        if (stored) signature::emit_signatures_changed(ctx);
        co_return record_or_fail(stored);
      },
      Needs::state);
  registry.add_async(
      "delete_signature_cmd", {account, signature_id},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::debug(kTarget, "[CMD] delete_signature_cmd");
        // The body covers the whole deletion, including the settings reset and the events, so only
        // its result is left to translate.
        auto done = co_await signature::delete_signature_with(server_context(call), args.string("accountId"),
                                                              args.string("signatureId"), signature::backend_steps());
        co_return done_or_fail(done);
      },
      Needs::state);
  registry.add_async(
      "set_default_signature_cmd", {account, signature_id, required("isDefault", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::debug(kTarget, "[CMD] set_default_signature_cmd");
        auto done = co_await signature::set_default_signature_with(server_context(call), args.string("accountId"),
                                                                   args.string("signatureId"),
                                                                   args.boolean("isDefault"),
                                                                   signature::backend_steps());
        co_return done_or_fail(done);
      },
      Needs::state);
}

}  // namespace brimlet::commands
