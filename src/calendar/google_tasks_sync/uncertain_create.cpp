/*
 * Settles task creates whose answer never arrived, using a JSON record kept in the row's
 * create_sent column. remember_create writes the record before the insert leaves, and
 * sent_create_of and doubtful_creates read it back. find_made_task pages through the list and
 * matches by content, since the id of the new task was in the lost answer; it changes nothing in
 * the row. Its result goes to link_made_task, which stores the id and clears the record, while
 * forget_create clears it when no task was made.
 */
#include "calendar/google_tasks_sync/uncertain_create.h"

#include "calendar/google_tasks_sync/pass.h"
#include "config/rfc3339.h"
#include "gmail/page_guard.h"
#include "gmail/tasks/map.h"
#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::calendar::google_tasks_sync {
namespace {

using google_sync::on_connection;
using nlohmann::json;
constexpr const char* kUncertainTarget = "brimlet::calendar::google_tasks_sync";
constexpr std::chrono::seconds kClockMargin{600};

// Accepts only an object with a text "at" and an object "body". Text that is not JSON parses to a
// discarded value, which fails the is_object test, so a damaged record yields none instead of
// throwing.
std::optional<SentCreate> read_sent(std::string_view text) {
  const json record = json_input::parse_or_discarded(text);
  if (!record.is_object()) return std::nullopt;
  const auto at = record.find("at");
  const auto body = record.find("body");
  if (at == record.end() || !at->is_string() || body == record.end() || !body->is_object()) return std::nullopt;
  return SentCreate{at->get<std::string>(), *body};
}

// A text member of a body; none for null, absent or empty, as Google leaves such a field out.
std::optional<std::string> body_text(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Google Tasks keeps no time of day for a due date, so comparing the full timestamps could miss
// the very task that was made.
std::optional<std::string> due_date(const std::optional<std::string>& due) {
  return due ? gmail::tasks::map::date_part(*due) : std::nullopt;
}

// Two task bodies that ask for the same task: title, notes, status and due date.
bool same_content(const json& a, const json& b) {
  // Null, absent and empty texts count as equal: {"title": "Buy milk", "notes": ""} matches
  // {"title": "Buy milk"}, because both notes read as none. Other members of the bodies are
  // ignored.
  return body_text(a, "title") == body_text(b, "title") && body_text(a, "notes") == body_text(b, "notes") &&
         body_text(a, "status") == body_text(b, "status") &&
         due_date(body_text(a, "due")) == due_date(body_text(b, "due"));
}

}  // namespace

asio::awaitable<GResult<void>> remember_create(db::pool::PoolHandle pool, const std::string& todo_id,
                                               const std::string& body) {
  // The body is nested as an object, not as a quoted string, because read_sent rejects a record
  // whose body is not an object.
  const std::string record =
      json{{"at", config::rfc3339::now_utc(true, 3)}, {"body", json_input::parse_or_discarded(body)}}.dump();
  auto write = [&](db::Connection& c) {
    // updated_at is left alone on purpose of the push: it compares that column with its snapshot
    // after the insert, and a change here would make the row look edited and cost it its etag.
    return db::execute(c, "UPDATE todos SET create_sent = ? WHERE id = ?", record, todo_id);
  };
  auto written = co_await on_connection(pool, write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return GResult<void>{};
}

asio::awaitable<GResult<void>> forget_create(db::pool::PoolHandle pool, const std::string& todo_id) {
  auto write = [&](db::Connection& c) {
    return db::execute(c, "UPDATE todos SET create_sent = NULL WHERE id = ?", todo_id);
  };
  auto written = co_await on_connection(pool, write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return GResult<void>{};
}

asio::awaitable<GResult<std::optional<SentCreate>>> sent_create_of(db::pool::PoolHandle pool,
                                                                   const std::string& todo_id) {
  auto read = [&](db::Connection& c) {
    // The NOT NULL condition makes a missing row and a row without a record look the same: both
    // give an empty result, which is returned as none.
    return db::query_texts(c, "SELECT create_sent FROM todos WHERE id = ? AND create_sent IS NOT NULL", todo_id);
  };
  auto texts = co_await on_connection(pool, read);
  if (!texts) co_return std::unexpected(std::move(texts.error()));
  if (texts->empty()) co_return std::optional<SentCreate>{};
  co_return read_sent(texts->front());
}

// Puts the task's fields into the same JSON shape as a sent body so that same_content can compare
// them. Missing fields become null and read as none. A deleted task never matches, so a row is not
// linked to one.
bool task_holds(const gmail::tasks::models::GTask& task, const json& body) {
  const json held = {{"title", task.title ? json(*task.title) : json()},
                     {"notes", task.notes ? json(*task.notes) : json()},
                     {"status", task.status ? json(*task.status) : json()},
                     {"due", task.due ? json(*task.due) : json()}};
  return !task.deleted && same_content(held, body);
}

asio::awaitable<GResult<std::optional<gmail::tasks::models::GTask>>> find_made_task(
    db::pool::PoolHandle pool, const gmail::tasks::client::GoogleTasksClient& client, const std::string& account_id,
    const std::string& list_id, const SentCreate& sent) {
  std::optional<std::string> updated_min;
  // A create sent at 12:00:00 gives a lower bound of 11:50:00. If the recorded time cannot be
  // parsed, no bound is passed, and the search relies on the content alone.
  if (auto at = config::rfc3339::parse(sent.at)) updated_min = config::rfc3339::format_utc(*at - kClockMargin, true, 3);
  std::optional<std::string> page_token;
  gmail::PageGuard pages("tasks.list (lookup, list=" + list_id + ")");
  while (true) {
    auto page = co_await read_tasks_page(client, list_id, updated_min, page_token);
    // An error must not end as "none": the caller would take it as proof that no task exists and
    // create another.
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const auto& task : page->items) {
      if (!task_holds(task, sent.body)) continue;
      auto held_q = [&](db::Connection& c) {
        return db::query_int(c, "SELECT COUNT(*) FROM todos WHERE account_id = ? AND (uid = ? OR url = ?)", account_id,
                             task.id, task.id);
      };
      auto held = co_await on_connection(pool, held_q);
      if (!held) co_return std::unexpected(std::move(held.error()));
      if (held->value_or(0) == 0) co_return std::optional<gmail::tasks::models::GTask>{task};
    }
    if (!page->next_page_token) break;
    auto followed = pages.follow(*page->next_page_token);
    // A search cut short proves nothing about the pages not read, so it too is reported as an
    // error.
    if (!followed) co_return std::unexpected(std::move(followed.error()));
    page_token = std::move(page->next_page_token);
  }
  co_return std::optional<gmail::tasks::models::GTask>{};
}

asio::awaitable<GResult<void>> link_made_task(db::pool::PoolHandle pool, const std::string& todo_id,
                                              const gmail::tasks::models::GTask& task, const SentCreate& sent) {
  struct Held {
    json body;
    std::string updated_at;
  };
  // Reads the row afresh, since it may have been edited after the create was sent. Body and
  // updated_at come from the same read, so the version compared is the version checked in the
  // update below.
  auto read = [&](db::Connection& c) -> db::DbResult<std::optional<Held>> {
    auto stmt = c.prepare("SELECT summary, description, due, status, completed, updated_at FROM todos WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(todo_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Held>{};
    const gmail::tasks::map::TodoFields fields{stmt->column_optional_text(0), stmt->column_optional_text(1),
                                               stmt->column_optional_text(2), stmt->column_optional_text(3),
                                               stmt->column_optional_text(4)};
    return std::optional<Held>{Held{json_input::parse_or_discarded(gmail::tasks::map::build_task_body(fields, sent.at)),
                                    stmt->column_text(5)}};
  };
  auto held = co_await on_connection(pool, read);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // The row vanished in the meantime, so there is nothing to link, and that counts as success.
  if (!*held) co_return GResult<void>{};
  // Compares the row with what was sent, not with the task. If "Buy milk" was sent and the row now
  // says "Buy oat milk", the row counts as changed and does not get the etag.
  const bool unchanged = same_content((*held)->body, sent.body);
  auto link = [&](db::Connection& c) {
    // Two checks guard the etag: ?2 covers edits made before the read above, and updated_at covers
    // edits between that read and this update. The url condition keeps a row that was linked
    // meanwhile from being pointed at another task.
    return db::execute(c,
                       "UPDATE todos SET uid = ?1, url = ?1, etag = CASE WHEN ?2 = 1 AND updated_at = ?3 THEN ?4 "
                       "ELSE etag END, create_sent = NULL WHERE id = ?5 AND url IS NULL",
                       task.id, static_cast<std::int64_t>(unchanged ? 1 : 0), (*held)->updated_at, task.etag, todo_id);
  };
  auto linked = co_await on_connection(pool, link);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  logging::info(kUncertainTarget, "[GTasks] todo {}: the create whose answer was lost made task {}; linked{}", todo_id,
                task.id, unchanged ? "" : " (edited since, pushed as a patch)");
  co_return GResult<void>{};
}

// Deleted rows are left out because push_one_todo searches for their task itself and deletes it.
asio::awaitable<GResult<std::vector<DoubtfulCreate>>> doubtful_creates(db::pool::PoolHandle pool,
                                                                      const std::string& calendar_id) {
  auto read = [&](db::Connection& c) -> db::DbResult<std::vector<DoubtfulCreate>> {
    auto stmt = c.prepare(
        "SELECT id, create_sent FROM todos WHERE calendar_id = ? AND create_sent IS NOT NULL AND url IS NULL "
        "AND deleted = 0");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(calendar_id);
    std::vector<DoubtfulCreate> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // A row with an unreadable record is skipped, which agrees with sent_create_of, where such a
      // record also counts as none.
      if (auto sent = read_sent(stmt->column_text(1))) out.push_back({stmt->column_text(0), std::move(*sent)});
    }
    return out;
  };
  auto rows = co_await on_connection(pool, read);
  co_return rows;
}

}  // namespace brimlet::calendar::google_tasks_sync
