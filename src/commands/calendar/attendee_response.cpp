#include "commands/calendar/attendee_response.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "account/manager.h"
#include "account/sync_profile.h"
#include "caldav/ical/partstat.h"
#include "caldav/verdict_rows.h"
#include "calendar/coverage.h"
#include "calendar/exceptions.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/events.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/side_columns.h"
#include "calendar/storage/clock.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/pass.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_answer.h"
#include "commands/calendar/occurrence_rows.h"
#include "commands/calendar/push_turn.h"
#include "commands/calendar/reply_put.h"
#include "commands/calendar/request_frame.h"
#include "commands/calendar/write_guards.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/json_fields.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kAnswerLog = "brimlet_desktop_lib::commands::calendar::attendee_response";
constexpr auto kTurnWait = std::chrono::seconds(10);
namespace models = brimlet::calendar::models;
namespace storage = brimlet::calendar::storage;
namespace pq = caldav::push_queue;
using caldav::ical::PartstatValue;
using Answered = std::expected<AnswerResult, error::IpcError>;

std::string request_text(const nlohmann::json& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end()) ::brimlet::mail::json_fields::refuse("missing field `" + std::string(key) + "`");
  if (!it->is_string()) ::brimlet::mail::json_fields::refuse("invalid type for `" + std::string(key) + "`: expected a string");
  return it->get<std::string>();
}

std::optional<std::string> request_opt_text(const nlohmann::json& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ::brimlet::mail::json_fields::refuse("invalid type for `" + std::string(key) + "`: expected a string");
  return it->get<std::string>();
}

asio::awaitable<std::expected<models::Event, error::IpcError>> read_event(db::pool::PoolHandle pool, std::string id) {
  auto read = co_await storage::get_event(pool, id);
  // A failed read says nothing of the row: only a read that found none is the page's unknown id.
  if (!read) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", read.error()));
  if (!*read)
    co_return std::unexpected(error::IpcError::not_found_with_detail("error.calendar.event_not_found",
                                                                     "no event row with id " + id));
  co_return std::move(**read);
}

error::IpcError keyed_validation(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  if (keyed.detail) return error::IpcError::validation_with_detail(std::move(keyed.key), std::move(*keyed.detail));
  return error::IpcError::validation(std::move(keyed.key));
}

struct AnswerTurn {
  pq::PushTicket ticket;
  pq::PrevOutcome previous;
};

// The resource's write-order turn for the event as first read. The previous outcome is handed on at once, so that
// any failure before the server write passes it along unchanged.
asio::awaitable<std::expected<AnswerTurn, error::IpcError>> take_answer_turn(const models::Event& first) {
  auto ticket = pq::reserve(pq::push_key("event", first.calendar_id, first.uid));
  auto& clock = brimlet::calendar::sync::current_transport()->time();
  auto previous = co_await wait_push_turn(ticket, clock.now() + kTurnWait, "rsvp", clock);
  if (!previous) co_return std::unexpected(std::move(previous.error()));
  ticket.set_outcome(*previous);
  co_return AnswerTurn{std::move(ticket), std::move(*previous)};
}

// The push columns of every row of the resource after an accepted answer, as the push machine decides them, on the
// caller's connection in the transaction of the answer's own columns. `read` holds the version each row was read
// with (an answered row's: the one its answer was written over). Each row holds the whole resource text, which any
// later edit of a row is laid over.
std::expected<void, error::IpcError> record_answer_on(db::Connection& conn, const models::Event& master,
                                                      const caldav::verdict_rows::ReadRows& read,
                                                      const std::optional<std::string>& etag,
                                                      const std::optional<std::string>& text,
                                                      const std::optional<std::string>& went_over) {
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, master.calendar_id, master.uid};
  // The rows hold no text of the answer to send again: sending them could not learn where it landed. A row a pull
  // wrote meanwhile at the version the answer went over takes what landed as well.
  const auto verdict = caldav::push_machine::acknowledged(etag, true, went_over);
  auto applied = caldav::verdict_rows::apply_on(conn, key, verdict, read, storage::now_text(), text);
  if (!applied)
    return std::unexpected(error::IpcError::internal_with_detail("error.calendar.partstat_save_failed", applied.error()));
  if (applied->stamped < static_cast<std::int64_t>(read.rows.size()))
    logging::info(kAnswerLog, "[answer] etag stamp 보류 — PUT 왕복 중 행 변경 감지: uid={}", master.uid);
  return {};
}

// The answer went onto the server's newer copy: the rows take that copy, the answer in it, as a pull stores one, so
// that an edit made next goes over the version the server holds and not under the one the answer replaced (whose
// 412 would meet our own answer and take it for another client's copy). Rows edited meanwhile keep their edit (the
// store replaces only rows holding no unsent edit); a copy that cannot be stored leaves the rows for the next pull.
asio::awaitable<void> take_answered_copy_on(db::Connection& conn, const models::Event& master, const ReplyPutResult& written) {
  if (!written.server_copy_answered || !written.copy_etag || !master.url) co_return;
  caldav::client::DavResource resource{*master.url, *written.copy_etag, written.text};
  auto stored = co_await brimlet::calendar::sync::collection_pull::store_resource_on(
      conn, master.calendar_id, master.account_id, written.base_url, std::move(resource), true);
  if (!stored)
    logging::warn(kAnswerLog, "[answer] 서버 사본에 얹은 응답 저장 실패 — 다음 sync 가 받는다: uid={} err={}", master.uid,
                  stored.error());
}

// The answer followed the item where another client moved it: the rows stand at that place now, under the version
// that follow gave them (the program's own step, not an edit made while the answer was on the wire), and the answer
// is recorded there.
asio::awaitable<std::expected<void, error::IpcError>> stand_where_moved(db::pool::PoolHandle pool,
                                                                        const ReplyPutResult& written,
                                                                        models::Event& master,
                                                                        std::vector<storage::RowStamp>& snapshot,
                                                                        std::vector<models::Event*> rows) {
  if (!written.moved) co_return std::expected<void, error::IpcError>{};
  master.calendar_id = written.moved->first;
  master.url = written.moved->second;
  auto stamps = co_await storage::get_event_rows_updated_at(pool, master.calendar_id, master.uid);
  if (!stamps)
    co_return std::unexpected(error::IpcError::internal_with_detail("error.calendar.partstat_save_failed", stamps.error()));
  snapshot = std::move(*stamps);
  for (models::Event* row : rows) {
    row->calendar_id = master.calendar_id;
    row->url = master.url;
    auto stamp = std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& s) { return s.id == row->id; });
    if (stamp != snapshot.end()) row->updated_at = stamp->updated_at;
  }
  co_return std::expected<void, error::IpcError>{};
}

// The row `id` counted as read at `updated_at`, whatever version the snapshot found it at.
void read_at(caldav::verdict_rows::ReadRows& read, const std::string& id, const std::string& updated_at) {
  auto it = std::find_if(read.rows.begin(), read.rows.end(), [&](const auto& r) { return r.first == id; });
  if (it == read.rows.end())
    read.rows.emplace_back(id, updated_at);
  else
    it->second = updated_at;
}

// The occurrence as a new exception row: the master's copy starting at the recurrence id, its duration kept.
models::Event new_exception_from(const models::Event& master, const std::string& recurrence_id) {
  models::Event target = master;
  target.recurrence_id = recurrence_id;
  target.original_event_id = master.id;
  target.dtstart = recurrence_id;
  target.rrule.reset();
  if (master.dtend) {
    auto end = recompute_exception_dtend(master.dtstart, *master.dtend, recurrence_id);
    if (end) {
      target.dtend = std::move(*end);
    } else {
      logging::warn(kAnswerLog,
                    "[update_attendee_partstat scope=this] dtend 재계산 불가 (date-time 파싱 실패) — master dtend 유지: "
                    "dtstart={} dtend={} recurrence_id={}",
                    master.dtstart, *master.dtend, recurrence_id);
    }
  }
  return target;
}

asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> stored_ical_text(db::pool::PoolHandle pool,
                                                                                             std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(error::IpcError::from_database_failure(conn.error().text()));
  auto stmt = conn->get().prepare("SELECT ical_data FROM events WHERE id = ?");
  if (!stmt) co_return std::unexpected(error::IpcError::from_database_failure(stmt.error().text()));
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(error::IpcError::from_database_failure(row.error().text()));
  if (!*row) co_return std::optional<std::string>();
  co_return stmt->column_optional_text(0);
}

storage::EventValues values_of(const models::Event& row, std::string attendees_json, std::optional<std::string> ical) {
  storage::EventValues v;
  v.calendar_id = row.calendar_id;
  v.account_id = row.account_id;
  v.uid = row.uid;
  v.dtstart = row.dtstart;
  v.etag = row.etag;
  v.url = row.url;
  v.summary = row.summary;
  v.description = row.description;
  v.location = row.location;
  v.dtend = row.dtend;
  v.rrule = row.rrule;
  v.status = row.status.empty() ? std::optional<std::string>() : std::optional(row.status);
  v.ical_data = std::move(ical);
  v.duration = row.duration;
  v.event_timezone = row.event_timezone;
  v.exdate = row.exdate;
  v.rdate = row.rdate;
  v.organizer = row.organizer;
  v.organizer_cn = row.organizer_cn;
  v.color = row.color;
  v.transp = row.transp;
  v.classification = row.classification;
  v.attendees_json = std::move(attendees_json);
  v.ni_author_email = row.ni_author_email;
  v.ni_author_cn = row.ni_author_cn;
  v.all_day = row.all_day;
  v.dirty = true;
  v.sequence = row.sequence;
  return v;
}

// A row's answer as the server now holds it, guarded against an edit made while the answer was on the wire: the
// number of rows changed (none when the row was edited meanwhile). Its version and push columns are the push
// machine's, written after it in the same transaction.
db::DbResult<std::int64_t> store_answer(db::Connection& conn, const models::Event& row, const std::string& own,
                                        const std::optional<std::string>& went_over) {
  // A row a pull wrote meanwhile, clean at the version the answer's write went over, holds nothing that write did
  // not carry (the pull stored a landing of the answer itself, say): it takes the answer as the server now holds it.
  return db::execute(conn,
                     "UPDATE events SET attendees_json = ?, self_partstat = ?, transp = ? WHERE id = ? AND "
                     "(updated_at = ? OR (? IS NOT NULL AND etag = ? AND dirty = 0 AND deleted = 0))",
                     storage::attendees_to_json_from_event_attendees(row.attendees),
                     storage::compute_self_partstat(row.attendees, own), row.transp, row.id, row.updated_at, went_over,
                     went_over);
}

// The text the rows take with the answer: the server's, once they claim its ETag; otherwise they keep theirs until
// the next sync brings the server's copy.
std::optional<std::string> answered_text(ReplyPutResult& written, const std::optional<std::string>& etag) {
  if (!etag) return std::nullopt;
  return std::move(written.text);
}

// One occurrence of a CalDAV series.
asio::awaitable<Answered> respond_partstat_this(db::pool::PoolHandle pool, OptApp app, UpdateAttendeePartstatRequest r) {
  auto writable = co_await ensure_calendar_writable(pool, r.account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto account = co_await account::manager::get_account(pool, r.account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  const std::string own = account->email;
  auto first = co_await read_event(pool, r.event_id);
  if (!first) co_return std::unexpected(std::move(first.error()));

  auto turn = co_await take_answer_turn(*first);
  if (!turn) co_return std::unexpected(std::move(turn.error()));

  auto fresh = co_await read_event(pool, r.event_id);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  models::Event master = std::move(*fresh);
  if (!r.occurrence_recurrence_id)
    co_return std::unexpected(error::IpcError::validation("error.calendar.partstat_recurrence_id_required"));
  auto named = co_await check_series_occurrence(pool, master, *r.occurrence_recurrence_id);
  if (!named) co_return std::unexpected(std::move(named.error()));
  // The occurrence as the series names it (a UTC form of a zoned series' occurrence is its wall time there), and
  // its exception row whatever form that row's id has.
  const std::string recurrence_id =
      caldav::ical::occurrence_in_frame(*r.occurrence_recurrence_id, std::nullopt, series_frame_of(master))
          .value_or(*r.occurrence_recurrence_id);

  auto found = co_await find_occurrence_exception(pool, master, recurrence_id);
  if (!found)
    co_return std::unexpected(error::IpcError::internal_with_detail("error.calendar.find_exception_failed", found.error()));
  const bool existed = found->has_value();
  models::Event target = existed ? **found : new_exception_from(master, recurrence_id);
  auto applied = apply_partstat_to_event(target, own, r.partstat);
  if (!applied) co_return std::unexpected(keyed_validation(std::move(applied.error())));
  std::string attendees_json = storage::attendees_to_json_from_event_attendees(target.attendees);

  auto exceptions = co_await storage::get_exception_events(pool, master.calendar_id, master.uid);
  if (!exceptions)
    co_return std::unexpected(
        error::IpcError::internal_with_detail("error.calendar.partstat_exceptions_failed", exceptions.error()));
  auto same = std::find_if(exceptions->begin(), exceptions->end(),
                           [&](const models::Event& e) { return e.recurrence_id == target.recurrence_id; });
  if (same != exceptions->end()) {
    *same = target;
  } else {
    exceptions->push_back(target);
  }
  auto snapshot = co_await storage::get_event_rows_updated_at(pool, master.calendar_id, master.uid);
  if (!snapshot)
    co_return std::unexpected(error::IpcError::internal_with_detail("error.calendar.partstat_save_failed", snapshot.error()));
  turn->ticket.set_outcome(rsvp_handoff(turn->previous));

  ReplyAnswer answer{r.partstat, recurrence_id};
  auto written = co_await reply_put_awaited(pool, r.account_id, master, *exceptions, own, r.comment, std::move(answer));
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<models::Event*> placed_rows{&target};
  auto placed = co_await stand_where_moved(pool, *written, master, *snapshot, std::move(placed_rows));
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  // An answer that landed on a newer server copy leaves the local rows behind it: no ETag is claimed, so that the
  // next sync brings that copy.
  const std::optional<std::string> etag = written->claimed_etag();
  const std::optional<std::string> text = answered_text(*written, etag);
  // Only rows that claim what landed stand on the version it went over.
  const std::optional<std::string> went_over = etag ? written->went_over : std::nullopt;

  // Without the server's text, a new exception row starts with the master's stored text; the next sync brings the
  // server's.
  const std::string text_source = existed ? target.id : master.id;
  auto ical = co_await stored_ical_text(pool, text_source);
  if (!ical) co_return std::unexpected(std::move(ical.error()));
  if (text) *ical = *text;
  std::string exception_id;
  {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(error::IpcError::from_database_failure(tx.error().text()));
    auto saved = storage::save_event_with_recurrence_on_conn(tx->conn(), values_of(target, attendees_json, *ical),
                                                             target.recurrence_id, target.original_event_id);
    if (!saved)
      co_return std::unexpected(
          error::IpcError::internal_with_detail("error.calendar.partstat_save_exception_failed", saved.error()));
    auto version = db::query_texts(tx->conn(), "SELECT updated_at FROM events WHERE id = ?", *saved);
    if (!version || version->empty())
      co_return std::unexpected(error::IpcError::internal_with_detail(
          "error.calendar.partstat_save_exception_failed", version ? "saved row not found" : version.error().text()));
    auto read = storage::read_rows(*snapshot);
    read_at(read, *saved, version->front());
    auto recorded = record_answer_on(tx->conn(), master, read, etag, text, went_over);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_await take_answered_copy_on(tx->conn(), master, *written);
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(error::IpcError::from_database_failure(committed.error().text()));
    exception_id = *saved;
  }
  // The occurrence now shows its exception row, and with it the answer, without waiting for the next sync. The
  // master as stamped just now: the expansion writes only over the version it read.
  auto stamped = co_await storage::get_event(pool, master.id);
  if (stamped && *stamped) {
    const auto range = brimlet::calendar::coverage::expansion_range_for(master.account_id).to_ical();
    auto expanded = co_await brimlet::calendar::recurrence::expand_event_instances(pool, std::move(**stamped),
                                                                                   range.first, range.second);
    if (!expanded)
      logging::warn(kAnswerLog, "[update_attendee_partstat scope=this] 인스턴스 재확장 실패 (master_id={}): {}",
                    master.id, expanded.error());
  }
  emit_calendar_changed(app, r.account_id);
  logging::info(kAnswerLog, "[IPC] update_attendee_partstat scope=this 완료: event_id={} exception_id={} etag={}",
                master.id, exception_id, etag.value_or("None"));
  co_return AnswerResult{master.id, exception_id};
}

}  // namespace

void from_json(const nlohmann::json& in, UpdateAttendeePartstatRequest& out) {
  ::brimlet::mail::json_fields::require_object(in, "request");
  UpdateAttendeePartstatRequest r;
  r.account_id = request_text(in, "account_id");
  r.event_id = request_text(in, "event_id");
  r.occurrence_recurrence_id = request_opt_text(in, "occurrence_recurrence_id");
  const std::string scope = request_text(in, "scope");
  if (scope == "all") {
    r.scope = PartstatScope::All;
  } else if (scope == "this") {
    r.scope = PartstatScope::This;
  } else {
    ::brimlet::mail::json_fields::refuse("unknown variant `" + scope + "`, expected `all` or `this`");
  }
  auto partstat = caldav::ical::partstat_from_word(request_text(in, "partstat"));
  if (!partstat) ::brimlet::mail::json_fields::refuse(partstat.error());
  r.partstat = *partstat;
  r.comment = request_opt_text(in, "comment");
  out = std::move(r);
}

nlohmann::ordered_json to_json(const AnswerResult& result) {
  nlohmann::ordered_json out;
  out["event_id"] = result.event_id;
  out["exception_event_id"] = result.exception_event_id ? nlohmann::ordered_json(*result.exception_event_id) : nullptr;
  return out;
}

asio::awaitable<std::expected<void, error::IpcError>> ensure_rsvp_not_delegated(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string event_id) {
  auto event = co_await read_event(pool, event_id);
  if (!event) co_return std::unexpected(std::move(event.error()));
  auto identity = co_await event_calendar_identity(pool, account_id, event->calendar_id);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (!*identity || (*identity)->identity_email == (*identity)->account_email) co_return std::expected<void, error::IpcError>{};
  logging::warn(kAnswerLog, "[IPC] 위임된 캘린더의 RSVP 거절: account_id={} event_id={}", account_id, event_id);
  co_return std::unexpected(error::IpcError::validation("error.calendar.attendee_copy_owner_only"));
}

asio::awaitable<Answered> update_attendee_partstat(db::pool::PoolHandle pool, OptApp app, UpdateAttendeePartstatRequest r) {
  logging::debug(kAnswerLog, "[IPC] update_attendee_partstat: account_id={} event_id={} scope={} partstat={}",
                 r.account_id, r.event_id, debug_name(r.scope), debug_name(r.partstat));
  const bool gmail = co_await account::manager::is_gmail_account(pool, r.account_id);
  if (gmail) {
    std::optional<std::string> recurrence_id;
    if (r.scope == PartstatScope::This) {
      if (!r.occurrence_recurrence_id)
        co_return std::unexpected(error::IpcError::validation("error.calendar.partstat_recurrence_id_required"));
      auto master = co_await read_event(pool, r.event_id);
      if (!master) co_return std::unexpected(std::move(master.error()));
      auto named = co_await check_series_occurrence(pool, *master, *r.occurrence_recurrence_id);
      if (!named) co_return std::unexpected(std::move(named.error()));
      recurrence_id = r.occurrence_recurrence_id;
    }
    auto answered = co_await respond_partstat_gmail(pool, app, r.account_id, r.event_id, std::move(recurrence_id),
                                                    r.partstat, r.comment);
    co_return answered;
  }
  auto mine = co_await ensure_rsvp_not_delegated(pool, r.account_id, r.event_id);
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  if (r.scope == PartstatScope::All) {
    auto answered = co_await respond_partstat_all(pool, app, r.account_id, r.event_id, r.partstat, r.comment);
    co_return answered;
  }
  auto answered = co_await respond_partstat_this(pool, app, std::move(r));
  co_return answered;
}

asio::awaitable<Answered> respond_partstat_all(db::pool::PoolHandle pool, OptApp app, std::string account_id,
                                               std::string event_id, PartstatValue partstat,
                                               std::optional<std::string> comment) {
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    auto answered = co_await respond_partstat_gmail(pool, app, account_id, event_id, std::nullopt, partstat, comment);
    co_return answered;
  }
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto account = co_await account::manager::get_account(pool, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  const std::string own = account->email;
  auto first = co_await read_event(pool, event_id);
  if (!first) co_return std::unexpected(std::move(first.error()));

  auto turn = co_await take_answer_turn(*first);
  if (!turn) co_return std::unexpected(std::move(turn.error()));

  auto fresh = co_await read_event(pool, event_id);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  models::Event master = std::move(*fresh);
  auto applied = apply_partstat_to_event(master, own, partstat);
  if (!applied) co_return std::unexpected(keyed_validation(std::move(applied.error())));

  auto exceptions = co_await storage::get_exception_events(pool, master.calendar_id, master.uid);
  if (!exceptions)
    co_return std::unexpected(
        error::IpcError::internal_with_detail("error.calendar.partstat_exceptions_failed", exceptions.error()));
  // The series' answer covers the occurrences the user has not answered; one the user answered keeps its answer.
  std::vector<const models::Event*> also_answered;
  for (auto& x : *exceptions)
    if (awaits_answer(x, own) && apply_partstat_to_event(x, own, partstat)) also_answered.push_back(&x);
  auto snapshot = co_await storage::get_event_rows_updated_at(pool, master.calendar_id, master.uid);
  if (!snapshot)
    co_return std::unexpected(error::IpcError::internal_with_detail("error.calendar.partstat_save_failed", snapshot.error()));
  turn->ticket.set_outcome(rsvp_handoff(turn->previous));

  ReplyAnswer answer{partstat, std::nullopt, true};
  auto written = co_await reply_put_awaited(pool, account_id, master, *exceptions, own, comment, std::move(answer));
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<models::Event*> placed_rows{&master};
  for (auto& x : *exceptions) placed_rows.push_back(&x);
  auto placed = co_await stand_where_moved(pool, *written, master, *snapshot, std::move(placed_rows));
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  const std::optional<std::string> etag = written->claimed_etag();
  const std::optional<std::string> text = answered_text(*written, etag);
  // Only rows that claim what landed stand on the version it went over.
  const std::optional<std::string> went_over = etag ? written->went_over : std::nullopt;

  {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(error::IpcError::from_database_failure(tx.error().text()));
    std::vector<const models::Event*> answered_rows{&master};
    answered_rows.insert(answered_rows.end(), also_answered.begin(), also_answered.end());
    auto read = storage::read_rows(*snapshot);
    for (const models::Event* row : answered_rows) {
      auto changed = store_answer(tx->conn(), *row, own, went_over);
      if (!changed)
        co_return std::unexpected(
            error::IpcError::internal_with_detail("error.calendar.partstat_save_failed", changed.error().text()));
      if (*changed == 0)
        logging::warn(kAnswerLog, "[respond_partstat_all] PUT 왕복 중 재편집 감지 — 로컬 쓰기 보류: event_id={}", row->id);
      read_at(read, row->id, row->updated_at);
    }
    auto recorded = record_answer_on(tx->conn(), master, read, etag, text, went_over);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_await take_answered_copy_on(tx->conn(), master, *written);
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(error::IpcError::from_database_failure(committed.error().text()));
  }
  emit_calendar_changed(app, account_id);
  logging::info(kAnswerLog, "[respond_partstat_all] 완료: event_id={} etag={}", master.id, etag.value_or("None"));
  co_return AnswerResult{master.id, std::nullopt};
}

}  // namespace brimlet::commands::calendar
