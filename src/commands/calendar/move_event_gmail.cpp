// Moving an event of a Google account, a whole series with its exception rows, to another of its Google calendars:
// Google's events.move first, then the rows in one transaction, taking the id Google gives back. Google may hand
// the moved event a new id; the master's url and uid and the exceptions' uid follow it.
#include <nlohmann/json.hpp>

#include "calendar/google_sync/move.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/move_state.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"
#include "commands/calendar/move_commands.h"
#include "commands/calendar/query_failed.h"
#include "db/sqlite.h"
#include "gmail/auth_retry.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kMoveEventGmailLog = "brimlet_desktop_lib::commands::calendar::move_event_gmail";
namespace gmstore = brimlet::calendar::storage;
using brimlet::calendar::models::Event;

// The master row by id and the exception rows of its (calendar, uid) to the target, in one transaction. With
// `moved`, Google's new id and ETag; without, the row keeps its uid (it never reached Google).
struct GmailMoveRows {
  // For an event that never reached Google this holds its present uid, which the exception rows
  // then keep.
  std::string new_uid;
  std::optional<std::string> url, etag;
  bool on_google = false;
};

// Answers with the number of exception rows moved, the master not counted. The master and its
// exceptions change in one transaction, so an error before the commit leaves neither half moved.
asio::awaitable<Checked<std::int64_t>> move_gmail_rows(db::pool::PoolHandle pool, const Event& event,
                                                       const std::string& target_id, const GmailMoveRows& moved) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(query_failed(tx.error()));
  const std::string now = gmstore::now_text();
  if (moved.on_google) {
    // Google already shows the event in the target, so a pull may have stored it there under the
    // new uid. That is settled before the UPDATE gives this row the same calendar and uid.
    auto present = gmstore::clear_target_for_moved_row(tx->conn(), gmstore::ItemKind::event, event.id, target_id,
                                                       moved.new_uid);
    if (!present) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", present.error()));
    // The source row vanished while Google was moving the event, so the target's own row stands.
    // Returning before the UPDATEs and the commit gives a count of zero, which the caller treats
    // as success.
    if (!*present) {
      logging::info(kMoveEventGmailLog, "[move_event/gmail] 이동 중 원본 행이 pull 로 정리됨 — 대상 사본 행 유지 (uid={})",
                    moved.new_uid);
      co_return std::int64_t{0};
    }
  }
  // The new ETag is taken only if the row still has the updated_at read at the start; a row edited
  // meanwhile keeps its old ETag. SQL evaluates the CASE against the values before the update, so
  // setting updated_at in the same statement does not disturb the test. Both forms leave the row
  // dirty.
  auto master = moved.on_google
                    ? db::execute(tx->conn(),
                                  "UPDATE events SET calendar_id = ?, url = ?, uid = ?, etag = CASE WHEN updated_at = ? "
                                  "THEN ? ELSE etag END, dirty = 1, updated_at = ? WHERE id = ?",
                                  target_id, moved.url, moved.new_uid, event.updated_at, moved.etag, now, event.id)
                    : db::execute(tx->conn(), "UPDATE events SET calendar_id = ?, dirty = 1, updated_at = ? WHERE id = ?",
                                  target_id, now, event.id);
  if (!master) co_return std::unexpected(query_failed(master.error()));
  // The exceptions still carry the old calendar and uid, so those are passed from the event as it
  // was read, beside the new pair.
  auto siblings = gmstore::remap_sibling_exceptions_for_move(tx->conn(), target_id, moved.new_uid, event.calendar_id,
                                                             event.uid, event.id);
  if (!siblings)
    co_return std::unexpected(IpcError::network_with_detail("error.calendar.gmail_move_failed", siblings.error()));
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(query_failed(committed.error()));
  co_return *siblings;
}

}  // namespace

asio::awaitable<Checked<nlohmann::ordered_json>> move_event_gmail(db::pool::PoolHandle pool,
                                                                  std::optional<platform::AppHandle> app, Event event,
                                                                  brimlet::calendar::models::Calendar source,
                                                                  brimlet::calendar::models::Calendar target) {
  // Both ends need write access, since the move takes the event out of one calendar and puts it
  // into the other.
  if (brimlet::calendar::models::is_read_only_access_level(target.access_level) ||
      brimlet::calendar::models::is_read_only_access_level(source.access_level)) {
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }
  // A row with a recurrence id is one changed occurrence; it moves only along with its master.
  if (event.recurrence_id) {
    logging::warn(kMoveEventGmailLog, "[move_event/gmail] 개별 회차(exception) 단독 move 미지원: event_id={}", event.id);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }

  // These values stand when the event has no url: no request is sent, and move_gmail_rows changes
  // just the calendar and keeps the uid.
  GmailMoveRows rows{event.uid, std::nullopt, std::nullopt, false};
  if (event.url) {
    // The strings are captured by value and the client comes in as an argument, so the operation
    // can be run again with another client and still send the same ids.
    auto op = [from = source.url, id = *event.url, to = target.url](gmail::GmailClient client) {
      return brimlet::calendar::google_sync::move_event_to_calendar(std::move(client), from, id, to);
    };
    const auto tokens = gmail::auth_retry::stored_tokens(pool, app);
    auto moved = co_await gmail::auth_retry::with_auth_retry_value<gmail::calendar::models::GEvent>(
        tokens, event.account_id, "events.move", std::move(op));
    if (!moved) {
      co_return std::unexpected(
          IpcError::network_with_detail("error.calendar.gmail_move_failed", moved.error().display()));
    }
    if (moved->id != *event.url) {
      logging::warn(kMoveEventGmailLog, "[move_event/gmail] events.move 후 id 변경: {} → {} (url 갱신)", *event.url,
                    moved->id);
    }
    // Google's id becomes both uid and url: an answer with id "abc" stores "abc" in each. This
    // also happens when the id did not change.
    rows = GmailMoveRows{moved->id, moved->id, moved->etag, true};
  }
  auto siblings = co_await move_gmail_rows(pool, event, target.id, rows);
  if (!siblings) co_return std::unexpected(std::move(siblings.error()));
  if (*siblings > 0) {
    logging::info(kMoveEventGmailLog, "[move_event/gmail] 형제 exception {}건 target({}) remap", *siblings, target.id);
  }
  emit_calendar_changed(app, event.account_id);
  // Started after the commit, so it finds the rows at the target, and not awaited, so its result
  // does not alter the answer.
  spawn_gmail_push(pool, app, event.account_id);
  co_return nlohmann::ordered_json{{"partial_ok", false}};
}

}  // namespace brimlet::commands::calendar
