// The draft commands in the registry; their bodies live in drafts.cpp and draft_attachments.cpp.
#include <nlohmann/json.hpp>

#include "commands/areas.h"
#include "commands/compose/draft_attachments.h"
#include "commands/compose/drafts.h"
#include "commands/compose/request_arg.h"

namespace brimlet::commands {

namespace {

// Turns a command's result into the registry's outcome: an error goes through fail, a void success
// becomes JSON null, and a value becomes its JSON form, so a saved draft's id is answered as a
// plain string.
template <typename T>
Outcome answer(const std::expected<T, error::IpcError>& result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else {
    return nlohmann::ordered_json(*result);
  }
}

// The request is read as `send_mail` reads it: an object, or the array of its fields in order.
std::vector<Param> save_params(bool with_draft_id) {
  // The order is accountId, the request, then draftId when asked for. save_draft_to_trash leaves
  // draftId out because it always writes a new row.
  std::vector<Param> params{required("accountId", ArgType::string), compose::compose_request_param()};
  if (with_draft_id) params.push_back(optional("draftId", ArgType::string));
  return params;
}

}  // namespace

// Adds the six draft commands. Their handlers are coroutines without captures that take call and
// args by value, so both live in the coroutine's own frame across each co_await. They dereference
// call.state without a check, which is why each one is registered with Needs::state.
void register_drafts(Registry& registry) {
  registry.add_async(
      "save_draft", save_params(true),
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Reads the request and checks the account before the command runs, so a bad argument or
        // unknown account writes no row.
        auto request = co_await compose::account_compose_request(call, args, "request");
        // This error is already a CommandError and passes through as it is; the commands' own
        // IpcError has to go through fail first.
        if (!request) co_return std::unexpected(request.error());
        auto saved = co_await compose::save_draft(*call.state, args.string("accountId"), std::move(*request),
                                                  args.opt_string("draftId"));
        co_return answer(saved);
      },
      Needs::state);
  registry.add_async(
      "autosave_draft", save_params(true),
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = co_await compose::account_compose_request(call, args, "request");
        if (!request) co_return std::unexpected(request.error());
        auto saved = co_await compose::autosave_draft(*call.state, args.string("accountId"), std::move(*request),
                                                      args.opt_string("draftId"));
        // Does not use answer, since AutosaveAnswer is written out by hand here as an object with
        // message_id first and auto_upload_skipped second. A caller must read the id from that
        // object, unlike the plain string save_draft gives.
        if (!saved) co_return fail(saved.error());
        nlohmann::ordered_json out;
        out["message_id"] = saved->message_id;
        out["auto_upload_skipped"] = saved->auto_upload_skipped;
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "save_draft_to_trash", save_params(false),
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = co_await compose::account_compose_request(call, args, "request");
        if (!request) co_return std::unexpected(request.error());
        auto saved = co_await compose::save_draft_to_trash(*call.state, args.string("accountId"), std::move(*request));
        co_return answer(saved);
      },
      Needs::state);
  registry.add_async(
      "upload_trashed_draft", {required("accountId", ArgType::string), required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await compose::upload_trashed_draft(*call.state, args.string("accountId"),
                                                           args.string("messageId"));
        // Newly queued and already queued both arrive here as a void success, so the page gets
        // null for either.
        co_return answer(done);
      },
      Needs::state);
  registry.add_async(
      "discard_autosaved_draft", {required("accountId", ArgType::string), required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await compose::discard_autosaved_draft(*call.state, args.string("accountId"),
                                                              args.string("messageId"));
        co_return answer(done);
      },
      Needs::state);
  registry.add_async(
      "fetch_draft_attachments", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto fetched = co_await compose::fetch_draft_attachments(*call.state, args.string("messageId"));
        // Only a failure of the whole fetch is an error. Attachments that could not be fetched are
        // listed under "failed" in a successful answer, so the page has to look there too.
        if (!fetched) co_return fail(fetched.error());
        co_return compose::draft_attachments_json(*fetched);
      },
      Needs::state);
}

}  // namespace brimlet::commands
