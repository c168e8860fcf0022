#pragma once
// The metadata backfill of an account: older mail below the synchronised window, previews, invitation types and
// priorities, completed in the background one batch at a time for the whole process. This part starts, tracks
// and stops the per-account tasks: a start handshake (a task never runs before its entry is in the table),
// generations (a finishing task removes only its own entry), teardown for a stopped account and the exit's stop
// of all tasks.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/semaphore.h"
#include "rt/task.h"

namespace brimlet::sync::metadata_backfill {

inline constexpr std::string_view kSettingKey = "mailMetadataBackfillEnabled";
inline constexpr std::chrono::seconds kAbortGrace{5};
inline constexpr std::chrono::seconds kPriorityIdleFor{3600};

enum class ProviderKind { Imap, Gmail };
std::string_view provider_kind_name(ProviderKind kind);

// The run of one task (choosing work, batches, pauses); ends by itself when nothing is left or a token fires.
using RunBackfill = std::function<asio::awaitable<void>(std::optional<platform::AppHandle>, std::string account_id,
                                                        db::pool::PoolHandle, rt::CancellationToken task_token,
                                                        rt::CancellationToken account_token, ProviderKind,
                                                        bool enabled)>;
// Where the run comes from; replaced when the batch work is wired in, and by tests.
RunBackfill& run_backfill();
// The clock of the backfill's waits (the abort grace, the pauses, the priority-idle mark).
rt::Clock*& clock();
// Held by every batch of every account: one batch at a time in the whole process.
rt::Semaphore& batch_semaphore();

asio::awaitable<bool> is_enabled(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<void> enable_for_onboarding(db::pool::PoolHandle pool, std::string account_id);

asio::awaitable<void> start_if_enabled(std::optional<platform::AppHandle> app, std::string account_id,
                                       db::pool::PoolHandle pool);
// Cancels the account's task; it ends after its current batch and removes its entry.
void cancel_account(const std::string& account_id);
// Teardown when the account's services stop: cancel, wait (at most 5 s, then abort), and remove the entry while
// it is still the one noted, so that a later start (after a revival) is not refused.
asio::awaitable<void> stop_account(std::string account_id);
// The exit: no task starts afterwards; every task is cancelled and waited for.
asio::awaitable<void> cancel_all();
asio::awaitable<void> await_or_abort(std::string account_id, rt::TaskHandle<void> handle);

// true when the full duration passed, false when either token fired first.
asio::awaitable<bool> cancellable_sleep(rt::Clock::duration duration, rt::CancellationToken task_token,
                                        rt::CancellationToken account_token);
// Mail allowed by the account's switch and the policy; a missing profile closes the gate.
asio::awaitable<bool> mail_gate_open(db::pool::PoolHandle pool, std::string account_id);
// The Gmail pause after a busy or rate-limited batch: 10 s below 5 s, else doubled up to 40 s.
std::chrono::milliseconds next_gmail_pause(std::chrono::milliseconds current);
void log_stopped(const std::string& account_id, ProviderKind kind, std::int64_t fetched, bool started);
void emit_mail_change(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                      std::int64_t fetched, bool complete);

// Diagnostics and tests: whether the account has an entry, and whether it still has its task handle.
struct EntryView {
  std::uint64_t generation = 0;
  bool has_handle = false;
};
std::optional<EntryView> entry_of(const std::string& account_id);
// Tests only: forgets the shutting-down mark.
void reset_for_tests();

}  // namespace brimlet::sync::metadata_backfill
