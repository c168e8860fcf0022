#pragma once
// One CalDAV collection into the calendar store: the row kept up to date, then (for synced collections whose ctag
// or type moved) one REPORT per component kind, every resource parsed before the first write, resources upserted
// one by one (a failed one never stops the others), rows the server no longer has removed unless they hold unsent
// edits, and the new ctag stored when the pull was whole.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "caldav/ical/records.h"
#include "db/pool.h"
#include "rt/cancellation.h"

namespace brimlet::calendar::sync::collection_pull {

struct ScopeFlags {
  bool events = true;
  bool todos = true;
};
using PullCounts = std::pair<std::int64_t, std::int64_t>;  // (events upserted, todos upserted)

// A member whose text the pull could not read: its stored rows (if any) are kept with the older version's ETag, and
// the collection's version is not stored, so that the next pull reads the member again.
struct UnreadableResource {
  std::string href;
  std::string_view kind;             // "event" or "todo"
  std::vector<std::string> row_ids;  // the stored rows of that member, out of date
};
// An unsent edit whose out-of-date copy read again as another client's: the server's copy won, and the user is told.
struct ReadConflict {
  std::string row_id;
  std::string_view kind;  // "event" or "todo"
  int status = 412;       // the refusal told: a 412 the copy won, or a refusal for good held until the copy read
};
struct PullResult {
  PullCounts counts;
  std::vector<UnreadableResource> unreadable;
  std::string calendar_id;  // the collection's row; empty when the pull made none
  std::vector<ReadConflict> conflicts;
};

bool type_includes_vevent(std::string_view calendar_type);
bool type_includes_vtodo(std::string_view calendar_type);

// UIDs of "UID:" lines (leading blanks dropped, folded lines not joined): what protects the rows of a resource
// that does not parse at all.
std::set<std::string> scan_raw_uids(std::string_view text);

struct StagedResource {
  std::string raw;
  std::optional<std::string> etag;
  std::vector<caldav::ical::ParsedEvent> events;
  std::vector<caldav::ical::ParsedTodo> todos;
  std::set<std::string> raw_event_uids, raw_todo_uids;
  bool unreadable_events = false, unreadable_todos = false;  // the kind is in the text, and not all of it read
  std::map<std::string, std::string> left_out;  // UID -> its part, not read here: its row stands on another member
};
using StagedMap = std::map<std::string, StagedResource>;  // by href, byte order
void stage_resources(const std::vector<caldav::client::DavResource>& resources, bool is_vevent, StagedMap& staged);

// The stale rows of one table (events or todos): not dirty, not deleted, uid outside `synced`, id outside
// `kept_rows` (rows of members listed but unread), and written before `read_at` (when the pull read the server; a row
// written since is newer than the listing). None: nothing is read.
asio::awaitable<std::expected<std::int64_t, std::string>> delete_stale_rows(db::pool::PoolHandle pool,
                                                                           std::string calendar_id,
                                                                           std::string table,
                                                                           std::optional<std::set<std::string>> synced,
                                                                           std::optional<std::string> read_at,
                                                                           std::set<std::string> kept_rows = {});

// One resource read whole (the server's copy a 412's read found), written on `conn` in its caller's transaction as
// the pull writes it: its events (`as_events`) or to-dos replace the stored rows that hold no unsent edit. A text
// that does not read is an error and writes nothing.
asio::awaitable<std::expected<void, std::string>> store_resource_on(db::Connection& conn, std::string calendar_id,
                                                                   std::string account_id, std::string base_url,
                                                                   caldav::client::DavResource resource,
                                                                   bool as_events);

// A failure carries the status the server refused the collection's read with (0 for any other failure).
asio::awaitable<std::expected<PullResult, caldav::errors::DavFailure>> sync_one_collection(
    db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client, caldav::client::DavCollection collection,
    std::string account_id, std::string base_url, rt::CancellationToken cancel, ScopeFlags scope);

inline constexpr const char* kAccountStopped = "sync.cancelled: account stopped";

}  // namespace brimlet::calendar::sync::collection_pull
