// Organisation-unit calendars: the account's list of units (answered from the table, kept fresh in the
// background) and a forced refresh.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "ou_calendar/commands.h"
#include "platform/http/endpoints.h"

namespace brimlet::commands {
namespace {

// Two commands serve the organisation units of one account: one lists them, the other refreshes
// them and answers null. Both build the same client context here from the call's state, its app
// and the backend's API base, and pass it on with the account id. They need call.state, hence
// Needs::state.
ou_calendar::client::ClientContext ou_context(const CallContext& call) {
  return {call.state->pool, call.app, call.state->http, platform::http::backend_endpoints().api_base};
}

}  // namespace

void register_ou_calendar(Registry& registry) {
  registry.add_async(
      "list_ou_calendar_ous", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto rows = co_await ou_calendar::commands::list_ous(ou_context(call), args.string("accountId"));
        if (!rows) co_return fail(rows.error());
        // Starts as an array so that an account without units is answered as [] and not as null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // Each pair begins with a text, so the list becomes an object with the members ou and
        // ou_name in that order.
        for (const auto& item : *rows) out.push_back({{"ou", item.ou}, {"ou_name", item.ou_name}});
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "refresh_ou_calendar_ous", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await ou_calendar::commands::refresh_ous(ou_context(call), args.string("accountId"));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
