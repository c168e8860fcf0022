#include "app_exit/seams.h"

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
  s.show_notification = [](const platform::AppHandle&, const std::string&,
                           const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("OS notifications are not available"));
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
