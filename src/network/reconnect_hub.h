#pragma once
// The network-return signal: the relay turns each committed return into a signal; the hub's fan-out task then
// revives synchronisation (every account's sync, IMAP IDLE, the operation queues, pending settings pushes).
#include <asio/awaitable.hpp>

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

// What one fan-out does, filled by the sync orchestration; each is awaited in turn.
struct FanOutSeams {
  std::function<asio::awaitable<void>()> trigger_all_syncs;
  std::function<asio::awaitable<void>()> reconnect_idle;
  std::function<asio::awaitable<void>()> kick_operation_queues;
  std::function<asio::awaitable<void>()> sweep_settings_pushes;
};
FanOutSeams& fan_out_seams();

// Waits for wake-ups; at most one fan-out per 15 s coalescing window. Runs for the life of the process.
asio::awaitable<void> fan_out(std::shared_ptr<ReconnectHub> hub, rt::Clock& clock);

// Relays every `Reconnected` of `receiver` to the hub, until the broadcast closes.
asio::awaitable<void> run_online_relay(rt::BroadcastReceiver<Reconnected> receiver, std::shared_ptr<ReconnectHub> hub);

}  // namespace brimlet::network
