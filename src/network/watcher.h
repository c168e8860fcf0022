#pragma once
// The network watcher: raw reports of the OS path monitor are merged in 2 s windows into a committed online or
// offline state; every committed return from offline to online is published as `Reconnected` on `events()`.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/network_monitor.h"
#include "rt/broadcast.h"
#include "rt/clock.h"
#include "rt/notify.h"

namespace brimlet::network {

enum class NetworkState { online = 0, offline = 1, unknown = 2 };
std::string_view name(NetworkState state);

struct Reconnected {
  std::uint64_t observed = 0;                 // raw reports merged into the window that committed the return
  std::chrono::nanoseconds offline_for{0};    // how long the committed offline state lasted
};

// The reports from the monitor to the normaliser: unbounded, never blocks the sender.
class ReportChannel {
 public:
  void send(NetworkState state);
  void close();
  // The next report (true), or false once closed and empty; nullopt when nothing is queued now.
  std::optional<std::optional<NetworkState>> try_receive();
  rt::Notify& ready() { return ready_; }

 private:
  std::mutex mutex_;
  std::deque<NetworkState> queue_;
  bool closed_ = false;
  rt::Notify ready_;
};

// The broadcast of committed returns (room for 16 messages).
rt::BroadcastSender<Reconnected>& events();

// Merges the reports into committed states until the channel closes; publishes on `publish`. `window_closed`, when
// given, is called after each window has been handled (tests step time window by window with it).
asio::awaitable<void> normalizer_loop(std::shared_ptr<ReportChannel> reports, rt::BroadcastSender<Reconnected> publish,
                                      rt::Clock& clock, std::function<void()> window_closed = {});

// Starts the watcher with the platform's monitor (once per process; later calls do nothing).
void start(std::unique_ptr<platform::NetworkPathMonitor> monitor, rt::Clock& clock = rt::system_clock());
// Stops the monitor; the normaliser keeps running and a later start does nothing.
void stop();

}  // namespace brimlet::network
