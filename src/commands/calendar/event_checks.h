#pragma once
// The checks every event write passes before anything is stored: the calendar takes events, is not read-only,
// the account lets this command write it, the row is not an attendee's copy of someone else's meeting; and who
// the resource names as its organizer and author.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "caldav/ical/records.h"
#include "calendar/models.h"
#include "calendar/recurrence/rule_limits.h"
#include "calendar/requests.h"
#include "calendar/storage/identity.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::calendar {

using error::IpcError;
template <typename T>
using Checked = std::expected<T, IpcError>;

// A lower layer's failure text as the command's error: its key as message, the rest as detail.
IpcError keyed_internal(std::string text);
// An event id that names no row (of the account, where the command names one).
IpcError event_not_found(std::string_view event_id);
// The start a rule is written beside: its form (none when the item has no start to judge an UNTIL by), and for an
// all-day event the zone its writer reads a date-time UNTIL in, which it writes as the series' last day.
struct RuleStart {
  std::optional<brimlet::calendar::recurrence::StartForm> form;
  bool all_day_event = false;
  std::optional<std::string> zone;
};
RuleStart event_rule_start(std::string_view dtstart, bool all_day, const std::optional<std::string>& zone);
// A to-do's DTSTART is its start, else its due.
RuleStart todo_rule_start(const std::optional<std::string>& start, const std::optional<std::string>& due);
// Whether a rule given as text may be written: in the rule grammar, which servers hold to, read by the expander,
// of parts RFC 5545 lets go together and that the expander gives as it does, with an UNTIL of the start's form.
bool rule_taken(std::string_view rrule, const RuleStart& start);
// VALIDATION "error.calendar.invalid_rrule" naming "rrule".
IpcError invalid_rule();
// The rule a create or a to-do edit carries: a blank one is no rule, and one `rule_taken` refuses is
// `invalid_rule`, refused before anything is stored or sent. A rule handed back as the row holds it (`stored`,
// maybe another client's form) is taken as stored.
Checked<std::optional<std::string>> take_rule(const std::optional<std::string>& rrule,
                                              const std::optional<std::string>& stored, const RuleStart& start);

// The start and end an event write carries: a date, a wall time of the event's zone or an instant, each a real day
// and time of the years 1 to 9999, else the refusal. An instant written with an offset is taken as its UTC text.
std::optional<IpcError> take_event_times(brimlet::calendar::requests::EventFields& fields);

// VALIDATION "error.calendar.invalid_recurrence_id" unless the id names an occurrence of the series (its rule, its
// RDATEs or one of its stored exceptions), checked before anything is written.
asio::awaitable<Checked<void>> check_series_occurrence(db::pool::PoolHandle pool,
                                                       const brimlet::calendar::models::Event& master,
                                                       std::string recurrence_id);

// An account id that names no account is NOT_FOUND, before anything is asked of a server.
asio::awaitable<Checked<void>> ensure_account_known(db::pool::PoolHandle pool, std::string account_id);
// An id the page left empty names nothing it could mean: VALIDATION, naming the argument.
Checked<void> ensure_id_given(std::string_view argument, std::string_view id);

// What a write does to a folder: puts a new item into it (a create, the target of a move), or changes, moves out or
// deletes one it holds. A folder the server no longer has (kept only for items that never reached it) refuses new
// items and lets its own be changed, moved out and deleted.
enum class FolderWrite { new_item, existing_item };
Checked<void> ensure_collection_on_server(const brimlet::calendar::models::Calendar& calendar, std::string_view operation);
Checked<void> ensure_calendar_accepts_component(const brimlet::calendar::models::Calendar& calendar,
                                                brimlet::calendar::models::ComponentKind kind);
asio::awaitable<Checked<void>> ensure_event_folder_not_read_only(db::pool::PoolHandle pool, std::string calendar_id,
                                                                 std::string operation,
                                                                 FolderWrite write = FolderWrite::new_item);
// Refuses the commands that a Gmail calendar cannot take through the CalDAV path.
asio::awaitable<Checked<void>> ensure_calendar_writable(db::pool::PoolHandle pool, std::string account_id);
// The older argument order of the identity lookup in write_guards.h.
asio::awaitable<Checked<std::optional<brimlet::calendar::storage::CalendarIdentity>>> event_calendar_identity(
    std::string account_id, db::pool::PoolHandle pool, std::string calendar_id);
// A cancelled row always passes: removing a meeting the organizer cancelled is the attendee's to do.
asio::awaitable<Checked<void>> ensure_not_attendee_copy(db::pool::PoolHandle pool, std::string account_id,
                                                        brimlet::calendar::models::Event event);

struct OrganizerAndAuthor {
  std::optional<caldav::ical::CalendarAddress> organizer, author;
};
// The account's calendar address organizes a meeting it writes (a stored organizer is kept, its "mailto:" removed,
// named only when it is the user); the user is the author of every resource the account writes. Both carry the
// user's own common name. No account row: neither.
asio::awaitable<Checked<OrganizerAndAuthor>> resolve_organizer_and_author(db::pool::PoolHandle pool,
                                                                          std::string account_id,
                                                                          std::optional<std::string> existing_organizer,
                                                                          bool need_organizer);

}  // namespace brimlet::commands::calendar
