// Editing an occurrence and all that follow it: the existing series ends just before the point and a new series,
// with a new uid, starts there with the requested details; both are saved in one transaction and pushed as two
// resources.
#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/ical/resource_edits.h"
#include "caldav/ical/stored_vevent_patch.h"
#include "caldav/ical/writer.h"
#include "calendar/coverage.h"
#include "calendar/exceptions.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/event_push.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/query_failed.h"
#include "commands/calendar/request_frame.h"
#include "commands/calendar/series_commands.h"
#include "commands/calendar/series_end.h"
#include "commands/calendar/series_rules.h"
#include "commands/calendar/split_push.h"
#include "commands/calendar/vevent_filter.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

// Splits a series in two for accounts that are not Gmail and hands Gmail accounts to
// split_recurring_event_gmail. The checks, the shortened and the carried rule, the credentials and
// both resource texts come first, so a refusal there leaves the stored series alone. One
// transaction then saves both halves. After the commit the instances are expanded, the change is
// announced and the pushes are handed over. The turn and precondition that open_caldav_series took
// before the writes travel in CaldavSeries to the push of the existing half.
constexpr std::string_view kSplitLog = "brimlet_desktop_lib::commands::calendar::series_split";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
namespace pq = caldav::push_queue;
using brimlet::calendar::requests::SplitRecurringEventRequest;

// Runs after the commit, so a failed expansion is only logged and the split stands. The warning is
// a runtime format string and must have two placeholders, filled with the id and then the error.
asio::awaitable<void> expand_split_half(db::pool::PoolHandle pool, models::Event row, std::string_view warning) {
  // The range and the id are taken before the row is moved into the expansion; the log line still
  // needs the id afterwards.
  const auto range = brimlet::calendar::coverage::expansion_range_for(row.account_id).to_ical();
  const std::string id = row.id;
  auto expanded = co_await brimlet::calendar::recurrence::expand_event_instances(pool, std::move(row), range.first,
                                                                                 range.second);
  if (!expanded) logging::warn(kSplitLog, fmt::runtime(warning), id, expanded.error());
}

}  // namespace

// The existing master keeps its row id and uid, and the returned id is that of the new master. It
// comes back once both halves are stored, without waiting for either push.
asio::awaitable<Checked<std::string>> split_recurring_event(db::pool::PoolHandle pool, SeriesApp app,
                                                            std::string account_id, SplitRecurringEventRequest r) {
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    auto split = co_await split_recurring_event_gmail(pool, app, std::move(account_id), std::move(r));
    co_return split;
  }
  if (r.use_google_meet) co_return std::unexpected(IpcError::validation("error.calendar.google_meet_unsupported"));
  // Asked before open_caldav_series, so a refused account never reserves a write-order turn.
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  logging::debug(kSplitLog, "[IPC split_recurring_event] account_id={} master_id={} split_at={} new_dtstart={} all_day={}",
                 account_id, r.event_id, r.split_at, r.dtstart, r.all_day);
  auto opened = co_await open_caldav_series(pool, account_id, r.event_id, "split_recurring_event",
                                            "error.calendar.split_target_must_be_master");
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  CaldavSeries series = std::move(*opened);
  const models::Event master = series.master;
  // Changes the request in place, so it has to run before the rule is carried over and before
  // dtstart and dtend are copied into the new half.
  normalize_split_request_frame(r, master.event_timezone);
  // One result drives both halves: rrule ends the existing series, cut sorts its exceptions, and
  // cutoff goes into the rule carried to the new one.
  auto end = series_end_at(master, r.split_at);
  if (!end) co_return std::unexpected(std::move(end.error()));
  auto carried = carried_split_rule(master, r, end->cutoff);
  if (!carried) co_return std::unexpected(std::move(carried.error()));

  // Only base_url is used here, to build full addresses. Fetching it before the transaction means
  // missing credentials stop the split with nothing written.
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  // A master with a null or empty url gets the address derived from its calendar and uid. The row
  // stores the same address that the push uses.
  const std::string existing_url =
      master.url && !master.url->empty()
          ? *master.url
          : caldav::client::resolve_full_url(creds->base_url, series_href(series.calendar.url, master.uid));
  auto authoring = co_await series_authoring(pool, account_id, master);
  if (!authoring) co_return std::unexpected(std::move(authoring.error()));
  // These rows are deleted in the transaction, while keep_vevents_before filters the text by the
  // same end->cut, so rows and text lose the same exceptions. In a daily March series cut at the
  // 10th, an exception on the 5th stays in both and one on the 12th leaves both.
  auto later = co_await later_exception_ids(pool, master, end->cut);
  if (!later) co_return std::unexpected(std::move(later.error()));
  auto stored = co_await stored_series_text(pool, master.id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // The existing half: its own master VEVENT with the shortened rule, beside the exceptions before the point.
  auto existing_fields = master_fields(master, *authoring);
  existing_fields.rrule = end->rrule;
  // master_fields leaves alarms out, so without this line the existing half would be written
  // without its reminders.
  existing_fields.alarms = master.alarms;
  existing_fields.stored_ical = *stored;
  const std::string existing_vevent = caldav::ical::to_ical_vevent_with_attachments(existing_fields);
  // An empty result means that no VEVENT could be written, which is reported as an invalid start.
  // It is checked before the text is patched or anything is saved.
  if (existing_vevent.empty()) co_return std::unexpected(IpcError::validation("error.calendar.invalid_dtstart"));
  std::string existing_text =
      caldav::ical::patch_stored_vevent(keep_vevents_before(*stored, end->cut, master.event_timezone), existing_vevent);

  // The new half: the request's details, no exceptions, EXDATE, RDATE or attachments.
  const std::string new_uid = caldav::ical::random_uuid_v4();
  const std::string new_url = caldav::client::resolve_full_url(creds->base_url, series_href(series.calendar.url, new_uid));
  caldav::ical::EventFields fresh;
  // The uid is new, and new_url is derived from it, so the new half is a resource of its own and
  // does not overwrite the existing one.
  fresh.uid = new_uid;
  fresh.summary = r.summary;
  fresh.dtstart = r.dtstart;
  fresh.dtend = r.dtend;
  fresh.location = r.location;
  fresh.description = r.description;
  fresh.all_day = r.all_day;
  fresh.duration = r.duration;
  // Zone, colour, transparency, class and alarms fall back to the master when the request leaves
  // them out. Summary, location, description, end and duration do not: what the request lacks
  // there, the new series lacks too.
  fresh.time_zone = r.event_timezone ? r.event_timezone : master.event_timezone;
  fresh.rrule = *carried;
  fresh.status = master.status;
  fresh.color = r.color ? r.color : master.color;
  fresh.transp = r.transp ? r.transp : master.transp;
  fresh.classification = r.classification ? r.classification : master.classification;
  // A new resource starts its own count: 0 unless the request brings a number, whatever the master
  // has reached.
  fresh.sequence = r.sequence ? std::int64_t{*r.sequence} : std::int64_t{0};
  fresh.alarms = r.alarms ? *r.alarms : master.alarms;
  fresh.attendees = authoring->attendees;
  fresh.organizer = authoring->people.organizer;
  fresh.author = authoring->people.author;
  fresh.stored_ical = *stored;
  std::string new_text = caldav::ical::to_ical_vevent_with_attachments(fresh);
  if (new_text.empty()) co_return std::unexpected(IpcError::validation("error.calendar.invalid_dtstart"));

  // The text is passed as a copy because the push needs it again after the save.
  auto existing_values = rewritten_master_values(master, account_id, *authoring, existing_text);
  existing_values.url = existing_url;
  // The row's rule must match the one written into the text, since instances are expanded from the
  // row.
  existing_values.rrule = end->rrule;
  storage::EventValues new_values;
  new_values.calendar_id = master.calendar_id;
  new_values.account_id = account_id;
  new_values.uid = new_uid;
  new_values.url = new_url;
  new_values.summary = r.summary;
  new_values.description = r.description;
  new_values.location = r.location;
  new_values.dtstart = r.dtstart;
  new_values.dtend = r.dtend;
  new_values.duration = r.duration;
  new_values.all_day = r.all_day;
  // Zone, colour, transparency and class are read back from the fields the text was built from, so
  // that row and text cannot differ in these fallbacks.
  new_values.event_timezone = fresh.time_zone;
  new_values.rrule = *carried;
  new_values.status = master.status;
  new_values.color = fresh.color;
  new_values.transp = fresh.transp;
  new_values.classification = fresh.classification;
  new_values.organizer = master.organizer;
  new_values.organizer_cn = master.organizer_cn;
  // Attendees and author come from the existing half's values, so both rows hold the same resolved
  // people.
  new_values.attendees_json = existing_values.attendees_json;
  new_values.ni_author_email = existing_values.ni_author_email;
  new_values.ni_author_cn = existing_values.ni_author_cn;
  new_values.sequence = *fresh.sequence;
  new_values.ical_data = new_text;
  new_values.dirty = true;

  // Both halves or neither: a failure or a kill between the two saves would leave the old series running on
  // beside the new one, or the later occurrences gone from both.
  // The two pushes this save queues are marked in flight by it, as it rewrites every row of the existing half anyway.
  const auto marked_at = storage::now();
  // The same instant is written to the rows as text and handed to both push halves as marked_at.
  const std::string mark = storage::in_flight_mark_text(marked_at);
  // Nothing is awaited from here to the commit: the saves run one after another on this one
  // connection. A return before the commit leaves neither half saved.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(query_failed(tx.error()));
  auto kept = save_series_on_conn(tx->conn(), existing_values, *later, master.id, mark);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  auto inserted = storage::save_event_with_recurrence_on_conn(tx->conn(), new_values, std::nullopt, std::nullopt);
  if (!inserted) co_return std::unexpected(keyed_internal(inserted.error()));
  // The new series goes out only once the cut lands, and goes with it when the cut is lost: the link is stored with
  // the split, so that a restart keeps it.
  auto new_marked = db::execute(tx->conn(),
                                "UPDATE events SET push_status = 'pending', last_push_at = ?, split_cut_id = ? WHERE id = ?",
                                mark, master.id, *inserted);
  if (!new_marked) co_return std::unexpected(query_failed(new_marked.error()));
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(query_failed(committed.error()));
  const std::string new_id = *inserted;

  // Both rows are read again for the updated_at that was stored, which goes to the push with each
  // half.
  auto existing_row = co_await storage::get_event(pool, master.id);
  if (!existing_row) co_return std::unexpected(keyed_internal(existing_row.error()));
  if (!*existing_row) co_return std::unexpected(event_not_found(master.id));
  auto new_row = co_await storage::get_event(pool, new_id);
  if (!new_row) co_return std::unexpected(keyed_internal(new_row.error()));
  if (!*new_row) co_return std::unexpected(event_not_found(new_id));
  // Copied out now, because the expansions below move the rows away.
  const std::string existing_updated = (*existing_row)->updated_at;
  const std::string new_updated = (*new_row)->updated_at;
  co_await expand_split_half(pool, std::move(**existing_row), "원본 master 인스턴스 재확장 실패 (id={}): {}");
  co_await expand_split_half(pool, std::move(**new_row), "새 master 인스턴스 확장 실패 (id={}): {}");
  auto alerts = co_await storage::delete_calendar_alerts_for_event(pool, master.id, true);
  if (!alerts)
    logging::warn(kSplitLog, "[split_recurring_event] calendar_alerts 무효화 실패 (best-effort): {}", alerts.error());
  // Sent after both expansions, so that a listener who reloads the calendar finds the new
  // instances.
  emit_calendar_changed(app, account_id);

  // The new uid gets a turn under its own key; the existing half uses the turn reserved before the
  // writes.
  auto new_ticket = pq::reserve(pq::push_key("event", master.calendar_id, new_uid));
  // Not awaited, so the returned id says that the split is stored, not that the server has
  // accepted it. The etag and precondition belong to the existing half and date from before the
  // writes.
  split_push_task(pool, app, account_id,
                  SplitHalf{master.id, master.calendar_id, master.uid, existing_url, std::move(existing_text),
                            existing_updated, marked_at},
                  master.etag, series.precondition, std::move(series.ticket),
                  SplitHalf{new_id, master.calendar_id, new_uid, new_url, std::move(new_text), new_updated, marked_at},
                  std::move(new_ticket));
  co_return new_id;
}

}  // namespace brimlet::commands::calendar
