#pragma once
// What the exit path needs of subsystems that are built elsewhere: the language and display name of native texts,
// focusing the main window, OS notifications, the draft-upload counter and the services the final exit stops.
// Each member has a default that is right while its subsystem is absent (nothing runs, so nothing waits); the
// subsystem replaces it when it is wired in at start. Set before the runtime serves anything; read afterwards.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "window_title/lang.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::app_exit {

using Lang = window_title::Lang;

struct ExitSeams {
  // Desktop integration: the language of native texts (settings `general`/`locale`), the display name in it, and
  // bringing the main window forward.
  std::function<asio::awaitable<Lang>(platform::AppHandle)> app_lang;
  std::function<std::string(Lang)> app_display_name;
  std::function<void(const platform::AppHandle&)> focus_main_window;

  // OS notifications: one notice with title and body; the error is only logged by the caller.
  std::function<std::expected<void, std::string>(const platform::AppHandle&, const std::string& title,
                                                 const std::string& body)>
      show_notification;

  // Drafts: uploads to the server running now, and the wait until none runs (true) or the limit passes (false).
  std::function<std::uint64_t()> draft_push_in_flight;
  std::function<asio::awaitable<bool>(std::chrono::milliseconds limit)> wait_draft_push_idle;

  // The services the final exit stops, in its order: IMAP IDLE, the sync schedules, background bodies, the
  // metadata backfill, the inline-image fix-up's token.
  std::function<asio::awaitable<void>()> idle_stop_all;
  std::function<asio::awaitable<void>()> scheduler_stop_all;
  std::function<asio::awaitable<void>()> bg_body_cancel_all;
  std::function<asio::awaitable<void>()> metadata_backfill_cancel_all;
  std::function<void()> cancel_inline_cid_fixup;
  // The calendar feeds' refresh timers (they return at the next start).
  std::function<asio::awaitable<void>()> feed_timers_clear_all;

  // The network watcher's stop, run last by the final exit.
  std::function<void()> network_stop;

  // The clock of every limit on the exit path (2 s watchdog, 300 ms language, 1 s notice, 5 s flush and drafts).
  rt::Clock* clock = &rt::system_clock();
};

// The process-wide seams, with their defaults.
ExitSeams& seams();

}  // namespace brimlet::app_exit
