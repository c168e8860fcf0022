// Moving a todo of a Google account to another of its task lists. Google Tasks moves nothing across lists, so the
// command inserts a copy into the target list and deletes the old task, both before it answers; the row then takes
// the new task's id. A delete that fails leaves a tombstone for the next Tasks push and answers partial_ok.
#include <nlohmann/json.hpp>

#include "calendar/google_tasks_sync/move.h"
#include "calendar/models.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/move_state.h"
#include "calendar/exceptions.h"
#include "calendar/storage/todos.h"
#include "commands/calendar/gmail_todo_writes.h"
#include "commands/calendar/move_commands.h"
#include "commands/calendar/todo_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kMoveTodoGmailLog = "brimlet_desktop_lib::commands::calendar::move_todo_gmail";
constexpr std::string_view kTaskListPrefix = "gtasks:";
namespace gstore = brimlet::calendar::storage;

nlohmann::ordered_json gmail_move_answer(bool partial) { return nlohmann::ordered_json{{"partial_ok", partial}}; }

// Strips the prefix, so "gtasks:abc" gives "abc". A url without it gives nullopt, which the caller
// turns into a refusal.
std::optional<std::string> task_list_id(const std::string& calendar_url) {
  if (!calendar_url.starts_with(kTaskListPrefix)) return std::nullopt;
  return calendar_url.substr(kTaskListPrefix.size());
}

}  // namespace

asio::awaitable<Checked<nlohmann::ordered_json>> move_todo_gmail(db::pool::PoolHandle pool,
                                                                 std::optional<platform::AppHandle> app,
                                                                 brimlet::calendar::requests::MoveTodoRequest request) {
  auto stored = co_await load_stored_todo(pool, request.todo_id);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  // A failed read and an absent row are told apart: the first is an internal error, the second
  // names the requested id as not found.
  if (!*stored) co_return std::unexpected(IpcError::not_found_with_detail("error.calendar.todo_not_found", request.todo_id));
  const StoredTodo row = std::move(**stored);
  if (row.calendar_id == request.target_calendar_id) {
    logging::debug(kMoveTodoGmailLog, "[move_todo/gmail] source == target (no-op): calendar_id={}", row.calendar_id);
    co_return gmail_move_answer(false);
  }
  auto source = co_await gstore::get_calendar(pool, row.calendar_id);
  if (!source) co_return std::unexpected(keyed_internal(source.error()));
  auto target = co_await gstore::get_calendar(pool, request.target_calendar_id);
  if (!target) co_return std::unexpected(keyed_internal(target.error()));
  // The server step below works with the row's account alone, so both lists have to belong to it.
  if (target->account_id != row.account_id) {
    logging::warn(kMoveTodoGmailLog, "[move_todo/gmail] cross-account 이동 거부: source_account={} target_account={}",
                  row.account_id, target->account_id);
    co_return std::unexpected(IpcError::validation_with_detail(
        "error.calendar.cross_account_move", "source_account=" + row.account_id + " target_account=" + target->account_id));
  }
  auto writable = co_await ensure_gmail_todo_writable(pool, request.target_calendar_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  // Both urls are checked ahead of the branch for rows without a url, so a purely local move is
  // also refused when either folder is not a task list.
  const auto source_list = task_list_id(source->url);
  const auto target_list = task_list_id(target->url);
  if (!source_list || !target_list) {
    logging::warn(kMoveTodoGmailLog, "[move_todo/gmail] Google 할일 목록이 아닌 폴더가 섞였다 — 거부: source={} target={}",
                  source->url, target->url);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }

  // Without a url there is no task to copy or delete on the server. The row keeps its uid and
  // changes folder, and dirty = 1 marks it for the push spawned right after.
  if (!row.url) {
    logging::debug(kMoveTodoGmailLog, "[move_todo/gmail] 서버 미배정 할일 이동 — 로컬 폴더만 변경 (uid={})", row.uid);
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto moved = db::execute(conn->get(), "UPDATE todos SET calendar_id = ?, dirty = 1, updated_at = ? WHERE id = ?",
                             target->id, gstore::now_text(), row.id);
    if (!moved)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", moved.error().text()));
    emit_todo_changed(app, row.account_id);
    spawn_gmail_tasks_push(pool, app, row.account_id);
    co_return gmail_move_answer(false);
  }

  gmail::tasks::map::TodoFields fields{row.summary, row.description, row.due, row.status, row.completed};
  // The server step runs before the transaction opens, so the database's write lock is not held
  // across network calls. The row's url serves as the id of the old task. On failure the command
  // returns before its own update of the row.
  auto moved = co_await brimlet::calendar::google_tasks_sync::move_task_between_lists(
      pool, app, row.account_id, *source_list, *target_list, *row.url, std::move(fields));
  if (!moved) co_return std::unexpected(IpcError::network(moved.error().display()));
  const std::string& new_id = moved->task.id;
  {
    // The row may have changed or gone while the server call ran. Taking the write lock at the
    // start keeps other writers out between the presence check and the update that relies on it.
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(keyed_internal(tx.error().text()));
    auto present = gstore::clear_target_for_moved_row(tx->conn(), gstore::ItemKind::todo, row.id, target->id, new_id);
    if (!present) co_return std::unexpected(keyed_internal(present.error()));
    if (*present) {
      // The new task id goes into both uid and url, since url is what a later move reads as the
      // task id. Summary, due date and the other text columns are not written here: an edit saved
      // during the server call stays in the row, and dirty = 1 leaves it marked for sending.
      auto updated = db::execute(tx->conn(),
                                 "UPDATE todos SET calendar_id = ?, uid = ?, url = ?, etag = ?, dirty = 1, deleted = 0, "
                                 "push_status = NULL, updated_at = ? WHERE id = ?",
                                 target->id, new_id, new_id, moved->task.etag, gstore::now_text(), row.id);
      if (!updated) co_return std::unexpected(keyed_internal(updated.error().text()));
    } else {
      // A row that is gone is not an error, because the copy already exists in the target list.
      // The transaction still commits below.
      logging::info(kMoveTodoGmailLog, "[move_todo/gmail] 이동 중 원본 행이 pull 로 정리됨 — 대상 사본 행 유지 (uid={})",
                    new_id);
    }
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(keyed_internal(committed.error().text()));
  }
  if (moved->delete_failed) {
    // The tombstone is built from the row as read at the start. By now the stored row carries the
    // new id, so only that snapshot still has the old task's uid, etag and url.
    auto tombstone = co_await gstore::insert_todo_delete_tombstone(pool, source->id, row.account_id, row.uid, row.etag,
                                                                   row.url);
    if (!tombstone) co_return std::unexpected(keyed_internal(tombstone.error()));
  }
  emit_todo_changed(app, row.account_id);
  spawn_gmail_tasks_push(pool, app, row.account_id);
  logging::info(kMoveTodoGmailLog, "[move_todo/gmail] 완료 todo_id={} uid {} → {} (원본 정리 대기={})", row.id, row.uid,
                new_id, moved->delete_failed ? "true" : "false");
  // True means the copy is in the target list while the old task still awaits its delete, so the
  // move itself went through.
  co_return gmail_move_answer(moved->delete_failed);
}

}  // namespace brimlet::commands::calendar
