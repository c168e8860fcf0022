#pragma once
// The re-push scans of unsent local changes (one entry per event series, one per todo), held back while in flight
// or backing off and quarantined after repeated failures, and the marks that record each attempt and failure.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caldav/errors.h"
#include "caldav/push_gate.h"
#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

// Compared with > and in Scheduled scans only: an item with 7 attempts is still offered, one with
// 8 is quarantined.
inline constexpr std::int64_t kMaxPushAttempts = 7;

struct PendingPushEvent {
  std::string calendar_id, uid, rep_url, rep_ical;
  // None when the representative has neither an ETag nor a last known one.
  std::optional<std::string> rep_last_known_etag;
  std::vector<std::pair<std::string, std::string>> scan_generation;  // (id, updated_at), ascending
  // Whether the dirty row that spoke for the series stood at "failed_transient" when it was
  // scanned.
  bool was_failed_transient = false;
};

struct PendingPushTodo {
  std::string id, calendar_id, uid, url, ical_data;
  std::optional<std::string> last_known_etag;
  std::string updated_at;
  bool was_failed_transient = false;
};

template <typename T>
struct PushScan {
  std::vector<T> entries;
  // Items over the attempt limit in this scan; stays 0 unless the mode is Scheduled. Those in
  // flight or backing off are only logged.
  std::size_t quarantined = 0;
};

asio::awaitable<StoreResult<PushScan<PendingPushEvent>>> list_pending_push_events(db::pool::PoolHandle pool,
                                                                                  std::string account_id,
                                                                                  std::string scan_time,
                                                                                  caldav::push_gate::PushScanMode mode);
asio::awaitable<StoreResult<PushScan<PendingPushTodo>>> list_pending_push_todos(db::pool::PoolHandle pool,
                                                                                std::string account_id,
                                                                                std::string scan_time,
                                                                                caldav::push_gate::PushScanMode mode);
asio::awaitable<StoreResult<void>> mark_push_attempt_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                            std::string uid);
asio::awaitable<StoreResult<void>> mark_push_attempt_todo(db::pool::PoolHandle pool, std::string id);
using caldav::push_gate::kRefusedForGood;

asio::awaitable<StoreResult<void>> invalidate_calendar_ctag(db::pool::PoolHandle pool, std::string calendar_id);

}  // namespace brimlet::calendar::storage
