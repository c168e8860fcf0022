// One reminder pass over a busy encrypted store: 10,000 events (2,000 occurrences inside the scan window, half of
// them with a VALARM in their iCalendar text) and 50,000 open todos with VALARMs, none of them due, so that the
// pass is its reads, its alarm extraction, its ledger read and its purge. Against it: the same SQL reads with
// libical parsing each text and walking its VALARM triggers. Medians of several rounds; the pass must stay under
// one second. Then the running scheduler over minutes (scheduler_minutes.h): `--minutes N` for a shorter run than
// five, `--fixture absolute|relative` runs one fixture alone.
#include <fmt/core.h>
#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "calendar/reminders/scheduler.h"
#include "calendar/storage/alerts.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "scheduler_minutes.h"
#include "support/run_sync.h"

namespace {

using namespace brimlet;
using namespace std::chrono;

// Prints two figures for a reminder pass, ours and a peer's, then hands over to the scheduler run.
// `one_pass` creates a store in a temporary directory, `build_store` fills it in one transaction,
// and the timed rounds then call `run_reminder_pass` and `peer_pass` in turn on the same pool. One
// `now`, taken before the fill, places the rows, sets the pass's wall clock and bounds the peer's
// window, so all three must keep using it. `main` reads the flags first, because the scheduler run
// starts this program again with `--fixture`.
constexpr int kRounds = 5;
constexpr int kEvents = 10'000, kInWindow = 2'000, kTodos = 50'000;

// Takes a copy, so sorting leaves the caller's order alone. The input must not be empty; five
// rounds give index 2, the middle one.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename T>
T block(asio::awaitable<T> task) {
  return testing::run_sync(std::move(task));
}

// Returns the same instant at each call, so the pass's window does not drift from the rows while
// the rounds run.
class FixedWallClock final : public rt::WallClock {
 public:
  explicit FixedWallClock(time_point at) : at_(at) {}
  time_point now() const override { return at_; }

 private:
  time_point at_;
};

// Keeps the first 19 characters, up to the whole second, and closes with Z. Texts of this fixed
// width sort as text in time order, which the range tests in the peer's SQL rely on.
std::string z_text(sys_seconds at) {
  return calendar::storage::alert_utc_text(time_point_cast<microseconds>(at)).substr(0, 19) + "Z";
}
// Turns 2027-03-01T09:05:00Z into 20270301T090500Z, the basic form that iCalendar requires.
std::string ical_utc(sys_seconds at) {
  std::string z = z_text(at);
  z.erase(std::remove(z.begin(), z.end(), '-'), z.end());
  z.erase(std::remove(z.begin(), z.end(), ':'), z.end());
  return z;
}

void build_store(db::pool::PoolHandle pool, sys_seconds now) {
  auto conn = block(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  auto& c = conn->get();
  // Accepts any result that tests as true on success and carries an error text; `what` names the
  // step in the exception.
  auto must = [](auto done, const char* what) {
    if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().text());
  };
  // One transaction for all 70,000 rows; without it SQLite would commit after each insert.
  must(c.exec("BEGIN"), "begin");
  must(c.exec("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
              "('acc', 'a@example.org', 'A', 'imap', 'x', 'x');"
              "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
              "('cal', 'acc', 'Work', '/dav/cal/', 'x', 'x')"),
       "account");
  auto event = c.prepare("INSERT INTO events (id, calendar_id, account_id, uid, dtstart, summary, location, ical_data, "
                         "created_at, updated_at) VALUES (?, 'cal', 'acc', ?, ?, ?, 'Room', ?, 'x', 'x')");
  auto instance = c.prepare("INSERT INTO instances (event_id, begin_time, end_time) VALUES (?, ?, ?)");
  if (!event || !instance) throw std::runtime_error("prepare");
  // Event 0 starts 2 h ahead and event 1,299 starts 23 h 39 min ahead; event 1,300 wraps back to 2
  // h. From event 2,000 on, starts lie 10 to 209 days ahead, outside the window.
  for (int i = 0; i < kEvents; ++i) {
    // The first 2,000 start within the next day (from two hours ahead, so nothing is due); the rest weeks away.
    const sys_seconds begin = i < kInWindow ? now + hours(2) + minutes(i % 1'300) : now + days(10 + i % 200);
    const std::string id = "e" + std::to_string(i), uid = "uid-" + id;
    std::string ical = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + ical_utc(begin) +
                       "\r\nSUMMARY:Meeting " + std::to_string(i) + "\r\n";
    // Even numbers get the alarm, so 1,000 of the 2,000 events in the window have one. The
    // earliest rings 1 h 45 min after `now`.
    if (i % 2 == 0) ical += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
    ical += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    event->bind_all(id, uid, z_text(begin), "Meeting " + std::to_string(i), ical);
    must(event->run(), "event");
    // A statement that has been stepped must be reset before new values can be bound to it.
    must(event->reset(), "reset");
    instance->bind_all(id, z_text(begin), z_text(begin + hours(1)));
    must(instance->run(), "instance");
    must(instance->reset(), "reset");
  }
  auto todo = c.prepare("INSERT INTO todos (id, calendar_id, account_id, uid, summary, due, ical_data, created_at, "
                        "updated_at) VALUES (?, 'cal', 'acc', ?, ?, ?, ?, 'x', 'x')");
  if (!todo) throw std::runtime_error("prepare todo");
  // Due times run from one day ahead to 60 days and 599 minutes, so the earliest alarm, 30 minutes
  // before its due time, is still 23 h 30 min away.
  for (int i = 0; i < kTodos; ++i) {
    const sys_seconds due = now + days(1 + i % 60) + minutes(i % 600);
    const std::string id = "t" + std::to_string(i), uid = "uid-" + id;
    const std::string ical = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:" + uid + "\r\nDUE:" + ical_utc(due) +
                             "\r\nSUMMARY:Task\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT30M\r\n"
                             "END:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    todo->bind_all(id, uid, "Task", z_text(due), ical);
    must(todo->run(), "todo");
    must(todo->reset(), "reset");
  }
  must(c.exec("COMMIT"), "commit");
}

// The same reads as the pass, each text parsed by libical for its VALARM triggers.
std::size_t peer_pass(db::pool::PoolHandle pool, sys_seconds now) {
  auto conn = block(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  auto& c = conn->get();
  // The window reaches from one hour back to 25 hours ahead, which takes in the 2,000 near events
  // and leaves out the rest.
  const auto window_start = z_text(now - hours(1)), window_end = z_text(now + hours(25));
  auto stmt = c.prepare(
      "SELECT i.begin_time, i.end_time, e.id, e.uid, e.account_id, e.all_day, e.summary, e.location, e.ical_data, "
      "e.recurrence_id, e.alarms_json, e.self_partstat FROM instances i JOIN events e ON i.event_id = e.id "
      "JOIN calendars c ON e.calendar_id = c.id WHERE e.deleted = 0 AND c.is_visible = 1 AND c.is_sync = 1 AND "
      "i.begin_time < ? AND i.end_time > ? ORDER BY i.begin_time");
  if (!stmt) throw std::runtime_error(stmt.error().text());
  // The end is bound first: an occurrence overlaps the window when it begins before the window's
  // end and ends after its start.
  stmt->bind_all(window_end, window_start);
  std::size_t triggers = 0;
  auto count_triggers = [&](const std::string& text, icalcomponent_kind kind) {
    icalcomponent* root = icalparser_parse_string(text.c_str());
    if (root == nullptr) return;
    // libical keeps the iteration position inside the component walked, so the inner loop over
    // `item` does not disturb this one over `root`.
    for (icalcomponent* item = icalcomponent_get_first_component(root, kind); item != nullptr;
         item = icalcomponent_get_next_component(root, kind)) {
      for (icalcomponent* alarm = icalcomponent_get_first_component(item, ICAL_VALARM_COMPONENT); alarm != nullptr;
           alarm = icalcomponent_get_next_component(item, ICAL_VALARM_COMPONENT)) {
        if (icalproperty* trigger = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY)) {
          (void)icalproperty_get_trigger(trigger);
          ++triggers;
        }
      }
    }
    // Frees the whole tree, so pointers to its items and alarms end here.
    icalcomponent_free(root);
  };
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    // Columns count from 0, so 8 is `ical_data`; a row with a null text adds nothing.
    if (auto text = stmt->column_optional_text(8)) count_triggers(*text, ICAL_VEVENT_COMPONENT);
  }
  auto rows = c.prepare("SELECT id, uid, account_id, summary, due, ical_data FROM todos WHERE deleted = 0 AND "
                        "status != 'completed' AND ical_data LIKE '%VALARM%'");
  if (!rows) throw std::runtime_error(rows.error().text());
  for (;;) {
    auto row = rows->step();
    if (!row || !*row) break;
    if (auto text = rows->column_optional_text(5)) count_triggers(*text, ICAL_VTODO_COMPONENT);
  }
  auto ledger = c.prepare("SELECT event_uid, alarm_time, state FROM calendar_alerts WHERE state = 'snoozed'");
  if (ledger) (void)ledger->step();
  return triggers;
}

}  // namespace

// A failed setup step throws; the verdict on the one-second bound goes into the printed text, not
// into the return value.
static int one_pass() {
  // The process id keeps runs side by side in separate directories; leftovers under the same name
  // are removed before the store is created.
  const auto dir = std::filesystem::temp_directory_path() / ("brimlet-bench-reminders-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, 'c')));
  if (!pool) throw std::runtime_error(pool.error().text());
  if (auto migrated = block(db::migrations::run_migrations(*pool)); !migrated)
    throw std::runtime_error(migrated.error().text());
  const sys_seconds now = floor<seconds>(system_clock::now());
  build_store(*pool, now);

  FixedWallClock wall{time_point_cast<nanoseconds>(now)};
  calendar::reminders::ReminderContext context{platform::AppHandle::create(), *pool, &rt::system_clock(), &wall};
  std::vector<double> ours_s, peer_s;
  std::size_t fired = 0, triggers = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto a = steady_clock::now();
    auto pass = block(calendar::reminders::run_reminder_pass(context));
    const auto b = steady_clock::now();
    triggers = peer_pass(*pool, now);
    const auto c = steady_clock::now();
    // Summed over the rounds, so a reminder fired in any one of them shows in the printed count.
    fired += pass.fired_events + pass.fired_todos;
    ours_s.push_back(duration<double>(b - a).count());
    peer_s.push_back(duration<double>(c - b).count());
  }
  std::printf("reminder pass: %d events (%d in the window, half with alarms), %d todos; ours %.3f s, SQL reads and "
              "libical %.3f s (medians); %zu triggers parsed by the peer; %zu fired (must be 0); pass %s 1 s\n",
              kEvents, kInWindow, kTodos, median(ours_s), median(peer_s), triggers, fired,
              median(ours_s) < 1.0 ? "under" : "NOT under");
  // Turns seconds per pass into passes per second: a median of 0.25 s becomes 4.00, and a ratio
  // above 1 means our pass is the faster.
  const double ours = 1.0 / median(ours_s), peer = 1.0 / median(peer_s);
  std::printf("RESULT reminder_pass_per_s ours=%.2f peer=%.2f ratio=%.3f unit=passes/s\n", ours, peer, ours / peer);
  std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  int minutes = 5;
  std::string fixture;
  // Arguments are read as flag and value pairs; a last flag without a value is ignored, and an
  // unknown flag is skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // `atoi` gives 0 for text that is no number, which is then raised to one minute.
    if (flag == "--minutes") minutes = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--fixture") fixture = argv[i + 1];
  }
  // The children of `run_scheduler_minutes` enter here and at the next line. Without these
  // branches each child would repeat the whole bench and start children of its own.
  if (fixture == "absolute") return brimlet::bench::run_scheduler_fixture(brimlet::bench::AlarmKind::absolute, minutes);
  if (fixture == "relative") return brimlet::bench::run_scheduler_fixture(brimlet::bench::AlarmKind::relative, minutes);
  if (const int done = one_pass(); done != 0) return done;
  // The link is resolved here because the path goes into a shell command, and in that shell
  // `/proc/self/exe` would name the shell.
  return brimlet::bench::run_scheduler_minutes(std::filesystem::read_symlink("/proc/self/exe").string(), minutes);
}
