/*
 * Sends the user's answer to an invitation to the CalDAV server by writing the event's whole
 * calendar resource back with the answer in it. reply_put_awaited sets a time limit and turns
 * failures into one error; perform_caldav_reply_put builds the body from the given rows and does
 * the first conditional PUT. A 412 leads to the server's current copy, and a copy gone from its
 * address leads to the place it was moved to. Each PUT is preceded by keeping its text, so that a
 * later 412 can tell our own write from another client's. The result carries the ETag and the text
 * that landed.
 */
#include "commands/calendar/reply_put.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/ical/alarms.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/occurrence_key.h"
#include "caldav/ical/reply_text.h"
#include "caldav/ical/text_input.h"
#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/push_columns.h"
#include "calendar/sync/moved_resource.h"
#include "calendar/sync/pass.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/partstat_edit.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/timeout.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kReplyLog = "brimlet_desktop_lib::commands::calendar::reply_put";
constexpr const char* kReplyIcsType = "text/calendar; charset=utf-8";
// The limit covers the whole run together, credentials, repair, first PUT, recovery and final
// HEAD, not one request.
constexpr int kReplyLimitSeconds = 20;
namespace models = brimlet::calendar::models;
using caldav::client::EtagResult;

// Used for the log: two attendees of whom the second has no partstat give x=ACCEPTED, y=-. An
// empty list gives an empty text.
std::string attendee_digest(const std::vector<models::EventAttendee>& attendees) {
  std::string out;
  for (const auto& a : attendees) {
    if (!out.empty()) out += ", ";
    out += a.email + "=" + a.partstat.value_or("-");
  }
  return out;
}

std::optional<std::string> format_wall(std::chrono::local_seconds wall, bool utc) {
  // floor rounds towards the past, so a time before 1970 keeps a time of day from 0 up: one hour
  // before the epoch becomes 1969-12-31 and 23:00, where cutting towards zero would give
  // 1970-01-01 and minus one hour.
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  // The text form has room for four year digits; outside 1 to 9999 the caller gets nullopt and no
  // malformed text.
  if (!date.ok() || year < 1 || year > 9999) return std::nullopt;
  const std::chrono::hh_mm_ss time{wall - day};
  // utc only adds the Z; the wall time is not converted, so true belongs to a time that is already
  // in UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count(), utc ? "Z" : "");
}

// The exception whose end is not after its start (a server or an older client stored it so) gets the master's
// duration back; stored at once so that the row and the body agree.
asio::awaitable<void> repair_exception_ends(const db::pool::PoolHandle& pool, const models::Event& master,
                                            const std::vector<models::Event>& exceptions,
                                            std::vector<caldav::ical::ParsedEvent>& parsed) {
  // Without a readable start and end of the master there is no duration to give back, and the
  // exceptions stay as they are.
  if (!master.dtend) co_return;
  const auto start = caldav::ical::parse_datetime_input(master.dtstart);
  const auto end = caldav::ical::parse_datetime_input(*master.dtend);
  if (!start || !end) co_return;
  for (std::size_t i = 0; i < exceptions.size(); ++i) {
    const auto& row = exceptions[i];
    if (!row.dtend) continue;
    const auto own_start = caldav::ical::parse_datetime_input(row.dtstart);
    const auto own_end = caldav::ical::parse_datetime_input(*row.dtend);
    // An end equal to the start counts as broken too. Times that cannot be read are left alone,
    // since there is nothing to compare.
    if (!own_start || !own_end || own_end->wall > own_start->wall) continue;
    // A master from 09:00 to 10:30 gives an exception that starts at 14:00 the end 15:30. The new
    // end has a Z just when the old one had it, so the text keeps its form.
    auto repaired = start_plus_master_duration(master.dtstart, *master.dtend, row.dtstart, row.dtend->ends_with('Z'));
    if (!repaired) {
      logging::warn(kReplyLog, "[reply_put] exception dtend 재계산 범위 초과 — 그대로 둠: uid={} recurrence_id={}",
                    row.uid, row.recurrence_id.value_or(""));
      continue;
    }
    logging::warn(kReplyLog, "[reply_put] exception dtend mismatch → recompute: uid={} recurrence_id={} {} → {}", row.uid,
                  row.recurrence_id.value_or(""), *row.dtend, *repaired);
    // parsed[i] and exceptions[i] must be the same occurrence. The body is corrected before the
    // row is stored, so it goes out with the new end even if the database cannot be written; the
    // failures below are only logged.
    parsed[i].dtend = *repaired;
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kReplyLog, "[reply_put] exception dtend 저장 실패: id={} err={}", row.id, conn.error().text());
      continue;
    }
    // The recurrence_id condition keeps the update off a master row, whatever id is passed.
    auto changed = db::execute(conn->get(),
                                    "UPDATE events SET dtend = ?, updated_at = ? WHERE id = ? AND recurrence_id IS NOT NULL",
                                    *repaired, brimlet::calendar::storage::now_text(), row.id);
    if (changed)
      logging::info(kReplyLog, "[reply_put] exception dtend 저장: id={} dtend={} rows={}", row.id, *repaired, *changed);
    else
      logging::warn(kReplyLog, "[reply_put] exception dtend 저장 실패: id={} err={}", row.id, changed.error().text());
  }
}

// The resource text stored for the row, whose VTIMEZONE blocks the answer keeps; empty when it cannot be read, and
// the answer then defines its zones from the zone database.
asio::awaitable<std::string> stored_resource_text(db::pool::PoolHandle pool, std::string event_id) {
  auto conn = co_await pool->acquire();
  std::string error;
  if (conn) {
    // NULL becomes an empty text through COALESCE, and a missing row gives an empty list; both
    // return the empty text without a warning, unlike a failed read.
    auto texts = db::query_texts(conn->get(), "SELECT COALESCE(ical_data, '') FROM events WHERE id = ?", event_id);
    if (texts) co_return texts->empty() ? std::string() : texts->front();
    error = texts.error().text();
  } else {
    error = conn.error().text();
  }
  logging::warn(kReplyLog, "[reply_put] 저장된 리소스 읽기 실패 — zone DB 의 VTIMEZONE 사용: id={} err={}", event_id, error);
  co_return std::string();
}

asio::awaitable<EtagResult> do_put(const caldav::client::SimpleWebDav& dav, const std::string& url, const std::string& body,
                                   const std::optional<std::string>& etag) {
  if (etag) {
    auto updated = co_await dav.put_update(url, body, kReplyIcsType, *etag);
    co_return updated;
  }
  // A resource already there is another client's copy: its 412 goes to the recovery below instead of being
  // overwritten by a create that heals itself.
  auto created = co_await dav.put_create_strict(url, body, kReplyIcsType);
  co_return created;
}

// Why the answer over the server's copy failed: `gone` when no copy stands at the address any more (another client
// moved or deleted it).
struct CopyFailure {
  std::string text;
  bool gone = false;
};

// Where the texts an answer sends are kept until an answer names the version that landed: a send answered by no
// status, a 5xx or a refusal may be what the server holds, and a later edit's 412 over it must find it ours.
struct Kept {
  db::pool::PoolHandle pool;
  // The key is made of the kind of rows, the calendar id and the uid, so an event followed into
  // another calendar gets a new key.
  caldav::unanswered_put::Key key;
};

// After a 412: the answer goes onto the server's current copy, once, under that copy's ETag. A copy holding a text of
// ours (one whose answer never came) is no one else's: the rows may hold an edit newer than it, still unsent, which
// laying the answer on that copy would drop while the rows claimed its version. The answer as the rows make it
// (`own_body`) goes over it instead.
asio::awaitable<std::expected<ReplyPutResult, CopyFailure>> answer_current_copy(
    const caldav::client::SimpleWebDav& dav, const std::string& url, std::string first_failure,
    const std::string& own_address, const ReplyAnswer& answer, const std::optional<std::string>& comment,
    const OrganizerAndAuthor& people, const std::string& master_id, const std::vector<std::string>& ours,
    const Kept& kept, const std::string& own_body) {
  auto current = co_await dav.get_with_etag(url);
  if (!current || current->status < 200 || current->status > 299) {
    logging::warn(kReplyLog, "[reply_put] 412 후 서버 사본 GET 실패 — 재시도 생략: event_id={} err={}", master_id,
                  current ? fmt::format("HTTP {}", current->status) : current.error());
    // Only a 404 or 410 says that the copy is gone. A GET that got no answer or ended in a 5xx
    // says nothing about it, and the new place is then not looked for.
    const bool gone = current && (current->status == 404 || current->status == 410);
    co_return std::unexpected(CopyFailure{std::move(first_failure), gone});
  }
  // If ours is empty, or the copy holds none of its texts, the copy counts as another client's,
  // and the answer is written into it so that its other content stays.
  const bool copy_ours =
      caldav::push_machine::newest_held(current->body, ours, caldav::push_machine::TextKind::calendar).has_value();
  auto body = copy_ours ? std::expected<std::string, std::string>(own_body)
                        : answer_server_copy(current->body, own_address, answer, comment, people.organizer, people.author);
  if (!body) {
    logging::warn(kReplyLog, "[reply_put] 412 후 서버 사본에 응답 적용 실패: event_id={} err={}", master_id, body.error());
    co_return std::unexpected(CopyFailure{std::move(first_failure)});
  }
  logging::info(kReplyLog, "[reply_put] 412 → 서버 사본에 응답을 얹어 한 번 더 PUT: event_id={} etag={}", master_id,
                current->etag.value_or("None"));
  // Kept before sending: if the connection drops after the server took the text, this record is
  // what lets a later run recognise it.
  co_await caldav::unanswered_put::before_put(kept.pool, kept.key, *body);
  EtagResult retried;
  if (current->etag) {
    auto updated = co_await dav.put_update(url, *body, kReplyIcsType, *current->etag);
    retried = std::move(updated);
  } else {
    // Nobody's copy may be overwritten blindly: without an ETag the write only creates.
    auto created = co_await dav.put_create_strict(url, *body, kReplyIcsType);
    retried = std::move(created);
  }
  if (!retried) {
    logging::warn(kReplyLog, "[reply_put] 412 재시도 PUT 실패: event_id={} err={}", master_id, retried.error());
    co_return std::unexpected(CopyFailure{std::move(retried.error().text)});
  }
  // The flag is true when the answer was laid on another client's copy. went_over is the ETag of
  // the copy that was replaced, and stays empty when the write was a create.
  ReplyPutResult landed{*retried, !copy_ours, std::move(*body)};
  landed.went_over = current->etag;
  co_return landed;
}

// The item is gone from its address: it follows where another client moved it, as an edit does, and the answer is
// laid on the copy there; the rows then stand at that place. Truly gone (or not to be followed), the failure stands.
asio::awaitable<std::expected<ReplyPutResult, CopyFailure>> answer_where_it_moved(
    db::pool::PoolHandle pool, caldav::client::DavCredentials creds, const caldav::client::SimpleWebDav& dav,
    const models::Event& master, std::string first_failure, const std::string& own_address, const ReplyAnswer& answer,
    const std::optional<std::string>& comment, const OrganizerAndAuthor& people, const std::vector<std::string>& ours,
    const std::string& own_body) {
  const auto followed = co_await brimlet::calendar::sync::follow_moved_event(pool, creds, master.calendar_id,
                                                                            master.url.value_or(""), master.uid);
  if (followed != brimlet::calendar::sync::Follow::followed) co_return std::unexpected(CopyFailure{std::move(first_failure)});
  // master still describes the old place, so the row is read again by its id. It must exist, have
  // an address and stand in another calendar; otherwise there is no new place to write to and the
  // first failure is reported.
  auto moved = co_await brimlet::calendar::storage::get_event(pool, master.id);
  if (!moved || !*moved || !(*moved)->url || (*moved)->calendar_id == master.calendar_id)
    co_return std::unexpected(CopyFailure{std::move(first_failure)});
  const models::Event& there = **moved;
  logging::info(kReplyLog, "[reply_put] 옮겨진 사본을 따라가 응답: event_id={} calendar_id={} url={}", master.id,
                there.calendar_id, *there.url);
  const std::string url = caldav::client::resolve_full_url(creds.base_url, *there.url);
  // The new place has its own key, while ours still holds the texts kept under the old one, so a
  // copy moved after an unanswered send can still be recognised.
  const Kept kept{pool, {caldav::unanswered_put::Rows::event_series, there.calendar_id, master.uid}};
  auto written = co_await answer_current_copy(dav, url, std::move(first_failure), own_address, answer, comment, people,
                                              master.id, ours, kept, own_body);
  if (written) written->moved = std::pair{there.calendar_id, *there.url};
  co_return written;
}

}  // namespace

// Attachments and alarms are not copied: the caller sets the master's attachments from a query of
// its own and passes the alarms beside each event.
caldav::ical::ParsedEvent db_event_to_parsed_event(const models::Event& row) {
  caldav::ical::ParsedEvent e;
  e.uid = row.uid;
  e.summary = row.summary;
  e.description = row.description;
  e.location = row.location;
  e.dtstart = row.dtstart;
  e.dtend = row.dtend;
  e.all_day = row.all_day;
  e.rrule = row.rrule;
  if (!row.status.empty()) e.status = row.status;
  e.duration = row.duration;
  e.event_timezone = row.event_timezone;
  e.event_end_timezone = row.event_end_timezone;
  e.exdate = row.exdate;
  e.rdate = row.rdate;
  e.organizer = row.organizer;
  e.organizer_cn = row.organizer_cn;
  e.recurrence_id = row.recurrence_id;
  e.color = row.color;
  e.transp = row.transp;
  e.classification = row.classification;
  // A negative stored number is skipped, because the cast would turn -1 into 4294967295.
  if (row.sequence >= 0) e.sequence = static_cast<std::uint32_t>(row.sequence);
  e.attendees = to_parsed_attendees(row.attendees);
  if (row.ni_author_email) e.ni_author = caldav::ical::CalendarAddress{*row.ni_author_email, row.ni_author_cn};
  return e;
}

// Adds the master's length to start in wall time: a master from 09:00 to 10:30 and the start
// 2025-03-04T23:00:00 give 2025-03-05T00:30:00, with a Z if utc is set. The result is nullopt when
// a text cannot be read or the sum leaves the years that can be written.
std::optional<std::string> start_plus_master_duration(std::string_view master_start, std::string_view master_end,
                                                      std::string_view start, bool utc) {
  const auto a = caldav::ical::parse_datetime_input(master_start);
  const auto b = caldav::ical::parse_datetime_input(master_end);
  const auto s = caldav::ical::parse_datetime_input(start);
  if (!a || !b || !s) return std::nullopt;
  // The parsed years have four digits, so neither the difference nor the sum comes near the representation's
  // limits; a sum past the year 9999 is refused instead of being written as a text no reader takes.
  const auto moved = s->wall + (b->wall - a->wall);
  return format_wall(moved, utc);
}

// Works on texts alone, without database or network. Events and alarms come from the server's text
// and not from the local rows, so that edits the rows have not seen are carried along; the caller
// adds the answer, the comment and the people.
std::expected<std::string, std::string> answer_server_copy(
    std::string_view server_text, std::string_view own_address, const ReplyAnswer& answer,
    const std::optional<std::string>& comment, const std::optional<caldav::ical::CalendarAddress>& organizer,
    const std::optional<caldav::ical::CalendarAddress>& author) {
  auto events = caldav::ical::parse_calendar_resource(server_text);
  // The master is the first event without a recurrence id. A resource holding only single
  // occurrences has none and is refused.
  auto master_at = std::find_if(events.begin(), events.end(), [](const auto& e) { return !e.recurrence_id; });
  if (master_at == events.end()) return std::unexpected(std::string("server copy has no master VEVENT"));
  // Copied before the erase, which invalidates the iterator; afterwards events holds the rest,
  // which are written as exceptions.
  caldav::ical::ParsedEvent master = *master_at;
  events.erase(master_at);
  if (!answer.recurrence_id) {
    // An answer for the series must change the user's entry in the master, so a failure there ends
    // the call; the same edit on an occurrence may fail without stopping it.
    auto edited = update_self_partstat(master.attendees, own_address, answer.partstat);
    if (!edited) return std::unexpected(edited.error());
    // The occurrences of the server's copy the user has not answered take the series' answer.
    for (auto& e : events)
      if (answer.unanswered_occurrences && awaits_answer(e.attendees, own_address))
        (void)update_self_partstat(e.attendees, own_address, answer.partstat);
  } else {
    // Two writers may give one occurrence's id in different forms, so the ids are compared within
    // the series' frame and not as text.
    const auto frame = caldav::ical::series_frame(master.dtstart, master.event_timezone, master.all_day);
    auto target = std::find_if(events.begin(), events.end(), [&](const auto& e) {
      return e.recurrence_id &&
             caldav::ical::same_occurrence(*e.recurrence_id, std::nullopt, *answer.recurrence_id, std::nullopt, frame);
    });
    if (target == events.end()) {
      // The server's copy has no exception for this occurrence, so one is made from the master: it
      // inherits text and attendees, starts at the occurrence's own place in the series and takes
      // the master's length. For a master from 09:00 to 10:00 and the id 2025-03-04T09:00:00 the
      // end is 2025-03-04T10:00:00.
      caldav::ical::ParsedEvent occurrence = master;
      occurrence.recurrence_id = answer.recurrence_id;
      occurrence.dtstart = *answer.recurrence_id;
      if (master.dtend)
        occurrence.dtend = start_plus_master_duration(master.dtstart, *master.dtend, *answer.recurrence_id,
                                                      master.dtend->ends_with('Z'))
                               .value_or(*master.dtend);
      // One occurrence must not repeat: the rule and its date lists belong to the master, and left
      // here they would describe a second series.
      occurrence.rrule.reset();
      occurrence.exdate.reset();
      occurrence.rdate.reset();
      occurrence.attachments.clear();
      events.push_back(std::move(occurrence));
      // push_back may move the storage, so target is taken anew from the end.
      target = std::prev(events.end());
    }
    // Only the target's attendees change; the master keeps its status, and so do the other
    // exceptions.
    auto edited = update_self_partstat(target->attendees, own_address, answer.partstat);
    if (!edited) return std::unexpected(edited.error());
  }
  std::vector<std::pair<caldav::ical::ParsedEvent, caldav::ical::Alarms>> exceptions;
  for (auto& e : events) {
    // The alarms are found by the recurrence id, so they are read before e is moved from in the
    // next statement.
    auto alarms = caldav::ical::extract_alarm_seconds(server_text, e.recurrence_id);
    exceptions.emplace_back(std::move(e), caldav::ical::Alarms(std::move(alarms)));
  }
  const caldav::ical::Alarms master_alarms(caldav::ical::extract_alarm_seconds(server_text, std::nullopt));
  auto body = caldav::ical::to_ical_reply_vcalendar(master, master_alarms, exceptions, own_address, comment, organizer,
                                                    author, server_text);
  if (!body) return std::unexpected(body.error().debug());
  return std::move(*body);
}

asio::awaitable<std::expected<ReplyPutResult, std::string>> perform_caldav_reply_put(
    db::pool::PoolHandle pool, std::string account_id, models::Event master, std::vector<models::Event> exceptions,
    std::string own_address, std::optional<std::string> comment, ReplyAnswer answer) {
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) {
    logging::warn(kReplyLog, "[reply_put] get_dav_credentials 실패: {}", creds.error());
    co_return std::unexpected("get_dav_credentials 실패: " + creds.error());
  }
  const std::string href = master.url.value_or("");
  if (href.empty()) {
    logging::warn(kReplyLog, "[reply_put] event url 이 비어 있음: event_id={}", master.id);
    co_return std::unexpected("event url 이 비어 있음: event_id=" + master.id);
  }
  const std::string url = caldav::client::resolve_full_url(creds->base_url, href);
  logging::info(kReplyLog, "[reply_put] event_id={} url={} etag={} uid={} exceptions={} my_email={}", master.id, url,
                master.etag.value_or("None"), master.uid, exceptions.size(), own_address);
  for (std::size_t i = 0; i < exceptions.size(); ++i) {
    const auto& x = exceptions[i];
    logging::info(kReplyLog, "[reply_put]   exception[{}] id={} recurrence_id={} dtstart={} dtend={} attendees=[{}]", i,
                  x.id, x.recurrence_id.value_or(""), x.dtstart, x.dtend.value_or(""), attendee_digest(x.attendees));
  }
  logging::info(kReplyLog, "[reply_put]   master dtstart={} dtend={} attendees=[{}]", master.dtstart,
                master.dtend.value_or(""), attendee_digest(master.attendees));

  caldav::ical::ParsedEvent parsed_master = db_event_to_parsed_event(master);
  // The parsed list keeps the order of exceptions, since the repair and the pairing with alarms go
  // by index.
  std::vector<caldav::ical::ParsedEvent> parsed_exceptions;
  parsed_exceptions.reserve(exceptions.size());
  for (const auto& x : exceptions) parsed_exceptions.push_back(db_event_to_parsed_event(x));
  auto attachments = co_await existing_event_attachments(pool, master.id);
  if (attachments) parsed_master.attachments = std::move(*attachments);

  auto people = co_await resolve_organizer_and_author(pool, account_id, master.organizer, true);
  if (!people) co_return std::unexpected("resolve_organizer_and_author 실패: " + people.error().debug_text());

  // Runs on the parsed copies before they are moved into with_alarms; any later, the correction
  // would miss the body.
  co_await repair_exception_ends(pool, master, exceptions, parsed_exceptions);

  std::vector<std::pair<caldav::ical::ParsedEvent, caldav::ical::Alarms>> with_alarms;
  for (std::size_t i = 0; i < exceptions.size(); ++i)
    with_alarms.emplace_back(std::move(parsed_exceptions[i]), caldav::ical::Alarms(exceptions[i].alarms));
  const std::string stored = co_await stored_resource_text(pool, master.id);
  auto body = caldav::ical::to_ical_reply_vcalendar(parsed_master, caldav::ical::Alarms(master.alarms), with_alarms,
                                                    own_address, comment, people->organizer, people->author, stored);
  if (!body) {
    logging::warn(kReplyLog, "[reply_put] ical reply 생성 실패: {}", body.error().debug());
    co_return std::unexpected("ical reply 생성 실패: " + body.error().debug());
  }
  logging::info(kReplyLog, "[reply_put] body {} bytes", body->size());
  logging::debug(kReplyLog, "[reply_put] body:\n{}", *body);

  caldav::client::SimpleWebDav dav(creds->email, creds->auth, brimlet::calendar::sync::current_transport()->requests);
  // A row holding an unsent edit (a refused one too) keeps the version it stands on as its last known ETag: the
  // answer goes over that version, never as a create where the program has written.
  std::optional<std::string> base = master.etag;
  // A row without an ETag does not yet mean a create: do_put creates only if the precondition has
  // no stored ETag either.
  if (!base) {
    auto pre = co_await brimlet::calendar::storage::event_put_precondition(pool, master.id);
    base = std::move(pre.stored_etag);
  }
  logging::info(kReplyLog, "[reply_put] PUT 시도: event_id={} etag={}", master.id, base.value_or("None"));
  const Kept kept{pool, {caldav::unanswered_put::Rows::event_series, master.calendar_id, master.uid}};
  co_await caldav::unanswered_put::before_put(pool, kept.key, *body);
  auto put = co_await do_put(dav, url, *body, base);
  std::expected<ReplyPutResult, std::string> result;
  if (put) {
    // The body is moved only on success, because the 412 path below still needs it as own_body.
    result = ReplyPutResult{*put, false, std::move(*body)};
    result->went_over = base;
  } else if (put.error().status == 412) {
    logging::warn(kReplyLog, "[reply_put] 412: event_id={} etag={}", master.id, master.etag.value_or("None"));
    // A copy holding a text of ours the server answered without naming its version is our own write.
    auto ours = co_await caldav::unanswered_put::kept(pool, kept.key);
    auto recovered = co_await answer_current_copy(dav, url, put.error().text, own_address, answer, comment, *people,
                                                  master.id, ours, kept, *body);
    // The new place is looked for once, and only when the copy is gone; a copy that could not be
    // read or answered keeps its failure.
    if (!recovered && recovered.error().gone) {
      auto followed = co_await answer_where_it_moved(pool, *creds, dav, master, std::move(recovered.error().text),
                                                     own_address, answer, comment, *people, ours, *body);
      recovered = std::move(followed);
    }
    if (recovered)
      result = std::move(*recovered);
    else
      result = std::unexpected(std::move(recovered.error().text));
  } else {
    result = std::unexpected(put.error().text);
  }
  if (!result) {
    logging::warn(kReplyLog, "[reply_put] CalDAV PUT 실패 (로컬 row 변경 없음): {} event_id={}", result.error(), master.id);
    co_return result;
  }
  const std::string written_url =
      result->moved ? caldav::client::resolve_full_url(creds->base_url, result->moved->second) : url;
  // The version the write's own answer named is the one of the text it took, whatever a later HEAD finds.
  if (result->server_copy_answered) {
    // copy_etag is taken before the HEAD below can replace etag. For a body made from the rows it
    // is not set here.
    result->copy_etag = result->etag;
    result->base_url = creds->base_url;
  }
  // The HEAD cannot fail the answer, which has landed by now: if it fails or names no ETag, the
  // one from the PUT stays.
  auto head = co_await dav.head_etag(written_url);
  if (!head) {
    logging::debug(kReplyLog, "[reply_put] 최종 HEAD 실패: {}", head.error());
  } else if (!*head) {
    logging::debug(kReplyLog, "[reply_put] 최종 HEAD 에 ETag 없음");
  } else {
    if (result->etag != *head)
      logging::info(kReplyLog, "[reply_put] 최종 ETag 를 HEAD 에서 취함: put={} head={}", result->etag.value_or("None"),
                    **head);
    result->etag = *head;
  }
  logging::info(kReplyLog, "[reply_put] CalDAV PUT 성공: etag={} event_id={}", result->etag.value_or("None"), master.id);
  co_return result;
}

asio::awaitable<std::expected<ReplyPutResult, error::IpcError>> reply_put_awaited(
    db::pool::PoolHandle pool, std::string account_id, models::Event master, std::vector<models::Event> exceptions,
    std::string own_address, std::optional<std::string> comment, ReplyAnswer answer) {
  // Copied now, since master is moved into the coroutine below and the log line at the end needs
  // the id.
  const std::string master_id = master.id;
  auto& clock = brimlet::calendar::sync::current_transport()->time();
  // Two layers come back: the outer one is empty on a timeout, the inner one holds the run's own
  // failure. The limit is measured on the transport's clock.
  auto timed = co_await rt::with_timeout(
      perform_caldav_reply_put(std::move(pool), std::move(account_id), std::move(master), std::move(exceptions),
                               std::move(own_address), std::move(comment), std::move(answer)),
      std::chrono::seconds(kReplyLimitSeconds), clock);
  std::string failure;
  if (!timed) {
    failure = fmt::format("RSVP REPLY PUT 타임아웃 — {}초 내 응답 없음", kReplyLimitSeconds);
  } else if (!*timed) {
    failure = std::move(timed->error());
  } else {
    co_return std::move(**timed);
  }
  logging::warn(kReplyLog, "[IPC] update_attendee_partstat RSVP 전송 실패 — 로컬 row 변경 없음: event_id={} err={}",
                master_id, failure);
  // Both causes get the same error code; the detail text tells them apart.
  co_return std::unexpected(error::IpcError::network_with_detail("error.calendar.rsvp_send_failed", std::move(failure)));
}

}  // namespace brimlet::commands::calendar
