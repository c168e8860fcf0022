/*
 * Keeps a count of failed runs per message id in one JSON setting per account. Pure functions
 * parse, plan and change the ledger in memory; the coroutines below them wrap those steps in load,
 * change and save. Since a save writes the whole object, each of these read-change-write sequences
 * holds the account's lock from before the load until after the save. A retry run reads its plan
 * without that lock and later brings its results back as a delta.
 */
#include "sync/gmail_provider/ledger.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "json_input/json_input.h"
#include "logging/log.h"
#include "settings/repo.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::gmail_provider::ledger";

std::string scope_of(const std::string& account_id) { return "account:" + account_id; }

SyncError settings_error(const error::IpcError& e) { return SyncError::storage(e.display()); }

// Looks for counts of exactly 5, so an id that has already climbed to 6 or beyond is not reported
// again. It has to run after the counts were raised.
void log_exhausted(const Ledger& ledger, const std::string& account_id) {
  const auto ids = newly_exhausted(ledger);
  if (ids.empty()) return;
  logging::error(kTarget,
                 "[Gmail] {}건 메시지 동기화 {}회 연속 실패 — dead letter 로 강등 (로컬에 없거나 오래된 상태일 수 있음, {}회마다 "
                 "재시도) account={} ids={}",
                 ids.size(), kExhaustedCount, kDeadLetterPeriod, account_id, ids);
}

}  // namespace

// One bad member fails the whole parse: a fraction, a string or an integer outside the signed
// 64-bit range gives an error rather than a ledger with that id left out.
std::expected<Ledger, std::string> parse_ledger(std::string_view text) {
  auto json = json_input::parse_unique_keys(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  Ledger ledger;
  for (const auto& [id, count] : json->items()) {
    if (!count.is_number_integer()) return std::unexpected(fmt::format("invalid type: expected an integer at {}", id));
    const auto read = json_input::signed_64(count);
    if (!read) return std::unexpected(fmt::format("invalid value: integer out of range at {}", id));
    ledger.emplace(id, *read);
  }
  return ledger;
}

std::string ledger_text(const Ledger& ledger) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, count] : ledger) object[id] = count;
  return object.dump();
}

void add_failures(Ledger& ledger, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto& count = ledger[id];
    // The count stays at INT64_MAX, as a signed overflow would be undefined behaviour.
    if (count < INT64_MAX) ++count;
  }
}

std::vector<std::string> newly_exhausted(const Ledger& ledger) {
  std::vector<std::string> out;
  for (const auto& [id, count] : ledger)
    if (count == kExhaustedCount) out.push_back(id);
  return out;
}

RetryPlan plan_retry(const Ledger& ledger, const std::set<std::string>& leave_out) {
  RetryPlan plan;
  for (const auto& [id, count] : ledger) {
    if (leave_out.contains(id)) continue;
    // Counts 0 to 4 are retried in each run. At 5 the id is skipped, and so it is up to 24; at 25,
    // (25 - 5) % 20 is 0 and it is retried. If that fails it becomes 26 and waits until 45. The
    // separate test for 5 is needed because (5 - 5) % 20 is 0 too.
    const bool dead = count > kExhaustedCount - 1 &&
                      (count == kExhaustedCount || (count - kExhaustedCount) % kDeadLetterPeriod != 0);
    if (dead) plan.skipped.push_back(id);
    else plan.retry.emplace_back(id, count);
  }
  return plan;
}

// Works on a freshly loaded ledger that may have changed since the plan was made, so ids are
// looked up again and skipped ones that have gone are not put back.
void apply_delta(Ledger& ledger, const RetryDelta& delta) {
  for (const auto& id : delta.skipped) {
    auto it = ledger.find(id);
    if (it != ledger.end() && it->second < INT64_MAX) ++it->second;
  }
  for (const auto& [id, read] : delta.resolved) {
    auto it = ledger.find(id);
    // An id read with count 2 that now stands at 3 has failed again in the meantime, so it stays
    // for a later run.
    if (it != ledger.end() && it->second == read) ledger.erase(it);
  }
  add_failures(ledger, delta.failed);
}

std::shared_ptr<rt::Mutex> pending_failures_lock(std::string_view account_id) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<rt::Mutex>, std::less<>> locks;
  // Guards only the lookup in the map and is released on return; it is not the lock callers wait
  // for. Entries are not removed, so the same account gets the same mutex each time.
  std::lock_guard guard(mutex);
  auto it = locks.find(account_id);
  if (it == locks.end()) it = locks.emplace(std::string(account_id), std::make_shared<rt::Mutex>()).first;
  return it->second;
}

asio::awaitable<std::expected<Ledger, SyncError>> load_pending_failures_strict(db::pool::PoolHandle pool,
                                                                               std::string account_id) {
  settings::SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get(scope_of(account_id), std::string(kSyncFailuresKey));
  if (!value) co_return std::unexpected(settings_error(value.error()));
  // No stored setting means that nothing has failed yet, which is different from a setting that
  // can't be parsed.
  if (!*value) co_return Ledger{};
  auto ledger = parse_ledger((*value)->dump());
  if (!ledger) co_return std::unexpected(SyncError::storage("gmailSyncFailures parse failed: " + ledger.error()));
  co_return std::move(*ledger);
}

// Replaces the stored object as a whole and takes no lock itself: the caller must hold the
// account's ledger lock since its load, or changes made in between are lost.
asio::awaitable<std::expected<void, SyncError>> save_pending_failures(db::pool::PoolHandle pool, std::string account_id,
                                                                      Ledger ledger) {
  settings::SettingsRepo repo(std::move(pool));
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, count] : ledger) object[id] = count;
  auto written = co_await repo.set_internal(scope_of(account_id), std::string(kSyncFailuresKey), std::move(object));
  if (!written) co_return std::unexpected(settings_error(written.error()));
  co_return std::expected<void, SyncError>{};
}

asio::awaitable<std::expected<void, SyncError>> record_failures(db::pool::PoolHandle pool, std::string account_id,
                                                                std::vector<std::string> ids) {
  if (ids.empty()) co_return std::expected<void, SyncError>{};
  auto lock = pending_failures_lock(account_id);
  auto guard = co_await lock->lock();
  auto ledger = co_await load_pending_failures_strict(pool, account_id);
  // Returning here keeps an unreadable ledger as it is stored; going on with an empty one would
  // overwrite it.
  if (!ledger) co_return std::unexpected(std::move(ledger.error()));
  add_failures(*ledger, ids);
  log_exhausted(*ledger, account_id);
  auto saved = co_await save_pending_failures(pool, account_id, std::move(*ledger));
  co_return saved;
}

asio::awaitable<std::expected<void, SyncError>> note_held(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string id) {
  auto lock = pending_failures_lock(account_id);
  auto guard = co_await lock->lock();
  auto ledger = co_await load_pending_failures_strict(pool, account_id);
  if (!ledger) co_return std::unexpected(std::move(ledger.error()));
  // Resetting a present id to 0 would wipe its failures and bring a dead letter back into each
  // run.
  if (ledger->contains(id)) co_return std::expected<void, SyncError>{};
  ledger->emplace(std::move(id), 0);
  auto saved = co_await save_pending_failures(pool, account_id, std::move(*ledger));
  co_return saved;
}

asio::awaitable<void> apply_retry_delta_best_effort(db::pool::PoolHandle pool, std::string account_id,
                                                    RetryDelta delta) {
  auto lock = pending_failures_lock(account_id);
  auto guard = co_await lock->lock();
  auto ledger = co_await load_pending_failures_strict(pool, account_id);
  if (!ledger) {
    logging::warn(kTarget, "[Gmail] 실패 카운터 저장 실패 (best effort) account={}: {}", account_id, ledger.error().text());
    co_return;
  }
  apply_delta(*ledger, delta);
  log_exhausted(*ledger, account_id);
  auto saved = co_await save_pending_failures(pool, account_id, std::move(*ledger));
  if (!saved)
    logging::warn(kTarget, "[Gmail] 실패 카운터 저장 실패 (best effort) account={}: {}", account_id, saved.error().text());
}

}  // namespace brimlet::sync::gmail_provider
