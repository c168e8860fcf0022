// The organisation's configuration as the web UI sees it: the policy summary of the main account, and the stored
// provisioning configurations of an address (re-fetch, list, read the applied one, choose the applied one).
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "appconfig/policy.h"
#include "appconfig/storage.h"
#include "auth/api_client.h"
#include "auth/workspace_config.h"
#include "commands/areas.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::appconfig::commands";

}  // namespace

void register_appconfig(Registry& registry) {
  registry.add_async(
      "get_app_policy", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto config = co_await appconfig::policy::resolved_appconfig(call.state->pool);
        const auto policy = appconfig::policy::app_policy(config);
        logging::debug(kTarget,
                       "[IPC get_app_policy] resolved={} multiple_accounts={} email_sync={} calendar_sync={} "
                       "contacts_sync={} tasks_sync={}",
                       policy.resolved, policy.multiple_accounts, policy.email_sync, policy.calendar_sync,
                       policy.contacts_sync, policy.tasks_sync);
        co_return appconfig::policy::to_json(policy);
      },
      Needs::state);

  registry.add_async(
      "refresh_app_config", {required("email", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string email = args.string("email");
        logging::debug(kTarget, "[IPC refresh_app_config] email={}", email);
        auto document = co_await auth::api_client::app_config_raw(call.state->http, email);
        if (!document) {
          logging::error(kTarget, "[IPC refresh_app_config] 서버 조회 실패: email={} error={}", email, document.error());
          co_return fail(document.error());
        }
        auto saved = co_await appconfig::storage::save_response(call.state->pool, email, std::move(*document));
        if (!saved) co_return fail(saved.error());
        platform::emit_scoped_on_handle_with(call.app, "appconfig", std::nullopt, nullptr);
        co_return nlohmann::json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "set_applied_app_config", {required("email", ArgType::string), required("appconfigId", ArgType::integer)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string email = args.string("email");
        const std::int64_t id = args.integer("appconfigId");
        logging::debug(kTarget, "[IPC set_applied_app_config] email={} appconfig_id={}", email, id);
        auto done = co_await appconfig::storage::set_applied(call.state->pool, email, id);
        if (!done) co_return fail(done.error());
        co_return nlohmann::json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "list_app_configs", {required("email", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string email = args.string("email");
        logging::debug(kTarget, "[IPC list_app_configs] email={}", email);
        auto rows = co_await appconfig::storage::list_for(call.state->pool, email);
        if (!rows) co_return fail(rows.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& row : *rows) out.push_back(appconfig::models::to_json(row));
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "get_app_features", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto features = co_await auth::workspace_config::get_app_features(call.state->pool, args.string("accountId"));
        if (!features) {
          logging::warn(kTarget, "[IPC get_app_features] 조회 실패: {}", features.error().text());
          co_return fail(features.error().ipc_error("app_features"));
        }
        co_return std::move(*features);
      },
      Needs::state);

  registry.add_async(
      "get_cached_app_config", {required("email", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string email = args.string("email");
        logging::debug(kTarget, "[IPC get_cached_app_config] email={}", email);
        auto applied = co_await appconfig::storage::get_applied(call.state->pool, email);
        if (!applied) co_return fail(applied.error());
        if (!*applied) co_return nlohmann::json(nullptr);
        co_return appconfig::models::to_json(**applied);
      },
      Needs::state);
}

}  // namespace brimlet::commands
