#pragma once
// The progress of one server write recorded on its event or todo rows, each statement guarded so that a push never
// undoes an edit made while it was under way: in flight, pushed (ETag stamped by compare-and-set on updated_at),
// the server copy claimed after 412, and the ETag precondition of a command's PUT.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caldav/client/put_precondition.h"
#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

struct RowStamp {
  std::string id, updated_at;
  friend bool operator==(const RowStamp&, const RowStamp&) = default;
};
struct PushTriple {
  std::optional<std::string> push_status;
  std::int64_t push_attempts = 0;
  std::optional<std::string> last_push_at;
};

asio::awaitable<StoreResult<std::vector<RowStamp>>> get_event_rows_updated_at(db::pool::PoolHandle pool,
                                                                             std::string calendar_id, std::string uid);
asio::awaitable<StoreResult<void>> mark_push_inflight_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                             std::string uid);
asio::awaitable<StoreResult<void>> mark_push_inflight_todo(db::pool::PoolHandle pool, std::string todo_id);
asio::awaitable<StoreResult<bool>> set_event_etag_cas(db::pool::PoolHandle pool, std::string event_id,
                                                      std::string expected_updated_at, std::optional<std::string> etag);
asio::awaitable<StoreResult<std::size_t>> set_events_etag_snapshot(db::pool::PoolHandle pool,
                                                                   std::vector<RowStamp> stamps,
                                                                   std::optional<std::string> etag);
asio::awaitable<StoreResult<void>> clear_push_state_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                           std::string uid);
asio::awaitable<StoreResult<bool>> claim_server_wins_events(db::pool::PoolHandle pool, std::vector<RowStamp> stamps);
asio::awaitable<StoreResult<void>> soft_delete_event(db::pool::PoolHandle pool, std::string event_id);
asio::awaitable<StoreResult<void>> delete_calendar_alerts_for_event(db::pool::PoolHandle pool, std::string event_id,
                                                                    bool only_snoozed);
asio::awaitable<caldav::client::IpcPutPre> event_put_precondition(db::pool::PoolHandle pool, std::string event_id);
asio::awaitable<caldav::client::IpcPutPre> todo_put_precondition(db::pool::PoolHandle pool, std::string todo_id);
asio::awaitable<caldav::client::IpcPutPre> row_put_precondition(db::pool::PoolHandle pool, std::string query,
                                                               std::string row_id);
bool any_in_flight(std::chrono::sys_seconds now, const std::vector<PushTriple>& rows);

}  // namespace brimlet::calendar::storage
