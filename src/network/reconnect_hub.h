#pragma once
// The network-return signal: the relay turns each committed return into a signal; the hub's fan-out task then
// revives synchronisation (every account's sync, IMAP IDLE, the operation queues, pending settings pushes).
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "rt/broadcast.h"
#include "rt/clock.h"
#include "rt/notify.h"

namespace brimlet::network {

struct Reconnected;

class ReconnectHub {
 public:
  // Never blocks; signals while the fan-out is busy leave one wake-up.
  void signal();
  asio::awaitable<void> wait();

 private:
  rt::Notify wake_;
};

// One fan-out over every account; the sync orchestration provides it.
using FanOutOperation = std::function<asio::awaitable<void>()>;

inline constexpr std::chrono::seconds kCoalesceWindow{15};

// Waits for wake-ups; at most one fan-out per coalescing window, signals inside a window collapse into one
// follow-up fan-out at its end. Runs for the life of the process.
asio::awaitable<void> run_with_window(std::shared_ptr<ReconnectHub> hub, rt::Clock::duration window,
                                      FanOutOperation operation, rt::Clock& clock);

// Relays every `Reconnected` of `receiver` to the hub, until the broadcast closes.
asio::awaitable<void> run_online_relay(rt::BroadcastReceiver<Reconnected> receiver, std::shared_ptr<ReconnectHub> hub);

}  // namespace brimlet::network
