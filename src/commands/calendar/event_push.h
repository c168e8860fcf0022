#pragma once
// The background server writes of the event commands. The command reserves the resource's write-order turn before
// it saves, so writes of one resource reach the server in the order their commands ran; the task waits for that
// turn, sends the resource under its precondition and records the result with compare-and-set writes on the
// row's updated_at, so that an edit made while the request was on the wire is never undone. A failure reaches the
// web UI as "db:calendar_sync_failed" and leaves the row for the next sync pass.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caldav/client/put_precondition.h"
#include "caldav/push_queue.h"
#include "calendar/models.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

using OptApp = std::optional<platform::AppHandle>;

caldav::push_queue::PushTicket reserve_event_push(const brimlet::calendar::models::Event& row);

// "[-900,0]"; none for none, so that the column is written as NULL.
std::optional<std::string> alarms_to_json(const std::optional<std::vector<std::int64_t>>& alarms);

// The collection's path with one "/" before the uid and ".ics".
std::string event_href(std::string_view collection, std::string_view uid);

struct EventPutJob {
  caldav::push_queue::PushTicket ticket;
  db::pool::PoolHandle pool;
  OptApp app;
  std::string op;  // "create" or "update"
  std::string event_id, account_id, calendar_id, uid;
  std::string url;   // absolute, or an href resolved against the account's server
  std::string body;  // the resource text
  std::string base_updated_at;
  // None: a create (If-None-Match, healing a resource that is already there); otherwise chained on the previous
  // holder's outcome.
  std::optional<caldav::client::IpcPutPre> precondition;
};
asio::awaitable<void> run_event_put(EventPutJob job);
void spawn_event_put(EventPutJob job);

struct EventDeleteJob {
  caldav::push_queue::PushTicket ticket;
  db::pool::PoolHandle pool;
  OptApp app;
  std::string event_id, account_id, calendar_id, uid, href, tombstone_updated_at;
  std::optional<std::string> etag;
};
asio::awaitable<void> run_event_delete(EventDeleteJob job);
void spawn_event_delete(EventDeleteJob job);

}  // namespace brimlet::commands::calendar
