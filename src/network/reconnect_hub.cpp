/*
 * Turns network returns into throttled fan-outs through one shared hub: run_online_relay receives
 * published returns and signals the hub, and run_with_window waits on that hub and runs the given
 * operation. Both coroutines hold the hub by shared pointer, so it lives as long as either of them
 * does.
 */
#include "network/reconnect_hub.h"

#include <fmt/core.h>

#include "logging/log.h"
#include "network/watcher.h"

namespace brimlet::network {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::network";

}  // namespace

void ReconnectHub::signal() {
  logging::info("brimlet_desktop_lib::sync::reconnect", "[reconnect] 복귀 신호 수신");
  wake_.notify_one();
}

asio::awaitable<void> ReconnectHub::wait() { co_await wake_.notified(); }

asio::awaitable<void> run_with_window(std::shared_ptr<ReconnectHub> hub, rt::Clock::duration window,
                                      FanOutOperation operation, rt::Clock& clock) {
  for (;;) {
    co_await hub->wait();
    // Taken before the operation starts, so its running time counts towards the window: with 15 s
    // and a fan-out of 4 s, the sleep that follows lasts 11 s.
    const auto window_end = clock.now() + window;
    logging::info("brimlet_desktop_lib::sync::reconnect", "[reconnect] fan-out 시작 (coalesce 창 {}초)",
                  std::chrono::duration_cast<std::chrono::seconds>(window).count());
    co_await operation();
    // Signals that arrive meanwhile leave one wake-up for after the window.
    co_await clock.sleep_until(window_end);
  }
}

asio::awaitable<void> run_online_relay(rt::BroadcastReceiver<Reconnected> receiver, std::shared_ptr<ReconnectHub> hub) {
  for (;;) {
    auto message = co_await receiver.receive();
    if (!message) {
      // A lag is not the end of the broadcast, so the loop goes on; other errors end the relay.
      if (message.error().kind == rt::RecvError::Kind::lagged) {
        logging::warn(kTarget, "[Network] 전이 {}건 유실(구독 지연) — 다음 전이부터 이어받는다", message.error().missed);
        continue;
      }
      co_return;
    }
    logging::info(kTarget, "[Network] 온라인 복귀 — 오프라인 {}초 지속, 관측 {}건 합침 → 허브 신호",
                  fmt::format("{:.1f}", std::chrono::duration<double>(message->offline_for).count()),
                  message->observed);
    hub->signal();
  }
}

}  // namespace brimlet::network
