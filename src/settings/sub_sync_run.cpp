// The runs of the sub-account synchronisation: the per-account lock and waiting count, the locked run's choice
// between first synchronisation, push and pull, the push requests of other features, and the events of a run.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <mutex>

#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "settings/events.h"
#include "settings/sub_sync.h"

namespace brimlet::settings::sub_sync {
namespace {

using error::IpcError;
constexpr std::string_view kRunTarget = "brimlet_desktop_lib::settings::sub_sync";

IpcError run_db_error(const db::DbError& e) { return IpcError::from_database_failure(e.message); }

std::string debug_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(fmt::format("\"{}\"", item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Settings are reported by key and columns by one flag, because emit_outcome sends them as
// different events.
void record_local_change(SyncOutcome& outcome, const SubSyncKey& key) {
  if (key.kind == TargetKind::setting) outcome.changed_keys.emplace_back(key.local_key);
  else outcome.account_changed = true;
}

// Sets the flag once per account and reports it as a changed key that one time. This starts the
// sync-target reconcile after the first pull even when the server sent no target lists.
asio::awaitable<SettingsResult<void>> mark_sync_targets_pulled(db::pool::PoolHandle pool, std::string account_id,
                                                               SyncOutcome& outcome) {
  const bool already = co_await flag(pool, account_id, std::string(kTargetsPulledFlag));
  if (already) co_return SettingsResult<void>{};
  auto set = co_await set_flag(pool, account_id, std::string(kTargetsPulledFlag), true);
  if (!set) co_return set;
  outcome.changed_keys.emplace_back(kTargetsPulledFlag);
  co_return SettingsResult<void>{};
}

// True only for a signature of this same account whose source is not 'local'; the id of another
// account's signature gives false.
asio::awaitable<SettingsResult<bool>> is_own_server_signature(db::pool::PoolHandle pool, const std::string& account_id,
                                                              const std::string& signature_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(run_db_error(conn.error()));
  auto exists = db::query_bool(conn->get(),
                               "SELECT EXISTS (SELECT 1 FROM signatures WHERE account_id = ? AND signature_id = ? AND "
                               "source <> 'local')",
                               account_id, signature_id);
  if (!exists) co_return std::unexpected(run_db_error(exists.error()));
  co_return *exists;
}

// Each key is written on its own, not in one transaction. If a write fails the run stops, but
// earlier values stay written and stay listed in `outcome`, so their events still go out.
asio::awaitable<SettingsResult<void>> apply_pull(const RunContext& ctx, const std::string& account_id,
                                                 const Json& document, const LocalSnapshot& snapshot,
                                                 SyncOutcome& outcome) {
  for (const auto& key : sub_sync_keys()) {
    auto from_server = server_value(document, key);
    if (!from_server) continue;
    auto accepted = accept_server_value(key, *from_server);
    if (!accepted) {
      logging::warn(kRunTarget, "[settings::sub_sync] pull: {} 형식이 맞지 않아 로컬 유지 account={}", key.name(),
                    account_id);
      continue;
    }
    // The raw snapshot text is the expected value. A false result is not recorded, so a key that
    // was already equal or was edited meanwhile causes no event.
    auto wrote = co_await apply_local(ctx.pool, account_id, key, *accepted, snapshot.get(key));
    if (!wrote) co_return std::unexpected(wrote.error());
    if (*wrote) record_local_change(outcome, key);
  }
  auto marked = co_await mark_sync_targets_pulled(ctx.pool, account_id, outcome);
  if (!marked) co_return marked;
  logging::info(kRunTarget, "[settings::sub_sync] pull 완료 account={} account_changed={} keys={}", account_id,
                outcome.account_changed, debug_list(outcome.changed_keys));
  co_return SettingsResult<void>{};
}

// Puts the local values into the document just fetched, so everything in it outside the eleven
// keys goes back to the server unchanged.
asio::awaitable<SettingsResult<void>> push_document(const RunContext& ctx, const std::string& account_id, Json document,
                                                    SyncSlot& slot) {
  for (const auto& key : sub_sync_keys()) {
    // Read now and not from the snapshot, so an edit made during the GET is already part of this
    // push.
    auto local = co_await local_value(ctx.pool, account_id, key);
    if (!local) co_return std::unexpected(local.error());
    // Only a choice that exists is checked. With no local choice the key falls through to
    // set_in_document and is removed from the document.
    if (key.is_signature_selection() && *local) {
      bool pushed = false;
      if ((*local)->is_string()) {
        const auto text = (*local)->get<std::string>();
        // These two choices name no signature, so there is nothing to look up.
        if (text == "default" || text == "none") {
          pushed = true;
        } else {
          auto own = co_await is_own_server_signature(ctx.pool, account_id, text);
          if (!own) co_return std::unexpected(own.error());
          pushed = *own;
        }
      }
      if (!pushed) {
        logging::debug(kRunTarget, "[settings::sub_sync] push: {} 로컬 값이 이 계정 서명이 아니라 서버 값 유지 account={}",
                       key.name(), account_id);
        // Leaves the value that came with the GET in place, so the PUT sends the server's own
        // choice back.
        continue;
      }
    }
    // No list at all keeps the server's list; an empty list is a value and is sent.
    if (key.is_sync_targets() && !*local) continue;
    // For the other keys no local value means removal, so a replyTo deleted here disappears from
    // the server as well.
    set_in_document(document, key, *local);
  }
  ensure_version(document);
  auto put = co_await ctx.transport->put(account_id, std::move(document));
  if (!put) {
    logging::warn(kRunTarget, "[settings::sub_sync] push 실패 — pending 유지, 다음 트리거 재시도 account={}: {}", account_id,
                  put.error().message);
    // With this flag on, run_locked treats even the next plain pull as a push, so the server's
    // older values do not replace what failed to go up. If the flag cannot be stored, that error
    // is returned instead of the PUT's.
    auto kept = co_await set_flag(ctx.pool, account_id, std::string(kPushPendingFlag), true);
    if (!kept) co_return kept;
    co_return put;
  }
  // A push that is waiting may already have written its markers and flag. Clearing them now would
  // erase its request, so it is left to clear them after its own PUT.
  if (slot.waiting_pushes.load() == 0) {
    auto cleared = co_await clear_pending(ctx.pool, account_id);
    if (!cleared) co_return cleared;
  }
  logging::info(kRunTarget, "[settings::sub_sync] push 완료 account={}", account_id);
  co_return SettingsResult<void>{};
}

// Applies the plan in a fixed order: local writes, PUT, then the bootstrapped flag. A failure
// before the flag leaves the account not bootstrapped, and the next run plans again from a fresh
// snapshot and document.
asio::awaitable<SettingsResult<void>> first_sync(const RunContext& ctx, const std::string& account_id,
                                                 const Json& document, const LocalSnapshot& snapshot, SyncSlot& slot,
                                                 SyncOutcome& outcome) {
  std::set<std::string> pending;
  // The markers were set by push_task for edits made before this point; they decide where the
  // local value beats the server's.
  for (const auto& key : sub_sync_keys()) {
    const bool marked = co_await flag(ctx.pool, account_id, pending_marker(key));
    if (marked) pending.insert(key.name());
  }
  auto plan = plan_first_sync(pending, document, snapshot);
  for (const auto& name : plan.refused)
    logging::warn(kRunTarget, "[settings::sub_sync] 첫 동기화: {} 형식이 맞지 않아 로컬 유지 account={}", name, account_id);
  // These writes are not undone if the PUT below fails. A repeat is harmless, because apply_local
  // finds the same value and writes nothing.
  for (const auto& write : plan.local_writes) {
    const auto& key = sub_sync_keys()[write.entry];
    auto wrote = co_await apply_local(ctx.pool, account_id, key, write.value, snapshot.get(key));
    if (!wrote) co_return std::unexpected(wrote.error());
    if (*wrote) record_local_change(outcome, key);
  }
  // When the server already has everything, no PUT is sent and the account still counts as
  // bootstrapped.
  if (!plan.uploads.empty()) {
    ensure_version(plan.document);
    auto put = co_await ctx.transport->put(account_id, std::move(plan.document));
    if (!put) {
      logging::warn(kRunTarget, "[settings::sub_sync] 첫 동기화 PUT 실패 — 플래그 미기록, 다음 트리거 재시도 account={}: {}",
                    account_id, put.error().message);
      co_return put;
    }
  }
  // Must come after the PUT. Set earlier, a failed upload would let the next run take the pull
  // branch and leave the local values off the server.
  auto booted = co_await set_flag(ctx.pool, account_id, std::string(kBootstrappedFlag), true);
  if (!booted) co_return booted;
  outcome.changed_keys.emplace_back(kBootstrappedFlag);
  auto marked = co_await mark_sync_targets_pulled(ctx.pool, account_id, outcome);
  if (!marked) co_return marked;
  // As after a push, the marks stay while another push waits.
  if (slot.waiting_pushes.load() == 0) {
    auto cleared = co_await clear_pending(ctx.pool, account_id);
    if (!cleared) co_return cleared;
  }
  logging::info(kRunTarget, "[settings::sub_sync] 첫 동기화 완료 account={} uploads={} account_changed={} local_keys={}",
                account_id, debug_list(plan.uploads), outcome.account_changed, debug_list(outcome.changed_keys));
  co_return SettingsResult<void>{};
}

// The caller holds the slot's lock and has already given back its own waiting count, so a count
// above 0 means other requests.
asio::awaitable<SettingsResult<void>> run_locked(const RunContext& ctx, const std::string& account_id, bool push,
                                                 SyncSlot& slot, SyncOutcome& outcome) {
  const bool bootstrapped = co_await flag(ctx.pool, account_id, std::string(kBootstrappedFlag));
  const bool push_pending = co_await flag(ctx.pool, account_id, std::string(kPushPendingFlag));
  auto snapshot = co_await LocalSnapshot::take(ctx.pool, account_id);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  auto document = co_await ctx.transport->get(account_id);
  // Nothing has been written at this point, so a failed GET leaves the local values untouched.
  if (!document) {
    logging::warn(kRunTarget, "[settings::sub_sync] GET 실패 — 로컬 유지, 다음 트리거 재시도 account={}: {}", account_id,
                  document.error().message);
    co_return std::unexpected(document.error());
  }
  // The count is read after the GET so that a push requested during the download is seen. Example:
  // a pull starts with 0 waiting, the user edits a value during the GET, the count becomes 1 and
  // the result is skip_pull. A flag left by an earlier failed push turns a pull into a push.
  switch (choose_branch(bootstrapped, push || push_pending, slot.waiting_pushes.load())) {
    case Branch::skip_first_sync:
      logging::debug(kRunTarget, "[settings::sub_sync] 첫 동기화 생략 — 대기 중인 push 에 넘김 account={}", account_id);
      // A skipped run reports success with an empty outcome, so no event follows from it.
      co_return SettingsResult<void>{};
    case Branch::skip_pull:
      logging::debug(kRunTarget, "[settings::sub_sync] pull 반영 생략 — 대기 중인 push 있음 account={}", account_id);
      co_return SettingsResult<void>{};
    case Branch::first_sync:
      co_return co_await first_sync(ctx, account_id, *document, *snapshot, slot, outcome);
    case Branch::push:
      co_return co_await push_document(ctx, account_id, std::move(*document), slot);
    case Branch::pull:
      co_return co_await apply_pull(ctx, account_id, *document, *snapshot, outcome);
  }
  co_return SettingsResult<void>{};
}

// One slot per account id. Entries are not removed, so each run of an account meets the same lock
// and count.
struct Slots {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SyncSlot>> by_account;
};
Slots& slots() {
  static auto* s = new Slots;  // detached runs may outlive static destruction
  return *s;
}

// Guards reconcile_slot(), which is written at installation and read after runs.
std::mutex& reconcile_mutex() {
  static std::mutex m;
  return m;
}
ReconcileSyncTargets& reconcile_slot() {
  static ReconcileSyncTargets r;
  return r;
}

// Takes over a waiting count that queue_push has already raised. Each path must lower it exactly
// once: the early return here, or run_reserved further down. A count left up would make later
// pulls skip.
asio::awaitable<void> push_task(RunContext ctx, std::string account_id, std::string context,
                                std::vector<LocalTarget> targets, std::shared_ptr<SyncSlot> reservation) {
  auto target = co_await is_target(ctx.pool, account_id);
  if (!target || !*target) {
    if (!target)
      logging::warn(kRunTarget, "[settings::sub_sync] 대상 판정 실패 context={} account={}: {}", context, account_id,
                    target.error().message);
    reservation->waiting_pushes.fetch_sub(1);
    co_return;
  }
  logging::debug(kRunTarget, "[settings::sub_sync] push 큐잉 context={} account={}", context, account_id);
  // Marks the edited keys before waiting for the lock, so a first synchronisation knows which
  // local values win. A marker that cannot be stored is only logged and the push goes on. An empty
  // `targets` marks nothing but still pushes.
  for (const auto& wanted : targets) {
    for (const auto& key : sub_sync_keys()) {
      // The two columns match by kind alone, since their key is empty.
      const bool same = key.kind == wanted.kind && (key.kind != TargetKind::setting || key.local_key == wanted.key);
      if (!same) continue;
      auto marked = co_await set_flag(ctx.pool, account_id, pending_marker(key), true);
      if (!marked)
        logging::warn(kRunTarget, "[settings::sub_sync] 키 표지 기록 실패 account={} key={}: {}", account_id, key.name(),
                      marked.error().message);
      break;
    }
  }
  auto outcome = co_await run_reserved(ctx, account_id, true, reservation);
  emit_outcome(ctx.app, account_id, outcome);
  co_await reconcile_sync_targets_after(ctx, account_id, outcome.changed_keys);
}

}  // namespace

// Creates the slot on first use under the map's mutex, so two simultaneous callers get the same
// object and thus the same lock.
std::shared_ptr<SyncSlot> slot_for(const std::string& account_id) {
  auto& s = slots();
  std::lock_guard lock(s.mutex);
  auto& slot = s.by_account[account_id];
  if (!slot) slot = std::make_shared<SyncSlot>();
  return slot;
}

// `reservation` is the slot whose count the caller raised, or null for a pull. It is given back on
// each way out.
asio::awaitable<SyncOutcome> run_reserved(RunContext ctx, std::string account_id, bool push,
                                          std::shared_ptr<SyncSlot> reservation) {
  SyncOutcome outcome;
  auto give_back = [&reservation] {
    if (reservation) reservation->waiting_pushes.fetch_sub(1);
    // The reset makes a second call do nothing, so the count cannot drop twice for one request.
    reservation.reset();
  };
  auto target = co_await is_target(ctx.pool, account_id);
  if (!target || !*target) {
    if (!target) outcome.result = std::unexpected(target.error());
    else outcome.not_target = true;
    give_back();
    co_return outcome;
  }
  auto slot = slot_for(account_id);
  // Stored before the wait for the lock, so the request outlasts a failed run or the end of the
  // program: the next run finds the flag and pushes. Failing to store it does not stop this push.
  if (push) {
    auto pending = co_await set_flag(ctx.pool, account_id, std::string(kPushPendingFlag), true);
    if (!pending)
      logging::warn(kRunTarget, "[settings::sub_sync] pending 기록 실패 account={}: {}", account_id,
                    pending.error().message);
  }
  // The guard lives until this coroutine returns, which keeps the GET, the local writes and the
  // PUT of one account in a single turn.
  auto guard = co_await slot->lock.lock();
  // Only now, with the lock held. Given back earlier, the run in front would not see this request
  // and could apply old server values. Kept longer, this run would count itself: a first
  // synchronisation would choose skip_first_sync, and a push would not clear its marks.
  give_back();
  outcome.result = co_await run_locked(ctx, account_id, push, *slot, outcome);
  // The flag may be gone although the run failed: clear_pending removes it first and can then fail
  // on a marker. Raising it again makes the next run push.
  if (!outcome.result && push) {
    auto again = co_await set_flag(ctx.pool, account_id, std::string(kPushPendingFlag), true);
    if (!again)
      logging::warn(kRunTarget, "[settings::sub_sync] pending 재기록 실패 account={}: {}", account_id,
                    again.error().message);
  }
  co_return outcome;
}

// Does not look at `outcome.result`, so changes written before a run failed are still announced.
// An account that is not a target gets no events.
void emit_outcome(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                  const SyncOutcome& outcome) {
  if (!app || outcome.not_target) return;
  if (outcome.account_changed)
    platform::emit_scoped_on_handle_with(*app, "accounts", account_id, nlohmann::ordered_json(nullptr));
  for (const auto& key : outcome.changed_keys) {
    // An upsert fits each entry, because runs add a key to the list only after writing it. The two
    // flags are announced the same way as settings.
    auto sent = emit_settings_changed_checked(*app, "account:" + account_id, key, SettingsOp::upsert);
    if (!sent) logging::warn(kRunTarget, "[settings::sub_sync] settings_changed emit 실패: {}", sent.error());
  }
}

// For a push the count goes up before the first suspension, so a pull already inside its GET sees
// it and gives way.
asio::awaitable<SettingsResult<void>> run(RunContext ctx, std::string account_id, bool push) {
  std::shared_ptr<SyncSlot> reservation;
  if (push) {
    reservation = slot_for(account_id);
    reservation->waiting_pushes.fetch_add(1);
  }
  auto outcome = co_await run_reserved(ctx, account_id, push, reservation);
  emit_outcome(ctx.app, account_id, outcome);
  // run_reserved has returned and its lock is free by now, so the reconcile does not hold up other
  // runs of the account.
  co_await reconcile_sync_targets_after(ctx, account_id, outcome.changed_keys);
  co_return outcome.result;
}

// The count is raised here and not in the task, so a run in progress notices the request even
// before the task starts. Errors reach only the log, since the caller gets nothing back.
void queue_push(RunContext ctx, std::string account_id, std::string context, std::vector<LocalTarget> targets) {
  auto reservation = slot_for(account_id);
  reservation->waiting_pushes.fetch_add(1);
  rt::spawn_detached(push_task(std::move(ctx), std::move(account_id), std::move(context), std::move(targets),
                               std::move(reservation)),
                     "sub-account settings push");
}

// A later installation replaces the earlier one; a reconcile already running keeps the copy it
// took.
void install_reconcile_sync_targets(ReconcileSyncTargets reconcile) {
  std::lock_guard lock(reconcile_mutex());
  reconcile_slot() = std::move(reconcile);
}

// Goes on only if a target list changed or the targets were marked as pulled for the first time; a
// changed replyTo alone ends here.
asio::awaitable<void> reconcile_sync_targets_after(RunContext ctx, std::string account_id,
                                                   std::vector<std::string> changed_keys) {
  bool relevant = false;
  for (const auto& key : changed_keys)
    relevant |= key == "calendarSyncTargets" || key == "todoSyncTargets" || key == kTargetsPulledFlag;
  if (!relevant) co_return;
  // Copied under the mutex and called outside it, so the mutex is not held across the co_await.
  ReconcileSyncTargets reconcile;
  {
    std::lock_guard lock(reconcile_mutex());
    reconcile = reconcile_slot();
  }
  // This keyed error stands as the result when nothing is installed; otherwise the call below
  // overwrites it.
  std::expected<bool, std::string> done = std::unexpected(std::string(
      "error.calendar.unavailable: reconcile_sync_targets"));
  if (reconcile) done = co_await reconcile(ctx.pool, account_id);
  if (!done) {
    logging::warn(kRunTarget, "[settings::sub_sync] sync targets reconcile 실패 — 다음 sync 에서 재시도 account={}: {}",
                  account_id, done.error());
    co_return;
  }
  // Both events follow each successful reconcile, whether or not it backfilled anything.
  if (ctx.app) {
    platform::emit_scoped_on_handle_with(*ctx.app, "calendar", account_id, nlohmann::ordered_json(nullptr));
    platform::emit_scoped_on_handle_with(*ctx.app, "todo", account_id, nlohmann::ordered_json(nullptr));
  }
  if (*done) {
    if (ctx.app) platform::emit_scoped_on_handle_with(*ctx.app, "settings", std::nullopt, nlohmann::ordered_json(nullptr));
    // The backfilled lists must reach the server, so a push follows. This does not go round in
    // circles: on a bootstrapped account a push records no changed keys, so the reconcile after it
    // ends at the relevance test.
    queue_push(ctx, account_id, "sub_sync/sync_targets_backfill", {});
  }
}

}  // namespace brimlet::settings::sub_sync
