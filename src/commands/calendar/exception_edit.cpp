// Editing one occurrence of a recurring event: the edit becomes the series' exception row and a RECURRENCE-ID
// VEVENT merged into the series' one resource, which every row of the series then holds and the push sends whole.
#include "account/sync_profile.h"
#include "ascii/ascii.h"
#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/ical/stored_vevent_patch.h"
#include "caldav/ical/vevent_writer.h"
#include "calendar/coverage.h"
#include "calendar/exceptions.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/occurrence_id.h"
#include "commands/calendar/occurrence_rows.h"
#include "commands/calendar/request_frame.h"
#include "commands/calendar/series_commands.h"
#include "commands/calendar/series_push.h"
#include "commands/calendar/sequence_rule.h"
#include "commands/calendar/series_rules.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kExceptionLog = "brimlet_desktop_lib::commands::calendar::exception_edit";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
using brimlet::calendar::requests::UpdateEventExceptionRequest;

std::string without_mailto(std::string_view address) {
  if (address.starts_with("mailto:")) address.remove_prefix(7);
  if (address.starts_with("MAILTO:")) address.remove_prefix(7);
  return std::string(address);
}

// An exception's RECURRENCE-ID has the series' value type and zone: the occurrence, in whatever form or zone the
// caller named it (none: the series'), is the series' name for it, so that one occurrence is always one row.
void in_series_zone(UpdateEventExceptionRequest& r, const models::Event& master) {
  const auto frame = series_frame_of(master);
  auto named = caldav::ical::occurrence_in_frame(r.recurrence_id, r.recurrence_id_tzid, frame);
  if (!named) return;
  r.recurrence_id = std::move(*named);
  // A point of a zone not known here stays UTC, which needs no zone.
  r.recurrence_id_tzid = r.recurrence_id.ends_with('Z') ? std::nullopt : frame.zone;
}

// Where the occurrence stood before the edit: its exception's times, or for a new exception the series' there.
EventTimes occurrence_times(const models::Event& master, const std::optional<models::Event>& existing,
                            const std::string& recurrence_id) {
  if (existing) return {existing->dtstart, existing->dtend, existing->duration, existing->event_timezone, existing->all_day};
  EventTimes before{recurrence_id, std::nullopt, master.duration, master.event_timezone, master.all_day};
  if (master.dtend) before.dtend = recompute_exception_dtend(master.dtstart, *master.dtend, recurrence_id);
  return before;
}

struct ExceptionSaved {
  std::string id, text;
  std::chrono::sys_time<std::chrono::nanoseconds> marked_in_flight_at;
};

asio::awaitable<Checked<ExceptionSaved>> save_caldav_exception_local(db::pool::PoolHandle pool, std::string account_id,
                                                                     models::Event master, UpdateEventExceptionRequest r,
                                                                     std::string url) {
  auto existing = co_await find_occurrence_exception(pool, master, r.recurrence_id);
  if (!existing) co_return std::unexpected(keyed_internal(existing.error()));
  // What the user did not change in the occurrence stays as its own VEVENT has it: another client's exception keeps
  // its own class, colour, status and sequence, and only a new one starts from the series'.
  const models::Event& own = *existing ? **existing : master;
  // The row of the occurrence keeps the id it is stored under, whichever form of it the request gave.
  const std::string stored_id = *existing ? (*existing)->recurrence_id.value_or(r.recurrence_id) : r.recurrence_id;
  const auto& base = own.attendees;
  const auto resolved = brimlet::calendar::attendees::resolve_exception_attendees(r.attendees, base);
  const auto attendees = to_parsed_attendees(resolved);
  const EventTimes before = occurrence_times(master, *existing, r.recurrence_id);
  EventTimes times{r.dtstart, r.dtend, r.duration, r.event_timezone ? r.event_timezone : master.event_timezone,
                   r.all_day};
  const bool moved = !same_times(before, times);
  const bool relocated = own.location.value_or("") != r.location.value_or("");
  // Times the edit leaves where they were keep the form the exception's client wrote them in.
  if (*existing && !moved) times = before;
  const std::optional<std::string>& zone = times.zone;
  const std::int64_t sequence = next_sequence(own.sequence, r.sequence, moved || relocated);

  auto people = co_await resolve_organizer_and_author(pool, account_id, master.organizer, !attendees.empty());
  if (!people) co_return std::unexpected(std::move(people.error()));
  std::optional<caldav::ical::CalendarAddress> organizer;
  if (!attendees.empty() && people->organizer) {
    organizer = people->organizer;
    if (!organizer->cn && master.organizer && ascii::ieq(without_mailto(*master.organizer), organizer->email))
      organizer->cn = master.organizer_cn;
  }
  std::vector<std::int64_t> alarms = r.alarms ? *r.alarms : own.alarms;

  caldav::ical::EventFields f;
  f.uid = master.uid;
  f.summary = r.summary;
  f.dtstart = times.dtstart;
  f.dtend = times.dtend;
  f.location = r.location;
  f.description = r.description;
  f.duration = times.duration;
  f.all_day = r.all_day;
  f.time_zone = zone;
  f.status = own.status;
  f.color = r.color ? r.color : own.color;
  f.transp = r.transp ? r.transp : own.transp;
  f.classification = r.classification ? r.classification : own.classification;
  f.sequence = sequence;
  f.alarms = alarms;
  if (!attendees.empty()) f.attendees = attendees;
  f.organizer = organizer;
  f.author = people->author;
  const std::string vevent = caldav::ical::to_ical_vevent_exception(f, r.recurrence_id, r.recurrence_id_tzid);
  if (vevent.empty()) co_return std::unexpected(IpcError::validation("error.calendar.invalid_dtstart"));

  auto master_text = co_await stored_series_text(pool, master.id);
  if (!master_text) co_return std::unexpected(std::move(master_text.error()));
  // Laid over the series' resource: the occurrence's other lines, the master and the other exceptions stay.
  std::string merged = caldav::ical::patch_stored_vevent(*master_text, vevent);

  storage::EventValues v;
  v.calendar_id = master.calendar_id;
  v.account_id = account_id;
  v.uid = master.uid;
  v.url = url;
  v.summary = r.summary;
  v.description = r.description;
  v.location = r.location;
  v.duration = times.duration;
  v.all_day = r.all_day;
  v.dtstart = times.dtstart;
  v.dtend = times.dtend;
  v.status = own.status;
  v.ical_data = merged;
  v.event_timezone = zone;
  if (organizer) {
    v.organizer = organizer->email;
    v.organizer_cn = organizer->cn;
  }
  v.color = f.color;
  v.transp = f.transp;
  v.classification = f.classification;
  v.sequence = sequence;
  v.attendees_json = storage::attendees_to_json(attendees);
  if (!master_text->empty()) {
    // The occurrence keeps its author (a new one the series'), whoever edits it: the row says what the text does.
    const models::Event& written_by = *existing ? **existing : master;
    v.ni_author_email = written_by.ni_author_email;
    v.ni_author_cn = written_by.ni_author_cn;
  } else if (people->author) {
    v.ni_author_email = people->author->email;
    v.ni_author_cn = people->author->cn;
  }
  v.dirty = true;

  // The exception row and the text every other row of the series holds change together.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", tx.error().text()));
  auto saved = storage::save_event_with_recurrence_on_conn(tx->conn(), v, stored_id, master.id);
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  // The push this save queues is marked in flight by the same write, as every row of the series is rewritten here
  // anyway and each holds the whole text: the push then leaves rows that still carry this mark as they are.
  const auto marked_at = storage::now();
  auto copied = db::execute(tx->conn(),
                            "UPDATE events SET ical_data = ?, push_status = 'pending', last_push_at = ? "
                            "WHERE calendar_id = ? AND uid = ?",
                            merged, storage::in_flight_mark_text(marked_at), master.calendar_id, master.uid);
  if (!copied)
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", copied.error().text()));
  // The master's ETag no longer names the resource its rows hold: kept, it would send the next edit of the series
  // with a stale If-Match while this edit's push is still on the wire, instead of the ETag that push learns. A new
  // updated_at keeps an earlier push, still on the wire, from stamping its older ETag back.
  auto unstamped = db::execute(tx->conn(),
                               "UPDATE events SET etag = NULL, last_known_etag = COALESCE(etag, last_known_etag), "
                               "updated_at = ? WHERE id = ?",
                               storage::now_text(), master.id);
  if (!unstamped)
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", unstamped.error().text()));
  auto committed = tx->commit();
  if (!committed)
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", committed.error().text()));
  co_return ExceptionSaved{std::move(*saved), std::move(merged), marked_at};
}

}  // namespace

asio::awaitable<Checked<std::string>> update_event_exception(db::pool::PoolHandle pool, SeriesApp app,
                                                             std::string account_id, UpdateEventExceptionRequest r) {
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    auto edited = co_await update_event_exception_gmail(pool, app, std::move(account_id), std::move(r));
    co_return edited;
  }
  if (r.use_google_meet) co_return std::unexpected(IpcError::validation("error.calendar.google_meet_unsupported"));
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  logging::debug(kExceptionLog,
                 "[IPC update_event_exception] account_id={} master_id={} recurrence_id={} dtstart={} all_day={} tz={} "
                 "duration={}",
                 account_id, r.event_id, r.recurrence_id, r.dtstart, r.all_day, r.event_timezone.value_or("None"),
                 r.duration.value_or("None"));
  auto opened = co_await open_caldav_series(pool, account_id, r.event_id, "update_event_exception",
                                            "error.calendar.exception_target_must_be_master");
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  CaldavSeries series = std::move(*opened);
  const models::Event master = series.master;
  auto named = co_await check_series_occurrence(pool, master, r.recurrence_id);
  if (!named) co_return std::unexpected(std::move(named.error()));
  in_series_zone(r, master);
  normalize_exception_request_frame(r, master.event_timezone);

  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  const std::string url = master.url && !master.url->empty()
                              ? *master.url
                              : caldav::client::resolve_full_url(creds->base_url, series_href(series.calendar.url, master.uid));
  auto saved = co_await save_caldav_exception_local(pool, account_id, master, r, url);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  auto reread = co_await storage::get_event(pool, master.id);
  if (!reread) co_return std::unexpected(keyed_internal(reread.error()));
  if (!*reread) co_return std::unexpected(event_not_found(master.id));
  const auto range = brimlet::calendar::coverage::expansion_range_for((*reread)->account_id).to_ical();
  auto expanded = co_await brimlet::calendar::recurrence::expand_event_instances(pool, std::move(**reread), range.first,
                                                                                 range.second);
  if (!expanded)
    logging::warn(kExceptionLog, "예외 인스턴스 확장 실패 (master_id={}, exception_id={}): {}", master.id, saved->id,
                  expanded.error());
  auto alerts = co_await storage::delete_calendar_alerts_for_event(pool, master.id, true);
  if (!alerts)
    logging::warn(kExceptionLog, "[update_event_exception] calendar_alerts 무효화 실패 (best-effort): {}", alerts.error());
  emit_calendar_changed(app, account_id);
  auto snapshot = co_await storage::get_event_rows_updated_at(pool, master.calendar_id, master.uid);
  spawn_series_push(SeriesPushJob{std::move(series.ticket), pool, app, "update_event_exception", "update", saved->id,
                                  account_id, master.calendar_id, master.uid, url, std::move(saved->text), master.etag,
                                  series.precondition,
                                  snapshot ? std::move(*snapshot) : std::vector<storage::RowStamp>{},
                                  saved->marked_in_flight_at});
  co_return std::move(saved->id);
}

}  // namespace brimlet::commands::calendar
