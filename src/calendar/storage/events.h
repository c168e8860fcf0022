#pragma once
// Event rows as a whole: the one upsert that serves pulls (dirty false) and local edits (dirty true), with the rule
// that a pulled copy never replaces an edit the server has not received; attendees, the own answer, attachments,
// reads of one event or a series' exceptions, and deletes.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caldav/ical/records.h"
#include "calendar/models.h"
#include "calendar/storage/folders.h"
#include "db/pool.h"
#include "db/row_version.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar::storage {

struct EventValues {
  std::string calendar_id, account_id, uid, dtstart;
  std::optional<std::string> etag, url, summary, description, location, dtend, rrule, status, ical_data, duration,
      event_timezone, exdate, rdate, organizer, organizer_cn, color, transp, classification, attendees_json,
      ni_author_email, ni_author_cn;
  bool all_day = false;
  bool dirty = false;
  std::int64_t sequence = 0;
  // A copy whose SEQUENCE says nothing of the stored one (a Google answer carries none of ours): the stored one is
  // kept when it is the larger, so an update the attendees' clients took is never followed by a lower one.
  bool sequence_never_falls = false;
  // A pulled copy: when the pull read the server. A row written after that (a local edit, a push the server
  // acknowledged since) is newer than this copy and keeps its own.
  std::optional<std::string> read_at;
};

// The row that holds an upserted event's key, and whether the upsert made it (no row held the key before).
struct SavedEventRow {
  std::string id;
  bool inserted = false;
};
StoreResult<SavedEventRow> upsert_event_row_on_conn(db::Connection& conn, const EventValues& event,
                                                    const std::optional<std::string>& recurrence_id,
                                                    const std::optional<std::string>& original_event_id);

// Runs the upsert on a connection the caller may hold inside its own transaction; the id of the row that holds the
// key afterwards (a refused pulled copy returns the protected local row's id).
StoreResult<std::string> save_event_with_recurrence_on_conn(db::Connection& conn, const EventValues& event,
                                                            const std::optional<std::string>& recurrence_id,
                                                            const std::optional<std::string>& original_event_id);
asio::awaitable<StoreResult<std::string>> save_event_with_recurrence(db::pool::PoolHandle pool, EventValues event,
                                                                     std::optional<std::string> recurrence_id,
                                                                     std::optional<std::string> original_event_id);
asio::awaitable<StoreResult<std::string>> save_event(db::pool::PoolHandle pool, EventValues event);
// What an edit of an event reads of its row (the fields the request leaves out, the text it is laid over, the ETag
// its push sends under), as db::read_row_version reads it. The push state a push of the row's earlier edit moves on
// (in flight, answered) is not in it: the resource's write-order ticket hands that push's outcome to the edit's.
inline constexpr db::VersionColumns kEventEditVersion{
    "events",
    "calendar_id, uid, url, etag, last_known_etag, push_refused_status, out_of_date, dirty, deleted, ical_data, "
    "sequence, status, classification, transp, color, organizer, attendees_json, ni_author_email, rrule, exdate, "
    "rdate, duration, event_timezone"};
asio::awaitable<StoreResult<std::optional<std::string>>> event_edit_version(db::pool::PoolHandle pool,
                                                                           std::string row_id);

using db::EditSave;
// A user's edit of the row `row_id` they read at `version` (event_edit_version), stored in that row.
asio::awaitable<StoreResult<EditSave>> save_edit_of_event(db::pool::PoolHandle pool, std::string row_id,
                                                          std::string version, EventValues event);

asio::awaitable<StoreResult<void>> set_event_end_timezone_on_pull(db::pool::PoolHandle pool, std::string event_id,
                                                                  std::optional<std::string> timezone);
StoreResult<void> set_event_end_timezone_on_pull_on_conn(db::Connection& conn, const std::string& event_id,
                                                         const std::optional<std::string>& timezone);

std::string attendees_to_json(const std::vector<caldav::ical::ParsedAttendee>& attendees);
// The answer of the first attendee whose address is the identity's; both sides are normalised first, so a stored
// "mailto:" prefix, blanks or letter case never hide the user.
std::optional<std::string> compute_self_partstat(const std::vector<models::EventAttendee>& attendees,
                                                 std::string_view identity);

// The URL stored for an attachment given a base address: a path from the root goes under the base (its trailing
// slashes removed), a relative path is resolved against the base as RFC 3986 does, an absolute URL stays.
std::optional<std::string> attachment_url(const std::optional<std::string>& url, const std::optional<std::string>& base);
asio::awaitable<StoreResult<void>> replace_event_attachments(db::pool::PoolHandle pool, std::string event_id,
                                                             std::vector<caldav::ical::ParsedAttachment> attachments,
                                                             std::optional<std::string> base);
// The same inside the caller's transaction.
StoreResult<void> replace_event_attachments_on_conn(db::Connection& conn, const std::string& event_id,
                                                    const std::vector<caldav::ical::ParsedAttachment>& attachments,
                                                    const std::optional<std::string>& base);

asio::awaitable<StoreResult<std::optional<models::Event>>> get_event(db::pool::PoolHandle pool, std::string id);
asio::awaitable<StoreResult<std::vector<models::Event>>> get_exception_events(db::pool::PoolHandle pool,
                                                                              std::string calendar_id, std::string uid);
// The same rows without their resource text or alarms, as an expansion reads them: every exception row of a series
// holds the whole series' text, so reading it for each made one expansion cost the square of the exceptions.
asio::awaitable<StoreResult<std::vector<models::Event>>> get_exception_events_light(db::pool::PoolHandle pool,
                                                                                    std::string calendar_id,
                                                                                    std::string uid);
StoreResult<void> delete_instances_for_event_on_conn(db::Connection& conn, const std::string& event_id);
asio::awaitable<StoreResult<void>> hard_delete_event(db::pool::PoolHandle pool, std::string id);
// A CalDAV delete of the user's that the server carried out (or found done): the tombstone `id` goes, and with a
// series' master the rows of its exceptions too. The delete took the whole UID from the resource, so a row of it
// left here (an occurrence's edit held back, say) holds a series the server no longer has, which a re-push would
// create there again. Another client's copy here still holding the UID is read again at the next pull.
asio::awaitable<StoreResult<void>> hard_delete_deleted_event(db::pool::PoolHandle pool, std::string id);

// The admission condition shared by the event and todo upserts; `table` names the stored row. Its parameters, after
// the insert's: the pulled copy's read time twice (a clean row written since keeps its own), then the cut-off, then
// the read time twice again (a row refused as gone takes only a copy read after its refusal).
std::string admission_condition(std::string_view table);

}  // namespace brimlet::calendar::storage
