/*
 * Debounces raw online and offline reports into committed states. The monitor's callbacks push
 * reports into a shared ReportChannel; one detached normalizer_loop drains it, keeps the last
 * report of each window and, when the state changes from offline to online, publishes a
 * Reconnected on the broadcast that events() returns. The mutex in the channel guards its queue,
 * while g_mutex guards the process-wide reporter and monitor that start and stop handle.
 */
#include "network/watcher.h"

#include <fmt/core.h>

#include <optional>

#include "logging/log.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace brimlet::network {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::network";
constexpr auto kWindow = std::chrono::seconds(2);

std::mutex g_mutex;
std::shared_ptr<ReportChannel> g_reporter;                      // set once: the watcher was started
std::unique_ptr<platform::NetworkPathMonitor> g_monitor;        // the running monitor, until stop

std::string seconds_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

}  // namespace

std::string_view name(NetworkState state) {
  switch (state) {
    case NetworkState::online: return "online";
    case NetworkState::offline: return "offline";
    case NetworkState::unknown: break;
  }
  return "unknown";
}

void ReportChannel::send(NetworkState state) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(state);
  }
  ready_.notify_one();
}

void ReportChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_one();
}

// The outer optional says whether there is an answer now, the inner one whether it is a report or
// the end. The queue is looked at first, so reports queued before close are still delivered.
std::optional<std::optional<NetworkState>> ReportChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    NetworkState s = queue_.front();
    queue_.pop_front();
    return std::optional<NetworkState>(s);
  }
  if (closed_) return std::optional<NetworkState>();
  return std::nullopt;
}

rt::BroadcastSender<Reconnected>& events() {
  static rt::BroadcastSender<Reconnected> sender = rt::broadcast<Reconnected>(16).first;
  return sender;
}

asio::awaitable<void> normalizer_loop(std::shared_ptr<ReportChannel> reports, rt::BroadcastSender<Reconnected> publish,
                                      rt::Clock& clock, std::function<void()> window_closed) {
  NetworkState committed = NetworkState::unknown;
  std::optional<NetworkState> pending;
  std::uint64_t observed = 0;
  std::optional<rt::Clock::time_point> deadline;
  std::optional<rt::Clock::time_point> offline_since;

  // Called only for a state that differs from the committed one. Durations run from commit to
  // commit, not from report to report: offline reported at 0 s and online at 10 s commit at 2 s
  // and 12 s, giving an offline_for of 10 s.
  auto commit = [&](NetworkState state, std::uint64_t merged) {
    const auto now = clock.now();
    if (state == NetworkState::offline) {
      offline_since = now;
      committed = NetworkState::offline;
      logging::info(kTarget, "[Network] 상태 확정: {}", name(committed));
    } else if (state == NetworkState::online && committed == NetworkState::offline) {
      std::chrono::nanoseconds offline_for{0};
      if (offline_since && now > *offline_since) offline_for = now - *offline_since;
      offline_since.reset();
      committed = NetworkState::online;
      logging::info(kTarget, "[Network] 온라인 복귀 — 오프라인 {}초 지속, 관측 {}건 합침, 구독자 {}",
                    seconds_text(offline_for), merged, publish.receiver_count());
      publish.send(Reconnected{merged, offline_for});
    } else {
      // Reached, for example, when online follows unknown after the start: the state is recorded
      // without a Reconnected, since there was no committed offline period to return from.
      offline_since.reset();
      committed = state;
      logging::info(kTarget, "[Network] 상태 확정: {}", name(committed));
    }
  };

  for (;;) {
    // Reports first: every queued one joins the open window before its deadline is looked at.
    if (auto next = reports->try_receive()) {
      if (!*next) co_return;  // closed
      // The first report fixes the deadline; later ones do not move it, they only raise the count
      // and replace the pending state.
      if (!deadline) {
        deadline = clock.now() + kWindow;
        observed = 1;
      } else {
        ++observed;
      }
      pending = **next;
      continue;
    }
    if (!deadline) {
      co_await reports->ready().notified();
      continue;
    }
    if (clock.now() < *deadline) {
      // Wakes at the next report or at the deadline, whichever is first; the result is ignored
      // because the loop checks the queue and the clock again.
      const auto wait = *deadline - clock.now();
      (void)co_await rt::with_timeout(reports->ready().notified(), wait, clock);
      continue;
    }
    // The window closed.
    deadline.reset();
    auto state = std::exchange(pending, std::nullopt);
    const std::uint64_t merged = std::exchange(observed, 0);
    // A flap that ends where it began commits nothing: with online committed, offline then online
    // inside one window leaves the pending state equal to the committed one.
    if (state && *state != committed) commit(*state, merged);
    if (window_closed) window_closed();
  }
}

void start(std::unique_ptr<platform::NetworkPathMonitor> monitor, rt::Clock& clock) {
  std::shared_ptr<ReportChannel> reports;
  {
    std::lock_guard lock(g_mutex);
    if (g_reporter) {
      logging::debug(kTarget, "[Network] 이미 기동됨 — 중복 start 무시");
      return;
    }
    g_reporter = reports = std::make_shared<ReportChannel>();
  }
  rt::spawn_detached(normalizer_loop(reports, events(), clock), "network normalizer");
  if (!monitor) {
    logging::warn(kTarget, "[Network] 감시자 기동 실패 — 감지 없이 계속한다 ({}): {}", "linux/netlink",
                  "no path monitor");
    return;
  }
  platform::NetworkPathMonitor::Callbacks callbacks;
  callbacks.on_online = [reports] { reports->send(NetworkState::online); };
  callbacks.on_offline = [reports] { reports->send(NetworkState::offline); };
  if (auto started = monitor->start(std::move(callbacks)); !started) {
    logging::warn(kTarget, "[Network] 감시자 기동 실패 — 감지 없이 계속한다 ({}): {}", "linux/netlink",
                  started.error());
    return;
  }
  {
    std::lock_guard lock(g_mutex);
    g_monitor = std::move(monitor);
  }
  logging::info(kTarget, "[Network] 감시자 기동 ({})", "linux/netlink");
}

void stop() {
  std::unique_ptr<platform::NetworkPathMonitor> monitor;
  {
    std::lock_guard lock(g_mutex);
    // Moved out under the lock so that the monitor is stopped without holding g_mutex, and a
    // second stop finds nothing to do.
    monitor = std::move(g_monitor);
  }
  if (!monitor) return;
  monitor->stop();
  logging::info(kTarget, "[Network] 감시자 정지");
}

}  // namespace brimlet::network
