#pragma once
// Local deletes reach the server: a deleted event or todo stays a tombstone (deleted and dirty) until its DELETE
// succeeds, which removes the row; a DELETE the server refuses (412 or 403) brings the item back, the server's copy
// winning. Before an organizer's event with attendees is deleted, the server copy gets the SEQUENCE it lacks, so
// that the DELETE carries the resource's current ETag.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/push_gate.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::sync {

struct PendingDelete {
  std::string id, calendar_id, uid, url, updated_at;
  std::optional<std::string> etag;
  bool was_failed_transient = false;
};
struct PendingDeletes {
  std::vector<PendingDelete> entries;
  std::size_t quarantined = 0;
};
// The account's tombstones of `table` ("events" or "todos") that the retry gate lets through.
asio::awaitable<std::expected<PendingDeletes, std::string>> list_pending_deletes(db::pool::PoolHandle pool,
                                                                                std::string account_id,
                                                                                std::string table,
                                                                                std::string scan_time,
                                                                                caldav::push_gate::PushScanMode mode);

struct SequenceBackfill {
  struct Skip {
    std::string reason;
  };
  struct Done {
    std::string etag;
  };
  struct Transport {
    std::string error;
  };
  struct Stale {};
  std::variant<Skip, Done, Transport, Stale> value;
  std::string debug() const;
};
asio::awaitable<SequenceBackfill> backfill_sequence_before_delete(db::pool::PoolHandle pool, std::string event_id,
                                                                  std::string updated_at, std::string url,
                                                                  caldav::client::DavCredentials creds,
                                                                  std::optional<std::string> etag);

// The server-side removal of one event's or to-do's UID from the resource at `url` (`href` as stored): a DELETE of the
// resource, or, when other UIDs of the calendar share it, a PUT of what remains without this UID, under the same
// If-Match (none: unconditional). A resource gone from `url` (or changed there) of an item whose move was never
// settled is looked for at the move's target (delete_where_moved); one gone without such a move is deleted.
asio::awaitable<caldav::client::DoneResult> remove_from_resource(db::pool::PoolHandle pool,
                                                                 const caldav::client::DavCredentials& creds,
                                                                 std::string url, std::string calendar_id,
                                                                 std::string href, std::string uid,
                                                                 std::optional<std::string> if_match);

// True when the tombstone was still as scanned and is an ordinary row again; out of date when the refusal's copy
// could not be read (`refused.copy_unreadable`), so that the pull reads it again until it does.
asio::awaitable<std::expected<bool, std::string>> restore_event_after_delete_rejected(
    db::pool::PoolHandle pool, std::string calendar_id, std::string event_id, std::string updated_at,
    const caldav::errors::DavFailure& refused);
asio::awaitable<std::expected<bool, std::string>> restore_todo_after_delete_rejected(
    db::pool::PoolHandle pool, std::string calendar_id, std::string todo_id, std::string updated_at,
    const caldav::errors::DavFailure& refused);

// One delete phase of the re-push; its quarantined count. A failed scan is the pass's error.
asio::awaitable<std::expected<std::size_t, std::string>> push_pending_deletes(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       caldav::client::DavCredentials creds,
                                                                       std::optional<platform::AppHandle> app,
                                                                       bool events, std::string scan_time,
                                                                       caldav::push_gate::PushScanMode mode);

}  // namespace brimlet::calendar::sync
