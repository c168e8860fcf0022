/*
 * Asks the main window to quit and quits without it when no answer comes. Each request_quit takes
 * the next sequence number, emits it to the window and starts a watchdog for it;
 * ack_exit_requested records the highest number answered. A watchdog that finds its number
 * unanswered after 2 s runs the forced quit, which shows a notice, flushes the compose windows and
 * settles the drafts. Between these steps it checks for a late answer and, on finding one, leaves
 * the exit to the window.
 */
#include "app_exit/quit_handshake.h"

#include <fmt/core.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app_exit/compose_flush.h"
#include "app_exit/exit_gate.h"
#include "logging/log.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace brimlet::app_exit {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::app_exit";
constexpr auto kAckLimit = std::chrono::seconds(2);
constexpr auto kLangLimit = std::chrono::milliseconds(300);
constexpr auto kNoticeLimit = std::chrono::seconds(1);

std::atomic<std::uint64_t> g_quit_req_seq{0};
std::atomic<std::uint64_t> g_quit_acked{0};
std::atomic<bool> g_force_quit_started{false};

using NoticeResult = std::expected<void, std::string>;

asio::awaitable<NoticeResult> show_force_quit_toast(platform::AppHandle app, Notice notice) {
  co_return seams().show_notification(app, notice.title, notice.body);
}

asio::awaitable<void> force_quit_without_main(platform::AppHandle app, std::uint64_t seq) {
  logging::warn(kTarget, "[app_exit] main 창이 {}초 안에 종료 요청에 응답하지 않음 seq={} — main 없이 종료", 2, seq);
  if (yield_to_late_ack(seq, "토스트 전")) co_return;

  rt::Clock& clock = *seams().clock;
  auto lang = co_await rt::with_timeout(seams().app_lang(app), kLangLimit, clock);
  const Lang chosen = lang ? *lang : Lang::ko;
  Notice notice = force_quit_notice(chosen, seams().app_display_name(chosen));

  // Posting the notice is a plain call with no point to suspend at, so it runs as its own task and
  // the limit applies to the wait for that task.
  auto toast = rt::spawn(show_force_quit_toast(app, std::move(notice)));
  auto shown = co_await toast.join_for(kNoticeLimit, clock);
  // Three layers are told apart: no result within the limit, a task that failed, and a notice that
  // was refused. Each is only logged, and the exit goes on.
  if (!shown) {
    logging::warn(kTarget, "[app_exit] 강제 종료 안내 토스트 timeout — 그대로 종료");
  } else if (!*shown) {
    logging::warn(kTarget, "[app_exit] 강제 종료 안내 토스트 task 실패: {}", shown->error().what());
  } else if (!**shown) {
    logging::warn(kTarget, "[app_exit] 강제 종료 안내 토스트 실패: {}", (**shown).error());
  } else {
    logging::info(kTarget, "[app_exit] 강제 종료 안내 토스트 OS 전달");
  }
  if (yield_to_late_ack(seq, "토스트 뒤")) co_return;

  FlushOutcome flushed = co_await flush_dirty_compose(app);
  logging::info(kTarget, "[app_exit] main 무응답 종료 — compose flush seq={} unsaved_compose={}", flushed.seq,
                flushed.unsaved);
  co_await settle_draft_push_before_exit("main 무응답 종료");
  if (yield_to_late_ack(seq, "종료 직전")) co_return;

  // Without the approval first, the gate would hold back code 0 and start another handshake.
  approve_exit();
  app.request_exit(0);
}

asio::awaitable<void> watchdog(platform::AppHandle app, std::uint64_t seq) {
  co_await seams().clock->sleep_for(kAckLimit);
  if (g_quit_acked.load() >= seq) co_return;
  if (exit_approved()) co_return;
  // With requests 1 and 2 both unanswered, the first watchdog to get here runs the forced quit and
  // the second returns.
  if (g_force_quit_started.exchange(true)) co_return;
  co_await force_quit_without_main(std::move(app), seq);
}

}  // namespace

void request_quit(const platform::AppHandle& app, std::string_view source) {
  const std::uint64_t seq = ++g_quit_req_seq;
  logging::info(kTarget, "[app_exit] quit 요청 수신(source={}) seq={} — main 으로 app:exit_requested emit", source,
                seq);
  seams().focus_main_window(app);
  const nlohmann::json payload{{"action", "quit"}, {"seq", seq}};
  if (auto sent = app.emit_to("main", "app:exit_requested", payload); !sent)
    logging::warn(kTarget, "[app_exit] app:exit_requested emit 실패: {}", sent.error());
  rt::spawn_detached(watchdog(app, seq), "app_exit watchdog");
}

void ack_exit_requested(std::uint64_t seq) {
  std::uint64_t previous = g_quit_acked.load();
  // Only raises the value: with 3 recorded, an answer for 2 changes nothing. A failed exchange
  // reloads previous, so the test runs again on the current value.
  while (previous < seq && !g_quit_acked.compare_exchange_weak(previous, seq)) {
  }
  logging::info(kTarget, "[app_exit] main 종료 요청 ack seq={} (이전 {})", seq, previous);
}

bool yield_to_late_ack(std::uint64_t seq, std::string_view stage) {
  if (g_quit_acked.load() < seq) return false;
  // Frees the flag so that the watchdog of a later request can force a quit again.
  g_force_quit_started.store(false);
  logging::info(kTarget, "[app_exit] 강제 종료 중 main 이 늦게 응답 seq={} ({}) — 종료를 main 에 넘김", seq, stage);
  return true;
}

Notice force_quit_notice(Lang lang, std::string_view name) {
  switch (lang) {
    case Lang::en:
      return {fmt::format("Quitting {}", name), "The window is not responding, so the app is quitting."};
    case Lang::ja:
      return {fmt::format("{}を終了しています", name), "画面が応答しないため、アプリを終了しています。"};
    case Lang::ko:
      break;
  }
  return {fmt::format("{} 종료 중", name), "화면이 응답하지 않아 앱을 종료하고 있습니다."};
}

}  // namespace brimlet::app_exit
