// Account commands: reading, adding and changing accounts with their servers and passwords.
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "account/manager.h"
#include "account/models.h"
#include "account/onboarding.h"
#include "account/services.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::account";

nlohmann::json as_json(const account::models::Account& account) {
  nlohmann::json out;
  to_json(out, account);
  return out;
}

}  // namespace

void register_accounts(Registry& registry) {
  registry.add_async(
      "list_accounts", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto accounts = co_await account::manager::list_accounts(call.state->pool);
        if (!accounts) co_return fail(accounts.error());
        nlohmann::json out = nlohmann::json::array();
        for (const auto& a : *accounts) out.push_back(as_json(a));
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "get_account", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto found = co_await account::manager::get_account(call.state->pool, args.string("accountId"));
        if (!found) co_return fail(found.error());
        co_return as_json(*found);
      },
      Needs::state);

  registry.add_async(
      "get_main_account_email", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto email = co_await account::main_resolver::current_main_email(call.state->pool);
        if (!email) co_return fail(email.error());
        co_return *email ? nlohmann::json(**email) : nlohmann::json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "add_account", {required("request", ArgType::object)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        account::models::CreateAccountRequest request;
        if (auto unreadable = account::models::read_create_request(args.value("request"), request))
          co_return std::unexpected(invalid_arg(args.command(), "request", *unreadable));
        const auto& pool = call.state->pool;
        auto created = co_await account::manager::add_account(pool, std::move(request));
        if (!created) co_return fail(created.error());
        const auto id = created->id;
        if (auto marked = co_await account::onboarding::mark_onboarding_pending(pool, id, false); !marked)
          logging::warn(kTarget, "[onboarding] onboardingPending 표식 기록 실패 account_id={}: {}", id, marked.error());
        co_await account::services::start_account_services(*call.state, id);
        platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json(nullptr));
        // The provisioning fetch and the first discovery pass belong to subsystems not built yet.
        co_return as_json(*created);
      },
      Needs::state);
}

}  // namespace brimlet::commands
