/*
 * Reads, halves and doubles a folder's batch size in one mutex-guarded map. The map lives in
 * memory only, so each run of the program starts at the full size.
 */
#include "sync/imap_provider/priority_limits.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace brimlet::sync::imap_provider::priority_sweep {
namespace {

struct Limits {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> map;
};

Limits& limits() {
  // Never deleted, so code still running during static destruction at exit finds a live mutex and
  // map.
  static auto* l = new Limits();
  return *l;
}

}  // namespace

std::int64_t priority_batch_limit(const std::string& folder_id) {
  auto& l = limits();
  std::lock_guard lock(l.mutex);
  auto it = l.map.find(folder_id);
  return it == l.map.end() ? kMaxPriorityBatch : it->second;
}

std::int64_t note_fetch_failed(const std::string& folder_id) {
  auto& l = limits();
  std::lock_guard lock(l.mutex);
  auto it = l.map.find(folder_id);
  const auto limit = it == l.map.end() ? kMaxPriorityBatch : it->second;
  if (limit <= 1) return limit;
  // Integer halving runs 500, 250, 125, 62, 31, 15, 7, 3, 1.
  l.map[folder_id] = limit / 2;
  return limit / 2;
}

void note_fetch_succeeded(const std::string& folder_id) {
  auto& l = limits();
  std::lock_guard lock(l.mutex);
  auto it = l.map.find(folder_id);
  // From 62 the limit climbs through 124, 248 and 496 to the cap of 500. The entry then stays, and
  // a folder without one is left alone.
  if (it != l.map.end()) it->second = std::min(it->second * 2, kMaxPriorityBatch);
}

}  // namespace brimlet::sync::imap_provider::priority_sweep
