// Account commands: reading, adding and changing accounts with their servers and passwords.
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "account/manager.h"
#include "account/models.h"
#include "account/onboarding.h"
#include "account/reset.h"
#include "account/services.h"
#include "account/sweep.h"
#include "app/app_state.h"
#include "auth/rework/seams.h"
#include "commands/account_fields.h"
#include "commands/areas.h"
#include "commands/records/accounts.h"
#include "logging/log.h"
#include "photo_cache/purge.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "settings/events.h"
#include "settings/repo.h"
#include "settings/sync_hooks.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::account";

nlohmann::ordered_json as_json(const account::models::Account& account) {
  nlohmann::ordered_json out;
  to_json(out, account);
  return out;
}

// Turning mail on while the onboarding marker is set also switches on the account's metadata backfill.
asio::awaitable<std::expected<void, error::IpcError>> enable_backfill_for_onboarding(const CallContext& call,
                                                                                    const std::string& id) {
  settings::SettingsRepo repo(call.state->pool);
  const auto scope = "account:" + id;
  auto marker = co_await repo.get(scope, "onboardingPending");
  if (!marker) co_return std::unexpected(marker.error());
  if (!marker->has_value() || **marker != nlohmann::json(true)) co_return std::expected<void, error::IpcError>{};
  if (auto set = co_await repo.set(scope, "mailMetadataBackfillEnabled", nlohmann::json(true)); !set)
    co_return std::unexpected(set.error());
  settings::emit_settings_changed(call.app, scope, "mailMetadataBackfillEnabled", settings::SettingsOp::upsert);
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<Outcome> update_account_body(CallContext call, Args args) {
  account::models::UpdateAccountRequest request;
  if (auto unreadable = account::models::read_update_request(args.value("request"), request))
    co_return std::unexpected(invalid_arg(args.command(), "request", *unreadable));
  if (auto refused = account_fields::refused(request)) co_return fail(std::move(*refused));
  const auto id = args.string("accountId");
  const auto& pool = call.state->pool;
  const auto mail = request.mail_sync_enabled;
  const bool mail_on = mail == true;
  const bool pim_on = request.calendar_sync_enabled == true || request.contact_sync_enabled == true ||
                      request.todo_sync_enabled == true;

  auto updated = co_await account::manager::update_account(pool, id, std::move(request));
  if (!updated) co_return fail(updated.error());
  // A parked session must not keep talking to the old server or log in with the old password.
  if (updated->imap_server_changed || updated->imap_password_changed) account::services::drain_idle_sessions(id);
  platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json(nullptr));
  // A sub account with its own settings document carries its name and colour there (the push task ends quietly
  // for any other account).
  if (updated->display_name_changed || updated->color_changed) {
    std::vector<std::string> fields;
    if (updated->display_name_changed) fields.emplace_back("accountName");
    if (updated->color_changed) fields.emplace_back("accountColor");
    if (const auto& queue = settings::sync_hooks::current().queue_sub_push) queue(id, "update_account", std::move(fields));
  }

  if (mail_on) {
    if (auto enabled = co_await enable_backfill_for_onboarding(call, id); !enabled) co_return fail(enabled.error());
  }
  if (mail_on || pim_on) {
    const bool pending = co_await account::onboarding::is_onboarding_pending(pool, id);
    if (pending)
      logging::info(kTarget, "[onboarding] 온보딩 확정 — 계정 런타임 재개 account_id={} mail={} pim={}", id,
                    mail ? (*mail ? "Some(true)" : "Some(false)") : "None", pim_on);
    account::services::revive_account_runtime(*call.state, id);
    // A reset stopped the schedule; the confirmation brings periodic sync back, not only one round.
    co_await account::services::ensure_schedule(*call.state, id);
  }
  if (mail) co_await account::services::set_mail_running(*call.state, id, *mail);
  if (pim_on && !mail_on) account::services::spawn_pim_sync(*call.state, id, "IPC update_account");
  co_return as_json(updated->account);
}

asio::awaitable<Outcome> delete_account_body(CallContext call, Args args) {
  const auto id = args.string("accountId");
  const auto& pool = call.state->pool;
  auto found = co_await account::manager::get_account(pool, id);
  if (!found) co_return fail(found.error());
  if (found->is_main) co_return fail(error::IpcError::validation("error.account.main_delete_forbidden"));
  // Nothing of the account may still be writing when its rows go; after a time-out the data stays and the
  // services come back (unless the account should stay down), since the stop had already ended them.
  auto stopped = co_await account::services::stop_account_services(*call.state, id);
  if (!stopped) {
    co_await account::services::revive_after_stop_timeout(*call.state, id);
    co_return fail(stopped.error());
  }
  auto deleted = co_await account::manager::delete_account(pool, id);
  if (!deleted) co_return fail(deleted.error());
  co_await photo_cache::service::purge_all_caches(call.state->pool, *call.state->photo_mem_cache);
  platform::emit_scoped_on_handle_with(call.app, "contacts", id, nlohmann::json(nullptr));
  platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json(nullptr));
  co_return nlohmann::json(nullptr);
}

// Lists the folders (and calendars, address books) again right after a reset, so that the onboarding screens have
// them; the command's answer never waits for it.
asio::awaitable<void> list_folders_after_reset(std::shared_ptr<const app::AppState> state, std::string id) {
  logging::info(kTarget, "[account/reset] 초기화 후 폴더 목록 확인 시작 account={}", id);
  co_await account::services::run_initial_discovery_sync(*state, id);
  logging::info(kTarget, "[account/reset] 폴더 목록 확인 완료 account={}", id);
}

asio::awaitable<void> list_folders_after_add(std::shared_ptr<const app::AppState> state, std::string id,
                                             std::string email) {
  // The discovery pass finds calendars and address books only on the servers the provisioning names.
  co_await brimlet::auth::rework::seams::sub_appconfig()->ensure_sub_appconfig_core(state->pool, state->http, id, email,
                                                                                      state->app_handle);
  logging::info(kTarget, "[account] 서브 계정 추가 직후 폴더 목록 확인 시작 account={}", id);
  co_await account::services::run_initial_discovery_sync(*state, id);
  logging::info(kTarget, "[account] 폴더 목록 확인 완료 account={}", id);
}

asio::awaitable<Outcome> reset_account_data_body(CallContext call, Args args) {
  const auto id = args.string("accountId");
  const auto& pool = call.state->pool;
  logging::debug(kTarget, "[IPC reset_account_data] account_id={}", id);
  auto found = co_await account::manager::get_account(pool, id);
  if (!found) co_return fail(found.error());
  const bool is_main = found->is_main;
  // Nothing of the account may still be writing when its rows go.
  if (auto stopped = co_await account::services::stop_account_services(*call.state, id); !stopped) {
    co_await account::services::revive_after_stop_timeout(*call.state, id);
    co_return fail(stopped.error());
  }
  if (auto wiped = co_await account::reset::wipe_account_data(pool, id, is_main); !wiped) {
    logging::error(kTarget, "[account/reset] 데이터 삭제 실패 account_id={}: {}", id, wiped.error());
    co_return fail(wiped.error());
  }
  co_await photo_cache::service::purge_all_caches(call.state->pool, *call.state->photo_mem_cache);
  if (auto marked = co_await account::onboarding::mark_onboarding_pending(pool, id, true); !marked)
    co_return fail(marked.error());
  const auto scope = "account:" + id;
  settings::emit_settings_changed(call.app, scope, "onboardingPending", settings::SettingsOp::upsert);

  const std::optional<std::string> account = id;
  const std::optional<std::string> everyone;
  const std::pair<const char*, const std::optional<std::string>*> emptied[] = {
      {"mail", &account},     {"calendar", &everyone},   {"contacts", &everyone}, {"todo", &everyone},
      {"accounts", &everyone}, {"signatures", &everyone}, {"send_as", &account},   {"ou_calendar", &account}};
  for (const auto& [changed, whose] : emptied)
    platform::emit_scoped_on_handle_with(call.app, changed, *whose, nlohmann::json(nullptr));
  if (is_main) {
    platform::emit_scoped_on_handle_with(call.app, "orgchart", std::nullopt, nlohmann::json(nullptr));
    platform::emit_scoped_on_handle_with(call.app, "shared_contacts", std::nullopt, nlohmann::json(nullptr));
  }

  rt::spawn_detached(list_folders_after_reset(call.state, id), "reset_account_data follow-up");
  if (is_main) {
    (void)call.app.show_window("main");
    (void)call.app.focus_window("main");
  }
  logging::info(kTarget,
                "[account/reset] 계정 초기화 완료 account_id={} — 온보딩 스텝② 확정(update_account)까지 sync·IDLE 정지. 이 "
                "구간의 'sync.cancelled: account stopped' 는 정상이며 재인증으로는 풀리지 않는다.",
                id);
  co_return nlohmann::json(nullptr);
}

}  // namespace

void register_accounts(Registry& registry) {
  registry.add_async(
      "list_accounts", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto accounts = co_await account::manager::list_accounts(call.state->pool);
        if (!accounts) co_return fail(accounts.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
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
      "add_account", {required("request", ArgType::object).with_keys(records::kCreateAccount)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        account::models::CreateAccountRequest request;
        if (auto unreadable = account::models::read_create_request(args.value("request"), request))
          co_return std::unexpected(invalid_arg(args.command(), "request", *unreadable));
        if (auto refused = account_fields::refused(request)) co_return fail(std::move(*refused));
        const auto& pool = call.state->pool;
        auto created = co_await account::manager::add_account(pool, std::move(request));
        if (!created) co_return fail(created.error());
        const auto id = created->id;
        if (auto marked = co_await account::onboarding::mark_onboarding_pending(pool, id, false); !marked)
          logging::warn(kTarget, "[onboarding] onboardingPending 표식 기록 실패 account_id={}: {}", id, marked.error());
        co_await account::services::start_account_services(*call.state, id);
        platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json(nullptr));
        rt::spawn_detached(list_folders_after_add(call.state, id, created->email), "add_account follow-up");
        co_return as_json(*created);
      },
      Needs::state);

  registry.add_async("update_account",
                     {required("accountId", ArgType::string),
                      required("request", ArgType::object).with_keys(records::kUpdateAccount)},
                     update_account_body, Needs::state);

  registry.add_async("delete_account", {required("accountId", ArgType::string)}, delete_account_body, Needs::state);

  registry.add_async("reset_account_data", {required("accountId", ArgType::string)}, reset_account_data_body,
                     Needs::state);

  registry.add_async(
      "sweep_incomplete_onboarding_accounts", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        logging::debug(kTarget, "[IPC sweep_incomplete_onboarding_accounts]");
        auto deleted = co_await account::sweep::sweep_incomplete_onboarding_internal(*call.state);
        if (!deleted) co_return fail(deleted.error());
        co_return nlohmann::json(*deleted);
      },
      Needs::state);

  registry.add_async(
      "set_default_account", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto changed = co_await account::manager::set_default_account(call.state->pool, args.string("accountId"));
        if (!changed) co_return fail(changed.error());
        platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json(nullptr));
        co_return nlohmann::json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
