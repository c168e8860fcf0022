// Moving a CalDAV event, or a whole series with its exceptions (one resource), to another calendar of its
// account: one MOVE (or a PUT at the target for an event that never reached the server) in the source resource's
// turn, after an unsent edit was pushed to the old place, then every row of the resource in one UPDATE. An event
// that shares its resource with other events leaves it by a copy at the target and a rewrite of the source; on a
// server without MOVE the resource goes by a copy at the target and a delete of the source.
#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/ical/vevent_writer.h"
#include "caldav/ical/zone_blocks.h"
#include "caldav/unanswered_put.h"
#include "calendar/exceptions.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/push_columns.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/shared_move.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/move_commands.h"
#include "commands/calendar/move_flush.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/write_guards.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kMoveEventLog = "brimlet_desktop_lib::commands::calendar::move_event";
namespace vstore = brimlet::calendar::storage;
namespace veq = caldav::push_queue;

// Yields the iCalendar text to create at the target. The row's stored text wins, since it can hold
// properties the event's fields do not; only without one is a body built from the fields.
asio::awaitable<Checked<std::string>> event_body_for_target(db::pool::PoolHandle pool, std::string account_id,
                                                            brimlet::calendar::models::Event event) {
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    // COALESCE turns a NULL text into an empty one, so a row without text and a row that is gone
    // both fall through to the body built from the fields.
    auto stored = db::query_texts(conn->get(), "SELECT COALESCE(ical_data, '') FROM events WHERE id = ?", event.id);
    if (!stored)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stored.error().text()));
    // A text stored before zones were written gets the ones it names.
    if (!stored->empty() && !stored->front().empty()) co_return caldav::ical::with_zone_blocks(stored->front());
  }
  const auto attendees = to_parsed_attendees(event.attendees);
  // The lookup is told whether the event has attendees. Its failure ends the move here, before
  // anything is sent to the server.
  auto people = co_await resolve_organizer_and_author(pool, account_id, event.organizer, !attendees.empty());
  if (!people) co_return std::unexpected(std::move(people.error()));
  caldav::ical::EventFields fields;
  fields.uid = event.uid;
  fields.summary = event.summary.value_or("");
  fields.dtstart = event.dtstart;
  fields.dtend = event.dtend;
  fields.location = event.location;
  fields.description = event.description;
  fields.all_day = event.all_day;
  fields.duration = event.duration;
  fields.time_zone = event.event_timezone;
  fields.rrule = event.rrule;
  fields.exdate = event.exdate;
  fields.status = event.status;
  fields.color = event.color;
  fields.transp = event.transp;
  fields.classification = event.classification;
  fields.sequence = event.sequence;
  fields.alarms = event.alarms;
  fields.attendees = attendees;
  fields.organizer = people->organizer;
  fields.author = people->author;
  co_return caldav::ical::to_ical_vevent_with_attachments(fields);
}

}  // namespace

// The checks common to all accounts come first, then Google accounts leave for move_event_gmail.
// For CalDAV the order is: take the resource's turn, change the server, mark the ticket as moved,
// then update the rows. Because the rows come last, a refused or failed server request leaves the
// event in its source calendar.
asio::awaitable<Checked<nlohmann::ordered_json>> move_event(db::pool::PoolHandle pool,
                                                            std::optional<platform::AppHandle> app,
                                                            brimlet::calendar::requests::MoveEventRequest request) {
  logging::info(kMoveEventLog, "[IPC] move_event: event_id={}, target_calendar_id={}", request.event_id,
                request.target_calendar_id);
  auto read = co_await vstore::get_event(pool, request.event_id);
  if (!read) co_return std::unexpected(keyed_internal(read.error()));
  // The outer result carries a failed query and the inner optional a missing row; both must be
  // checked before the event is taken out.
  if (!*read)
    co_return std::unexpected(keyed_internal("no rows returned by a query that expected to return at least one row"));
  const brimlet::calendar::models::Event event = std::move(**read);
  auto source = co_await vstore::get_calendar(pool, event.calendar_id);
  if (!source) co_return std::unexpected(keyed_internal(source.error()));
  auto target = co_await vstore::get_calendar(pool, request.target_calendar_id);
  if (!target) co_return std::unexpected(keyed_internal(target.error()));
  // A move onto the same calendar succeeds at once, before any ticket is reserved or request sent,
  // and announces no change.
  if (source->id == target->id) {
    logging::debug(kMoveEventLog, "[move_event] source == target (no-op): calendar_id={}", source->id);
    co_return nlohmann::ordered_json{{"partial_ok", false}};
  }
  if (target->account_id != event.account_id) {
    logging::warn(kMoveEventLog, "[move_event] cross-account 이동 거부: source_account={} target_account={}",
                  event.account_id, target->account_id);
    co_return std::unexpected(IpcError::validation_with_detail(
        "error.calendar.cross_account_move",
        "source_account=" + event.account_id + " target_account=" + target->account_id));
  }
  // Checked before the account kinds part, so a target that does not take events is refused for
  // Google and CalDAV alike.
  auto accepts = ensure_calendar_accepts_component(*target, brimlet::calendar::models::ComponentKind::event);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));
  const bool gmail = co_await account::manager::is_gmail_account(pool, event.account_id);
  if (gmail) {
    // Source and target are moved from here, so this branch has to return without touching them
    // again.
    auto answer = co_await move_event_gmail(pool, app, event, std::move(*source), std::move(*target));
    co_return answer;
  }
  auto writable = co_await ensure_calendar_writable(pool, event.account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  // The source is checked as a write to an existing item, while the target is checked with the
  // default kind of write, since the event is new there.
  auto source_ro = co_await ensure_event_folder_not_read_only(pool, source->id, "move_event(source)",
                                                          FolderWrite::existing_item);
  if (!source_ro) co_return std::unexpected(std::move(source_ro.error()));
  auto target_ro = co_await ensure_event_folder_not_read_only(pool, target->id, "move_event(target)");
  if (!target_ro) co_return std::unexpected(std::move(target_ro.error()));
  auto copy = co_await ensure_not_attendee_copy(pool, event.account_id, event);
  if (!copy) co_return std::unexpected(std::move(copy.error()));

  // One ten-second deadline covers both the wait for the turn and the flush of an unsent edit. If
  // the turn takes 4 seconds to come, push_before_move gets at most 6. The server move itself is
  // not bounded by it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  // The key is built from the source calendar and the UID, not the row id, so a master and its
  // exceptions, which share a UID, queue for the same turn. The ticket stays in scope to the end
  // of the function, past the row update.
  auto ticket = veq::reserve(veq::push_key("event", source->id, event.uid));
  auto turn = co_await wait_push_turn(deadline, ticket, "move_event");
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, event.account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  // The new address comes from the target calendar and the UID; the file name in the old url is
  // not carried over.
  const std::string target_url = caldav::client::resolve_full_url(creds->base_url, todo_href(target->url, event.uid));
  caldav::client::SimpleWebDav dav(creds->email, creds->auth, brimlet::calendar::sync::current_transport()->requests);

  // Stays empty when the server gives no ETag for the copy at the target; the row update and the
  // log line both accept that.
  std::optional<std::string> etag;
  // Only a copy this command wrote, or one the source still held at the rows' version, is known to be theirs.
  auto moved_copy = vstore::MovedCopy::unknown;
  // An item of a folder the server no longer has is not there to move: it is created in the target.
  const bool source_removed = source->access_level == vstore::kRemovedFromServer;
  // A null url, an empty url and a removed source folder all lead to a create at the target. In
  // the last case the event may still have a url, but it is not used.
  if (!event.url || event.url->empty() || source_removed) {
    // Read before the body is sent, so record_push_outcome is given the row versions from before
    // the PUT and not those of an edit made while it ran.
    auto snapshot = co_await vstore::get_event_rows_updated_at(pool, source->id, event.uid);
    if (!snapshot) co_return std::unexpected(IpcError::internal(snapshot.error()));
    auto body = co_await event_body_for_target(pool, event.account_id, event);
    if (!body) co_return std::unexpected(std::move(body.error()));
    logging::debug(kMoveEventLog, "[move_event] 원본 url 없음 (로컬 전용) — 대상에 PUT 생성: {}", target_url);
    auto readable = brimlet::calendar::sync::readable_copy(event.uid);
    auto created = co_await dav.put_create_own(target_url, *body, "text/calendar; charset=utf-8", std::move(readable));
    if (!created) {
      logging::warn(kMoveEventLog, "[move_event] 대상 PUT 실패 — 로컬 상태 보존: {}", created.error());
      // A copy at the target that cannot be read lists the event out of date, never a conflict.
      if (created.error().status == 412 && created.error().copy_unreadable) {
        // The rows have not moved yet, so the mark is keyed by the source calendar. Whether or not
        // it can be set, the move still ends with the PUT's error.
        const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, source->id, event.uid};
        auto held = co_await caldav::unanswered_put::hold_out_of_date(pool, key);
        if (!held) logging::warn(kMoveEventLog, "[move_event] 낡은 사본 표시 실패: {}", held.error());
      }
      co_return std::unexpected(IpcError::network(created.error().text));
    }
    etag = *created;
    moved_copy = vstore::MovedCopy::known_ours;
    // This key also names the source calendar, so the outcome has to be recorded before
    // take_rows_to_move_target gives the rows their new calendar.
    const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, source->id, event.uid};
    const auto verdict = caldav::push_machine::acknowledged(etag);
    // A failure here is only logged: the copy already stands at the target, and stopping now would
    // leave the rows behind in the source.
    auto stamped = co_await vstore::record_push_outcome(pool, key, verdict, vstore::read_rows(*snapshot));
    if (!stamped)
      logging::warn(kMoveEventLog, "[move_event] 생성 PUT etag 기록 실패 — 다음 sync 가 수렴: {}", stamped.error());
  } else {
    // The hooks share this record by reference: read fills it, and push and was_failed_transient
    // use it. push dereferences it unchecked, so it may run only after a read that answered
    // pending. The captured locals outlive the hooks' use because push_before_move is awaited
    // within this block.
    std::optional<vstore::PendingPushEvent> pending;
    MoveFlushHooks hooks;
    hooks.read = [&]() -> asio::awaitable<std::expected<MovePushStateKind, std::string>> {
      // The clock is read anew on each poll, so the state query judges an item in flight against
      // the current time and not the time the move began.
      const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      auto state = co_await vstore::event_move_push_state(pool, event.account_id, source->id, event.uid, now);
      if (!state) co_return std::unexpected(state.error());
      if (std::holds_alternative<vstore::MoveInFlight>(*state)) co_return MovePushStateKind::in_flight;
      if (auto* p = std::get_if<vstore::PendingPushEvent>(&*state)) {
        pending = *p;
        co_return MovePushStateKind::pending;
      }
      // With in flight and pending ruled out, any other state counts as clean and lets the move go
      // on.
      co_return MovePushStateKind::clean;
    };
    hooks.push = [&]() -> asio::awaitable<brimlet::calendar::sync::PushOutcome> {
      auto outcome = co_await brimlet::calendar::sync::push_pending_event_now(pool, *creds, *pending);
      co_return outcome;
    };
    hooks.was_failed_transient = [&] { return pending && pending->was_failed_transient; };
    // This can be negative when the turn and the credentials used up the time; push_before_move
    // raises it to zero.
    const auto left = deadline - std::chrono::steady_clock::now();
    auto flushed = co_await push_before_move(std::move(hooks), left, app, "event");
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    // A resource other items share is not moved whole: they would leave the source calendar with it.
    brimlet::calendar::sync::SharedMoveArgs shared_move{pool, *creds, source->id, *event.url, event.uid, target_url};
    // Has to run before the move, while the source can still be compared with the rows. Its result
    // is not tested here but handed on to moved_copy_as_checked, which settles what is known about
    // the copy at the target.
    auto ours = co_await brimlet::calendar::sync::source_holds_rows_version(shared_move);
    auto moved = co_await brimlet::calendar::sync::move_item_on_server(shared_move);
    if (!moved) {
      logging::warn(kMoveEventLog, "[move_event] 서버 이동 실패 — 로컬 상태 보존: {}", moved.error());
      co_return std::unexpected(IpcError::network(moved.error()));
    }
    etag = *moved;
    // shared_move and ours are given away here, so this must remain their last use.
    moved_copy = co_await brimlet::calendar::sync::moved_copy_as_checked(std::move(shared_move), std::move(ours), etag);
  }

  // Set as soon as the server has changed, before the rows are touched. The next move waiting on
  // this key then sees Moved and is refused by wait_push_turn, even if the row update below fails.
  // Earlier returns do not set it, since nothing has left the source by then.
  ticket.set_outcome(veq::Moved{});
  logging::info(kMoveEventLog, "[move_event] 서버 이동 성공: url={} etag={}", target_url, etag.value_or("None"));
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", tx.error().text()));
  // Rows are picked by source calendar and UID, so the master and its exceptions get the new place
  // together.
  auto rows = vstore::take_rows_to_move_target(tx->conn(), vstore::ItemKind::event, source->id, event.uid, target->id,
                                              target_url, etag, moved_copy);
  if (!rows) co_return std::unexpected(IpcError::internal(rows.error()));
  auto committed = tx->commit();
  if (!committed)
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", committed.error().text()));
  // Comes after the commit because only then have the moved rows left the source, which may make
  // it empty.
  if (source_removed) {
    co_await drop_source_if_removed_and_empty(pool, source->id);
  }
  emit_calendar_changed(app, event.account_id);
  // The row count is optional and is logged as 0 when there is none; the move still answers as
  // finished.
  logging::info(kMoveEventLog, "[move_event] 완료 event_id={} rows={} → calendar_id={}", event.id, rows->value_or(0), target->id);
  co_return nlohmann::ordered_json{{"partial_ok", false}};
}

}  // namespace brimlet::commands::calendar
