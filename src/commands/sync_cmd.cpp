// The web UI's synchronisation commands: sync an account or a folder now, name the folder on screen, read an
// account's sync status, change its interval, and report that the network came back.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "sync/active_folder.h"
#include "sync/manual_sync.h"
#include "sync/round.h"
#include "sync/scheduler.h"
#include "sync/store_health.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::sync_cmd";
using error::IpcError;

// Gathers what the manual sync functions need from the shared state. It dereferences the state
// unchecked, so a command that calls it must be registered with Needs::state.
sync::manual::Services services(const CallContext& call) {
  const auto& s = *call.state;
  return {s.pool, s.app_handle, s.bg_bodies, s.idle_manager};
}

// Turns a sync result into the command's reply: an error goes through fail, a status becomes JSON.
// Both manual sync commands end here.
Outcome answer(const sync::manual::Answer& a) {
  if (!a) return fail(a.error());
  return sync::manual::sync_status_json(*a);
}

// The schedule table lives with the shared state; commands met before it exists have nothing to act on.
std::expected<std::shared_ptr<sync::scheduler::SyncScheduler>, CommandError> scheduler_of(const CallContext& call) {
  // Changing an interval needs the scheduler and fails without it, while get_sync_status treats
  // its absence as an idle account.
  if (!call.state->scheduler)
    return std::unexpected(CommandError::ipc(IpcError::internal_with_detail("error.sync.scheduler_unavailable",
                                                                            "the sync schedules are not running")));
  return call.state->scheduler;
}

// The coroutine takes the call and arguments by value, since it can be suspended after its caller
// has returned. The reply is sent only once the sync function has finished.
asio::awaitable<Outcome> sync_account_progressive_body(CallContext call, Args args) {
  auto result = co_await sync::manual::sync_account_progressive(services(call), args.string("accountId"));
  co_return answer(result);
}

asio::awaitable<Outcome> sync_folder_body(CallContext call, Args args) {
  auto result =
      co_await sync::manual::sync_folder(services(call), args.string("accountId"), args.string("folderId"));
  co_return answer(result);
}

// A plain function with no suspension that ignores the call context, which is why it is registered
// without Needs::state. A missing folderId is passed on as an empty optional.
Outcome set_active_mail_folder_body(const CallContext&, const Args& args) {
  sync::active_folder::set(args.string("accountId"), args.opt_string("folderId"));
  return nlohmann::json(nullptr);
}

asio::awaitable<Outcome> get_sync_status_body(CallContext call, Args args) {
  const auto id = args.string("accountId");
  logging::debug(kTarget, "[IPC get_sync_status] account_id={}", id);
  // Start from idle with no last sync time. This is also the answer when there is no scheduler or
  // the scheduler knows nothing of the account, so neither case is an error.
  sync::scheduler::SyncState state{id, sync::scheduler::SyncStatusKind::Idle, std::nullopt, std::nullopt};
  if (call.state->scheduler) {
    auto status = co_await call.state->scheduler->get_status(id);
    if (status) {
      state.status = status->running ? sync::scheduler::SyncStatusKind::Syncing : sync::scheduler::SyncStatusKind::Idle;
      state.last_synced = status->last_synced;
    }
  }
  // The store health step runs on the default state too, not only on one filled in from the
  // scheduler.
  co_return sync::scheduler::sync_state_json(sync::scheduler::with_store_health(std::move(state)));
}

// Writes the interval to the database, then applies it to the running schedule. The scheduler is
// looked up first, so that without one the command fails before the row changes.
asio::awaitable<Outcome> set_sync_interval_body(CallContext call, Args args) {
  const auto id = args.string("accountId");
  const auto requested = args.integer("intervalSecs");
  logging::debug(kTarget, "[IPC set_sync_interval] account_id={}, interval_secs={}", id, requested);
  auto scheduler = scheduler_of(call);
  if (!scheduler) co_return std::unexpected(scheduler.error());
  // Negative input counts as zero: -5 is stored as 0 and stops the schedule below.
  const std::int64_t interval = requested < 0 ? 0 : requested;
  std::int64_t changed = 0;
  {
    // The inner block ends the transaction object's life before the scheduler is awaited, so the
    // write is not held open during that wait.
    auto tx = co_await db::pool::begin_immediate(call.state->pool);
    if (!tx) co_return fail(IpcError::from_keyed(tx.error().text()));
    auto updated = db::execute(tx->conn(), "UPDATE accounts SET sync_interval_secs = ?, updated_at = ? WHERE id = ?",
                               interval, sync::scheduler::now_rfc3339(), id);
    if (!updated) co_return fail(IpcError::from_keyed(updated.error().text()));
    auto committed = tx->commit();
    if (!committed) co_return fail(IpcError::from_keyed(committed.error().text()));
    // The number of updated rows is carried out of the block; zero means that no account has this
    // id.
    changed = *updated;
  }
  // An unknown account gets no schedule.
  if (changed == 0) co_return fail(IpcError::not_found("error.account.not_found"));
  // An interval of 300 starts the account with 300 seconds and 0 stops it. The cast to unsigned
  // keeps the value because this branch admits only positive numbers.
  if (interval > 0) {
    co_await (*scheduler)->start_account(id, static_cast<std::uint64_t>(interval));
  } else {
    co_await (*scheduler)->stop_account(id);
  }
  // Sent after the commit and the schedule change, so a listener that reads the account on this
  // event finds the new interval.
  platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json::object());
  logging::info(kTarget, "[IPC] set_sync_interval: {} = {}초", id, interval);
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Outcome> sync_on_network_reconnect_body(CallContext call, Args) {
  // Only raises the signal; the reply does not wait for any sync that may follow from it.
  call.state->reconnect_hub->signal();
  co_return nlohmann::json(nullptr);
}

}  // namespace

// The argument names and types declared here must match what the bodies read. Needs::state goes
// with each body that uses call.state, so keep the two in step when a body changes.
void register_sync(Registry& registry) {
  registry.add_async("sync_account_progressive", {required("accountId", ArgType::string)},
                     sync_account_progressive_body, Needs::state);
  registry.add_async("sync_folder", {required("accountId", ArgType::string), required("folderId", ArgType::string)},
                     sync_folder_body, Needs::state);
  registry.add_sync("set_active_mail_folder",
                    {required("accountId", ArgType::string), optional("folderId", ArgType::string)},
                    set_active_mail_folder_body);
  registry.add_async("get_sync_status", {required("accountId", ArgType::string)}, get_sync_status_body,
                     Needs::state);
  registry.add_async("set_sync_interval",
                     {required("accountId", ArgType::string), required("intervalSecs", ArgType::integer)},
                     set_sync_interval_body, Needs::state);
  registry.add_async("sync_on_network_reconnect", {}, sync_on_network_reconnect_body, Needs::state);
}

}  // namespace brimlet::commands
