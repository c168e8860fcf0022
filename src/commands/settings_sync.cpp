// The settings synchronisation's commands: a pull of the main account's document now, and one synchronisation of
// a sub account with its own document.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "logging/log.h"
#include "settings/main_account.h"
#include "settings/orchestrator.h"
#include "settings/sub_sync.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kSyncCmdTarget = "brimlet_desktop_lib::settings::cmd";
using error::IpcError;

IpcError settings_sync_unavailable() {
  return IpcError::internal_with_detail("error.internal.unknown", "settings synchronisation unavailable");
}

}  // namespace

void register_settings_sync(Registry& registry) {
  registry.add_async(
      "pull_settings", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto main = co_await settings::current_main(call.state->pool);
        if (!main) co_return fail(main.error());
        // This test comes before the one for the synchronisation object, so without a main account
        // the command succeeds with null even when no synchronisation is installed.
        if (!*main) {
          logging::debug(kSyncCmdTarget, "[settings::cmd] pull_settings: 활성 계정 없음 — skip");
          co_return nlohmann::json(nullptr);
        }
        if (!call.state->settings_sync) co_return fail(settings_sync_unavailable());
        auto pulled = co_await call.state->settings_sync->run_pull(**main);
        if (!pulled) {
          // The error is recognised by its message key. A token that is not there yet is logged
          // and falls through to the null answer, so the page sees success; every other error is
          // returned. If the key is renamed where it is produced, it has to be renamed here too,
          // or the page starts to get failures.
          if (pulled.error().message != "error.rework.token_not_found") co_return fail(pulled.error());
          logging::debug(kSyncCmdTarget, "[settings::cmd] pull_settings: rework 토큰 미준비 — 프론트에는 성공으로 흡수: {}",
                         pulled.error().message);
        }
        co_return nlohmann::json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "pull_sub_account_settings", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto transport = std::make_shared<settings::sync_client::ZephSubSettingsTransport>(
            settings::sync_client::program_transport_context(call.state->pool, call.app));
        // The context takes over the transport and is itself moved into the run, so neither may be
        // used after the call below.
        settings::sub_sync::RunContext ctx{call.state->pool, std::move(transport), call.app};
        // The page learns just whether the run failed; on success it gets null, and has to read
        // the settings to see new values.
        auto ran = co_await settings::sub_sync::run(std::move(ctx), args.string("accountId"));
        if (!ran) co_return fail(ran.error());
        co_return nlohmann::json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
