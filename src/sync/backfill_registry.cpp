/*
 * Holds two mutex-guarded tables keyed by account: the folder a batch is working on, and the
 * priority-idle entry. CurrentWorkGuard writes the first for as long as it lives. In the second, a
 * generation counter lets a prober tell whether headers were saved between its priority_idle call
 * and its mark_priority_idle call.
 */
#include "sync/backfill_registry.h"

#include <mutex>
#include <unordered_map>

namespace brimlet::sync::metadata_backfill {
namespace {

template <typename V>
struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, V> map;
};

Table<std::string>& current_work() {
  static auto* t = new Table<std::string>();
  return *t;
}

Table<PriorityIdle>& priority_table() {
  static auto* t = new Table<PriorityIdle>();
  return *t;
}

}  // namespace

bool is_working_on(std::string_view account_id, std::string_view folder_id) {
  auto& t = current_work();
  std::lock_guard lock(t.mutex);
  auto it = t.map.find(std::string(account_id));
  return it != t.map.end() && it->second == folder_id;
}

CurrentWorkGuard::CurrentWorkGuard(std::string account_id, std::string folder_id) : account_id_(std::move(account_id)) {
  auto& t = current_work();
  std::lock_guard lock(t.mutex);
  // An account has one slot, so a second guard for it would overwrite the first, and whichever
  // ends first erases the entry.
  t.map[account_id_] = std::move(folder_id);
}

CurrentWorkGuard::~CurrentWorkGuard() {
  // An empty id marks a guard that was moved from; the entry now belongs to the guard that took
  // the id.
  if (account_id_.empty()) return;
  auto& t = current_work();
  std::lock_guard lock(t.mutex);
  t.map.erase(account_id_);
}

void note_headers_saved(std::string_view account_id) {
  auto& t = priority_table();
  std::lock_guard lock(t.mutex);
  auto& entry = t.map[std::string(account_id)];
  ++entry.generation;
  entry.idle_since.reset();
}

PriorityIdle priority_idle(std::string_view account_id) {
  auto& t = priority_table();
  std::lock_guard lock(t.mutex);
  auto it = t.map.find(std::string(account_id));
  return it == t.map.end() ? PriorityIdle{} : it->second;
}

bool mark_priority_idle(std::string_view account_id, std::uint64_t seen, std::chrono::steady_clock::time_point now) {
  auto& t = priority_table();
  std::lock_guard lock(t.mutex);
  auto& entry = t.map[std::string(account_id)];
  // If a prober saw generation 4 and a header save then made it 5, the mark is refused and the
  // account is probed again. An account with no entry starts at 0, which matches what
  // priority_idle reports for it.
  if (entry.generation != seen) return false;
  entry.idle_since = now;
  return true;
}

}  // namespace brimlet::sync::metadata_backfill
