// One dirty todo to its Google task list: created, patched, deleted there and then here, or deleted here only.
#include "calendar/google_sync/store_calls.h"
#include "calendar/google_tasks_sync/pass.h"
#include "calendar/google_tasks_sync/uncertain_create.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/todos.h"
#include "gmail/calendar/text_prefix.h"
#include "gmail/rate_retry.h"
#include "gmail/tasks/map.h"
#include "gmail/write_outcome.h"
#include "logging/log.h"

namespace brimlet::calendar::google_tasks_sync {
namespace {

using google_sync::on_connection;
constexpr const char* kTaskPushTarget = "brimlet::calendar::google_tasks_sync";

// Takes a callable rather than a request already under way, so that the retry helper can start the
// request anew for another attempt. The client's cancel token goes with it.
template <typename Call>
auto gtasks_call(const GoogleTasksClient& client, std::string label, Call call) {
  gmail::retry::RateRetry how{"GTasks", std::move(label), client.cancel_token()};
  return gmail::retry::retry_rate_limited_with(std::move(how), std::move(call));
}

// The task an earlier create of this row made without an answer that said so; none when no create is in doubt or
// the list holds no such task (the doubt is then over).
struct MadeTask {
  gmail::tasks::models::GTask task;
  // Kept beside the task because link_made_task compares the row as it is now with the body sent
  // then.
  SentCreate sent;
};
// Tells three outcomes apart: an error, no task, or a task found. The callers must stop on the
// error, since taking it for "no task" would create the task twice or drop a row whose task is
// still in the list.
asio::awaitable<GResult<std::optional<MadeTask>>> task_made_by_lost_create(db::pool::PoolHandle pool,
                                                                          const GoogleTasksClient& client,
                                                                          const models::Todo& todo,
                                                                          const std::string& list_id) {
  auto sent = co_await sent_create_of(pool, todo.id);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Without a record no list request is made, so an ordinary create costs one extra database read
  // here.
  if (!*sent) co_return std::optional<MadeTask>{};
  auto made = co_await find_made_task(pool, client, todo.account_id, list_id, **sent);
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (!*made) {
    // The record is not cleared here: the caller goes on either to remember_create, which
    // overwrites it, or to delete_todo_row, which removes it with the row.
    logging::info(kTaskPushTarget, "[GTasks] todo {}: the create sent at {} made no task", todo.uid, (*sent)->at);
    co_return std::optional<MadeTask>{};
  }
  co_return std::optional<MadeTask>{MadeTask{std::move(**made), std::move(**sent)}};
}

asio::awaitable<GResult<void>> delete_todo_row(db::pool::PoolHandle pool, const std::string& id) {
  auto remove = [&](db::Connection& c) { return db::execute(c, "DELETE FROM todos WHERE id = ?", id); };
  auto removed = co_await on_connection(pool, remove);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return GResult<void>{};
}

}  // namespace

// A patch passes the id it addressed, while an insert passes none because the id is first learned
// from the answer. With "a1" written, an answer carrying "b2" is refused, and so is one with an
// empty id or etag. The refusal is a parse error, and the callers then store nothing from the
// answer.
std::expected<void, gmail::GmailError> check_written_task(const gmail::tasks::models::GTask& answer,
                                                          const std::optional<std::string>& written) {
  auto refused = [](std::string_view why) {
    return std::unexpected(gmail::GmailError::of(gmail::GmailError::Kind::parse,
                                                 "Tasks write answer is not the task written: " + std::string(why)));
  };
  if (answer.id.empty()) return refused("no id");
  if (written && answer.id != *written) return refused("the id of another task");
  if (!answer.etag || answer.etag->empty()) return refused("no etag");
  return {};
}

asio::awaitable<GResult<void>> push_one_todo(db::pool::PoolHandle pool, const GoogleTasksClient& client,
                                             models::Todo todo, std::string list_id) {
  // The url column holds the task's id in the list, as the patch and delete calls below use it.
  // Null and empty both mean that no task is linked yet.
  const bool on_server = todo.url.has_value() && !todo.url->empty();
  if (todo.deleted && !on_server) {
    // A create whose answer was lost may have made the task: it goes with the row, or it would come back.
    auto made = co_await task_made_by_lost_create(pool, client, todo, list_id);
    // A failed lookup leaves the row and its create record in place, so the deletion can be tried
    // again.
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (*made) {
      auto call = [&client, &list_id, id = (*made)->task.id]() { return client.delete_task(list_id, id); };
      auto deleted = co_await gtasks_call(client, "tasks.delete", call);
      // The row goes only after the task is deleted. In the other order a failed request would
      // leave a task with no row left to retry from.
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    } else {
      logging::debug(kTaskPushTarget, "[GTasks] todo {} never reached the server; removed here only", todo.uid);
    }
    auto done = co_await delete_todo_row(pool, todo.id);
    co_return done;
  }
  if (todo.deleted) {
    auto call = [&client, &list_id, id = *todo.url]() { return client.delete_task(list_id, id); };
    auto deleted = co_await gtasks_call(client, "tasks.delete", call);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    auto done = co_await delete_todo_row(pool, todo.id);
    co_return done;
  }

  if (todo.description) {
    const std::size_t length = gmail::calendar::character_count(*todo.description);
    if (length > kNotesLimit) {
      // Sent as it is, Google would refuse or cut the notes; the row stays dirty until the user shortens them.
      logging::error(kTaskPushTarget, "[GTasks] notes of todo {} hold {} characters, over the {} limit; not pushed",
                     todo.uid, length, kNotesLimit);
      co_return std::unexpected(gmail::GmailError::local(
          "error.calendar.todo_notes_too_long: notes over " + std::to_string(kNotesLimit) + " characters (" +
          std::to_string(length) + ")"));
    }
  }
  // Built once, so that the text recorded by remember_create is the very text the insert sends.
  // The later search compares tasks with that record.
  const std::string body = gmail::tasks::map::build_task_body(
      {todo.summary, todo.description, todo.due, todo.status, todo.completed}, storage::now_text());

  if (!on_server) {
    // Sent once already without an answer that could be read: the task may be there, and is not made twice.
    auto made = co_await task_made_by_lost_create(pool, client, todo, list_id);
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (*made) {
      // Linking sends no request. If the row was edited since the lost create, link_made_task
      // withholds the etag and the edit is left for a later patch.
      auto linked = co_await link_made_task(pool, todo.id, (*made)->task, (*made)->sent);
      co_return linked;
    }
    // If the record cannot be stored, the insert is not sent, because a lost answer would then
    // leave no trace to search by.
    auto remembered = co_await remember_create(pool, todo.id, body);
    if (!remembered) co_return std::unexpected(std::move(remembered.error()));
    auto call = [&client, &list_id, &body]() { return client.insert_task(list_id, body); };
    auto created = co_await gtasks_call(client, "tasks.insert", call);
    if (!created) {
      // The record is dropped only when the error rules out that the task was made. For other
      // errors it stays, and the next push searches the list first. A failure to drop it is only
      // logged: the insert's own error matters more, and a leftover record costs one more lookup.
      if (!gmail::write_may_have_landed(created.error())) {
        auto forgotten = co_await forget_create(pool, todo.id);
        if (!forgotten) logging::warn(kTaskPushTarget, "[GTasks] todo {}: {}", todo.uid, forgotten.error().display());
      }
      co_return std::unexpected(std::move(created.error()));
    }
    // An answer that is not the task written leaves the create in doubt: the next pass looks for the task.
    auto written = check_written_task(*created, std::nullopt);
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto stamp = [&](db::Connection& c) {
      // The id is stored even when the row was edited meanwhile, so the next push patches instead
      // of creating again. The etag is stored only for an unedited row: if the snapshot says 10:00
      // and the row now says 10:01, the old etag stays. The CASE sees the old updated_at although
      // the same statement sets a new one, as SQL evaluates the right-hand sides against the row
      // before the update.
      return db::execute(c,
                         "UPDATE todos SET uid = ?, url = ?, etag = CASE WHEN updated_at = ? THEN ? ELSE etag END, "
                         "updated_at = ?, create_sent = NULL WHERE id = ?",
                         created->id, created->id, todo.updated_at, created->etag, storage::now_text(), todo.id);
    };
    auto stamped = co_await on_connection(pool, stamp);
    if (!stamped) co_return std::unexpected(std::move(stamped.error()));
    co_return GResult<void>{};
  }

  auto call = [&client, &list_id, id = *todo.url, &body]() { return client.patch_task(list_id, id, body); };
  auto patched = co_await gtasks_call(client, "tasks.patch", call);
  if (patched) {
    auto written = check_written_task(*patched, *todo.url);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Passes the snapshot's updated_at, not a fresh one, so that the new etag is tied to the
    // version that was sent.
    auto cas = co_await storage::set_todo_etag_cas(pool, todo.id, todo.updated_at, patched->etag);
    if (!cas) co_return std::unexpected(gmail::GmailError::local(cas.error()));
    co_return GResult<void>{};
  }
  const auto& e = patched.error();
  // Only a 404 means that the task is gone. With any other error the row is left as it was and the
  // error goes to the caller.
  if (e.kind() != gmail::GmailError::Kind::http || e.status() != 404) co_return std::unexpected(e);
  auto drop = [&](db::Connection& c) {
    // The row must still be the one that was pushed. If it was edited, moved to another calendar
    // or linked to another task during the request, no row matches and the local change survives.
    return db::execute(c, "DELETE FROM todos WHERE id = ? AND updated_at = ? AND calendar_id = ? AND url IS ?", todo.id,
                       todo.updated_at, todo.calendar_id, todo.url);
  };
  auto dropped = co_await on_connection(pool, drop);
  if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  // Zero deleted rows is not an error: the push succeeds either way, and only the log differs.
  if (*dropped > 0) {
    logging::warn(kTaskPushTarget, "[GTasks] task of todo {} is no longer in its list; row deleted here", todo.uid);
  } else {
    logging::info(kTaskPushTarget, "[GTasks] 404 for todo {}, but it changed during the push; delete deferred",
                  todo.uid);
  }
  co_return GResult<void>{};
}

}  // namespace brimlet::calendar::google_tasks_sync
