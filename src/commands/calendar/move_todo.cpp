// Moving a CalDAV todo to another task list of its account: the server step (MOVE, its own part taken out of a
// resource other items share, or a PUT at the target for a todo that never reached the server) is done inside the
// command, in the resource's turn, after an unsent edit was pushed to the old place; the rows follow in one
// transaction, and later writers of the old key learn it moved.
#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/ical/vtodo_writer.h"
#include "caldav/ical/zone_blocks.h"
#include "caldav/unanswered_put.h"
#include "calendar/exceptions.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/todos.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/shared_move.h"
#include "commands/calendar/move_commands.h"
#include "commands/calendar/move_flush.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/todo_rewrite.h"
#include "commands/calendar/todo_rows.h"
#include "commands/calendar/write_guards.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kMoveTodoLog = "brimlet_desktop_lib::commands::calendar::move_todo";
namespace mstore = brimlet::calendar::storage;
namespace mvq = caldav::push_queue;

nlohmann::ordered_json move_answer(bool partial) { return nlohmann::ordered_json{{"partial_ok", partial}}; }

// The text a to-do is created with at the target: its stored resource text, else one written from its fields.
std::string todo_body_for_target(const StoredTodo& row) {
  if (row.ical_data && !row.ical_data->empty()) return caldav::ical::with_zone_blocks(*row.ical_data);
  auto fields = stored_todo_fields(row);
  fields.stored_ical.reset();
  fields.status = row.status == "completed" ? "COMPLETED" : "NEEDS-ACTION";
  return caldav::ical::to_ical_vtodo(fields);
}

// The row, or NOT_FOUND naming why it could not be read.
Checked<StoredTodo> found_todo(std::expected<std::optional<StoredTodo>, std::string> stored) {
  if (stored && *stored) return std::move(**stored);
  const std::string why = stored ? std::string("no rows returned by a query that expected to return at least one row")
                                 : stored.error();
  return std::unexpected(IpcError::not_found_with_detail("error.calendar.todo_not_found", why));
}

}  // namespace

asio::awaitable<Checked<nlohmann::ordered_json>> move_todo(db::pool::PoolHandle pool,
                                                           std::optional<platform::AppHandle> app,
                                                           brimlet::calendar::requests::MoveTodoRequest request) {
  auto source_guard = co_await ensure_todo_folder_not_read_only(pool, request.todo_id, "move_todo");
  if (!source_guard) co_return std::unexpected(std::move(source_guard.error()));
  auto target_guard = co_await ensure_folder_not_read_only(pool, request.target_calendar_id, "move_todo");
  if (!target_guard) co_return std::unexpected(std::move(target_guard.error()));
  logging::info(kMoveTodoLog, "[IPC] move_todo: todo_id={}, target_calendar_id={}", request.todo_id,
                request.target_calendar_id);
  auto owner = co_await todo_account_id(pool, request.todo_id);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (*owner) {
    const bool gmail = co_await account::manager::is_gmail_account(pool, **owner);
    if (gmail) {
      auto answer = co_await move_todo_gmail(pool, app, std::move(request));
      co_return answer;
    }
  }
  auto stored = co_await load_stored_todo(pool, request.todo_id);
  auto found = found_todo(std::move(stored));
  if (!found) co_return std::unexpected(std::move(found.error()));
  const StoredTodo row = std::move(*found);
  auto source = co_await mstore::get_calendar(pool, row.calendar_id);
  if (!source) co_return std::unexpected(keyed_internal(source.error()));
  auto target = co_await mstore::get_calendar(pool, request.target_calendar_id);
  if (!target) co_return std::unexpected(keyed_internal(target.error()));
  if (source->id == target->id) {
    logging::debug(kMoveTodoLog, "[move_todo] source == target (no-op): calendar_id={}", source->id);
    co_return move_answer(false);
  }
  if (target->account_id != row.account_id) {
    logging::warn(kMoveTodoLog, "[move_todo] cross-account 이동 거부: source_account={} target_account={}",
                  row.account_id, target->account_id);
    co_return std::unexpected(IpcError::validation_with_detail(
        "error.calendar.cross_account_move", "source_account=" + row.account_id + " target_account=" + target->account_id));
  }
  auto accepts = ensure_calendar_accepts_component(*target, brimlet::calendar::models::ComponentKind::todo);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  auto ticket = mvq::reserve(mvq::push_key("todo", row.calendar_id, row.uid));
  auto turn = co_await wait_push_turn(deadline, ticket, "move_todo");
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, row.account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  const std::string target_url = caldav::client::resolve_full_url(creds->base_url, todo_href(target->url, row.uid));
  caldav::client::SimpleWebDav dav(creds->email, creds->auth, brimlet::calendar::sync::current_transport()->requests);

  std::optional<std::string> etag;
  // Only a copy this command wrote, or one the source still held at the rows' version, is known to be theirs.
  auto moved_copy = mstore::MovedCopy::unknown;
  // An item of a folder the server no longer has is not there to move: it is created in the target.
  const bool source_removed = source->access_level == mstore::kRemovedFromServer;
  if (!row.url || row.url->empty() || source_removed) {
    // What is created is the to-do as it stands now that the move holds its turn, as for an event: an edit saved
    // while the move waited for it goes with it, and is not left behind for a later pass.
    auto reread = co_await load_stored_todo(pool, request.todo_id);
    auto current = found_todo(std::move(reread));
    if (!current) co_return std::unexpected(std::move(current.error()));
    const std::string body = todo_body_for_target(*current);
    logging::debug(kMoveTodoLog, "[move_todo] 원본 url 없음 (로컬 전용) — 대상에 PUT 생성: {}", target_url);
    auto readable = brimlet::calendar::sync::readable_copy(current->uid);
    auto created = co_await dav.put_create_own(target_url, body, "text/calendar; charset=utf-8", std::move(readable));
    if (!created) {
      logging::warn(kMoveTodoLog, "[move_todo] 대상 PUT 실패 — 로컬 상태 보존: {}", created.error());
      // A copy at the target that cannot be read lists the to-do out of date, never a conflict.
      if (created.error().status == 412 && created.error().copy_unreadable) {
        const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::todo, current->id, {}};
        auto held = co_await caldav::unanswered_put::hold_out_of_date(pool, key);
        if (!held) logging::warn(kMoveTodoLog, "[move_todo] 낡은 사본 표시 실패: {}", held.error());
      }
      co_return std::unexpected(IpcError::network(created.error().text));
    }
    etag = *created;
    moved_copy = mstore::MovedCopy::known_ours;
    const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::todo, current->id, {}};
    const auto verdict = caldav::push_machine::acknowledged(etag);
    const caldav::verdict_rows::ReadRows read{{{current->id, current->updated_at}}, std::nullopt};
    auto stamped = co_await mstore::record_push_outcome(pool, key, verdict, read);
    if (!stamped)
      logging::warn(kMoveTodoLog, "[move_todo] 생성 PUT etag 기록 실패 — 다음 sync 가 수렴: {}", stamped.error());
  } else {
    std::optional<mstore::PendingPushTodo> pending;
    MoveFlushHooks hooks;
    hooks.read = [&]() -> asio::awaitable<std::expected<MovePushStateKind, std::string>> {
      const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      auto state = co_await mstore::todo_move_push_state(pool, row.account_id, row.id, now);
      if (!state) co_return std::unexpected(state.error());
      if (std::holds_alternative<mstore::MoveInFlight>(*state)) co_return MovePushStateKind::in_flight;
      if (auto* p = std::get_if<mstore::PendingPushTodo>(&*state)) {
        pending = *p;
        co_return MovePushStateKind::pending;
      }
      co_return MovePushStateKind::clean;
    };
    hooks.push = [&]() -> asio::awaitable<brimlet::calendar::sync::PushOutcome> {
      auto outcome = co_await brimlet::calendar::sync::push_pending_todo_now(pool, *creds, *pending);
      co_return outcome;
    };
    hooks.was_failed_transient = [&] { return pending && pending->was_failed_transient; };
    const auto left = deadline - std::chrono::steady_clock::now();
    auto flushed = co_await push_before_move(std::move(hooks), left, app, "todo");
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    // A resource other items share is not moved whole: they would leave the source calendar with it.
    brimlet::calendar::sync::SharedMoveArgs shared_move{pool, *creds, source->id, *row.url, row.uid, target_url};
    auto ours = co_await brimlet::calendar::sync::source_holds_rows_version(shared_move);
    auto moved = co_await brimlet::calendar::sync::move_item_on_server(shared_move);
    if (!moved) {
      logging::warn(kMoveTodoLog, "[move_todo] 서버 이동 실패 — 로컬 상태 보존: {}", moved.error());
      co_return std::unexpected(IpcError::network(moved.error()));
    }
    etag = *moved;
    moved_copy = co_await brimlet::calendar::sync::moved_copy_as_checked(std::move(shared_move), std::move(ours), etag);
  }

  ticket.set_outcome(mvq::Moved{});
  logging::info(kMoveTodoLog, "[move_todo] 서버 이동 성공: url={} etag={}", target_url, etag.value_or("None"));
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", tx.error().text()));
  auto rows = mstore::take_rows_to_move_target(tx->conn(), mstore::ItemKind::todo, source->id, row.uid, target->id,
                                              target_url, etag, moved_copy);
  if (!rows) co_return std::unexpected(IpcError::internal(rows.error()));
  auto committed = tx->commit();
  if (!committed)
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", committed.error().text()));
  if (source_removed) {
    co_await drop_source_if_removed_and_empty(pool, source->id);
  }
  emit_todo_changed(app, row.account_id);
  logging::info(kMoveTodoLog, "[move_todo] 완료 todo_id={} rows={} → calendar_id={}", row.id, rows->value_or(0), target->id);
  co_return move_answer(false);
}

}  // namespace brimlet::commands::calendar
