#include "app/setup.h"
#include "image_proxy/protocol.h"
#include "photo_cache/protocol.h"
#include "photo_cache/storage.h"
#include "platform/uri_schemes/registry.h"

#include "auth/api_client.h"

#include <asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "account/credential.h"
#include "app/app_state.h"
#include "calendar/reminders/scheduler.h"
#include "app/boot.h"
#include "app/close_to_hide.h"
#include "app/build_info.h"
#include "app/environment_record.h"
#include "app/log_cleanup.h"
#include "app/navigation.h"
#include "app/open_url.h"
#include "app/web_auth_session.h"
#include "platform/window_chrome.h"
#include "desktop/window_look.h"
#include "app/panic_hook.h"
#include "app/relaunch_diagnostics.h"
#include "commands/mail/attachment_cache.h"
#include "commands/calendar/answer_side.h"
#include "commands/calendar/calendar_folder_commands.h"
#include "commands/calendar_side.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/older_mail.h"
#include "mail/compose/path_guard.h"
#include "mail/reading/neighbours.h"
#include "app/second_launch.h"
#include "app/shell.h"
#include "app/test_hooks.h"
#include "account/main_resolver.h"
#include "sync/neighbours.h"
#include "calendar/google_sync/install.h"
#include "contacts/google_sync/pass.h"
#include "contacts/sync/pass.h"
#include "sync/gmail_provider/paths_install.h"
#include "calendar/sync/wiring.h"
#include "contacts/sync.h"
#include "commands/contacts/recipients.h"
#include "mail/op_queue/schedule.h"
#include "mail/op_queue/blobs.h"
#include "appconfig/storage.h"
#include "app_exit/seams.h"
#include "auth/oauth2/install.h"
#include "commands/auth/sub_appconfig.h"
#include "commands/send_as/install.h"
#include "commands/signature/follow_ups.h"
#include "app_exit/startup_cutoff.h"
#include "app_exit/startup_exit.h"
#include "auth/biz_runtime.h"
#include "ip_block/checker.h"
#include "config/shared.h"
#include "data_root/data_root.h"
#include "db/bootstrap.h"
#include "db/recovery.h"
#include "logging/crash_status.h"
#include "crash_reporting/client.h"
#include "app/crash_consent.h"
#include "commands/window/window_commands.h"
#include "commands/launch_at_login/launch_at_login.h"
#include "platform/login_item.h"
#include "logging/log.h"
#include "mail/inline/cid_fixup.h"
#include "mail/notification/publish.h"
#include "mail/inline/cleanup.h"
#include "mail/op_queue/boot.h"
#include "mail/outbox/inline_images.h"
#include "mail/outbox/retry.h"
#include "mail/op_queue/runner.h"
#include "mail/op_queue/store.h"
#include "mail/outbox/drafts_wiring.h"
#include "mail/rethread.h"
#include "mail/search/rebuild.h"
#include "network/watcher.h"
#include "notifications/permission.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"
#include "platform/network_monitor.h"
#include "rt/task.h"
#include "startup_input/gate.h"
#include "sync/imap_provider/connect.h"
#include "sync/imap_provider/background.h"
#include "sync/imap_provider/install.h"
#include "sync/gmail_provider/install.h"
#include "sync/metadata_backfill.h"
#include "sync/scheduler.h"
#include "sync/storage_watch.h"
#include "manifest/window_definition.h"
#include "platform/folders.h"
#include "rt/runtime.h"
#include "settings/scope_fixup.h"
#include "app/settings_sync_wiring.h"
#include "app/feeds_wiring.h"
#include "window_title/app_lang.h"
#include "window_title/menu_install.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib";
constexpr std::string_view kMainWindow = "main";

void log_crash_reporting_status() {
  switch (crash_reporting::status()) {
    case crash_reporting::Status::active:
      logging::info(kTarget, "[CRASH] 크래시 리포팅 활성 — env={} release={}", "prod", crash_reporting::release());
      break;
    case crash_reporting::Status::failed:
      logging::error(kTarget, "[CRASH] 크래시 리포팅 초기화 실패 — DSN 파싱 실패로 이벤트가 전송되지 않는다");
      break;
    case crash_reporting::Status::not_initialised:
      logging::error(kTarget, "[CRASH] 크래시 리포팅 초기화가 호출되지 않았다 — run() 배선 확인 필요");
      break;
  }
}

}  // namespace

std::expected<bool, std::string> create_main_window(platform::AppHandle& app, db::pool::PoolHandle pool) {
  const manifest::WindowDefinition* main = manifest::find_window_definition(kMainWindow);
  if (main == nullptr) {
    logging::error(kTarget, "[setup] config 에 'main' 윈도우가 없어 생성하지 못함");
    return false;
  }
  platform::AppHandle::WindowOptions options;
  options.url = std::string(main->url);
  options.title = std::string(main->title);
  options.width = main->width;
  options.height = main->height;
  options.min_width = main->min_width.value_or(0);
  options.min_height = main->min_height.value_or(0);
  options.centered = main->center;
  options.drag_drop_enabled = main->drag_drop_enabled;
  desktop::window_look::apply_overlay_title_bar(options, 16, 27);
  // Blocking: the window is built before the bootstrap, so on a first start there is no setting to read yet and
  // the window follows the desktop.
  desktop::window_look::apply_window_theme(
      options, rt::block_on(rt::process_runtime().executor(), desktop::window_look::saved_window_theme(std::move(pool))));
  options.visible = false;
  if (auto built = app.build_window(main->label, std::move(options)); !built) return std::unexpected(built.error());
  return true;
}

namespace {

// Waits on the main thread for one task of the async runtime.
template <typename T>
T block_on_runtime(asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(rt::process_runtime().executor(), std::move(task), [&promise](std::exception_ptr e, T value) {
    if (e) promise.set_exception(e);
    else promise.set_value(std::move(value));
  });
  return future.get();
}

}  // namespace

namespace {

// The sync rounds, the boot task and IDLE reach the operation queue and the account's own identity through these.
void install_queue_and_identity_neighbours(db::pool::PoolHandle pool) {
  auto& n = sync::neighbours::get();
  n.op_queue_kick = [](db::pool::PoolHandle pool, sync::neighbours::OptApp,
                       std::string account_id) -> asio::awaitable<std::expected<void, std::string>> {
    auto kicked = co_await mail::op_queue::kick_account(std::move(pool), std::move(account_id));
    co_return kicked;
  };
  n.op_queue_drain = [](db::pool::PoolHandle pool, std::string account_id,
                        rt::CancellationToken token) -> asio::awaitable<std::expected<void, std::string>> {
    auto drained = co_await mail::op_queue::drain_account(std::move(pool), std::move(account_id), std::move(token));
    if (!drained) co_return std::unexpected(drained.error());
    co_return std::expected<void, std::string>{};
  };
  n.has_own_server_identity = [](db::pool::PoolHandle pool,
                                 std::string account_id) -> asio::awaitable<std::expected<bool, std::string>> {
    auto own = co_await account::main_resolver::has_own_server_identity(std::move(pool), std::move(account_id));
    if (!own) co_return std::unexpected(own.error().message);
    co_return *own;
  };
  n.retry_unreachable_sends = [](db::pool::PoolHandle pool, sync::neighbours::OptApp app,
                                 std::string account_id) -> asio::awaitable<std::expected<void, std::string>> {
    auto summary = co_await mail::outbox::retry_unreachable_sends(std::move(pool), std::move(account_id), std::move(app));
    (void)summary;
    co_return std::expected<void, std::string>{};
  };
  mail::outbox::install_inline_image_loader();
  contacts::sync::install_discovery();
  contacts::google_sync::install_google_contact_sync();
  contacts::sync::install_carddav_sync();
  calendar::sync::install_neighbours(pool);
  calendar::google_sync::install_sync_neighbours();
  commands::contacts::install_recipient_feeds();
  boot_seams().cleanup_orphan_blobs = [pool]() -> asio::awaitable<std::expected<void, std::string>> {
    co_await mail::op_queue::cleanup_orphan_blobs(pool);
    co_return std::expected<void, std::string>{};
  };
}

}  // namespace

std::expected<SetupResult, std::string> run_setup_hook(Shell& shell) {
  platform::AppHandle& app = shell.app();

  install_panic_hook();
  logging::info(kTarget, "Brimlet Desktop 시작 v{} (build {} {})", app_version(), git_hash(), build_timestamp());
  log_relaunch_diagnostics();
  app_exit::set_startup_cutoff(app_exit::rfc3339_utc(std::chrono::system_clock::now()));
  log_crash_reporting_status();

  // Links and .eml files this launch was started with wait in the startup input gate until the main window exists.
  {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    startup_input::collect_launch_arguments(app, environment_record(), ec ? std::filesystem::path() : cwd);
  }

  auto data_dir = platform::app_data_dir();
  if (!data_dir) return std::unexpected("application data folder: " + data_dir.error());
  if (auto made = platform::ensure_dir(*data_dir); !made)
    return std::unexpected("application data folder: " + made.error());

  // Blocking: the database opens inside the recovery loop, which ends the process when the answer is Quit.
  const auto dialog_lang = window_title::Lang::from_locale(db::recovery::system_preferred_language());
  auto opened = db::recovery::open_with_recovery(*data_dir, dialog_lang, rt::process_runtime().executor(),
                                                 app_exit::wait_unless_exit_requested);
  logging::info(kTarget, "앱 설정 로드 완료: env={}, db_encryption={}", "prod", opened.config.db_encryption.enabled);
  data_root::set(opened.data_root);

  // Background renewals and registrations tell the web UI through this handle.
  auth::biz_runtime::set_app_handle(app);
  // IMAP and SMTP XOAUTH2 and the backend registration reach the token store from here on.
  auth::oauth2::install_token_services();
  commands::auth::install_sub_appconfig();
  // After a sign-in the account's signatures follow the server; the other follow-ups stay as installed.
  commands::signature::install_signature_follow_up();

  mail::op_queue::set_app_handle(app);
  platform::window_chrome::set_url_opener(open_url_or_record);
  // A quit request, a second launch and the start-up inputs bring the main window and the application forward.
  app_exit::seams().focus_main_window = [](const platform::AppHandle& app) { commands::focus_main_window(app); };
  startup_input::seams().focus_main_window = [](const platform::AppHandle& app) { commands::focus_main_window(app); };

  // The main window opens hidden in the saved theme; the AppState services, the photo-cache clean-up and the
  // search-index backfill start below, after the bootstrap.
  const auto has_main = create_main_window(app, opened.pool);
  if (!has_main.has_value()) return std::unexpected("main window: " + has_main.error());
  if (*has_main) {
    if (platform::login_item::is_autostart_launch())
      logging::info(kTarget, "[launch-at-login] 자동 실행으로 기동 — main 창 표시 보류");
    attach_main_navigation(app, kMainWindow);
  }

  // Blocking: no service touches the database before the bootstrap has migrated and repaired it.
  db::bootstrap::Hooks bootstrap_hooks;
  // The subject-rule re-threading repair lives with the mail store; the bootstrap runs it among its repairs.
  mail::rethread::install_subject_rule();
  account::credential::configure_from_environment();
  account::credential::fill_bootstrap_hooks(bootstrap_hooks);
  bootstrap_hooks.settings_scope_fixup = settings::scope_fixup::run_once;
  bootstrap_hooks.drift_executor = rt::process_runtime().executor();
  if (auto booted = block_on_runtime(db::bootstrap::run(opened.pool, std::move(bootstrap_hooks))); !booted)
    return std::unexpected(booted.error());
  // Before any drain of this run: what an ended run left leased (an upload cut by a kill) is taken up at once.
  if (auto freed = block_on_runtime(mail::op_queue::free_leases_of_ended_runs(opened.pool)); !freed)
    logging::warn(kTarget, "[OpQueue] 지난 실행의 lease 해제 실패: {}", freed.error());
  else if (*freed > 0)
    logging::info(kTarget, "[OpQueue] 지난 실행이 남긴 lease {} 건 해제", *freed);

  // Crash reports of this run and the records of earlier crashes leave only once the user agreed.
  follow_crash_report_consent(app, opened.pool);
  install_crash_report_seams();

  // The one-shot inline-image fix-up waits for its turn in the background; the final exit cancels it.
  mail::inline_cid_fixup::run_in_background(app, opened.pool);
  app_exit::seams().cancel_inline_cid_fixup = [] { mail::inline_cid_fixup::cancel_token().cancel(); };
  mail::inline_images::install_attachment_dir_remover(opened.pool);
  // Attachment downloads of the reading commands become files in the attachments folder.
  mail::reading::install_attachment_cache(commands::mail::disk_attachment_cache(app));
  // The invitation commands read calendars, zones and the account's own masters from the calendar store.
  mail::reading::install_calendar_side(commands::calendar::answer_side(commands::calendar_store_side()));
  // The share-invitation reply switches a new shared folder on as the folder list's sync switch does.
  commands::calendar::install_calendar_sync_switch(app);
  // Files the user picked or dropped may be attached; the grant store is the file commands' own.
  mail::compose::install_attachment_grant([](const std::string&, const std::filesystem::path& resolved) {
    return commands::mail::is_compose_path_granted(resolved);
  });

  // The session pool, the IDLE tasks and the sync orchestration reach the IMAP synchronisation from here on.
  sync::imap_provider::install_imap_sync();
  // Web sign-ins open in the browser (or follow their redirects under the test policy).
  install_web_auth_session();
  // Folder commands, the operation queue, drafts and sending reach Gmail from here on.
  sync::gmail_provider::install_gmail_paths(app);
  // The mail round, the sync commands and the first discovery reach the Gmail synchronisation from here on.
  sync::gmail_provider::install_gmail_sync();
  commands::mail::OlderMailContext::install_gmail_older(sync::gmail_provider::older_mail_fetch());

  auto state = std::make_shared<AppState>(AppState{opened.pool, app});
  state->app_config = std::make_shared<config::SharedAppConfig>(std::move(opened.config));
  // The backend's base addresses are read from the environment once, at start.
  platform::http::backend_endpoints();
  state->http = platform::http::ZephHttpClient::shared();
  // Background body downloads run the IMAP synchronisation's loop.
  state->bg_bodies = std::make_shared<sync::bg_body::BgBodyManager>(sync::imap_provider::body::background_fetch_all_bodies);
  state->scheduler =
      std::make_shared<sync::scheduler::SyncScheduler>(app, opened.pool, state->bg_bodies, state->idle_manager);
  install_sync_exit_seams(*state);
  // The settings synchronisation, before anything that may trigger a pull or a push (the boot task, sign-ins).
  install_settings_sync(*state);
  install_feeds(*state);
  sync::storage_watch::install(app, opened.pool, state->scheduler);
  install_queue_and_identity_neighbours(opened.pool);
  // The exit path waits for draft pushes; sync rounds push the drafts still waiting.
  mail::outbox::install_drafts_wiring();
  // Sender identities: refreshed by the rounds, an account's service start, the sign-in and the boot task.
  commands::send_as::install_send_as_refreshes(app);
  boot_seams().refresh_send_as_all = [pool = opened.pool, app]() {
    return commands::send_as::refresh_all_on_boot(pool, app);
  };
  // The boot task's provisioning step fetches each account's configuration from the backend and stores it.
  boot_seams().refresh_app_config = [pool = opened.pool, client = state->http](std::string email)
      -> asio::awaitable<std::expected<ProvisioningRefresh, std::string>> {
    auto fetched = co_await auth::api_client::app_config_full(client, email);
    if (!fetched) co_return std::unexpected(fetched.error().message);
    auto& [summary, document] = *fetched;
    ProvisioningRefresh refresh;
    refresh.servers = {summary.server_host, summary.server_port, summary.smtp_host, summary.smtp_port,
                       summary.smtp_security};
    appconfig::storage::SaveGuard guard = appconfig::storage::Unguarded{};
    auto saved = co_await appconfig::storage::save_response_guarded(std::move(guard), pool, email, std::move(document));
    if (!saved) refresh.save_error = saved.error().message;
    co_return refresh;
  };
  ip_block::checker::install_backend(state->pool, state->http, app);
  std::shared_ptr<rt::Notify> reminder_wake = state->reminder_wake;
  startup_input::seams().pending_sign_ins = [pending = state->pending_sign_ins] { return pending; };
  std::shared_ptr<AppState> boot_state = state;
  shell.place_state(std::move(state));
  // The image schemes: "photo", then "img-proxy".
  platform::uri_schemes::register_scheme(
      "photo", [photo_state = boot_state](platform::uri_schemes::SchemeRequest request)
                   -> asio::awaitable<platform::uri_schemes::SchemeAnswer> {
        photo_cache::service::PhotoDeps deps{photo_state->pool, photo_state->photo_mem_cache,
                                             photo_state->photo_fetch_permits, photo_cache::allowlist_hosts()};
        auto answer = co_await photo_cache::protocol::build_response(std::move(deps), std::move(request.uri));
        co_return platform::uri_schemes::SchemeAnswer{answer.status, std::move(answer.headers),
                                                      std::move(answer.body)};
      });
  platform::uri_schemes::register_scheme("img-proxy", [](platform::uri_schemes::SchemeRequest request)
                                                          -> asio::awaitable<platform::uri_schemes::SchemeAnswer> {
    auto answer = co_await image_proxy::protocol::build_response(std::move(request.uri));
    co_return platform::uri_schemes::SchemeAnswer{answer.status, std::move(answer.headers), std::move(answer.body)};
  });
  photo_cache::service::spawn_startup_cleanup(opened.pool);

  // The boot task brings the accounts' services up and ends by starting the network watcher, the relay to the
  // reconnect hub and the hub's fan-out.
  rt::spawn_detached(run_boot_task(boot_state, app_exit::startup_cutoff().value_or("")), "boot task");
  rt::spawn_detached(mail::search::run_startup_fts_backfill(opened.pool), "search index backfill");
  app_exit::seams().network_stop = [] { network::stop(); };

  // The feeds resume (timers, one refresh each) and follow the settings array from now on.
  start_feeds(boot_state);
  rt::spawn_detached(run_log_cleanup(rt::system_clock()), "log clean-up");
  start_test_hooks();
  // The OS is asked once for notice permission; nothing waits for the answer.
  rt::spawn_detached(notifications::ask_notification_permission(app), "notification permission");
  // The folder synchronisation posts its new-mail notices through this application.
  mail::notification::install_notice_app(app);

  // A calendar change wakes the reminder scheduler; the wake is kept until the scheduler waits.
  app.listen("db:calendar_changed", [reminder_wake](const nlohmann::json&) { reminder_wake->notify_one(); });
  // The reminder scheduler runs once for the life of the process; nobody joins or stops it.
  rt::spawn_detached(calendar::reminders::run_reminder_scheduler(calendar::reminders::ReminderContext{app, opened.pool},
                                                                 reminder_wake),
                     "reminder scheduler");

  // The menu in the user's language, rebuilt when the language changes; the quit notice speaks the same language.
  app_exit::seams().app_lang = [pool = opened.pool](platform::AppHandle) { return window_title::app_lang(pool); };
  app_exit::seams().app_display_name = [](app_exit::Lang lang) { return window_title::app_display_name(lang); };
  if (auto menu = window_title::install_app_menu(app, opened.pool, block_on_runtime(window_title::app_lang(opened.pool)));
      !menu)
    return std::unexpected(menu.error());
  if (*has_main) attach_close_to_hide(app, kMainWindow);

  // Shown once the hook has returned, from the main loop; a login start asks the start-hidden choice first.
  auto show_main = [&shell, app]() {
    shell.main_loop().post([app]() mutable {
      if (auto shown = app.show_window(kMainWindow); !shown)
        logging::warn(kTarget, "[setup] main 창 표시 실패: {}", shown.error());
    });
  };
  if (!platform::login_item::is_autostart_launch()) {
    show_main();
  } else if (block_on_runtime(commands::start_hidden_preference(opened.pool))) {
    logging::info(kTarget, "[launch-at-login] 숨김 시작 — tray/Dock 에서 창을 연다");
  } else {
    logging::info(kTarget, "[launch-at-login] 창 표시로 시작 (reopen_ready={}, prefer_hidden={})", true, false);
    show_main();
  }

  // Second launches reach the gate from the main loop, which runs once the hook has returned.
  shell.set_second_launch_handler(
      [app](const std::vector<std::string>& args, const std::string& cwd) { handle_second_launch(app, args, cwd); });

  // The inputs held since the start are handed on now that the main window exists.
  startup_input::drain_startup_inputs(app);

  return SetupResult{*data_dir};
}

}  // namespace brimlet::app
