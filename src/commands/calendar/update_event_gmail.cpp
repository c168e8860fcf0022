/*
 * Saves an edit of a Google account's event as a dirty row and leaves the sending to the account's
 * push. The event and its calendar are read and checked first; an attendee's copy then gets its
 * shared fields put back, and only after that are the recurrence and the row values worked out
 * from the request. The row is saved before its side columns, since those are written under the id
 * the save returns. Instances are expanded once these writes are done, and the push starts last.
 */
#include "commands/calendar/update_event_gmail.h"

#include "account/manager.h"
#include "calendar/exceptions.h"
#include "calendar/google_sync/meet_checks.h"
#include "calendar/storage/events.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/side_columns.h"
#include "commands/calendar/attendee_learning.h"
#include "commands/calendar/event_push.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"
#include "commands/calendar/sequence_rule.h"
#include "gmail/calendar/attendee_copy.h"
#include "gmail/calendar/map.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kGmailUpdateLog = "brimlet_desktop_lib::commands::calendar::update_event_gmail";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
using brimlet::calendar::requests::UpdateEventRequest;

// Summary, times, location, description and attendees are taken from the request as they are, so
// an absent description stays absent and is not filled from the row. Duration, zone, color,
// transparency and classification fall back to the stored value. Status, url and organizer come
// from the row alone. Alarms, the end zone and the Meet choice are not part of these values; the
// caller stores them separately.
storage::EventValues gmail_update_values(const UpdateEventRequest& r, const models::Event& stored,
                                         const std::string& account_id, const GmailRecurrence& recurrence) {
  storage::EventValues v;
  v.calendar_id = stored.calendar_id;
  v.account_id = account_id;
  v.uid = stored.uid;
  v.summary = r.summary;
  v.dtstart = r.dtstart;
  v.all_day = r.all_day;
  v.dtend = r.dtend;
  v.location = r.location;
  v.description = r.description;
  v.duration = r.duration ? r.duration : stored.duration;
  v.event_timezone = r.event_timezone ? r.event_timezone : stored.event_timezone;
  v.color = r.color ? r.color : stored.color;
  v.transp = r.transp ? r.transp : stored.transp;
  v.classification = r.classification ? r.classification : stored.classification;
  // The last argument is where the CalDAV edit reports a change of time, recurrence or place. It
  // is false here whatever the request changes, so only the stored and the requested number count.
  v.sequence = next_sequence(stored.sequence, r.sequence, false);
  v.rrule = recurrence.rrule;
  v.exdate = recurrence.exdate;
  v.rdate = recurrence.rdate;
  v.status = stored.status;
  v.url = stored.url;
  v.organizer = stored.organizer;
  v.organizer_cn = stored.organizer_cn;
  v.attendees_json = storage::attendees_to_json_from_event_attendees(r.attendees);
  v.dirty = true;
  return v;
}

}  // namespace

// The request's rule is an optional inside an optional: the outer one empty means not given, the
// inner one empty means given as null. With FREQ=WEEKLY stored, null returns three empty fields
// and removed set, while not given returns FREQ=WEEKLY with both lists.
GmailRecurrence resolve_gmail_recurrence(const UpdateEventRequest& r, const models::Event& stored) {
  const auto kept_exdate = r.exdate ? r.exdate : stored.exdate;
  if (r.rrule && !*r.rrule) {
    // Set only when there was a rule to take away. Null on an event without one falls through to
    // the next line, which keeps the date lists and causes no deletion of exceptions.
    if (stored.rrule) return GmailRecurrence{.removed = true};
    return GmailRecurrence{.exdate = kept_exdate, .rdate = stored.rdate};
  }
  // The null case has returned above, so a given rule has an inner value to read here.
  const auto rule = r.rrule ? **r.rrule : stored.rrule;
  return GmailRecurrence{.rrule = rule, .exdate = kept_exdate, .rdate = stored.rdate};
}

asio::awaitable<Checked<void>> update_event_gmail(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                  std::string account_id, UpdateEventRequest r) {
  auto read = co_await storage::get_event(pool, r.event_id);
  if (!read) co_return std::unexpected(keyed_internal(read.error()));
  if (!*read) co_return std::unexpected(event_not_found(r.event_id));
  const models::Event stored = std::move(**read);
  auto calendar = co_await storage::get_calendar(pool, stored.calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  if (models::is_read_only_access_level(calendar->access_level)) {
    logging::warn(kGmailUpdateLog, "[IPC update_event] read-only Gmail 캘린더 쓰기 차단: calendar_id={}",
                  stored.calendar_id);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }
  auto accepts = ensure_calendar_accepts_component(*calendar, models::ComponentKind::event);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));
  // Tests whether a choice was given, not whether it is true: turning Meet off needs the
  // authorization too. It is asked for before the first write, so a refusal leaves the row as it
  // was.
  if (r.use_google_meet) {
    auto allowed = co_await brimlet::calendar::google_sync::authorize_meet_change(app, pool, stored, *calendar,
                                                                                 *r.use_google_meet);
    if (!allowed) co_return std::unexpected(keyed_internal(std::move(allowed.error())));
  }
  // The values built for the save carry calendar and uid but no recurrence id, so a single
  // occurrence is turned away before it could be stored as its series.
  if (stored.recurrence_id) {
    logging::warn(kGmailUpdateLog, "[IPC update_event] Gmail 반복 개별 회차 편집 미지원 (후속 change): event_id={}",
                  r.event_id);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }
  logging::debug(kGmailUpdateLog, "[IPC update_event/gmail] account_id={} event_id={} summary=\"{}\"", account_id,
                 r.event_id, r.summary);

  auto account = co_await account::manager::get_account(pool, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  const bool own = gmail::calendar::map::is_self_organized(stored.organizer, stored.attendees.size(), account->email,
                                                          calendar->url);
  // The request itself is rewritten, so everything built from it below sees the stored shared
  // fields. The comparison for the log has to come first, because afterwards the difference is
  // gone.
  if (!own) {
    if (gmail::calendar::map::attendee_copy_changes_shared_fields(stored, r))
      logging::info(kGmailUpdateLog,
                    "[IPC update_event/gmail] 참석자 사본 — 요청의 공유 필드 차이는 무시하고 저장값 보존 (tz 해석 차이일 "
                    "수 있음): event_id={} organizer={}",
                    r.event_id, stored.organizer.value_or("None"));
    gmail::calendar::map::preserve_attendee_copy_shared_fields(stored, r);
  }
  // Resolved only after an attendee's copy has had its shared fields restored; earlier, it would
  // work from the request as it came in.
  const GmailRecurrence recurrence = resolve_gmail_recurrence(r, stored);

  auto id = co_await storage::save_event(pool, gmail_update_values(r, stored, account_id, recurrence));
  if (!id) co_return std::unexpected(keyed_internal(id.error()));
  // Alarms and the end zone are written only when the request gives them; otherwise this edit
  // leaves those columns alone.
  if (r.alarms) {
    auto alarms = co_await storage::set_event_alarms_json(pool, *id, alarms_to_json(r.alarms));
    if (!alarms) co_return std::unexpected(keyed_internal(alarms.error()));
  }
  if (r.event_end_timezone) {
    auto zone = co_await storage::set_event_end_timezone(pool, *id, *r.event_end_timezone);
    if (!zone) co_return std::unexpected(keyed_internal(zone.error()));
  }
  // Rows for single changed occurrences have no series left once the rule is gone. A failure here
  // ends the call, and with it the expansion and the push below.
  if (recurrence.removed) {
    auto conn = co_await pool->acquire();
    if (!conn)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto removed = storage::delete_orphan_exceptions(conn->get(), stored.calendar_id, stored.uid, {});
    if (!removed) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", removed.error()));
  }
  if (r.use_google_meet) {
    auto meet = co_await storage::set_event_meet(pool, *id, *r.use_google_meet);
    if (!meet) co_return std::unexpected(keyed_internal(meet.error()));
  }
  // Runs after the rule is stored and the exceptions are removed, so the instances are not drawn
  // from the series as it was before the edit.
  co_await expand_gmail_event_instances(pool, *id);
  auto alerts = co_await storage::delete_calendar_alerts_for_event(pool, *id, true);
  if (!alerts)
    logging::warn(kGmailUpdateLog, "[update_event/gmail] calendar_alerts 무효화 실패 (best-effort): {}", alerts.error());
  emit_calendar_changed(app, account_id);
  auto self = co_await account_self_email_for_attendee_learning(pool, account_id);
  spawn_collect_event_attendees(pool, app, account_id, r.attendees, std::move(self));
  // The push gets the account and no event id, so it has to find this edit through the stored
  // dirty row. That is why it starts after the last write.
  spawn_gmail_push(pool, app, account_id);
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
