#include "commands/auth/completion.h"

#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "account/manager.h"
#include "account/onboarding.h"
#include "account/services.h"
#include "app/app_state.h"
#include "auth/rework/register.h"
#include "auth/rework/seams.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/select.h"
#include "settings/orchestrator.h"
#include "rt/task.h"
#include "sync/locks.h"
#include "sync/round.h"

namespace brimlet::commands::auth {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth";

// Runs `work` until it ends or the account is stopped, whichever comes first.
asio::awaitable<void> under_account_token(std::string account_id, asio::awaitable<void> work) {
  const auto token = sync::locks::account_cancel_token(account_id);
  if (token.is_cancelled()) co_return;
  auto stop = token.cancelled();
  (void)co_await rt::select(std::move(stop), std::move(work));
}

asio::awaitable<void> first_sync(std::shared_ptr<const app::AppState> state, LoginCompletion c) {
  if (c.new_account) {
    logging::info(kTarget, "{} 신규 계정 직후 폴더 목록 확인 시작 account={}{}", c.log_label, c.account_id, c.log_suffix);
    co_await account::services::run_initial_discovery_sync(*state, c.account_id);
    logging::info(kTarget, "{} 폴더 목록 확인 완료 account={}", c.log_label, c.account_id);
    co_return;
  }
  logging::info(kTarget, "{} 계정 갱신(재인증 포함) 직후 초기 sync 시작 account={}", c.log_label, c.account_id);
  sync::scheduler::RoundContext ctx{state->pool, c.account_id, state->app_handle, state->bg_bodies, state->idle_manager};
  co_await sync::scheduler::run_sync_and_emit(c.log_label, std::move(ctx));
}

asio::awaitable<void> rework_followups(std::shared_ptr<const app::AppState> state, std::string account_id,
                                       std::string flow) {
  namespace seams = brimlet::auth::rework::seams;
  auto registered =
      co_await brimlet::auth::rework::register_account::register_account_internal(state->pool, state->http, account_id);
  if (!registered) {
    logging::warn(kTarget, "[rework-register] {} 실패 (로그인은 유지): {}", flow, registered.error());
    (void)state->app_handle.emit_all("auth:rework_register_failed", nlohmann::ordered_json(account_id));
    co_return;
  }
  (void)state->app_handle.emit_all("auth:rework_restored", nlohmann::ordered_json(account_id));
  const bool own_sub = *registered;

  if (state->settings_sync) {
    auto pulled = co_await state->settings_sync->run_pull(account_id);
    if (!pulled) logging::warn(kTarget, "[settings/sync] {} 후 pull 실패 (계속 진행): {}", flow, pulled.error().message);
  } else {
    logging::warn(kTarget, "[settings/sync] {} 후 pull 실패 (계속 진행): {}", flow, "settings synchronisation unavailable");
  }

  auto own = co_await account::main_resolver::has_own_server_identity(state->pool, account_id);
  if (!own || !*own || own_sub) co_return;
  const auto follow = seams::identity_follow_ups();
  auto signatures = co_await follow->sync_signatures(state->pool, state->app_handle, state->http, account_id);
  if (!signatures) logging::warn(kTarget, "[signature] {} 후 서명 sync 실패 (계속 진행): {}", flow, signatures.error());
  (void)co_await follow->refresh_send_as(state->pool, state->http, state->app_handle, account_id);
}

std::shared_ptr<const app::AppState> shared_state(const app::AppState& state) {
  // The detached tasks outlive the command; they hold copies of the shared services, never the caller's object.
  return std::make_shared<const app::AppState>(state);
}

}  // namespace

void spawn_rework_followups(const app::AppState& state, std::string account_id, std::string_view flow) {
  auto work = rework_followups(shared_state(state), account_id, std::string(flow));
  rt::spawn_detached(under_account_token(account_id, std::move(work)), "rework follow-ups");
}

asio::awaitable<std::expected<void, error::IpcError>> finish_login_success(const app::AppState& state,
                                                                          LoginCompletion c) {
  if (c.new_account) {
    auto marked = co_await account::onboarding::mark_onboarding_pending(state.pool, c.account_id, false);
    if (!marked)
      logging::warn(kTarget, "[onboarding] onboardingPending 표식 기록 실패 account_id={}: {}", c.account_id,
                    marked.error());
  }
  if (c.repair_main) {
    auto granted = co_await account::manager::grant_main_if_absent(state.pool, c.account_id);
    if (!granted) co_return std::unexpected(granted.error());
  }
  platform::emit_scoped_on_handle_with(state.app_handle, "accounts", std::nullopt, nlohmann::json(nullptr));
  co_await account::services::start_account_services(state, c.account_id);

  const std::string account_id = c.account_id;
  const std::string_view flow = c.flow;
  auto sync_work = first_sync(shared_state(state), std::move(c));
  rt::spawn_detached(under_account_token(account_id, std::move(sync_work)), "first sync after sign-in");
  spawn_rework_followups(state, account_id, flow);
  co_return std::expected<void, error::IpcError>{};
}

}  // namespace brimlet::commands::auth
