// A new event: refused before anything is stored when it cannot be written, saved dirty with its resource text
// (CalDAV) or its Google columns (Gmail), its occurrences materialised, and answered before any server write.
#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/ical/vevent_writer.h"
#include "caldav/ical/writer.h"
#include "calendar/dtstart_align.h"
#include "calendar/exceptions.h"
#include "calendar/frame_normalize.h"
#include "commands/calendar/request_frame.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/side_columns.h"
#include "commands/calendar/attendee_learning.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/event_commands.h"
#include "commands/calendar/event_push.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kCreateLog = "brimlet_desktop_lib::commands::calendar::create_event";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
using brimlet::calendar::requests::CreateEventRequest;

storage::EventValues create_values(const CreateEventRequest& r, const std::string& account_id, const std::string& uid) {
  storage::EventValues v;
  v.calendar_id = r.calendar_id;
  v.account_id = account_id;
  v.uid = uid;
  v.dtstart = r.dtstart;
  v.summary = r.summary;
  v.description = r.description;
  v.location = r.location;
  v.dtend = r.dtend;
  v.all_day = r.all_day;
  v.rrule = r.rrule;
  v.duration = r.duration;
  v.event_timezone = r.event_timezone;
  v.exdate = r.exdate;
  v.color = r.color;
  v.transp = r.transp;
  v.classification = r.classification;
  v.status = "confirmed";
  v.sequence = r.sequence.value_or(0);
  v.dirty = true;
  return v;
}

// The row and its Google columns commit together: a row stored without them would be pushed as it stands, and a
// retry of the command would then create the event twice.
asio::awaitable<std::expected<std::string, std::string>> save_gmail_row(db::pool::PoolHandle pool,
                                                                        storage::EventValues values,
                                                                        const CreateEventRequest& r) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto id = storage::save_event_with_recurrence_on_conn(tx->conn(), values, std::nullopt, std::nullopt);
  if (!id) co_return std::unexpected(id.error());
  auto alarms = db::execute(tx->conn(), "UPDATE events SET alarms_json = ? WHERE id = ?", alarms_to_json(r.alarms), *id);
  if (!alarms) co_return std::unexpected(alarms.error().text());
  if (r.event_end_timezone) {
    auto zone = db::execute(tx->conn(), "UPDATE events SET event_end_timezone = ? WHERE id = ?", *r.event_end_timezone, *id);
    if (!zone) co_return std::unexpected(zone.error().text());
  }
  if (r.use_google_meet) {
    const bool enable = *r.use_google_meet;
    const std::string request_id = storage::new_row_id();
    auto meet = db::execute(tx->conn(),
                            "UPDATE events SET conference_action = ?, conference_request_id = CASE WHEN ? = 1 THEN "
                            "COALESCE(conference_request_id, ?) ELSE NULL END, dirty = 1, etag = NULL, updated_at = ? "
                            "WHERE id = ?",
                            std::string(enable ? "enable" : "disable"), enable, request_id, storage::now_text(), *id);
    if (!meet) co_return std::unexpected(meet.error().text());
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return std::move(*id);
}

asio::awaitable<Checked<std::string>> create_gmail(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                   std::string account_id, CreateEventRequest r) {
  auto calendar = co_await storage::get_calendar(pool, r.calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  if (models::is_read_only_access_level(calendar->access_level)) {
    logging::warn(kCreateLog, "[IPC create_event] read-only Gmail 캘린더 쓰기 차단: calendar_id={}", r.calendar_id);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }
  auto accepts = ensure_calendar_accepts_component(*calendar, models::ComponentKind::event);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));
  logging::debug(kCreateLog, "[IPC create_event/gmail] account_id={} calendar_id={} summary={}", account_id,
                 r.calendar_id, r.summary);
  if (r.use_google_meet.value_or(false) && !calendar->supports_google_meet)
    co_return std::unexpected(IpcError::validation("error.calendar.google_meet_unsupported"));

  auto values = create_values(r, account_id, caldav::ical::random_uuid_v4());
  values.attendees_json = storage::attendees_to_json_from_event_attendees(r.attendees);
  auto id = co_await save_gmail_row(pool, std::move(values), r);
  if (!id) co_return std::unexpected(keyed_internal(id.error()));
  co_await expand_gmail_event_instances(pool, *id);
  emit_calendar_changed(app, account_id);
  auto own = co_await account_self_email_for_attendee_learning(pool, account_id);
  spawn_collect_event_attendees(pool, app, account_id, r.attendees, std::move(own));
  spawn_gmail_push(pool, app, account_id);
  co_return std::move(*id);
}

asio::awaitable<Checked<std::string>> create_caldav(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                    std::string account_id, CreateEventRequest r) {
  auto frame = brimlet::calendar::frame_normalize::to_event_timezone_frame(r.dtstart, r.dtend, r.exdate, r.all_day,
                                                                           r.event_timezone);
  if (frame) {
    logging::debug(kCreateLog, "[frame_normalize] create_event dtstart {} → {} tz={}", r.dtstart, frame->dtstart,
                   r.event_timezone.value_or("None"));
    apply_frame(r.dtstart, r.dtend, r.exdate, *frame);
  }
  if (r.use_google_meet) co_return std::unexpected(IpcError::validation("error.calendar.google_meet_unsupported"));
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto folder_ok = co_await ensure_event_folder_not_read_only(pool, r.calendar_id, "create_event");
  if (!folder_ok) co_return std::unexpected(std::move(folder_ok.error()));
  logging::debug(kCreateLog,
                 "[IPC create_event] account_id={} calendar_id={} summary={} dtstart={} dtend={} all_day={} rrule={} "
                 "tz={} duration={}",
                 account_id, r.calendar_id, r.summary, r.dtstart, r.dtend.value_or("None"), r.all_day,
                 r.rrule.value_or("None"), r.event_timezone.value_or("None"), r.duration.value_or("None"));
  auto calendar = co_await storage::get_calendar(pool, r.calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  auto accepts = ensure_calendar_accepts_component(*calendar, models::ComponentKind::event);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));

  const std::string uid = caldav::ical::random_uuid_v4();
  // Every later write of this resource queues behind the create's PUT.
  auto ticket = caldav::push_queue::reserve(caldav::push_queue::push_key("event", r.calendar_id, uid));
  const auto attendees = to_parsed_attendees(r.attendees);
  auto people = co_await resolve_organizer_and_author(pool, account_id, std::nullopt, !attendees.empty());
  if (!people) co_return std::unexpected(std::move(people.error()));

  caldav::ical::EventFields fields;
  fields.uid = uid;
  fields.summary = r.summary;
  fields.dtstart = r.dtstart;
  fields.dtend = r.dtend;
  fields.location = r.location;
  fields.description = r.description;
  fields.all_day = r.all_day;
  fields.duration = r.duration;
  fields.time_zone = r.event_timezone;
  fields.rrule = r.rrule;
  fields.exdate = r.exdate;
  fields.status = "CONFIRMED";
  fields.color = r.color;
  fields.transp = r.transp.value_or("OPAQUE");
  fields.classification = r.classification;
  fields.sequence = r.sequence.value_or(0);
  fields.alarms = r.alarms;
  fields.attendees = attendees;
  fields.organizer = people->organizer;
  fields.author = people->author;
  const std::string text = caldav::ical::to_ical_vevent_with_attachments(fields);
  if (text.empty()) co_return std::unexpected(IpcError::validation("error.calendar.invalid_dtstart"));

  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  const std::string url = caldav::client::resolve_full_url(creds->base_url, event_href(calendar->url, uid));

  auto values = create_values(r, account_id, uid);
  values.url = url;
  values.ical_data = text;
  values.attendees_json = storage::attendees_to_json(attendees);
  if (people->organizer) {
    values.organizer = people->organizer->email;
    values.organizer_cn = people->organizer->cn;
  }
  if (people->author) {
    values.ni_author_email = people->author->email;
    values.ni_author_cn = people->author->cn;
  }
  auto id = co_await storage::save_event(pool, std::move(values));
  if (!id) co_return std::unexpected(keyed_internal(id.error()));
  auto saved = co_await storage::get_event(pool, *id);
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  if (!*saved) co_return std::unexpected(keyed_internal("error.internal.unknown: event not found after save: " + *id));
  co_await expand_row_instances(pool, **saved, "create");
  emit_calendar_changed(app, account_id);
  auto own = co_await account_self_email_for_attendee_learning(pool, account_id);
  spawn_collect_event_attendees(pool, app, account_id, r.attendees, std::move(own));

  auto fresh = co_await storage::get_event(pool, *id);
  std::string base_updated_at = fresh && *fresh ? (*fresh)->updated_at : std::string();
  spawn_event_put(EventPutJob{std::move(ticket), pool, app, "create", *id, account_id, r.calendar_id, uid, url, text,
                              std::move(base_updated_at), std::nullopt});
  co_return std::move(*id);
}

}  // namespace

asio::awaitable<Checked<std::string>> create_event(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                   std::string account_id, CreateEventRequest request) {
  auto rule = take_rule(request.rrule, std::nullopt,
                        event_rule_start(request.dtstart, request.all_day, request.event_timezone));
  if (!rule) co_return std::unexpected(std::move(rule.error()));
  request.rrule = std::move(*rule);
  auto aligned = brimlet::calendar::dtstart_align::align_dtstart_to_first_occurrence(
      request.dtstart, request.dtend, request.all_day, request.event_timezone, request.rrule,
      "IPC create_event calendar_id=" + request.calendar_id);
  if (aligned) {
    request.dtstart = std::move(aligned->dtstart);
    request.dtend = std::move(aligned->dtend);
  }
  auto known = co_await ensure_account_known(pool, account_id);
  if (!known) co_return std::unexpected(std::move(known.error()));
  auto gmail = co_await account::manager::try_is_gmail_account(pool, account_id);
  if (!gmail) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", gmail.error().text()));
  if (*gmail) {
    auto created = co_await create_gmail(std::move(pool), std::move(app), std::move(account_id), std::move(request));
    co_return created;
  }
  auto created = co_await create_caldav(std::move(pool), std::move(app), std::move(account_id), std::move(request));
  co_return created;
}

}  // namespace brimlet::commands::calendar
