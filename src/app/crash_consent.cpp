/*
 * Keeps the crash-report client's consent equal to the stored setting. The first reading is waited
 * for; later ones are triggered by settings events that may concern the key. Each reading takes
 * the value from the store, not from the event, and passes it to the client. A separate function
 * routes the inline-image fix-up's counters to the same reporting.
 */
#include "app/crash_consent.h"

#include <nlohmann/json.hpp>

#include <future>
#include <string>

#include "crash_reporting/backend_info.h"
#include "crash_reporting/client.h"
#include "logging/log.h"
#include "mail/inline/cid_fixup.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "settings/repo.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::crash_consent";
constexpr const char* kScope = "device";
constexpr const char* kKey = "crashReportsEnabled";

// Anything but JSON true, an unreadable store included, is no.
asio::awaitable<bool> read_consent(db::pool::PoolHandle pool) {
  settings::SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get(kScope, kKey);
  if (!value) {
    logging::warn(kTarget, "[crash] 동의 설정을 읽지 못함: {}", value.error().message);
    co_return false;
  }
  // The type is checked before get<bool>(), which throws on other types. A missing value, null, 1
  // or "true" all give false.
  co_return value->has_value() && (*value)->is_boolean() && (*value)->get<bool>();
}

asio::awaitable<void> refresh_consent(db::pool::PoolHandle pool) {
  bool granted = co_await read_consent(std::move(pool));
  if (granted != crash_reporting::consent()) logging::info(kTarget, "[crash] 크래시 리포트 동의: {}", granted);
  crash_reporting::set_consent(granted);
}

// Tells whether an event may concern the consent. Scope "*" does, and so does "device" with a
// missing or null key; "device" with another key does not.
bool names_consent(const nlohmann::json& payload) {
  if (!payload.is_object()) return false;
  const auto scope = payload.value("scope", std::string());
  if (scope == "*") return true;
  if (scope != kScope) return false;
  auto key = payload.find("key");
  return key == payload.end() || key->is_null() || (key->is_string() && key->get<std::string>() == kKey);
}

}  // namespace

void follow_crash_report_consent(platform::AppHandle& app, db::pool::PoolHandle pool) {
  // The handler uses `done` by reference, which holds because this function waits for it. The
  // runtime must already be running, and the caller must not occupy the thread that has to run the
  // reading, or the wait would not end.
  std::promise<void> done;
  auto first = done.get_future();
  asio::co_spawn(rt::process_runtime().executor(), refresh_consent(pool),
                 [&done](std::exception_ptr) { done.set_value(); });
  first.wait();
  app.listen("db:settings_changed", [pool](const nlohmann::json& payload) {
    if (names_consent(payload)) rt::spawn_detached(refresh_consent(pool), "crash-report consent");
  });
}

void install_crash_report_seams() {
  mail::inline_cid_fixup::set_completion_reporter([](const mail::inline_cid_fixup::CompletionReport& report) {
    crash_reporting::capture_backend_info("inline_cid_fixup", "inline_cid_fixup completed",
                                          {{"messages_changed", report.messages_changed},
                                           {"attachments_changed", report.attachments_changed},
                                           {"elapsed_ms", report.elapsed_ms},
                                           {"candidates", report.candidates},
                                           {"resumed", report.resumed}});
  });
}

}  // namespace brimlet::app
