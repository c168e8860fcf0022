// An edit of a standalone event or a series master: rewritten locally as a dirty row with its new resource text
// and occurrences, answered, and sent by a push task that waits for the resource's earlier writes.
#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/ical/resource_edits.h"
#include "caldav/ical/stored_vevent_patch.h"
#include "caldav/ical/vevent_writer.h"
#include "calendar/dtstart_align.h"
#include "calendar/exceptions.h"
#include "calendar/frame_normalize.h"
#include "commands/calendar/request_frame.h"
#include "calendar/storage/events.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/attendee_learning.h"
#include "commands/calendar/event_commands.h"
#include "commands/calendar/event_push.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/sequence_rule.h"
#include "commands/calendar/update_event_gmail.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kUpdateLog = "brimlet_desktop_lib::commands::calendar::update_event";
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
using brimlet::calendar::requests::UpdateEventRequest;

asio::awaitable<Checked<std::optional<std::string>>> stored_ical(db::pool::PoolHandle pool, std::string event_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto stmt = conn->get().prepare("SELECT ical_data FROM events WHERE id = ?");
  if (!stmt) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
  stmt->bind_all(event_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", row.error().text()));
  if (!*row) co_return std::optional<std::string>();
  co_return stmt->column_optional_text(0);
}

// The row as the save will leave it, for the orphan test.
models::Event edited_row(const models::Event& stored, const UpdateEventRequest& r, const std::optional<std::string>& rrule) {
  models::Event after = stored;
  after.dtstart = r.dtstart;
  after.dtend = r.dtend;
  after.all_day = r.all_day;
  after.event_timezone = r.event_timezone ? r.event_timezone : stored.event_timezone;
  after.rrule = rrule;
  after.exdate = r.exdate ? r.exdate : stored.exdate;
  return after;
}

// Whether the organizer's edit changes what attendees plan by: the event's time, its recurrence or its place.
bool reschedules(const models::Event& stored, const UpdateEventRequest& r, const caldav::ical::EventFields& after) {
  const EventTimes was{stored.dtstart, stored.dtend, stored.duration, stored.event_timezone, stored.all_day};
  const EventTimes now{r.dtstart, r.dtend, after.duration, after.time_zone, r.all_day};
  return !same_times(was, now) || after.rrule != stored.rrule || after.exdate != stored.exdate ||
         r.location.value_or("") != stored.location.value_or("");
}

// An edit stored on the row it was made on, built on one version of that row.
struct StoredEdit {
  models::Event stored;        // the row as the edit read it
  UpdateEventRequest request;  // as saved (an attendee copy's pinned to the stored fields)
  std::string id, href, text;
  caldav::client::IpcPutPre precondition;
  bool orphan_risk = false;
};

// The resource's write-order turn, reserved by the first try of an edit and kept by the next ones.
struct EditTurn {
  std::optional<caldav::push_queue::PushTicket> ticket;
  std::string calendar_id, uid;
};

// A pull or a push's answer can write the row while an edit reads it; each write gives the row a new version and the
// edit starts again on it, so a few tries are enough for any run of passes.
constexpr int kEditTries = 8;

// One try of the edit: the row's version first, then everything the edit is built from, then the save, which
// stores it only while the row still holds that version. None when the row moved on meanwhile.
asio::awaitable<Checked<std::optional<StoredEdit>>> store_on_one_version(db::pool::PoolHandle pool,
                                                                         const std::string& account_id,
                                                                         UpdateEventRequest r, EditTurn& turn) {
  auto version = co_await storage::event_edit_version(pool, r.event_id);
  if (!version) co_return std::unexpected(keyed_internal(version.error()));
  if (!*version) co_return std::unexpected(event_not_found(r.event_id));
  auto read = co_await storage::get_event(pool, r.event_id);
  if (!read) co_return std::unexpected(keyed_internal(read.error()));
  if (!*read) co_return std::unexpected(event_not_found(r.event_id));
  const models::Event stored = std::move(**read);
  // The store keys a save by calendar, uid and no recurrence id: an exception row saved here would overwrite its
  // series' master. Occurrences are edited by the series commands.
  if (stored.recurrence_id)
    co_return std::unexpected(IpcError::validation_with_detail("error.calendar.exception_update_unsupported",
                                                               "event_id=" + r.event_id));
  auto folder_ok = co_await ensure_event_folder_not_read_only(pool, stored.calendar_id, "update_event",
                                                          FolderWrite::existing_item);
  if (!folder_ok) co_return std::unexpected(std::move(folder_ok.error()));

  if (!turn.ticket) {
    turn.ticket = reserve_event_push(stored);
    turn.calendar_id = stored.calendar_id;
    turn.uid = stored.uid;
  } else if (turn.calendar_id != stored.calendar_id || turn.uid != stored.uid) {
    // A pull moved the row to another calendar or UID since the first try: the edit is not that item's.
    co_return std::unexpected(event_not_found(r.event_id));
  }
  auto precondition = co_await storage::event_put_precondition(pool, r.event_id);
  auto calendar = co_await storage::get_calendar(pool, stored.calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  auto accepts = ensure_calendar_accepts_component(*calendar, models::ComponentKind::event);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));

  // Attendee's copy: its stored text is patched, never rebuilt.
  std::optional<std::string> copy_text;
  auto identity = co_await event_calendar_identity(account_id, pool, stored.calendar_id);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (*identity && storage::is_attendee_copy(**identity, stored.organizer, stored.attendees)) {
    auto text = co_await stored_ical(pool, r.event_id);
    if (!text) co_return std::unexpected(std::move(text.error()));
    const bool blank = !*text || (*text)->find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank) co_return std::unexpected(IpcError::validation("error.calendar.attendee_copy_owner_only"));
    copy_text = std::move(**text);
    pin_update_request_to_stored(r, stored);
  }

  const std::optional<std::string> rrule = r.rrule && *r.rrule ? **r.rrule : stored.rrule;
  auto attachments = co_await existing_event_attachments(pool, r.event_id);
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  const auto attendees = to_parsed_attendees(r.attendees);
  auto people = co_await resolve_organizer_and_author(pool, account_id, stored.organizer, !attendees.empty());
  if (!people) co_return std::unexpected(std::move(people.error()));
  if (copy_text && stored.ni_author_email)
    people->author = caldav::ical::CalendarAddress{*stored.ni_author_email, stored.ni_author_cn};

  const std::optional<std::vector<std::int64_t>> alarms = r.alarms ? r.alarms : std::optional(stored.alarms);
  caldav::ical::EventFields fields;
  fields.uid = stored.uid;
  fields.summary = r.summary;
  fields.dtstart = r.dtstart;
  fields.dtend = r.dtend;
  fields.location = r.location;
  fields.description = r.description;
  fields.all_day = r.all_day;
  fields.duration = r.duration ? r.duration : stored.duration;
  fields.time_zone = r.event_timezone ? r.event_timezone : stored.event_timezone;
  fields.rrule = rrule;
  fields.exdate = r.exdate ? r.exdate : stored.exdate;
  fields.status = stored.status;
  fields.color = r.color ? r.color : stored.color;
  fields.transp = r.transp ? r.transp : stored.transp;
  fields.classification = r.classification ? r.classification : stored.classification;
  fields.sequence = next_sequence(stored.sequence, r.sequence, !copy_text && reschedules(stored, r, fields));
  fields.alarms = alarms;
  fields.attendees = attendees;
  fields.organizer = people->organizer;
  fields.author = people->author;
  fields.attachments = *attachments;

  const bool master = !stored.recurrence_id && stored.rrule;
  const bool orphan_risk =
      master && brimlet::calendar::recurrence::is_orphan_risk_change(stored, edited_row(stored, r, rrule));
  std::string text;
  if (copy_text) {
    const caldav::ical::Alarms changed = alarms && *alarms != stored.alarms ? alarms : caldav::ical::Alarms();
    auto patched = caldav::ical::patch_vevent_personal_fields(*copy_text, fields.transp, fields.color, changed);
    if (!patched) co_return std::unexpected(IpcError::validation("error.calendar.attendee_copy_owner_only"));
    text = std::move(*patched);
  } else {
    // The stored text's zones (a server's own among them) are kept for the rewritten one.
    auto before = co_await stored_ical(pool, r.event_id);
    if (!before) co_return std::unexpected(std::move(before.error()));
    fields.stored_ical = *before;
    // A stored event keeps its author, whoever edits it: the row says what its text does.
    if (*before && !(*before)->empty()) {
      people->author = stored.ni_author_email
                           ? std::optional(caldav::ical::CalendarAddress{*stored.ni_author_email, stored.ni_author_cn})
                           : std::nullopt;
      fields.author = people->author;
    }
    text = caldav::ical::to_ical_vevent_with_attachments(fields);
    if (text.empty()) co_return std::unexpected(IpcError::validation("error.calendar.invalid_dtstart"));
    // The edit lands on the stored resource: what it does not change stays as the server (another client's
    // writing included) has it, the series' exceptions too unless the change detaches them.
    if (*before) {
      const std::string base = orphan_risk ? caldav::ical::drop_exception_vevents(**before, stored.uid) : **before;
      text = caldav::ical::patch_stored_vevent(base, text);
    }
  }

  std::string href = stored.url.value_or("");
  if (href.empty()) {
    auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
    if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
    href = caldav::client::resolve_full_url(creds->base_url, event_href(calendar->url, stored.uid));
  }

  storage::EventValues values;
  values.calendar_id = stored.calendar_id;
  values.account_id = account_id;
  values.uid = stored.uid;
  values.dtstart = r.dtstart;
  values.url = href;
  values.summary = r.summary;
  values.description = r.description;
  values.location = r.location;
  values.dtend = r.dtend;
  values.rrule = rrule;
  values.status = stored.status;
  values.ical_data = text;
  values.duration = fields.duration;
  values.event_timezone = fields.time_zone;
  values.exdate = fields.exdate;
  values.rdate = stored.rdate;
  values.organizer = stored.organizer;
  values.organizer_cn = stored.organizer_cn;
  values.color = fields.color;
  values.transp = fields.transp;
  values.classification = fields.classification;
  values.attendees_json = storage::attendees_to_json(attendees);
  values.ni_author_email = people->author ? std::optional(people->author->email) : stored.ni_author_email;
  values.ni_author_cn = people->author ? people->author->cn : stored.ni_author_cn;
  values.all_day = r.all_day;
  values.dirty = true;
  values.sequence = *fields.sequence;
  auto saved = co_await storage::save_edit_of_event(pool, r.event_id, std::move(**version), std::move(values));
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  switch (saved->outcome) {
    case storage::EditSave::Outcome::row_gone:
      logging::warn(kUpdateLog, "[update_event] 편집 중 pull 이 행을 지움(다른 클라이언트의 이동/삭제) — 저장하지 않음 id={}",
                    r.event_id);
      co_return std::unexpected(event_not_found(r.event_id));
    case storage::EditSave::Outcome::row_changed:
      logging::info(kUpdateLog, "[update_event] 편집 중 행이 새 판으로 바뀜 — 새 판 위에 다시 편집 id={}", r.event_id);
      co_return std::optional<StoredEdit>();
    case storage::EditSave::Outcome::saved:
      break;
  }
  co_return StoredEdit{stored, std::move(r), std::move(saved->id), std::move(href), std::move(text), precondition,
                       orphan_risk};
}


}  // namespace

// An attendee's copy takes only the personal fields; the organizer's fields stay as stored.
void pin_update_request_to_stored(UpdateEventRequest& r, const models::Event& stored) {
  r.summary = stored.summary.value_or("");
  r.dtstart = stored.dtstart;
  r.dtend = stored.dtend;
  r.all_day = stored.all_day;
  r.location = stored.location;
  r.description = stored.description;
  r.duration = stored.duration;
  r.event_timezone = stored.event_timezone;
  r.exdate = stored.exdate;
  r.classification = stored.classification;
  r.rrule = std::optional<std::optional<std::string>>(stored.rrule);
  r.sequence = stored.sequence;
  r.attendees = stored.attendees;
  r.event_end_timezone.reset();
}

asio::awaitable<Checked<void>> update_event(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                            std::string account_id, UpdateEventRequest r) {
  const std::string label = "IPC update_event event_id=" + r.event_id;
  // A rule the server cannot read would be refused there while the row went on as an edited single event; one
  // handed back as the row holds it is the stored rule, whoever wrote it.
  if (r.rrule && *r.rrule && !rule_taken(**r.rrule, event_rule_start(r.dtstart, r.all_day, r.event_timezone))) {
    auto held = co_await storage::get_event(pool, r.event_id);
    if (!held) co_return std::unexpected(keyed_internal(held.error()));
    if (!*held || (**held).rrule != **r.rrule) co_return std::unexpected(invalid_rule());
  }
  const std::optional<std::string> given_rule = r.rrule && *r.rrule ? *r.rrule : std::optional<std::string>();
  auto aligned = brimlet::calendar::dtstart_align::align_dtstart_to_first_occurrence(r.dtstart, r.dtend, r.all_day,
                                                                                  r.event_timezone, given_rule, label);
  if (aligned) {
    r.dtstart = std::move(aligned->dtstart);
    r.dtend = std::move(aligned->dtend);
  }
  auto gmail = co_await account::manager::try_is_gmail_account(pool, account_id);
  if (!gmail) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", gmail.error().text()));
  if (*gmail) {
    auto updated = co_await update_event_gmail(std::move(pool), std::move(app), std::move(account_id), std::move(r));
    co_return updated;
  }

  auto frame = brimlet::calendar::frame_normalize::to_event_timezone_frame(r.dtstart, r.dtend, r.exdate, r.all_day,
                                                                           r.event_timezone);
  if (frame) {
    logging::debug(kUpdateLog, "[frame_normalize] update_event dtstart {} → {} tz={}", r.dtstart, frame->dtstart,
                   r.event_timezone.value_or("None"));
    apply_frame(r.dtstart, r.dtend, r.exdate, *frame);
  }
  if (r.use_google_meet) co_return std::unexpected(IpcError::validation("error.calendar.google_meet_unsupported"));
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  logging::debug(kUpdateLog, "[IPC update_event] account_id={} event_id={} summary={} dtstart={}", account_id,
                 r.event_id, r.summary, r.dtstart);

  EditTurn turn;
  std::optional<StoredEdit> edit;
  for (int tries = 0; !edit; ++tries) {
    if (tries == kEditTries)
      co_return std::unexpected(IpcError::database_with_detail(
          "error.database.update_failed", "the row changed at each try of the edit: " + r.event_id));
    auto stored_edit = co_await store_on_one_version(pool, account_id, r, turn);
    if (!stored_edit) co_return std::unexpected(std::move(stored_edit.error()));
    edit = std::move(*stored_edit);
  }
  const models::Event& stored = edit->stored;
  r = std::move(edit->request);
  const std::optional<std::string> id = edit->id;
  const bool orphan_risk = edit->orphan_risk;

  if (orphan_risk) {
    logging::info(kUpdateLog, "[update_event 'all'] orphan-risk 변경 감지 — uid={} exception 정리", stored.uid);
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kUpdateLog, "[update_event 'all'] orphan exception 삭제 실패 (best-effort) uid={} err={}", stored.uid,
                    conn.error().text());
    } else {
      auto removed = storage::delete_orphan_exceptions(conn->get(), stored.calendar_id, stored.uid, {});
      if (removed)
        logging::info(kUpdateLog, "[update_event 'all'] orphan exception {} 건 삭제 uid={}", *removed, stored.uid);
      else
        logging::warn(kUpdateLog, "[update_event 'all'] orphan exception 삭제 실패 (best-effort) uid={} err={}",
                      stored.uid, removed.error());
    }
  }

  auto saved = co_await storage::get_event(pool, *id);
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  if (!*saved) co_return std::unexpected(keyed_internal("error.internal.unknown: event not found after save: " + *id));
  co_await expand_row_instances(pool, **saved, "update");
  auto alerts = co_await storage::delete_calendar_alerts_for_event(pool, *id, true);
  if (!alerts) logging::warn(kUpdateLog, "[update_event] calendar_alerts 무효화 실패 (best-effort): {}", alerts.error());
  emit_calendar_changed(app, account_id);
  auto own = co_await account_self_email_for_attendee_learning(pool, account_id);
  spawn_collect_event_attendees(pool, app, account_id, r.attendees, std::move(own));

  auto fresh = co_await storage::get_event(pool, *id);
  std::string base_updated_at = fresh && *fresh ? (*fresh)->updated_at : std::string();
  spawn_event_put(EventPutJob{std::move(*turn.ticket), pool, app, "update", *id, account_id, stored.calendar_id,
                              stored.uid, edit->href, std::move(edit->text), std::move(base_updated_at),
                              edit->precondition});
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
