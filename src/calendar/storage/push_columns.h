#pragma once
// The progress of one server write recorded on its event or todo rows, each statement guarded so that a push never
// undoes an edit made while it was under way: in flight, pushed (ETag stamped by compare-and-set on updated_at, which
// leaves the row clean), the server copy claimed after 412, and the ETag precondition of a command's PUT.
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

// The SET columns of a push the server acknowledged, ?1 being the ETag it answered: with one the row is clean, so
// that the next pull takes the server's copy whenever that ETag moves on; without one it stays to be pushed again.
inline constexpr const char* kAcknowledgedPush =
    "etag = COALESCE(?1, etag), dirty = CASE WHEN ?1 IS NULL OR deleted = 1 THEN dirty ELSE 0 END, "
    "last_known_etag = CASE WHEN ?1 IS NULL OR deleted = 1 THEN last_known_etag ELSE NULL END, ";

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
// The in-flight mark of a push whose command already marked the series in its own save, `own_mark` being the
// last_push_at it wrote: rows still carrying that mark are not written again (each holds the whole series text),
// rows an earlier push of the series has settled since are marked anew.
asio::awaitable<StoreResult<void>> renew_push_inflight_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                              std::string uid, std::string own_mark);
asio::awaitable<StoreResult<void>> mark_push_inflight_todo(db::pool::PoolHandle pool, std::string todo_id);
asio::awaitable<StoreResult<bool>> set_event_etag_cas(db::pool::PoolHandle pool, std::string event_id,
                                                      std::string expected_updated_at, std::optional<std::string> etag);
asio::awaitable<StoreResult<std::size_t>> set_events_etag_snapshot(db::pool::PoolHandle pool,
                                                                   std::vector<RowStamp> stamps,
                                                                   std::optional<std::string> etag);
asio::awaitable<StoreResult<void>> clear_push_state_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                           std::string uid);
// An accepted PUT of a series resource recorded in one transaction: each snapshot row still unchanged takes the ETag
// (compare-and-set on updated_at, as `set_events_etag_snapshot`), and every row of the series its clean push state
// (as `clear_push_state_events`). Every row holds the whole series text and any change to a row rewrites all of it,
// so each row is written once here instead of once per step. A `text` given is the resource text the server took,
// which the stamped rows then hold in place of the one they were read with. Returns the number of rows stamped.
asio::awaitable<StoreResult<std::size_t>> record_series_pushed(db::pool::PoolHandle pool, std::string calendar_id,
                                                               std::string uid, std::vector<RowStamp> stamps,
                                                               std::optional<std::string> etag,
                                                               std::optional<std::string> text = std::nullopt);
// The stored rows of a resource a pull could not read, marked out of date until a read replaces them.
asio::awaitable<StoreResult<void>> mark_rows_out_of_date(db::pool::PoolHandle pool, std::string table,
                                                         std::vector<std::string> ids);
// The same on `conn`, in its caller's transaction.
// `copy_etag`: the ETag of the server's copy the caller stores over the rows in the same transaction.
StoreResult<bool> claim_server_wins_events_on(db::Connection& conn, const std::vector<RowStamp>& stamps,
                                              const std::optional<std::string>& copy_etag = std::nullopt);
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
