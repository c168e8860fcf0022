#pragma once
// The body of one account's IDLE task: keep one session with the INBOX selected, run IDLE wait cycles on it, fetch
// what the server reports, and reconnect with a throttled failure window until cancelled, refused for good, or the
// server turns out not to support IDLE.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "db/pool.h"
#include "mail/idle/neighbours.h"
#include "mail/idle/types.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/clock.h"

namespace brimlet::mail::idle {

// The loop's collaborators: the installed neighbours and the system clock unless a test gives others.
// Passed by value into a coroutine: named by the caller, never a braced default (GCC 12 destroys such a temporary
// twice in an awaiting call, releasing its shared neighbours once too often).
struct IdleLoopDeps {
  std::shared_ptr<IdleNeighbours> neighbours;
  rt::Clock* clock = nullptr;
};

asio::awaitable<IdleExit> idle_loop(platform::AppHandle app, std::string account_id, db::pool::PoolHandle pool,
                                    rt::CancellationToken cancel, std::shared_ptr<ReconnectSignal> signal,
                                    IdleLoopDeps deps);

// Waits for the first of: cancellation, a reconnect wake-up (the flag is swapped back), the duration; checked in
// that order whenever it wakes.
asio::awaitable<SleepOutcome> cancellable_sleep(rt::Clock::duration duration, rt::CancellationToken cancel,
                                                ReconnectSignal& signal, rt::Clock& clock = rt::system_clock());

// Resynchronises the whole INBOX after its UIDVALIDITY changed.
asio::awaitable<std::expected<void, std::string>> full_sync_inbox(db::pool::PoolHandle pool, std::string account_id,
                                                                  rt::CancellationToken cancel,
                                                                  IdleNeighbours& neighbours);

}  // namespace brimlet::mail::idle
