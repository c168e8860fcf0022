/*
 * Answers the questions an event or to-do write must settle before it is stored or sent: whether
 * its times and rule can be written, whether the account and folder take it, and who stands as
 * organizer and author. Functions returning `Checked` carry either the value or the `IpcError` the
 * command hands back, and lower-layer failures are turned into such errors here. The rule checks
 * run in steps: a start is first reduced to a `RuleStart`, and `take_rule` then has `rule_taken`
 * judge the text against it. The folder and account checks read the database through the pool, and
 * a failed read refuses the write wherever the lookup reports one.
 */
#include "commands/calendar/event_checks.h"

#include "ascii/ascii.h"
#include "commands/calendar/write_guards.h"
#include "commands/instant_arg.h"
#include "config/rfc3339.h"

#include "account/sync_profile.h"
#include "calendar/exceptions.h"
#include "calendar/recurrence/expander.h"
#include "calendar/recurrence/rule_grammar.h"
#include "calendar/recur_text/all_day_until.h"
#include "calendar/self_cn.h"
#include "calendar/storage/events.h"
#include "calendar/storage/folders.h"
#include "commands/calendar/occurrence_id.h"
#include "calendar/storage/move_state.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kChecksLog = "brimlet_desktop_lib::commands::calendar";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;

}  // namespace

// Both parts are moved out of the split text. Without a detail the key alone becomes the error, so
// a caller may pass a bare key as well as a key with text after it.
IpcError keyed_internal(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  if (keyed.detail) return IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail));
  return IpcError::internal(std::move(keyed.key));
}

namespace {

// An instant: "Z" or an offset after the time.
bool written_as_instant(std::string_view text) {
  // The search for a sign begins at the "T", since the hyphens of the date would otherwise pass
  // for an offset: "2024-05-01T09:00:00" is no instant, "2024-05-01T09:00:00+09:00" is one, and a
  // bare date fails at the first test.
  const auto time = text.find_first_of("Tt");
  return time != std::string_view::npos && text.find_first_of("Zz+-", time) != std::string_view::npos;
}

}  // namespace

RuleStart event_rule_start(std::string_view dtstart, bool all_day, const std::optional<std::string>& zone) {
  namespace rec = brimlet::calendar::recurrence;
  const std::string_view start = ascii::trim(dtstart);
  // A blank zone counts as none here, though `out.zone` keeps the text as given.
  const bool zoned = zone && !ascii::trim(*zone).empty();
  RuleStart out{rec::StartForm::floating, all_day, zone};
  // The date case comes first, so an all-day event is a date even when its start carries a time or
  // a zone. After it, "2024-05-01T09:00:00" is fixed with a zone beside it and floating without
  // one.
  if (all_day || start.find_first_of("Tt") == std::string_view::npos)
    out.form = rec::StartForm::date;
  else if (zoned || written_as_instant(start))
    out.form = rec::StartForm::fixed;
  return out;
}

RuleStart todo_rule_start(const std::optional<std::string>& start, const std::optional<std::string>& due) {
  namespace rec = brimlet::calendar::recurrence;
  // A blank start gives way to the due just as an absent one does. The due may itself be absent or
  // blank, hence the second test below; the empty result has no form, and `rule_taken` then leaves
  // the UNTIL unjudged.
  const auto& given = start && !ascii::trim(*start).empty() ? start : due;
  if (!given || ascii::trim(*given).empty()) return {};
  const std::string_view text = ascii::trim(*given);
  // As the to-do writer writes it: an RFC 3339 instant in UTC, a bare date as a date, anything else as it stands.
  if (config::rfc3339::parse(text)) return {rec::StartForm::fixed};
  // Reached only by text that is no RFC 3339 instant: "2024-05-01" is a date,
  // "2024-05-01T09:00:00" floating. `all_day_event` stays false even for a date, so a to-do's
  // UNTIL is judged as written, without the all-day normalizing.
  if (text.find_first_of("Tt") == std::string_view::npos) return {rec::StartForm::date};
  return {rec::StartForm::floating};
}

bool rule_taken(std::string_view rrule, const RuleStart& start) {
  namespace rec = brimlet::calendar::recurrence;
  // `why_not_expanded` answers with a reason when it objects, so a value there refuses the rule,
  // while the two calls before it must return true.
  if (!rec::rule_in_grammar(rrule) || !rec::rule_reads(rrule) || rec::why_not_expanded(rrule)) return false;
  if (!start.form) return true;
  // What is sent is what the UNTIL is judged by.
  if (start.all_day_event)
    return rec::until_fits_start(brimlet::calendar::recur_text::all_day_until::normalize_all_day_rrule_until(rrule, start.zone),
                                 *start.form);
  return rec::until_fits_start(rrule, *start.form);
}

IpcError invalid_rule() { return IpcError::validation_with_detail("error.calendar.invalid_rrule", "rrule"); }

Checked<std::optional<std::string>> take_rule(const std::optional<std::string>& rrule,
                                              const std::optional<std::string>& stored, const RuleStart& start) {
  // Success with an empty optional means "no rule", which a caller must keep apart from the
  // refusal in the error.
  if (!rrule || rrule->find_first_not_of(" \t\r\n") == std::string::npos) return std::optional<std::string>();
  // The comparison is exact: a stored rule changed by a single space is judged anew, and with
  // nothing stored every non-blank rule is judged. An accepted rule is returned as given, not
  // trimmed or normalized.
  if (rrule != stored && !rule_taken(*rrule, start)) return std::unexpected(invalid_rule());
  return rrule;
}

IpcError event_not_found(std::string_view event_id) {
  return IpcError::not_found_with_detail("error.calendar.event_not_found", "event not found: " + std::string(event_id));
}

namespace {

// The event's texts keep "Z" or a wall time; an offset would be cut off into a wall time of no zone.
void offset_to_utc(std::string& text) {
  // Text already ending in "Z" is left untouched, and so is what the parser does not read as an
  // instant, such as a date or a wall time.
  if (text.empty() || text.back() == 'Z' || text.back() == 'z') return;
  // Fractions are dropped downwards, to the earlier second: "2024-05-01T09:00:00.750+09:00"
  // becomes the instant 00:00:00 UTC of that day.
  if (auto instant = config::rfc3339::parse(text))
    text = config::rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(*instant), true, 0);
}

}  // namespace

// Unlike the `Checked` functions, an empty result here means success. Both times are examined
// before either is rewritten, so a refusal leaves the fields as they came.
std::optional<IpcError> take_event_times(brimlet::calendar::requests::EventFields& fields) {
  if (auto refused = refuse_instant("dtstart", fields.dtstart, InstantForms::any_calendar_time)) return refused;
  if (auto refused = refuse_optional_instant("dtend", fields.dtend, InstantForms::any_calendar_time)) return refused;
  offset_to_utc(fields.dtstart);
  if (fields.dtend) offset_to_utc(*fields.dtend);
  return std::nullopt;
}

asio::awaitable<Checked<void>> ensure_account_known(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  // A failed query is a database error and only an answered one can say NOT_FOUND, so a busy or
  // broken database is not reported as a missing account.
  auto known = db::query_bool(conn->get(), db::Cached{"SELECT 1 FROM accounts WHERE id = ?"}, account_id);
  if (!known) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", known.error().text()));
  if (!*known) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
  co_return Checked<void>{};
}

Checked<void> ensure_id_given(std::string_view argument, std::string_view id) {
  if (!id.empty()) return {};
  return std::unexpected(IpcError::validation_with_detail("error.validation.empty_id", std::string(argument) + " is empty"));
}

Checked<void> ensure_collection_on_server(const models::Calendar& calendar, std::string_view operation) {
  // Removal is recorded in the access level itself, the same field the read-only check reads.
  if (calendar.access_level != storage::kRemovedFromServer) return {};
  logging::warn(kChecksLog, "[IPC {}] 서버에서 삭제된 폴더 쓰기 차단: calendar_id={}", operation, calendar.id);
  return std::unexpected(IpcError::validation("error.calendar.collection_removed"));
}

Checked<void> ensure_calendar_accepts_component(const models::Calendar& calendar, models::ComponentKind kind) {
  const std::string_view required = kind == models::ComponentKind::event ? "VEVENT" : "VTODO";
  // A subscription is refused for events and to-dos alike, before its type is asked what it
  // supports.
  if (calendar.calendar_type != "subscription" && models::supports_component(kind, calendar.calendar_type)) return {};
  return std::unexpected(IpcError::unsupported_component(calendar.id, required, calendar.calendar_type));
}

asio::awaitable<Checked<void>> ensure_event_folder_not_read_only(db::pool::PoolHandle pool, std::string calendar_id,
                                                                 std::string operation, FolderWrite write) {
  auto calendar = co_await storage::get_calendar(pool, calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  // This goes before the read-only test so that a new item for a removed folder is answered with
  // `collection_removed`, whatever the other test would say of that access level.
  if (write == FolderWrite::new_item) {
    auto on_server = ensure_collection_on_server(*calendar, operation);
    if (!on_server) co_return std::unexpected(std::move(on_server.error()));
  }
  if (models::is_read_only_access_level(calendar->access_level)) {
    logging::warn(kChecksLog, "[IPC {}] 읽기 전용 폴더 일정 쓰기 차단: calendar_id={} access_level={}", operation,
                  calendar_id, calendar->access_level);
    co_return std::unexpected(IpcError::validation("error.calendar.read_only_event_write_blocked"));
  }
  co_return Checked<void>{};
}

asio::awaitable<Checked<void>> ensure_calendar_writable(db::pool::PoolHandle pool, std::string account_id) {
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    logging::warn(kChecksLog,
                  "[IPC] Gmail 캘린더 쓰기 차단 (미지원 연산 — 반복 이벤트 move / PARTSTAT 등): account_id={}",
                  account_id);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }
  co_return Checked<void>{};
}

asio::awaitable<Checked<std::optional<storage::CalendarIdentity>>> event_calendar_identity(
    std::string account_id, db::pool::PoolHandle pool, std::string calendar_id) {
  // The argument order selects the pool-first overload; passing the account first here would make
  // this function call itself without end.
  auto identity = co_await event_calendar_identity(pool, std::move(account_id), std::move(calendar_id));
  co_return identity;
}

asio::awaitable<Checked<void>> ensure_not_attendee_copy(db::pool::PoolHandle pool, std::string account_id,
                                                        models::Event event) {
  // Tested before the identity lookup, so a cancelled row passes even when that lookup would fail.
  if (ascii::ieq(event.status, "CANCELLED")) co_return Checked<void>{};
  auto identity = co_await event_calendar_identity(account_id, pool, event.calendar_id);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // No identity for the calendar means there is nobody to compare the organizer and attendees
  // with, and the write passes.
  if (*identity && storage::is_attendee_copy(**identity, event.organizer, event.attendees)) {
    logging::warn(kChecksLog, "[IPC] attendee copy 쓰기 거절: account_id={} event_id={}", account_id, event.id);
    co_return std::unexpected(IpcError::validation("error.calendar.attendee_copy_owner_only"));
  }
  co_return Checked<void>{};
}

asio::awaitable<Checked<OrganizerAndAuthor>> resolve_organizer_and_author(db::pool::PoolHandle pool,
                                                                          std::string account_id,
                                                                          std::optional<std::string> existing_organizer,
                                                                          bool need_organizer) {
  // These outlive the block below because the name lookup needs them after the statement and
  // connection are gone.
  std::string email;
  std::optional<std::string> address;
  std::string display_name;
  {
    auto conn = co_await pool->acquire();
    if (!conn)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto stmt = conn->get().prepare("SELECT email, calendar_user_address, display_name FROM accounts WHERE id = ?");
    if (!stmt)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", row.error().text()));
    if (!*row) {
      logging::warn(kChecksLog, "[resolve_organizer_and_author] account row not found — account_id={}", account_id);
      // A missing account row is a success with neither address, not an error; callers that need
      // the account to exist must check that themselves.
      co_return OrganizerAndAuthor{};
    }
    email = stmt->column_text(0);
    address = stmt->column_optional_text(1);
    display_name = stmt->column_optional_text(2).value_or("");
  }
  // The connection goes back to the pool before the name lookups take their own.
  const bool has_address = address && !address->empty();
  // An empty stored address counts as none, and the email then stands for the user as organizer
  // and author.
  const std::string own = has_address ? *address : email;
  std::vector<std::string> candidates{own, email};
  auto own_cn = co_await brimlet::calendar::self_cn::resolve_self_cn(pool, account_id, std::move(candidates), display_name);
  OrganizerAndAuthor out;
  out.author = caldav::ical::CalendarAddress{own, own_cn};
  // A stored organizer is kept whatever `need_organizer` says; the flag matters only when none is
  // stored. With neither, the organizer stays empty while the author is still set.
  if (existing_organizer && !existing_organizer->empty()) {
    std::string organizer = *existing_organizer;
    // The length test keeps the seven-character comparison within the text, and case is ignored:
    // "MAILTO:x" becomes "x".
    if (organizer.size() >= 7 && ascii::ieq(std::string_view(organizer).substr(0, 7), "mailto:"))
      organizer.erase(0, 7);
    // Decided before the organizer is moved from below. Either the email or the calendar address
    // marks the user; another person's address gets no name, since `own_cn` is the user's.
    const bool mine = ascii::ieq(organizer, email) || (has_address && ascii::ieq(organizer, *address));
    out.organizer = caldav::ical::CalendarAddress{std::move(organizer), mine ? own_cn : std::nullopt};
  } else if (need_organizer) {
    out.organizer = caldav::ical::CalendarAddress{own, own_cn};
  }
  co_return out;
}

// `master` is a reference used again after a suspension, so the caller must keep the event alive
// until this has been awaited.
asio::awaitable<Checked<void>> check_series_occurrence(db::pool::PoolHandle pool,
                                                       const brimlet::calendar::models::Event& master,
                                                       std::string recurrence_id) {
  // The id's form needs no database, so a malformed one is refused before the exceptions are read.
  auto form = check_recurrence_id(master, recurrence_id);
  if (!form) co_return std::unexpected(std::move(form.error()));
  namespace storage = brimlet::calendar::storage;
  auto exceptions = co_await storage::get_exception_events_light(pool, master.calendar_id, master.uid);
  if (!exceptions) co_return std::unexpected(keyed_internal(exceptions.error()));
  auto named = check_occurrence_of_series(master, *exceptions, recurrence_id);
  if (!named) co_return std::unexpected(std::move(named.error()));
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
