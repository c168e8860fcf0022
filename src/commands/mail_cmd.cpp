// The web UI's organising commands: move, delete, archive, read and flagged state, Gmail labels and importance,
// label restore. The bodies live in commands/mail; this file reads the arguments.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/organise_context.h"
#include "commands/mail/context.h"
#include "commands/mail/archive.h"
#include "commands/mail/delete.h"
#include "commands/mail/flags.h"
#include "commands/mail/labels.h"
#include "commands/mail/move.h"
#include "commands/records/mail.h"
#include "logging/log.h"
#include "sync/neighbours.h"

namespace brimlet::commands {
namespace {

// Each organising command is served in two steps: register_mail ties its name and argument list to
// a body, and the body reads the arguments, awaits one function of the mail namespace and turns
// the result into JSON. Array arguments are parsed first, so a malformed one is refused before
// that function runs. The bodies that change mail build a fresh OrganiseContext for the call,
// while the delete classification works on the database pool alone. This constant is the target
// under which the bodies log.
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";

}  // namespace

// Kept outside the unnamed namespace because organise_context.h declares it for other command
// sources. The context is built from call.state, so a command that uses it has to be registered
// with Needs::state.
mail::OrganiseContext organise_context(const CallContext& call) {
  auto ctx = mail::OrganiseContext::with_queue(call.state->pool, call.state->app_handle);
  // The hook captures nothing and takes its texts by value, so it stays valid after this function
  // has returned. The neighbours are looked up when the hook runs, not when the context is built.
  ctx.cleanup_sent_draft = [](db::pool::PoolHandle pool, std::string account_id, std::string message_id) {
    return sync::neighbours::get().cleanup_sent_draft_on_server(std::move(pool), std::move(account_id),
                                                                std::move(message_id));
  };
  return ctx;
}

namespace {

// An array of texts that may be absent or null.
std::expected<std::optional<std::vector<std::string>>, CommandError> opt_texts(const Args& args,
                                                                               std::string_view key) {
  // Null has to be caught before the typed read. It gives an optional without a value, while []
  // gives an optional holding an empty vector, so the mail functions can tell "no sources given"
  // from "an empty list given".
  if (args.value(key).is_null()) return std::optional<std::vector<std::string>>{};
  auto texts = args.get<std::vector<std::string>>(key);
  if (!texts) return std::unexpected(texts.error());
  return std::optional<std::vector<std::string>>{std::move(*texts)};
}

// Works for a T that has a to_json overload taking an ordered_json, found through the namespace of
// T. The output keeps the order of the input vector.
template <typename T>
nlohmann::ordered_json json_array(const std::vector<T>& items) {
  // Made an array explicitly: a default-constructed value is null, so an empty vector would
  // otherwise be answered as null instead of [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    // An ordered_json keeps the members in the order in which to_json adds them; a plain json
    // would sort them by name.
    nlohmann::ordered_json one;
    to_json(one, item);
    out.push_back(std::move(one));
  }
  return out;
}

// Both lists are parsed before the context is built, so a bad entry in either one ends the command
// with nothing moved. The lengths of the two lists are not compared here; they go on as they came.
asio::awaitable<Outcome> move_messages_body(CallContext call, Args args) {
  auto ids = args.get<std::vector<std::string>>("messageIds");
  if (!ids) co_return std::unexpected(ids.error());
  auto sources = opt_texts(args, "sourceFolderIds");
  if (!sources) co_return std::unexpected(sources.error());
  const auto ctx = organise_context(call);
  auto results = co_await mail::move_messages(ctx, std::move(*ids), args.string("targetFolderId"),
                                              std::move(*sources));
  // This error concerns the call as a whole. Once past it, the vector is answered as an array, one
  // entry for each result that move_messages gave back.
  if (!results) co_return fail(results.error());
  co_return json_array(*results);
}

asio::awaitable<Outcome> move_message_body(CallContext call, Args args) {
  // The texts are held as locals because they are used twice: by the log line and, after it, by
  // the move.
  const auto id = args.string("messageId");
  const auto target = args.string("targetFolderId");
  const auto source = args.opt_string("sourceFolderId");
  logging::debug(kTarget, "[IPC move_message] msg={} target={} source={}", id, target, source.value_or("None"));
  const auto ctx = organise_context(call);
  auto moved = co_await mail::move_message_internal(ctx, id, target, source);
  if (!moved) co_return fail(moved.error());
  co_return nlohmann::ordered_json(nullptr);
}

// Makes the body for the three commands that set a flag on a single message. A value in fixed
// decides the new state by itself; without one, the caller's "flagged" argument does. The command
// name is captured as a string_view, so it must point to text that outlives the registry entry, as
// the string literals in register_mail do.
AsyncBody flag_body(std::string_view command, mail::Flag flag, std::optional<bool> fixed) {
  // The captures live in the lambda object and not in the coroutine frame. An asio awaitable
  // starts suspended, so they are read only once it runs, and the stored AsyncBody has to exist
  // until then.
  return [command, flag, fixed](CallContext call, Args args) -> asio::awaitable<Outcome> {
    const auto id = args.string("messageId");
    // The test asks whether fixed holds a value, not whether that value is true. For
    // mark_as_unread it holds false, so the value becomes false and "flagged" is not read; for
    // mark_as_flagged it is empty and "flagged" is read.
    const bool value = fixed ? *fixed : args.boolean("flagged");
    if (fixed) logging::debug(kTarget, "[IPC {}] message_id={}", command, id);
    else logging::debug(kTarget, "[IPC {}] message_id={} flagged={}", command, id, value);
    const auto ctx = organise_context(call);
    auto done = co_await mail::set_message_flag(ctx, id, flag, value);
    if (!done) co_return fail(done.error());
    co_return nlohmann::ordered_json(nullptr);
  };
}

asio::awaitable<Outcome> set_messages_read_body(CallContext call, Args args) {
  auto ids = args.get<std::vector<std::string>>("messageIds");
  if (!ids) co_return std::unexpected(ids.error());
  const auto ctx = organise_context(call);
  // The result has no error branch: what set_messages_read returns is itself the answer, converted
  // to JSON as it is.
  auto failed = co_await mail::set_messages_read(ctx, std::move(*ids), args.boolean("read"));
  co_return nlohmann::ordered_json(failed);
}

asio::awaitable<Outcome> classify_delete_messages_body(CallContext call, Args args) {
  auto items = args.get<std::vector<mail::DeleteItem>>("items");
  if (!items) co_return std::unexpected(items.error());
  logging::debug(kTarget, "[IPC classify_delete_messages] count={}", items->size());
  // Takes the pool instead of an OrganiseContext, so this path has neither the queue nor the draft
  // clean-up hook at hand. The results come back as a plain vector with no error case to test.
  auto results = co_await mail::preflight_delete(call.state->pool, std::move(*items));
  co_return json_array(results);
}

asio::awaitable<Outcome> delete_message_body(CallContext call, Args args) {
  const auto id = args.string("messageId");
  const auto source = args.opt_string("sourceFolderId");
  // Kept as an optional so that the log can show whether the caller left it out: absent logs
  // "None", false logs "Some(false)". For the deletion itself both count as false.
  const auto permanent = args.opt_boolean("permanent");
  logging::debug(kTarget, "[IPC delete_message] msg={} source={} permanent={}", id, source.value_or("None"),
                 permanent ? (*permanent ? "Some(true)" : "Some(false)") : "None");
  const auto ctx = organise_context(call);
  auto done = co_await mail::delete_message_internal(ctx, id, source, permanent.value_or(false));
  if (!done) co_return fail(done.error());
  // The result is an object with its own to_json, which fills out in place; the single delete
  // therefore answers one object, where delete_messages answers an array.
  nlohmann::ordered_json out;
  to_json(out, *done);
  co_return out;
}

asio::awaitable<Outcome> delete_messages_body(CallContext call, Args args) {
  auto items = args.get<std::vector<mail::DeleteItem>>("items");
  if (!items) co_return std::unexpected(items.error());
  const auto ctx = organise_context(call);
  // Each item carries its own details, so there is no command-wide source folder or permanent
  // argument as in the single delete.
  auto results = co_await mail::delete_messages(ctx, std::move(*items));
  if (!results) co_return fail(results.error());
  co_return json_array(*results);
}

asio::awaitable<Outcome> archive_messages_body(CallContext call, Args args) {
  auto ids = args.get<std::vector<std::string>>("messageIds");
  if (!ids) co_return std::unexpected(ids.error());
  auto sources = opt_texts(args, "sourceFolderIds");
  if (!sources) co_return std::unexpected(sources.error());
  const auto ctx = organise_context(call);
  auto done = co_await mail::archive_messages_internal(ctx, std::move(*ids), std::move(*sources));
  if (!done) co_return fail(done.error());
  // Only the archived member of the result reaches the caller.
  co_return nlohmann::ordered_json(done->archived);
}

asio::awaitable<Outcome> set_message_labels_body(CallContext call, Args args) {
  auto assignments = args.get<std::vector<mail::LabelAssignment>>("assignments");
  if (!assignments) co_return std::unexpected(assignments.error());
  const auto ctx = organise_context(call);
  auto done = co_await mail::set_message_labels(ctx, args.string("accountId"), std::move(*assignments));
  if (!done) co_return fail(done.error());
  // Built by hand, not through json_array, which fixes the two members and their order here:
  // message_id, then label_folder_ids. No assignments in the result gives [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : *done)
    out.push_back(nlohmann::ordered_json{{"message_id", item.message_id}, {"label_folder_ids", item.label_folder_ids}});
  co_return out;
}

asio::awaitable<Outcome> set_message_important_body(CallContext call, Args args) {
  const auto ctx = organise_context(call);
  // The account, the message and the new state are read inside the call expression; success
  // carries no data and is answered as null.
  auto done = co_await mail::set_message_important(ctx, args.string("accountId"), args.string("messageId"),
                                                   args.boolean("important"));
  if (!done) co_return fail(done.error());
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> restore_message_labels_body(CallContext call, Args args) {
  auto items = args.get<std::vector<mail::RestoreMessageLabelsItem>>("items");
  if (!items) co_return std::unexpected(items.error());
  const auto ctx = organise_context(call);
  // The items are moved into the call and must not be used afterwards; the answer is built from
  // what the call returns.
  auto done = co_await mail::restore_message_labels(ctx, args.string("accountId"), std::move(*items));
  if (!done) co_return fail(done.error());
  co_return json_array(*done);
}

}  // namespace

// Every command here is registered with Needs::state, because each body reaches the pool through
// call.state, directly or by way of organise_context. The argument names must match the keys that
// the bodies read.
void register_mail(Registry& registry) {
  registry.add_async("move_messages",
                     {required("messageIds", ArgType::array).of(ArgType::string),
                      required("targetFolderId", ArgType::string),
                      optional("sourceFolderIds", ArgType::array).of(ArgType::string).with_note("one per message")},
                     move_messages_body, Needs::state);
  registry.add_async("move_message",
                     {required("messageId", ArgType::string), required("targetFolderId", ArgType::string),
                      optional("sourceFolderId", ArgType::string)},
                     move_message_body, Needs::state);
  // flag_body runs once, at registration; the body it returns then serves each call. Both read
  // commands use Flag::seen and differ only in the fixed value.
  registry.add_async("mark_as_read", {required("messageId", ArgType::string)},
                     flag_body("mark_as_read", mail::Flag::seen, true), Needs::state);
  registry.add_async("mark_as_unread", {required("messageId", ArgType::string)},
                     flag_body("mark_as_unread", mail::Flag::seen, false), Needs::state);
  // The one flag command without a fixed value, hence the required "flagged" argument: its body
  // reads the new state from there.
  registry.add_async("mark_as_flagged",
                     {required("messageId", ArgType::string), required("flagged", ArgType::boolean)},
                     flag_body("mark_as_flagged", mail::Flag::flagged, std::nullopt), Needs::state);
  registry.add_async("set_messages_read",
                     {required("messageIds", ArgType::array).of(ArgType::string), required("read", ArgType::boolean)},
                     set_messages_read_body, Needs::state);
  // Shares the item keys with delete_messages, and both bodies parse into DeleteItem, so a caller
  // can send the same list first to this command and then to the deletion.
  registry.add_async("classify_delete_messages", {required("items", ArgType::array).with_keys(records::kDeleteItem)},
                     classify_delete_messages_body, Needs::state);
  registry.add_async("delete_message",
                     {required("messageId", ArgType::string), optional("sourceFolderId", ArgType::string),
                      optional("permanent", ArgType::boolean)},
                     delete_message_body, Needs::state);
  registry.add_async("archive_messages",
                     {required("messageIds", ArgType::array).of(ArgType::string),
                      optional("sourceFolderIds", ArgType::array).of(ArgType::string).with_note("one per message")},
                     archive_messages_body, Needs::state);
  registry.add_async("set_message_labels",
                     {required("accountId", ArgType::string),
                      required("assignments", ArgType::array).with_keys(records::kLabelAssignment)},
                     set_message_labels_body, Needs::state);
  registry.add_async("set_message_important",
                     {required("accountId", ArgType::string), required("messageId", ArgType::string),
                      required("important", ArgType::boolean)},
                     set_message_important_body, Needs::state);
  registry.add_async("restore_message_labels",
                     {required("accountId", ArgType::string),
                      // An item may also be the array of its three values in this order.
                      required("items", ArgType::array)
                          .with_keys(records::kRestoreLabelsItem)
                          .of(ArgType::any)
                          .with_note("each also taken as [message_id, from_folder_id, label_folder_ids]")
                          .with_example("[]")},
                     restore_message_labels_body, Needs::state);
  registry.add_async("delete_messages", {required("items", ArgType::array).with_keys(records::kDeleteItem)},
                     delete_messages_body, Needs::state);
}

}  // namespace brimlet::commands
