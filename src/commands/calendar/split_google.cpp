// Splitting a Google series: every local change in one transaction (the existing rule ended, its later exceptions
// deleted, the later half inserted with its alarms, end zone and Meet choice); Google learns of it through the
// account's push. Google is only read, before the transaction, to check the organizer and the existing conference.
#include "caldav/ical/writer.h"
#include "calendar/conference.h"
#include "calendar/google_sync/meet_checks.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/side_columns.h"
#include "commands/calendar/event_push.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"
#include "commands/calendar/meet_choice.h"
#include "commands/calendar/query_failed.h"
#include "commands/calendar/series_commands.h"
#include "commands/calendar/series_end.h"
#include "commands/calendar/series_rules.h"
#include "db/sqlite.h"
#include "gmail/calendar/map.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

// Stores the split of a Google series and leaves the sending to the account's push.
// split_recurring_event_gmail_on_pool makes the checks, has split_wants_meet decide on a
// conference, and commits both halves together. split_recurring_event_gmail then expands the new
// half and finishes the existing one. Requests to Google come before the transaction opens, so the
// database's write lock is not held while waiting on the network.
constexpr std::string_view kSplitGoogleLog = "brimlet_desktop_lib::commands::calendar::split_google";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
using brimlet::calendar::requests::SplitRecurringEventRequest;

// Used for the updates of single columns on the new row; a failed begin or commit goes through
// query_failed instead.
IpcError split_google_unknown(const db::DbError& e) {
  return IpcError::internal_with_detail("error.internal.unknown", e.text());
}

// Decides whether the new half gets a conference, asking the nearest source first: the request and
// calendar, then the choice stored with the series, then the event already fetched, and a further
// request to Google last.
asio::awaitable<Checked<bool>> split_wants_meet(db::pool::PoolHandle pool, SeriesApp app, const GoogleSeries& series,
                                                std::optional<bool> requested,
                                                const std::optional<gmail::calendar::models::GEvent>& fetched) {
  switch (split_meet_choice(requested, series.calendar.supports_google_meet)) {
    case MeetChoice::none:
      co_return false;
    case MeetChoice::meet:
      co_return true;
    case MeetChoice::unsupported:
      co_return std::unexpected(IpcError::validation("error.calendar.google_meet_unsupported"));
    // The one case that goes on below; the others have already settled the answer or refused the
    // split.
    case MeetChoice::ask_series:
      break;
  }
  auto state = co_await storage::event_conference_state(pool, series.master.id);
  if (!state) co_return std::unexpected(keyed_internal(state.error()));
  // A stored choice outranks what Google reports: with "disable" stored, the new half gets no
  // conference even if Google's event still has one. Other values fall through.
  if (*state && (*state)->conference_action == "enable") co_return true;
  if (*state && (*state)->conference_action == "disable") co_return false;
  // Uses the event from the organizer check, which saves a second request. A conference whose
  // status is "failure" counts as none.
  if (fetched) {
    auto conference = models::calendar_conference(gmail::calendar::map::conference_json(*fetched), std::nullopt);
    co_return conference.has_value() && conference->status != "failure";
  }
  auto remote = co_await brimlet::calendar::google_sync::remote_meet_enabled(pool, series.master, series.calendar, app);
  if (!remote) co_return std::unexpected(keyed_internal(remote.error()));
  co_return *remote;
}

// The caller needs both: existing to finish the old master, fresh to expand the new one and return
// its id.
struct GoogleSplitIds {
  std::string existing, fresh;
};

// Ends the old rule and inserts the later half, both or neither. It returns only after the commit;
// expansion, change event and push are left to the caller.
asio::awaitable<Checked<GoogleSplitIds>> split_recurring_event_gmail_on_pool(db::pool::PoolHandle pool, SeriesApp app,
                                                                             std::string account_id,
                                                                             SplitRecurringEventRequest r) {
  auto opened = co_await open_google_series(pool, account_id, r.event_id, "error.calendar.split_target_must_be_master",
                                            true);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const GoogleSeries series = std::move(*opened);
  const models::Event& master = series.master;
  auto owner =
      co_await brimlet::calendar::google_sync::authorize_google_event_owner(app, std::nullopt, pool, master, series.calendar);
  if (!owner) {
    // Compared by prefix, so the error still matches when more text follows the key. The caller
    // gets the split's own message in its place.
    if (owner.error().starts_with("error.calendar.google_meet_organizer_required"))
      co_return std::unexpected(IpcError::validation("error.calendar.split_organizer_required"));
    co_return std::unexpected(keyed_internal(owner.error()));
  }
  // *owner carries the event fetched by the organizer check, if there was one, so that check has
  // to come first.
  auto meet = co_await split_wants_meet(pool, app, series, r.use_google_meet, *owner);
  if (!meet) co_return std::unexpected(std::move(meet.error()));
  auto end = series_end_at(master, r.split_at);
  if (!end) co_return std::unexpected(std::move(end.error()));
  auto carried = carried_split_rule(master, r, end->cutoff);
  if (!carried) co_return std::unexpected(std::move(carried.error()));
  std::optional<std::string> alarms = alarms_to_json(r.alarms);
  // Only a missing list falls back to the alarms stored with the series. An empty list in the
  // request is still a list and does not bring them back.
  if (!r.alarms) {
    auto stored = co_await storage::get_event_alarms_json(pool, master.id);
    if (stored) alarms = *stored;
  }
  const std::string new_uid = caldav::ical::random_uuid_v4();

  // Unlike the CalDAV split, no url or resource text is set. Zone, colour, transparency and class
  // fall back to the master; the other requested details are taken as they are.
  storage::EventValues v;
  v.calendar_id = master.calendar_id;
  v.account_id = account_id;
  v.uid = new_uid;
  v.dtstart = r.dtstart;
  v.all_day = r.all_day;
  v.summary = r.summary;
  v.dtend = r.dtend;
  v.location = r.location;
  v.description = r.description;
  v.duration = r.duration;
  v.event_timezone = r.event_timezone ? r.event_timezone : master.event_timezone;
  v.color = r.color ? r.color : master.color;
  v.transp = r.transp ? r.transp : master.transp;
  v.classification = r.classification ? r.classification : master.classification;
  v.rrule = *carried;
  v.status = master.status;
  v.sequence = r.sequence.value_or(0);
  if (!master.attendees.empty()) v.attendees_json = storage::attendees_to_json_from_event_attendees(master.attendees);
  v.dirty = true;

  // From here to the commit nothing is awaited and every write uses this connection, so a failed
  // update of a side column also undoes the shortened rule and the insert.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(query_failed(tx.error()));
  auto& conn = tx->conn();
  auto stale = shorten_gmail_series_on_conn(conn, master, end->rrule, end->cutoff);
  if (!stale) co_return std::unexpected(std::move(stale.error()));
  auto inserted = storage::save_event_with_recurrence_on_conn(conn, v, std::nullopt, std::nullopt);
  if (!inserted) co_return std::unexpected(keyed_internal(inserted.error()));
  const std::string new_id = *inserted;
  // Alarms, end zone and conference are not set in the values saved above, so each is written by
  // its own update once the new id is known.
  if (alarms) {
    auto set = db::execute(conn, "UPDATE events SET alarms_json = ? WHERE id = ?", *alarms, new_id);
    if (!set) co_return std::unexpected(split_google_unknown(set.error()));
  }
  if (master.event_end_timezone) {
    auto set = db::execute(conn, "UPDATE events SET event_end_timezone = ? WHERE id = ?", *master.event_end_timezone,
                           new_id);
    if (!set) co_return std::unexpected(split_google_unknown(set.error()));
  }
  // The bound 1 picks the outer THEN. A row already set to 'enable' would keep its request id; the
  // row just inserted has no such action, so the ELSE stores the new one. SQLite reads the old
  // conference_action here, even though the same statement sets it. Without a conference the
  // update is skipped.
  if (*meet) {
    const std::string request_id = caldav::ical::random_uuid_v4();
    auto set = db::execute(conn,
                           "UPDATE events SET conference_action = ?, conference_request_id = CASE WHEN ? = 1 THEN CASE "
                           "WHEN conference_action = 'enable' THEN COALESCE(conference_request_id, ?) ELSE ? END ELSE "
                           "NULL END, dirty = 1, etag = NULL, updated_at = ? WHERE id = ?",
                           std::string("enable"), std::int64_t{1}, request_id, request_id, storage::now_text(), new_id);
    if (!set) co_return std::unexpected(split_google_unknown(set.error()));
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(query_failed(committed.error()));
  logging::debug(kSplitGoogleLog, "[split/gmail] old_master={} new_master={} until={} stale_exceptions_deleted={}",
                 master.id, new_id, end->until, *stale);
  co_return GoogleSplitIds{master.id, new_id};
}

}  // namespace

asio::awaitable<Checked<std::string>> split_recurring_event_gmail(db::pool::PoolHandle pool, SeriesApp app,
                                                                  std::string account_id, SplitRecurringEventRequest r) {
  auto ids = co_await split_recurring_event_gmail_on_pool(pool, app, account_id, std::move(r));
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  // The new half is expanded first because finish_google_series sends the change event and starts
  // the push; by then both halves have been through expansion.
  co_await expand_gmail_event_instances(pool, ids->fresh);
  co_await finish_google_series(pool, app, account_id, ids->existing);
  co_return std::move(ids->fresh);
}

}  // namespace brimlet::commands::calendar
