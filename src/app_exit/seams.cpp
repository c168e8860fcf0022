#include "app_exit/seams.h"

#include "platform/notifications.h"

namespace brimlet::app_exit {
namespace {

ExitSeams make_defaults() {
  ExitSeams s;
  s.app_lang = [](platform::AppHandle) -> asio::awaitable<Lang> { co_return Lang::ko; };
  s.app_display_name = [](Lang) { return std::string("Brimlet"); };
  s.focus_main_window = [](const platform::AppHandle& app) {
    // Headless: showing and focusing the record is all there is to unminimising and activating.
    platform::AppHandle handle = app;
    (void)handle.focus_window("main");
  };
  // The quit notice waits for the service's answer, so it posts directly rather than through the facade's
  // detached post.
  s.show_notification = [](const platform::AppHandle& app, const std::string& title,
                           const std::string& body) -> std::expected<void, std::string> {
    auto service = app.notifications();
    auto notice = service->new_notice();
    notice.title = title;
    notice.body = body;
    return service->show(std::move(notice));
  };
  s.draft_push_in_flight = [] { return std::uint64_t{0}; };
  s.wait_draft_push_idle = [](std::chrono::milliseconds) -> asio::awaitable<bool> { co_return true; };
  s.idle_stop_all = []() -> asio::awaitable<void> { co_return; };
  s.scheduler_stop_all = []() -> asio::awaitable<void> { co_return; };
  s.bg_body_cancel_all = []() -> asio::awaitable<void> { co_return; };
  s.metadata_backfill_cancel_all = []() -> asio::awaitable<void> { co_return; };
  s.cancel_inline_cid_fixup = [] {};
  s.feed_timers_clear_all = []() -> asio::awaitable<void> { co_return; };
  s.network_stop = [] {};
  return s;
}

}  // namespace

ExitSeams& seams() {
  static ExitSeams instance = make_defaults();
  return instance;
}

}  // namespace brimlet::app_exit
