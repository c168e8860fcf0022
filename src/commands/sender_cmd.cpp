// The web UI's commands on all mail of one sender: count it, move it.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/organise_context.h"
#include "commands/sender_messages/sender_messages.h"

namespace brimlet::commands {
namespace {

namespace fill = ::brimlet::mail::server_search::sender_fill;

// The fill asks the server through the server search's own blocks before the move reads the local store.
fill::SenderFillDeps fill_deps(const CallContext& call) {
  // Gathers what the fill needs from the application state, so that move_sender_messages does not
  // depend on the command call itself.
  fill::SenderFillDeps deps;
  deps.blocks = ::brimlet::mail::server_search::production_blocks(
      {call.state->app_handle, call.state->pool, call.state->bg_bodies, call.state->http});
  deps.pool = call.state->pool;
  deps.app = call.state->app_handle;
  // Captures the state and not the call: call is a reference that is valid only while fill_deps
  // runs, whereas this function is invoked later, during the fill.
  deps.launch_bodies = [state = call.state](std::string account_id) -> asio::awaitable<void> {
    co_await state->bg_bodies->launch(state->app_handle, state->pool, std::move(account_id), true);
  };
  return deps;
}

// Returns complete next to count, because a count taken from a partly synchronised folder is only
// a lower figure and the UI needs to know that.
asio::awaitable<Outcome> count_body(CallContext call, Args args) {
  auto folders = args.get<std::vector<std::string>>("folderIds");
  // Reading a typed list can fail even after registration has described it. That error is already
  // in the outcome's form and is returned as it is, while service errors go through fail().
  if (!folders) co_return std::unexpected(folders.error());
  auto done = co_await sender_messages::count_sender_messages(call.state->pool, args.string("accountId"),
                                                              args.string("senderEmail"), std::move(*folders));
  if (!done) co_return fail(done.error());
  nlohmann::ordered_json out;
  out["count"] = done->count;
  out["complete"] = done->complete;
  co_return out;
}

asio::awaitable<Outcome> move_body(CallContext call, Args args) {
  auto folders = args.get<std::vector<std::string>>("folderIds");
  if (!folders) co_return std::unexpected(folders.error());
  // Kept as a local because move_sender_messages takes the context by reference and suspends
  // several times; the coroutine frame keeps it alive until the await is over.
  const auto ctx = organise_context(call);
  auto done = co_await sender_messages::move_sender_messages(ctx, fill_deps(call), args.string("accountId"),
                                                             args.string("senderEmail"), std::move(*folders),
                                                             args.string("targetFolderId"));
  if (!done) co_return fail(done.error());
  nlohmann::ordered_json out;
  // A move can succeed in part, so messages that failed are a number in a successful reply and not
  // an error. An error means the move was never carried out.
  out["moved"] = done->moved;
  out["failed"] = done->failed;
  out["server_checked"] = done->server_checked;
  co_return out;
}

}  // namespace

// Both commands take the folder list as an array of strings, which is the type the handlers ask
// args.get for; the two have to change together.
void register_sender_messages(Registry& registry) {
  registry.add_async("count_sender_messages",
                     {required("accountId", ArgType::string), required("senderEmail", ArgType::string),
                      required("folderIds", ArgType::array).of(ArgType::string)},
                     count_body, Needs::state);
  registry.add_async("move_sender_messages",
                     {required("accountId", ArgType::string), required("senderEmail", ArgType::string),
                      required("folderIds", ArgType::array).of(ArgType::string), required("targetFolderId", ArgType::string)},
                     move_body, Needs::state);
}

}  // namespace brimlet::commands
