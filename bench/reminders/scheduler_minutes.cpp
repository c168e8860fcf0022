#include "scheduler_minutes.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "calendar/coverage.h"
#include "calendar/reminders/scheduler.h"
#include "calendar/storage/alerts.h"
#include "calendar/storage/mappers.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/pass.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"
#include "support/run_sync.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench {
namespace {

using namespace std::chrono;

constexpr int kSeries = 10'000, kSingles = 10'000;
constexpr seconds kSeriesSpan = hours(2);   // the series' alarms ring through the two hours from the first
constexpr seconds kSingleSpan = hours(22);  // the single events' from 2 to 24 hours after it
constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "alicepw";
constexpr minutes kLead{6};  // what the pull and the expansion after it may take before the scheduler starts
constexpr minutes kBefore{15};         // each alarm is a quarter of an hour before its occurrence
constexpr double kCpuBound = 1.5, kRatioBound = 2.0, kLateBound = 1.0;

template <typename T>
T block(asio::awaitable<T> task) {
  return testing::run_sync(std::move(task));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// CPU seconds this process has used, all its threads (/proc/self/stat, fields 14 and 15).
double own_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::size_t pos = at + 2;
  while (pos < text.size() && fields.size() < 15) {
    const std::size_t end = text.find(' ', pos);
    fields.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (fields.size() < 13) return -1;
  // Fields from the state on: utime is the 12th, stime the 13th after it.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

std::string iso(sys_seconds at) { return calendar::storage::format_utc_z(at); }
std::string compact(sys_seconds at) {
  std::string z = iso(at);
  std::erase(z, '-');
  std::erase(z, ':');
  return z;
}

std::string alarm_text(AlarmKind kind, sys_seconds at) {
  const std::string trigger = kind == AlarmKind::absolute ? ";VALUE=DATE-TIME:" + compact(at) : ":-PT15M";
  return "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER" + trigger + "\r\nEND:VALARM\r\n";
}

// A moment `at` plus `i` of `count` steps spread evenly over `span`, to the second: two or three alarms a second
// and most of them off the minute, as a user's calendars have them.
sys_seconds spread(sys_seconds at, int i, int count, seconds span) { return at + span * i / count; }

std::string event_text(AlarmKind kind, const std::string& uid, sys_seconds begin, sys_seconds alarm, bool daily) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:" + compact(begin) + "\r\nDTEND:" + compact(begin + hours(1)) +
         "\r\n" + (daily ? "RRULE:FREQ=DAILY\r\n" : "") + "SUMMARY:" + uid + "\r\n" + alarm_text(kind, alarm) +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

template <typename T>
T on_runtime(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

// The events another client keeps on a DAV server (the fake backend's), pulled into the empty store as the sync pass
// pulls a collection, and their occurrences expanded as after a pull: daily series since a month ago whose alarms
// ring through the two hours from `first_alarm` on, and single events whose alarms ring 2 to 24 hours after it. The
// server stays up for the run: the pull's later requests (a first sync token) find it.
void pull_store(const testing::FakeZeph& server, db::pool::PoolHandle pool, AlarmKind kind, sys_seconds first_alarm) {
  using Json = nlohmann::json;
  Json resources = Json::array();
  for (int i = 0; i < kSeries; ++i) {
    const sys_seconds alarm = spread(first_alarm, i, kSeries, kSeriesSpan);
    const std::string uid = "series-" + std::to_string(i);
    const std::string text = event_text(kind, uid, alarm + kBefore - days(30), alarm, true);
    resources.push_back({{"name", uid + ".ics"}, {"data", text}});
  }
  for (int i = 0; i < kSingles; ++i) {
    const sys_seconds alarm = spread(first_alarm + hours(2), i, kSingles, kSingleSpan);
    const std::string uid = "single-" + std::to_string(i);
    resources.push_back({{"name", uid + ".ics"}, {"data", event_text(kind, uid, alarm + kBefore, alarm, false)}});
  }
  setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  server.control("POST", "/__fake/dav/seed", {{"calendars", {{{"name", "bench"}, {"resources", resources}}}}});

  auto transport = std::make_shared<caldav::client::DavTransport>();
  transport->requests = caldav::client::http_client();
  calendar::sync::set_transport_for_tests(transport);
  const std::string base = server.origin();
  auto client = on_runtime(
      caldav::client::DavCalDavClient::connect(base, kUser, caldav::client::BasicAuth{kPassword}, transport));
  if (!client) throw std::runtime_error("connect: " + client.error().text);
  auto listed = on_runtime(client->discover_calendars());
  if (!listed) throw std::runtime_error("discover: " + listed.error().text);
  const auto collection = std::find_if(listed->begin(), listed->end(), [](const caldav::client::DavCollection& c) {
    return c.href.find("/bench/") != std::string::npos;
  });
  if (collection == listed->end()) throw std::runtime_error("the seeded collection was not discovered");
  test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) "
                               "VALUES ('acc', '") + kUser + "', 'A', 'imap', 't', 't')");
  test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, is_sync, calendar_type, created_at, updated_at) "
                   "VALUES ('cal', 'acc', 'bench', '" + collection->href + "', 1, 'event', 't', 't')");
  auto pulled = on_runtime(calendar::sync::collection_pull::sync_one_collection(
      pool, *client, *collection, "acc", base, rt::CancellationToken(), {true, false}));
  if (!pulled) throw std::runtime_error("pull: " + pulled.error().text);
  auto expanded = on_runtime(calendar::coverage::expand_all_with_coverage(pool, "acc"));
  if (!expanded) throw std::runtime_error("expansion: " + expanded.error());
  const std::string stored = test::scalar(pool, "SELECT COUNT(*) FROM events");
  if (stored != std::to_string(kSeries + kSingles)) throw std::runtime_error("the pull stored " + stored + " events");
}

struct Rung {
  std::vector<double> late_s;  // the ledger's write against the alarm's instant, each reminder rung
};

// Seconds since 1970 of a ledger text ("YYYY-MM-DDTHH:MM:SS[.fraction]Z"), to its microsecond.
std::optional<double> ledger_instant(const std::string& text) {
  if (text.size() < 20) return std::nullopt;
  auto whole = calendar::storage::parse_utc_ts(text.substr(0, 19) + "Z");
  if (!whole) return std::nullopt;
  double fraction = 0;
  if (text[19] == '.') fraction = std::stod("0" + text.substr(19, text.size() - 20));
  return static_cast<double>(whole->time_since_epoch().count()) + fraction;
}

Rung read_rung(db::pool::PoolHandle pool) {
  auto conn = block(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  auto stmt = conn->get().prepare("SELECT alarm_time, fired_at FROM calendar_alerts ORDER BY alarm_time");
  if (!stmt) throw std::runtime_error(stmt.error().text());
  Rung out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto alarm = ledger_instant(stmt->column_text(0));
    auto fired = ledger_instant(stmt->column_text(1));
    if (alarm && fired) out.late_s.push_back(*fired - *alarm);
  }
  return out;
}

}  // namespace

int run_scheduler_fixture(AlarmKind kind, int run_minutes) {
  const char* name = kind == AlarmKind::absolute ? "absolute" : "relative";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("brimlet-bench-reminders-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, 'c')));
  if (!pool) throw std::runtime_error(pool.error().text());
  if (auto migrated = block(db::migrations::run_migrations(*pool)); !migrated)
    throw std::runtime_error(migrated.error().text());
  // The program's runtime runs the pull and then the scheduler, as the program does.
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  // The first alarm a minute and 17 seconds after the scheduler starts: its first pass reads everything before any
  // rings.
  const sys_seconds start = ceil<minutes>(system_clock::now()) + kLead;
  auto server = std::make_unique<testing::FakeZeph>();
  try {
    pull_store(*server, *pool, kind, start + minutes(1) + seconds(17));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  if (system_clock::now() > start) {
    std::fprintf(stderr, "%s: the pull took past the start of the run\n", name);
    std::filesystem::remove_all(dir);
    return 1;
  }
  calendar::reminders::ReminderContext context{platform::AppHandle::create(), *pool};
  std::this_thread::sleep_until(system_clock::time_point(start));
  double cpu = own_cpu_seconds();
  asio::co_spawn(rt::process_runtime().executor(),
                 calendar::reminders::run_reminder_scheduler(context, std::make_shared<rt::Notify>()), asio::detached);
  std::vector<double> per_minute;
  for (int m = 0; m < run_minutes; ++m) {
    std::this_thread::sleep_until(system_clock::time_point(start + minutes(m + 1)));
    const double now_cpu = own_cpu_seconds();
    per_minute.push_back(now_cpu - cpu);
    cpu = now_cpu;
    std::printf("%s minute %d: %.3f s CPU\n", name, m + 1, per_minute.back());
    std::fflush(stdout);
  }
  const Rung rung = read_rung(*pool);
  std::string lateness;
  double late_max = 0;
  for (const double late : rung.late_s) {
    lateness += fmt::format(" {:.3f}", late);
    late_max = std::max(late_max, late);
  }
  std::printf("%s lateness of the %zu reminders rung (s):%s\n", name, rung.late_s.size(), lateness.c_str());
  std::printf("MEDIAN %.3f LATE_MAX %.3f RUNG %zu\n", median(per_minute), late_max, rung.late_s.size());
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
  server.reset();
  // The scheduler never returns: the process ends with it running.
  std::_Exit(0);
}

int run_scheduler_minutes(const std::string& self, int run_minutes) {
  struct Child {
    const char* name;
    FILE* out = nullptr;
    double median = -1, late_max = -1;
    std::size_t rung = 0;
  };
  Child children[] = {{"absolute"}, {"relative"}};
  for (auto& child : children) {
    const std::string command =
        "'" + self + "' --fixture " + child.name + " --minutes " + std::to_string(run_minutes);
    child.out = ::popen(command.c_str(), "r");
    if (child.out == nullptr) throw std::runtime_error("could not start the fixture " + std::string(child.name));
  }
  for (auto& child : children) {
    char line[1 << 16];
    while (std::fgets(line, sizeof line, child.out) != nullptr) {
      if (std::sscanf(line, "MEDIAN %lf LATE_MAX %lf RUNG %zu", &child.median, &child.late_max, &child.rung) == 3)
        continue;
      if (line[0] == '[') continue;  // the program's own log
      std::fputs(line, stdout);
    }
    if (::pclose(child.out) != 0 && child.median < 0) std::fprintf(stderr, "the %s fixture failed\n", child.name);
  }
  const Child& absolute = children[0];
  const Child& relative = children[1];
  const bool cpu_ok = absolute.median >= 0 && absolute.median <= kCpuBound && absolute.median <= kRatioBound * relative.median;
  const bool late_ok = absolute.late_max <= kLateBound && relative.late_max <= kLateBound && absolute.rung > 0;
  std::printf("scheduler over %d minutes, %d series + %d single events: CPU per minute (median) absolute %.3f s, "
              "relative %.3f s (ratio %.2f; bound %.1f s and %.0fx: %s); reminders rung %zu and %zu, latest %.3f s "
              "and %.3f s (bound %.0f s: %s)\n",
              run_minutes, kSeries, kSingles, absolute.median, relative.median,
              relative.median > 0 ? absolute.median / relative.median : 0.0, kCpuBound, kRatioBound,
              cpu_ok ? "met" : "NOT met", absolute.rung, relative.rung, absolute.late_max, relative.late_max, kLateBound,
              late_ok ? "met" : "NOT met");
  std::printf("RESULT reminder_cpu_per_minute absolute=%.3f relative=%.3f late_max=%.3f unit=s\n", absolute.median,
              relative.median, std::max(absolute.late_max, relative.late_max));
  return cpu_ok && late_ok ? 0 : 1;
}

}  // namespace brimlet::bench
