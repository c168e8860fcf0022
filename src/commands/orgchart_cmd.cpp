// The organisation chart: the stored snapshot (refreshed behind), a forced refresh, and one colleague by address.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "orgchart/commands.h"
#include "platform/http/endpoints.h"

namespace brimlet::commands {
namespace {

// Three commands answer from the organisation chart: the whole chart, a forced refresh and one
// person by email. The two chart commands share the dependencies bundled here from the call's
// state, its app and the backend's API base, while the lookup of one person needs only the pool.
// All three read call.state and are therefore registered with Needs::state.
orgchart::commands::OrgChartDeps orgchart_deps(const CallContext& call) {
  return {{call.state->pool, call.app, call.state->http, platform::http::backend_endpoints().api_base},
          call.app,
          call.state->photo_mem_cache};
}

}  // namespace

void register_orgchart(Registry& registry) {
  registry.add_async(
      "list_org_chart", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto snapshot = co_await orgchart::commands::list_org_chart(orgchart_deps(call));
        if (!snapshot) co_return fail(snapshot.error());
        // Two layers are unwrapped: the outer one holds an error, the inner one may be empty. An
        // empty inner layer means there is no snapshot to show and is answered as null.
        if (!*snapshot) co_return nlohmann::ordered_json(nullptr);
        co_return orgchart::models::to_json(**snapshot);
      },
      Needs::state);
  registry.add_async(
      "refresh_org_chart", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto done = co_await orgchart::commands::refresh_org_chart(orgchart_deps(call));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
  registry.add_async(
      "get_org_chart_user", {required("email", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto user = co_await orgchart::commands::get_org_chart_user(call.state->pool, args.string("email"));
        if (!user) co_return fail(user.error());
        // An address without a match is a normal answer, null, and not an error.
        if (!*user) co_return nlohmann::ordered_json(nullptr);
        co_return orgchart::models::to_json(**user);
      },
      Needs::state);
}

}  // namespace brimlet::commands
