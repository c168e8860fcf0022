// Calendar feeds: subscribe, list, update and unsubscribe. Each change the user makes is handed to settings
// synchronisation afterwards, so the user's other devices follow.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/records/feeds.h"
#include "subscription/commands.h"
#include "subscription/manager.h"

namespace brimlet::commands {
namespace {

// The one answer of all four commands when the state holds no subscription manager; they test for
// it before dereferencing the pointer.
error::IpcError feeds_unavailable() {
  return error::IpcError::internal_with_detail("error.internal.unknown", "calendar feeds unavailable");
}

}  // namespace

// The three changing commands share one order: check for a manager, change, stop on failure, push
// settings, reply. A malformed "input" is refused even earlier, so subscribe and update report a
// bad argument first when the manager is absent too.
void register_feeds(Registry& registry) {
  registry.add_async(
      "subscribe_ics", {required("input", ArgType::object).with_keys(records::kSubscribeFeed)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto input = subscription::models::read_subscribe_input(args.value("input"));
        if (!input) co_return std::unexpected(invalid_arg(args.command(), "input", input.error()));
        if (!call.state->subscriptions) co_return fail(feeds_unavailable());
        auto made = co_await call.state->subscriptions->subscribe(std::move(*input));
        if (!made) co_return fail(made.error());
        // Reached only once the subscription has been made, so a failed subscribe pushes nothing.
        // The push is awaited, which holds the reply back until it returns, but its result is not
        // looked at: the reply depends on the subscribe alone.
        co_await subscription::commands::trigger_settings_push(call.state->pool, call.state->settings_sync,
                                                               "subscribe");
        co_return nlohmann::ordered_json(subscription::models::to_json(*made));
      },
      Needs::state);

  // Only reads, so this is the one command here that triggers no settings push.
  registry.add_async(
      "list_ics_subscriptions", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        if (!call.state->subscriptions) co_return fail(feeds_unavailable());
        auto all = co_await call.state->subscriptions->load_all_subscriptions();
        if (!all) co_return fail(all.error());
        // Started as an explicit array: a default-constructed JSON value is null, and a user
        // without feeds would then get null instead of [].
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& s : *all) out.push_back(subscription::models::to_json(s));
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "update_ics_subscription", {required("input", ArgType::object).with_keys(records::kUpdateFeed)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto input = subscription::models::read_update_input(args.value("input"));
        if (!input) co_return std::unexpected(invalid_arg(args.command(), "input", input.error()));
        if (!call.state->subscriptions) co_return fail(feeds_unavailable());
        // The parsed input is moved into the manager and is spent afterwards; the reply is built
        // from the record the manager returns.
        auto updated = co_await call.state->subscriptions->update(std::move(*input));
        if (!updated) co_return fail(updated.error());
        co_await subscription::commands::trigger_settings_push(call.state->pool, call.state->settings_sync, "update");
        co_return nlohmann::ordered_json(subscription::models::to_json(*updated));
      },
      Needs::state);

  registry.add_async(
      "unsubscribe_ics", {required("id", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        if (!call.state->subscriptions) co_return fail(feeds_unavailable());
        auto removed = co_await call.state->subscriptions->unsubscribe(args.string("id"));
        if (!removed) co_return fail(removed.error());
        co_await subscription::commands::trigger_settings_push(call.state->pool, call.state->settings_sync,
                                                               "unsubscribe");
        // Nothing is left to describe after a removal, so success is a JSON null; a failure has
        // already left through fail() above.
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
