// A feed refresh as the user's forced refresh runs it: `SubscriptionManager::refresh` fetching a 10,000-event feed
// (a fifth of them daily series with two overrides each) from the fake backend's loopback listener behind the
// address guard, and replacing the calendar's events in one transaction of an encrypted store built the way the
// program builds it; against python3-icalendar parsing the same bytes and decoding each event's fields. Medians
// of three turns. Then a 50,000-event feed within the 16 MiB body bound is subscribed in a fresh store, and the
// peak memory growth it causes is set against the feed's size (bound: twice the text plus 64 MiB), for the whole
// subscribe and for the reading and replacing of its events alone.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "subscription/event_replace.h"
#include "subscription/manager.h"
#include "support/fake_zeph.h"
#include "support/scripted_resolver.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string feed_text(int events) {
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Bench//EN\r\nX-WR-CALNAME:Team\r\n"
      "X-WR-TIMEZONE:Asia/Seoul\r\n";
  char line[512];
  for (int i = 0; i < events;) {
    const int day = 1 + i % 26, hour = i % 20;
    if (i % 15 == 0 && i + 2 < events) {
      std::snprintf(line, sizeof line,
                    "BEGIN:VEVENT\r\nUID:s%d\r\nDTSTART:202601%02dT%02d0000Z\r\nDTEND:202601%02dT%02d3000Z\r\n"
                    "RRULE:FREQ=DAILY;COUNT=10\r\nSUMMARY:주간 회의 %d\r\nEND:VEVENT\r\n",
                    i, day, hour, day, hour, i);
      text += line;
      for (int o = 1; o <= 2; ++o) {
        std::snprintf(line, sizeof line,
                      "BEGIN:VEVENT\r\nUID:s%d\r\nRECURRENCE-ID:202601%02dT%02d0000Z\r\nDTSTART:202601%02dT%02d1500Z\r\n"
                      "SUMMARY:moved %d\r\nEND:VEVENT\r\n",
                      i, day + o, hour, day + o, hour, o);
        text += line;
      }
      i += 3;
      continue;
    }
    std::snprintf(line, sizeof line,
                  "BEGIN:VEVENT\r\nUID:e%d\r\nDTSTART:202601%02dT%02d0000Z\r\nDTEND:202601%02dT%02d3000Z\r\n"
                  "SUMMARY:Event %d\r\nLOCATION:Room %d\r\nEND:VEVENT\r\n",
                  i, day, hour, day, hour, i, i % 40);
    text += line;
    ++i;
  }
  text += "END:VCALENDAR\r\n";
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The process's peak resident size since start or since the last reset_peak_rss().
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}
long current_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}
// Freed heap handed back first, so that the growth measured is what the step itself needs.
void reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

db::pool::PoolHandle encrypted_store(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, 'f')));
  if (!pool) throw std::runtime_error(pool.error().text());
  auto migrated = run(db::migrations::run_migrations(*pool));
  if (!migrated) throw std::runtime_error(migrated.error().text());
  test::exec(*pool,
             "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
             "('main-id', 'me@example.org', 'Me', 'imap', 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  return *pool;
}

struct Feeds {
  testing::FakeZeph fake;
  std::shared_ptr<testing::ScriptedResolver> dns = std::make_shared<testing::ScriptedResolver>();
  rt::ManualClock clock;
  platform::AppHandle app = platform::AppHandle::create();
  std::string port = fake.plain_origin().substr(fake.plain_origin().rfind(':') + 1);

  Feeds() { dns->script("feeds.test", {{"198.51.100.7"}}); }
  std::string serve(const std::string& path, const std::string& body) {
    fake.script(path, {{.status = 200, .headers = {{"Content-Type", "text/calendar; charset=utf-8"}}, .body = body,
                        .times = 0}});
    return "http://feeds.test:" + port + path;
  }
  std::shared_ptr<subscription::manager::SubscriptionManager> manager(db::pool::PoolHandle pool) {
    return std::make_shared<subscription::manager::SubscriptionManager>(subscription::manager::ManagerSetup{
        .pool = pool,
        .app = app,
        .fetcher = subscription::ics_fetcher::IcsFetcher(subscription::ics_fetcher::FetcherSetup{
            .resolver = dns,
            .reroute_for_tests =
                [](const platform::net::IpAddress& ip) {
                  return ip.to_string().starts_with("198.51.100.") ? platform::net::IpAddress::v4(127, 0, 0, 1) : ip;
                }}),
        .now_ms = [] { return subscription::manager::system_now_ms(); },
        .clock = &clock,
        .executor = rt::process_executor()});
  }
};

// python3-icalendar over the same bytes: parse, then decode each event's fields as a store would need them.
double peer_events_per_s(const std::filesystem::path& file, int expected) {
  const std::filesystem::path script = file.parent_path() / "peer.py";
  std::ofstream(script) << "import sys, time, icalendar\n"
                           "data = open(sys.argv[1], 'rb').read()\n"
                           "t = time.perf_counter()\n"
                           "cal = icalendar.Calendar.from_ical(data)\n"
                           "n = 0\n"
                           "for ev in cal.walk('VEVENT'):\n"
                           "    uid = str(ev.get('UID')); s = ev.get('SUMMARY'); s = str(s) if s else None\n"
                           "    start = ev.decoded('DTSTART'); end = ev.decoded('DTEND', None)\n"
                           "    rid = ev.decoded('RECURRENCE-ID', None); rr = ev.get('RRULE')\n"
                           "    rr = rr.to_ical() if rr else None; loc = ev.get('LOCATION')\n"
                           "    n += 1\n"
                           "print(n, time.perf_counter() - t)\n";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + file.string();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return 0;
  int n = 0;
  double seconds = 0;
  const int read = std::fscanf(out, "%d %lf", &n, &seconds);
  ::pclose(out);
  if (read != 2 || n != expected || seconds <= 0) {
    std::fprintf(stderr, "peer read %d of %d events\n", n, expected);
    return 0;
  }
  return n / seconds;
}

}  // namespace
}  // namespace brimlet::bench

int main() {
  using namespace brimlet;
  using namespace brimlet::bench;
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("bench-feeds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  int status = 0;
  {
    Feeds feeds;
    // The memory figure first, while the process's peak is still the set-up's.
    {
      const std::string big = feed_text(50'000);
      if (big.size() > 16u * 1024 * 1024) std::fprintf(stderr, "the 50,000-event feed is over 16 MiB\n");
      const std::string url = feeds.serve("/big/feed.ics", big);
      auto pool = encrypted_store(tmp / "big");
      auto manager = feeds.manager(pool);
      reset_peak_rss();
      const long before = current_rss_kb();
      auto subscribed = run(manager->subscribe({url, "", "#3366ff", subscription::models::RefreshInterval::No}));
      const long growth_kb = peak_rss_kb() - before;
      const std::string stored = test::scalar(pool, "SELECT COUNT(*) FROM events");
      if (!subscribed || stored != "50000") {
        std::fprintf(stderr, "50,000-event subscribe: %s, %s rows\n",
                     subscribed ? "ok" : subscribed.error().message.c_str(), stored.c_str());
        status = 1;
      }
      // The feed's own part of that: its events replaced once more, the same text read and stored in one
      // transaction, without the account's instance expansion that follows a refresh.
      reset_peak_rss();
      const long replace_before = current_rss_kb();
      auto replaced = run(subscription::event_replace::replace_calendar_events_atomic(
          pool, subscribed ? subscribed->id : std::string(), "main-id", big));
      const long replace_growth_kb = peak_rss_kb() - replace_before;
      if (!replaced || replaced->main + replaced->exceptions != 50'000) status = 1;
      const double text_mib = static_cast<double>(big.size()) / (1024.0 * 1024.0);
      const double growth_mib = static_cast<double>(growth_kb) / 1024.0;
      const double replace_mib = static_cast<double>(replace_growth_kb) / 1024.0;
      std::printf("50,000 events (%.1f MiB): peak RSS growth %.1f MiB for the whole subscribe, %.1f MiB for reading "
                  "and replacing the events alone; bound %.1f MiB\n",
                  text_mib, growth_mib, replace_mib, 2 * text_mib + 64);
      std::printf("MEMORY peak_rss_growth_mib=%.0f text_mib=%.1f\n", growth_mib, text_mib);
      std::printf("MEMORY replace_peak_rss_growth_mib=%.0f text_mib=%.1f\n", replace_mib, text_mib);
    }

    constexpr int kEvents = 10'000;
    const std::string text = feed_text(kEvents);
    const std::filesystem::path file = tmp / "feed.ics";
    std::ofstream(file, std::ios::binary) << text;
    const std::string url = feeds.serve("/team/feed.ics", text);
    std::vector<double> ours, peer, replace_only;
    for (int turn = 0; turn < 3 && status == 0; ++turn) {
      auto pool = encrypted_store(tmp / ("turn-" + std::to_string(turn)));
      auto manager = feeds.manager(pool);
      auto subscribed = run(manager->subscribe({url, "", "#3366ff", subscription::models::RefreshInterval::No}));
      if (!subscribed) {
        std::fprintf(stderr, "subscribe: %s\n", subscribed.error().message.c_str());
        status = 1;
        break;
      }
      const auto started = Clock::now();
      auto refreshed = run(manager->refresh(subscribed->id, true));
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      const std::string stored = test::scalar(pool, "SELECT COUNT(*) FROM events");
      if (!refreshed || stored != std::to_string(kEvents)) {
        std::fprintf(stderr, "refresh: %s, %s rows\n", refreshed ? "ok" : refreshed.error().message.c_str(),
                     stored.c_str());
        status = 1;
        break;
      }
      ours.push_back(kEvents / seconds);
      peer.push_back(peer_events_per_s(file, kEvents));
      // What of the refresh is the feed's own: its events read and replaced once more, without the fetch and the
      // account's instance expansion that follows.
      const auto replace_started = Clock::now();
      auto replaced = run(subscription::event_replace::replace_calendar_events_atomic(pool, subscribed->id, "main-id", text));
      if (replaced) replace_only.push_back(kEvents / std::chrono::duration<double>(Clock::now() - replace_started).count());
    }
    if (status == 0) {
      const double o = median(ours), p = median(peer);
      std::printf("refresh of %d events: ours %.0f/s, python3-icalendar parse and decode %.0f/s; the events' reading "
                  "and replacing alone %.0f/s (the rest is the account's instance expansion)\n",
                  kEvents, o, p, replace_only.empty() ? 0.0 : median(replace_only));
      std::printf("RESULT feed_refresh_events_per_s ours=%.1f peer=%.1f ratio=%.3f unit=events/s\n", o, p,
                  p > 0 ? o / p : 0.0);
    }
  }
  rt::process_runtime().shutdown();
  std::filesystem::remove_all(tmp);
  return status;
}
