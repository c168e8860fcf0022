// Registration of the reading commands.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/list_pages.h"
#include "commands/mail/older_mail.h"
#include "commands/mail/reading.h"
#include "commands/mail/thread_views.h"
#include "commands/records/mail.h"

namespace brimlet::commands {
namespace {

// The message as one opened message is shown: its picked membership's "uid" and "folder_id" are always present,
// null when the message has none.
nlohmann::ordered_json detail_json(const brimlet::mail::storage::MessageDetail& detail) {
  // Rebuilds the message object key by key, since an ordered JSON object keeps insertion order and
  // appending would put the two membership keys last. They are placed straight after "thread_id",
  // and they depend on it: if the record stopped writing that key, neither would be added.
  nlohmann::ordered_json message;
  to_json(message, detail.message);
  nlohmann::ordered_json shown = nlohmann::ordered_json::object();
  for (auto& [key, value] : message.items()) {
    // Should the record's own JSON also carry "uid" or "folder_id", this assignment sets the value
    // again, but a key that already exists keeps its earlier position.
    shown[key] = value;
    if (key == "thread_id") {
      shown["uid"] = detail.message.uid ? nlohmann::ordered_json(*detail.message.uid) : nlohmann::ordered_json(nullptr);
      shown["folder_id"] =
          detail.message.folder_id ? nlohmann::ordered_json(*detail.message.folder_id) : nlohmann::ordered_json(nullptr);
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message"] = std::move(shown);
  if (detail.body) {
    nlohmann::ordered_json body;
    to_json(body, *detail.body);
    out["body"] = std::move(body);
  } else {
    // Written out as null so that the "body" key is present even for a message whose body has not
    // been stored.
    out["body"] = nullptr;
  }
  return out;
}

// Absent or null: none; anything but the four type words is refused before the body runs.
std::expected<std::vector<brimlet::mail::models::HiddenThreadType>, CommandError> hidden_types(const Args& args) {
  if (args.value("hiddenThreadTypes").is_null()) return std::vector<brimlet::mail::models::HiddenThreadType>{};
  return args.get<std::vector<brimlet::mail::models::HiddenThreadType>>("hiddenThreadTypes");
}

// Writes all six keys whatever the result, with null for a missing watermark. The flags travel
// beside the count, so a "fetched" of 0 can be told apart as a sync in progress, an unsupported
// folder or simply nothing new.
nlohmann::ordered_json older_json(const mail::OlderResult& r) {
  nlohmann::ordered_json out;
  out["fetched"] = r.fetched;
  out["has_more"] = r.has_more;
  out["sync_in_progress"] = r.sync_in_progress;
  out["backfill_in_progress"] = r.backfill_in_progress;
  out["unsupported"] = r.unsupported;
  out["watermark"] = r.watermark ? nlohmann::ordered_json(*r.watermark) : nlohmann::ordered_json(nullptr);
  return out;
}

// Finds to_json by the row type, so a new record needs just that function to be listed here. The
// output starts as an array, which makes an empty list come out as [] and not as null.
template <typename Row>
nlohmann::ordered_json array_json(const std::vector<Row>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json one;
    to_json(one, row);
    out.push_back(std::move(one));
  }
  return out;
}

// One page of the message or the conversation list, each row in its record's JSON form.
template <auto List>
asio::awaitable<Outcome> list_page(CallContext call, Args args) {
  // A request that does not convert is answered with the argument error before the database is
  // asked. List is a template argument and not a captured value, so each instantiation is a plain
  // function that can be registered directly as a handler.
  auto request = args.get<brimlet::mail::models::ListMessagesRequest>("request");
  if (!request) co_return std::unexpected(request.error());
  auto rows = co_await List(call.state->pool, std::move(*request));
  if (!rows) co_return fail(rows.error());
  co_return array_json(*rows);
}

}  // namespace

// Errors leave these handlers by two routes: an argument that fails to convert is already a
// CommandError and is returned as it is, while an error from a mail:: function goes through fail
// first.
void register_mail_reading(Registry& registry) {
  registry.add_async(
      "get_message", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto lookup = mail::process_data_root();
        std::optional<platform::AppHandle> app = call.app;
        auto detail = co_await mail::get_message_with_context(call.state->pool, app, args.string("messageId"), lookup);
        if (!detail) co_return fail(detail.error());
        co_return detail_json(*detail);
      },
      Needs::state);

  registry.add_async(
      "get_thread_messages",
      {required("threadId", ArgType::string), required("folderId", ArgType::string),
       optional("hiddenThreadTypes", ArgType::array)
           .of(ArgType::string)
           .with_note("sent, trash, archive or junk: messages of those folders left out")},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Converted before the query, so an unknown type word ends the command without reading any
        // messages.
        auto hidden = hidden_types(args);
        if (!hidden) co_return std::unexpected(hidden.error());
        auto messages = co_await mail::get_thread_messages(call.state->pool, args.string("threadId"),
                                                           args.string("folderId"), std::move(*hidden));
        if (!messages) co_return fail(messages.error());
        co_return array_json(*messages);
      },
      Needs::state);

  // This command and the next accept the same request keys and share list_page; the function given
  // as its template argument is the one difference. A key added for one is therefore declared for
  // both.
  registry.add_async("list_messages", {required("request", ArgType::object).with_keys(records::kListMessages)}, list_page<&mail::list_messages>,
                     Needs::state);
  registry.add_async("list_conversations", {required("request", ArgType::object).with_keys(records::kListMessages)},
                     list_page<&mail::list_conversations>, Needs::state);

  registry.add_async(
      "resolve_message_folder", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto folder = co_await mail::resolve_message_folder(call.state->pool, args.string("messageId"));
        if (!folder) co_return fail(folder.error());
        // Two layers are unwrapped: the outer one held an error and was handled above, the inner
        // one may be empty. A message without a folder is thus a success answered with null, not
        // an error.
        co_return *folder ? nlohmann::ordered_json(**folder) : nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "get_virtual_mailbox_counts", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto counts = co_await mail::get_virtual_mailbox_counts(call.state->pool, args.string("accountId"));
        if (!counts) co_return fail(counts.error());
        // The object is put together by hand, so a count added to the result type does not reach
        // the web UI until it is written here too.
        nlohmann::ordered_json out;
        out["unread"] = counts->unread;
        out["flagged"] = counts->flagged;
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "get_folder_sync_watermark", {required("folderId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto watermark = co_await mail::get_folder_sync_watermark(call.state->pool, args.string("folderId"));
        if (!watermark) co_return fail(watermark.error());
        co_return nlohmann::ordered_json(*watermark);
      },
      Needs::state);

  registry.add_async(
      "fetch_older_messages", {required("accountId", ArgType::string), required("folderId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Just the pool and the app handle are set; other members of the context, if it has them,
        // keep their defaults.
        mail::OlderMailContext ctx;
        ctx.pool = call.state->pool;
        ctx.app = call.app;
        auto result = co_await mail::fetch_older_messages(std::move(ctx), args.string("accountId"),
                                                          args.string("folderId"));
        // An error here means the call itself failed. States such as "unsupported" or
        // "sync_in_progress" are fields of a successful result and reach the caller through
        // older_json.
        if (!result) co_return fail(result.error());
        co_return older_json(*result);
      },
      Needs::state);
}

}  // namespace brimlet::commands
