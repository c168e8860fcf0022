#pragma once
// The progress of one server write recorded on its event or todo rows, each statement guarded so that a push never
// undoes an edit made while it was under way: in flight, how the push ended (as the push machine decides it), the
// server copy claimed after 412, and the ETag precondition of a command's PUT.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caldav/client/put_precondition.h"
#include "caldav/verdict_rows.h"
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
// The in-flight mark of a push whose command already marked the series in its own save, `own_mark` being the
// last_push_at it wrote: rows still carrying that mark are not written again (each holds the whole series text),
// rows an earlier push of the series has settled since are marked anew.
asio::awaitable<StoreResult<void>> renew_push_inflight_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                              std::string uid, std::string own_mark);
asio::awaitable<StoreResult<void>> mark_push_inflight_todo(db::pool::PoolHandle pool, std::string todo_id);
// How a push of the resource `key` ended: its rows written as the push machine decides (caldav::verdict_rows),
// stamped with the store's clock. `read`: the rows as the push read them; `text`: as verdict_rows::apply.
asio::awaitable<StoreResult<caldav::verdict_rows::Applied>> record_push_outcome(
    db::pool::PoolHandle pool, caldav::unanswered_put::Key key, caldav::push_machine::Verdict verdict,
    caldav::verdict_rows::ReadRows read = {}, std::optional<std::string> text = std::nullopt);
// The rows the push read of a series, as verdict_rows wants them.
caldav::verdict_rows::ReadRows read_rows(const std::vector<RowStamp>& stamps);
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
