#pragma once
// The background write of a whole series resource (the master VEVENT with its RECURRENCE-ID VEVENTs) after a
// series command saved it: wait for the resource's turn, send one PUT under the precondition, and record the
// outcome with compare-and-set writes over the rows the command saw, so that an edit made while the PUT was on the
// wire is never undone. Serves the occurrence delete, the series end, the occurrence edit and both halves of a
// split; they differ only in their log name, their operation and which rows they stamp.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "caldav/client/put_precondition.h"
#include "caldav/push_queue.h"
#include "calendar/storage/push_columns.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

struct SeriesPushJob {
  caldav::push_queue::PushTicket ticket;
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::string name;         // log tag after "spawn ", e.g. "delete_event_occurrence"
  std::string op;           // "update" or "create", as the failure event reports it
  std::string resource_id;  // the row the failure event names
  std::string account_id, calendar_id, uid;
  std::string url;   // the stored href or an absolute URL
  std::string body;  // the whole resource text
  std::optional<std::string> prev_etag;  // only logged
  // None: a create (If-None-Match, recovering an existing resource's ETag); otherwise chained on the turn's outcome.
  std::optional<caldav::client::IpcPutPre> precondition;
  // The rows the stamp and the server-wins claim may touch, each only while its updated_at is unchanged: every
  // live row of the series, or the one master row of a split half.
  std::vector<brimlet::calendar::storage::RowStamp> stamps;
  // When the command marked the series in flight in its own save (the last_push_at it wrote); none when it did not.
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> marked_in_flight_at;
  // Run once the write is told lost for good, before the pull that follows (a split's unsent new series went with
  // the verdict itself: the list hears of it here).
  std::function<asio::awaitable<void>()> when_lost{};
};

// How a series' write ended, for a write that must wait on it (a split's new series goes out only beside its cut).
// lost: the server keeps another copy and the write was told refused or lost to a conflict, for good.
enum class SeriesPushEnd { landed, lost, unsettled };

asio::awaitable<SeriesPushEnd> run_series_push(SeriesPushJob job);
void spawn_series_push(SeriesPushJob job);

}  // namespace brimlet::commands::calendar
