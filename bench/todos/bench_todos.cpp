// The todo list of one account: 5,000 todos spread over four synced, visible todo lists in an encrypted store,
// each with two absolute VALARMs in its iCalendar text. Ours is the command's body (one query, the row mapper with
// its alarm extraction, the JSON array). The peer is the same SELECT through a bare prepared statement, libical
// parsing each text and reading its VALARM triggers as UTC, and nlohmann writing an array with the same members.
// Medians of several rounds, each side in turn.
#include <fmt/core.h>
#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/calendar/todo_commands.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "support/run_sync.h"

namespace {

using namespace brimlet;
using namespace std::chrono;

constexpr int kRounds = 7, kTodos = 5'000, kLists = 4;

// Takes a copy, so sorting leaves the caller's round order alone. With seven values the result is
// index 3 of the sorted copy; the vector must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Lets the synchronous code here call the store's coroutines: it returns only once the task has
// finished, so the timed sections cover the whole operation.
template <typename T>
T block(asio::awaitable<T> task) {
  return testing::run_sync(std::move(task));
}

// The day stays within 1 to 28, so it is a valid date in March: i = 27 gives 28, i = 28 wraps to
// 1. Both triggers are absolute UTC times, 30 and 60 minutes before the 09:00 due time.
std::string todo_text(int i) {
  const int day = 1 + i % 28;
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VTODO\r\nUID:u-{0}\r\nDTSTAMP:20250101T000000Z\r\n"
      "SUMMARY:Todo {0}\r\nDUE:202503{1:02}T090000Z\r\nPRIORITY:{2}\r\nSTATUS:NEEDS-ACTION\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:202503{1:02}T083000Z\r\nDESCRIPTION:Task Reminder\r\n"
      "END:VALARM\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:202503{1:02}T080000Z\r\n"
      "DESCRIPTION:Task Reminder\r\nEND:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
      i, day, i % 10);
}

// Fills an already migrated store within one transaction, so the inserts share a single commit.
// The first failure throws, which keeps a partly filled store from being measured.
void build_store(db::pool::PoolHandle pool) {
  auto conn = block(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  auto& c = conn->get();
  auto must = [](auto done, const char* what) {
    if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().text());
  };
  must(c.exec("BEGIN"), "begin");
  must(c.exec("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
              "('acc', 'a@example.org', 'A', 'imap', 'x', 'x')"),
       "account");
  for (int l = 0; l < kLists; ++l)
    must(db::execute(c, "INSERT INTO calendars (id, account_id, name, url, calendar_type, is_sync, created_at, updated_at) "
                        "VALUES (?, 'acc', ?, ?, 'todo', 1, 'x', 'x')",
                     "list" + std::to_string(l), "List " + std::to_string(l), "/dav/list" + std::to_string(l) + "/"),
         "list");
  auto todo = c.prepare("INSERT INTO todos (id, calendar_id, account_id, uid, url, summary, due, priority, status, "
                        "ical_data, etag, created_at, updated_at) VALUES (?, ?, 'acc', ?, ?, ?, ?, ?, ?, ?, ?, "
                        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  if (!todo) throw std::runtime_error("prepare");
  for (int i = 0; i < kTodos; ++i) {
    const std::string id = "t" + std::to_string(i), list = "list" + std::to_string(i % kLists);
    todo->bind_all(id, list, "u-" + id, "/dav/" + list + "/u-" + id + ".ics", "Todo " + std::to_string(i),
                   fmt::format("2025-03-{:02}T09:00:00Z", 1 + i % 28), i % 10, i % 7 == 0 ? "completed" : "needs-action",
                   todo_text(i), "\"e" + std::to_string(i) + "\"");
    must(todo->run(), "todo");
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    must(todo->reset(), "reset");
  }
  must(c.exec("COMMIT"), "commit");
}

// Prints the fields as they stand and appends Z without converting, so the time must already be
// UTC, as the seeded triggers are: 20250302T083000Z becomes 2025-03-02T08:30:00Z.
std::string utc_text(icaltimetype t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The same rows, the same alarm list and the same array, without the store's mapper.
std::size_t peer_list(db::pool::PoolHandle pool) {
  auto conn = block(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT t.* FROM todos t JOIN calendars c ON t.calendar_id = c.id "
      "WHERE t.account_id = ? AND t.deleted = 0 AND c.calendar_type = 'todo' AND c.is_visible = 1 AND c.is_sync = 1 "
      "ORDER BY CASE WHEN t.status='completed' THEN 1 ELSE 0 END, t.priority DESC, t.due ASC");
  if (!stmt) throw std::runtime_error(stmt.error().text());
  stmt->bind_all(std::string("acc"));
  std::vector<int> columns;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::vector<std::string> names;
  for (int i = 0; i < stmt->column_count(); ++i) names.push_back(stmt->column_name(i));
  // Columns are looked up by name because t.* returns them in the table's own order. The name must
  // exist: a miss yields the column count, one past the last valid index.
  auto at = [&](const char* name) {
    return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const int ical = at("ical_data");
  const char* texts[] = {"id", "calendar_id", "account_id", "uid", "etag", "url", "summary", "description", "due",
                         "start_date", "location", "rrule", "exdate"};
  while (true) {
    auto row = stmt->step();
    if (!row) throw std::runtime_error(row.error().text());
    if (!*row) break;
    // ordered_json keeps insertion order, so the assignments below fix the order of members in the
    // output.
    nlohmann::ordered_json todo;
    for (const char* name : texts) {
      auto value = stmt->column_optional_text(at(name));
      todo[name] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    }
    todo["priority"] = stmt->column_int(at("priority"));
    todo["status"] = stmt->column_text(at("status"));
    todo["completed"] = nullptr;
    nlohmann::ordered_json alarms = nlohmann::ordered_json::array();
    const std::string text = stmt->column_text(ical);
    // A text that does not parse leaves the alarms array empty. The two loops can nest because
    // libical keeps the iteration position in the parent component, root for one and item for the
    // other. Only the trigger's absolute time is read, which suits VALUE=DATE-TIME triggers; a
    // relative one would carry a duration instead.
    if (icalcomponent* root = icalparser_parse_string(text.c_str())) {
      for (icalcomponent* item = icalcomponent_get_first_component(root, ICAL_VTODO_COMPONENT); item != nullptr;
           item = icalcomponent_get_next_component(root, ICAL_VTODO_COMPONENT))
        for (icalcomponent* alarm = icalcomponent_get_first_component(item, ICAL_VALARM_COMPONENT); alarm != nullptr;
             alarm = icalcomponent_get_next_component(item, ICAL_VALARM_COMPONENT))
          if (icalproperty* trigger = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY))
            alarms.push_back(utc_text(icalproperty_get_trigger(trigger).time));
      // Frees the whole tree, including the items and alarms reached through it; the alarm times
      // have already been copied into strings.
      icalcomponent_free(root);
    }
    todo["alarms"] = std::move(alarms);
    todo["deleted"] = stmt->column_int(at("deleted")) != 0;
    todo["dirty"] = stmt->column_int(at("dirty")) != 0;
    todo["created_at"] = stmt->column_text(at("created_at"));
    todo["updated_at"] = stmt->column_text(at("updated_at"));
    out.push_back(std::move(todo));
  }
  // Serializing here puts the JSON text inside the peer's timed section, matching the dump on our
  // side.
  return out.dump().size();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("brimlet-bench-todos-" + std::to_string(::getpid()));
  // A process id can be reused, so a folder left by an earlier run is cleared before the store is
  // created.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, 'c')));
  if (!pool) throw std::runtime_error(pool.error().text());
  // Must come before build_store, which inserts into the tables the migrations create.
  if (auto migrated = block(db::migrations::run_migrations(*pool)); !migrated)
    throw std::runtime_error(migrated.error().text());
  build_store(*pool);

  std::vector<double> ours_s, peer_s;
  std::size_t ours_bytes = 0, peer_bytes = 0, rows = 0;
  // Both sides run in every round against the same pool, so a slow spell on the machine is less
  // likely to fall on one side alone.
  for (int round = 0; round < kRounds; ++round) {
    const auto a = steady_clock::now();
    auto listed = block(commands::calendar::list_todos(*pool, "acc"));
    if (!listed) throw std::runtime_error(listed.error().message);
    rows = listed->size();
    ours_bytes = listed->dump().size();
    // This one reading ends our section and starts the peer's.
    const auto b = steady_clock::now();
    peer_bytes = peer_list(*pool);
    const auto c = steady_clock::now();
    ours_s.push_back(duration<double>(b - a).count());
    peer_s.push_back(duration<double>(c - b).count());
  }
  std::printf("list_todos_cmd over %d todos in %d lists (two VALARMs each): ours %.3f s, bare statement + libical + "
              "nlohmann %.3f s (medians of %d); %zu rows, %zu and %zu bytes of JSON\n",
              kTodos, kLists, median(ours_s), median(peer_s), kRounds, rows, ours_bytes, peer_bytes);
  // Turns seconds per listing into listings per second, so a ratio above 1 means ours is faster:
  // medians of 0.02 s and 0.03 s give 50.00, 33.33 and 1.500.
  const double ours = 1.0 / median(ours_s), peer = 1.0 / median(peer_s);
  std::printf("RESULT list_todos_per_s ours=%.2f peer=%.2f ratio=%.3f unit=lists/s\n", ours, peer, ours / peer);
  std::filesystem::remove_all(dir);
  return 0;
}
