// The calendar store at the size of a busy account: 10,000 events (2,000 recurring, 500 of their occurrences
// moved by exceptions) saved into a fresh encrypted database through the store's own save. Three comparisons,
// each the median of several rounds:
// - expansion of the 2,000 series over the default window (six months either side of now), ours against
//   libical's icalcomponent_foreach_recurrence of the same VEVENTs; no result when the two sets differ (every
//   series sits at office hours, away from daylight-saving edges, where they must agree);
// - the whole-account pass that fills `instances`, against the same expansion plus bare prepared inserts (a
//   transaction per event); the unchanged second pass must write nothing;
// - the calendar view's listing of each of twelve months, against its statements run bare; each month must take
//   under 50 ms.
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "calendar/coverage.h"
#include "calendar/listing.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "support/ical_oracle.h"
#include "support/run_sync.h"

namespace {

using namespace brimlet;
using namespace std::chrono;
namespace storage = calendar::storage;
namespace recurrence = calendar::recurrence;

// Odd, so that median lands on a round that was really measured. Used for the expansion and the
// listing.
constexpr int kRounds = 5;
constexpr int kPassRounds = 3;  // a pass writes every event's rows: the slowest comparison
// The recurring events are the first 2,000 of the 10,000, and the exceptions are rows on top of
// them. 500 is also what the seeding can yield: five monthly series in each twenty of the 2,000.
constexpr std::size_t kEvents = 10'000, kRecurring = 2'000, kExceptions = 500;

// Chosen by i % 7, while the rule kind goes by i % 20. The two have no common factor, so each kind
// of rule meets each zone.
const char* kZones[] = {"Europe/Berlin", "America/New_York", "Asia/Seoul", "Asia/Tokyo", "America/Los_Angeles",
                        "Australia/Sydney", "UTC"};
const char* kWeekdays[] = {"MO", "TU", "WE", "TH", "FR"};

// Takes a copy, so the caller's rounds keep their order. Needs at least one value; five give index
// 2, and an even count gives the upper of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// An exception from the body passes straight through, so a failed round ends the run instead of
// adding a time.
double seconds_of(const std::function<void()>& body) {
  const auto start = steady_clock::now();
  body();
  return duration<double>(steady_clock::now() - start).count();
}

// Lets the synchronous benchmark wait for the store's coroutines. It is called inside the timed
// bodies, so its own cost is part of their figures.
template <typename T>
T block(asio::awaitable<T> task) {
  return testing::run_sync(std::move(task));
}

db::pool::PoolHandle fresh_store(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, 'c')));
  if (!pool) throw std::runtime_error(pool.error().text());
  // The migrations have to be through before the handle is given out, because seed inserts
  // straight into `accounts` and `calendars`.
  if (auto migrated = block(db::migrations::run_migrations(*pool)); !migrated)
    throw std::runtime_error(migrated.error().text());
  return *pool;
}

void exec(db::pool::PoolHandle pool, const std::string& sql) {
  auto conn = block(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  if (auto done = conn->get().exec(sql); !done) throw std::runtime_error(done.error().text() + ": " + sql);
}

// No row and a NULL both read as 0; only a failing statement or connection throws.
std::int64_t scalar(db::pool::PoolHandle pool, const std::string& sql) {
  auto conn = block(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  auto value = db::query_int(conn->get(), sql);
  if (!value) throw std::runtime_error(value.error().text());
  return value->value_or(0);
}

// Local wall time without a zone, which travels separately in event_timezone: 5 March 2024, 9, 15
// gives 2024-03-05T09:15:00. The fixed width matters to seed, which cuts hour and minute out by
// position. The hour is not wrapped at 24; the latest one seeded is 17 + 2 = 19.
std::string wall(sys_days day, int hour, int minute) {
  const year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hour, minute);
}

// The account as a sync would leave it: events saved one by one through the store's upsert.
void seed(db::pool::PoolHandle pool, sys_days today) {
  // The account and the calendar come first, since each event saved below names them.
  exec(pool,
       "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', "
       "'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
       "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES ('cal', 'acc', 'Work', "
       "'/dav/cal/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  // A fixed seed with plain modulo gives the same draws in each run, whatever the standard
  // library. Adding or reordering a draw changes all later events. The dates still move with
  // today.
  std::mt19937 random(45);
  std::vector<storage::EventValues> recurring;
  for (std::size_t i = 0; i < kEvents; ++i) {
    storage::EventValues v;
    v.calendar_id = "cal";
    v.account_id = "acc";
    v.uid = fmt::format("event-{}", i);
    v.summary = fmt::format("Meeting {}", i);
    v.location = "Room " + std::to_string(i % 40);
    v.event_timezone = kZones[i % std::size(kZones)];
    // Starts fall between 9:00 and 17:45 on a quarter hour, so an hour-long event ends by 18:45
    // and never crosses midnight.
    const int hour = 9 + static_cast<int>(random() % 9);
    const int minute = static_cast<int>(random() % 4) * 15;
    // The stored text holds only the UID and an alarm. The times and the rule are given in the
    // fields of `v`.
    v.ical_data = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + v.uid +
                  "\r\nBEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // A series starts 400 to 699 days back, well before the window of six months either side.
    // Expansion therefore has to get past old occurrences, and a first day that does not fit its
    // rule's weekdays stays outside the comparison.
    if (i < kRecurring) {
      const sys_days first = today - days{400 + static_cast<int>(random() % 300)};
      v.dtstart = wall(first, hour, minute);
      v.dtend = wall(first, hour + 1, minute);
      // Out of every twenty series: one daily, five monthly by date, three yearly, one on the last
      // weekday of the month, ten weekly on two days. For i = 12 the default case gives WE,FR and,
      // as 12 divides by 3, INTERVAL=2.
      switch (i % 20) {
        case 0: v.rrule = "FREQ=DAILY"; break;
        // The day stays within 1 to 28, so it exists in February too. For i = 45 (45 % 20 = 5) it
        // is 1 + 17 = 18.
        case 1: case 2: case 3: case 4: case 5: v.rrule = "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(1 + i % 28); break;
        case 6: case 7: case 8: v.rrule = "FREQ=YEARLY"; break;
        case 9: v.rrule = "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"; break;
        default:
          v.rrule = std::string("FREQ=WEEKLY;BYDAY=") + kWeekdays[i % 5] + "," + kWeekdays[(i + 2) % 5];
          if (i % 3 == 0) v.rrule = *v.rrule + ";INTERVAL=2";
      }
      // Kept in seeding order, so an index into `recurring` is the same i that chose the rule; the
      // exceptions below depend on that.
      recurring.push_back(v);
    } else {
      // Single events spread from 180 days back to 179 ahead.
      const sys_days day = today + days{static_cast<int>(random() % 360) - 180};
      v.dtstart = wall(day, hour, minute);
      v.dtend = wall(day, hour + 1, minute);
    }
    auto saved = block(storage::save_event(pool, v));
    if (!saved) throw std::runtime_error(saved.error());
  }
  // Exceptions move the first occurrence of this month's fifteenth-or-later of the monthly series an hour on.
  std::size_t made = 0;
  // Each monthly series gives up its occurrence in the current month, whichever day that is, past
  // or still to come.
  for (std::size_t i = 1; made < kExceptions && i < recurring.size(); i += 1) {
    // Lets through just the cases 1 to 5 of the switch above, the BYMONTHDAY series. The two must
    // change together.
    if (i % 20 < 1 || i % 20 > 5) continue;
    const auto& master = recurring[i];
    // Repeats the formula of the rule, so that the date is a real occurrence of the series: i = 45
    // gives 18 here as in BYMONTHDAY=18.
    const int day_of_month = 1 + static_cast<int>(i % 28);
    const year_month_day now{today};
    const sys_days occurrence{now.year() / now.month() / day{static_cast<unsigned>(day_of_month)}};
    // The copy keeps the master's uid, calendar and zone. The uid is what ties the exception to
    // its series later on.
    storage::EventValues x = master;
    // Without this the moved occurrence would carry the master's rule and be a series of its own.
    x.rrule.reset();
    const std::string start = master.dtstart.substr(11, 2);
    const int hour = std::stoi(start), minute = std::stoi(master.dtstart.substr(14, 2));
    x.dtstart = wall(occurrence, hour + 1, minute);
    x.dtend = wall(occurrence, hour + 2, minute);
    x.summary = *master.summary + " (moved)";
    // The third argument names the occurrence by its original start, while `x` holds the new time:
    // a 09:15 meeting is identified by 09:15 and now runs from 10:15 to 11:15.
    auto saved = block(storage::save_event_with_recurrence(pool, x, wall(occurrence, hour, minute), std::nullopt));
    if (!saved) throw std::runtime_error(saved.error());
    ++made;
  }
}

// With `masters` set this returns single events as well as series, 10,000 in all, since neither
// has a recurrence_id; otherwise it returns the 500 exceptions.
std::vector<calendar::models::Event> read_events(db::pool::PoolHandle pool, bool masters) {
  auto conn = block(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  // The column list and event_from_row belong together: the row is read through the store's own
  // mapper, so the store's own list is selected.
  auto stmt = conn->get().prepare("SELECT " + std::string(storage::kEventLightColumns) + " FROM events WHERE recurrence_id IS " +
                                  (masters ? "NULL" : "NOT NULL"));
  if (!stmt) throw std::runtime_error(stmt.error().text());
  std::vector<calendar::models::Event> out;
  while (true) {
    auto row = stmt->step();
    if (!row) throw std::runtime_error(row.error().text());
    if (!*row) break;
    auto e = storage::event_from_row(*stmt);
    if (!e) throw std::runtime_error(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Text that does not parse becomes 0, which lies before the window. The comparison then drops it,
// and the series shows up as differing instead of stopping the run.
std::int64_t epoch_of(const std::string& utc) {
  auto instant = storage::parse_utc_ts(utc);
  return instant ? instant->time_since_epoch().count() : 0;
}

}  // namespace

// Fills a store, runs the comparisons in order and removes the store. A thrown error gives exit
// code 1; differing sets or a writing second pass only replace their RESULT line with a note, and
// the exit code stays 0.
int main(int argc, char** argv) {
  // `bench_calendar listing` measures the listing alone (after one pass over the default window), for a profiler.
  const bool listing_only = argc > 1 && std::string(argv[1]) == "listing";
  // Held back until the listing is done, so an error there leaves these lines unprinted.
  std::vector<std::string> results;
  // The process id keeps two runs at the same time out of each other's store.
  const auto root = std::filesystem::temp_directory_path() / ("bench-calendar-" + std::to_string(::getpid()));
  try {
    // Read once, so the seeded dates, the window and the listed months agree even when the run
    // passes midnight.
    const auto now = floor<seconds>(system_clock::now());
    const sys_days today = floor<days>(now);
    auto pool = fresh_store(root / "store");
    const double seed_s = seconds_of([&] { seed(pool, today); });
    std::printf("seeded %zu events (%zu recurring, %zu exceptions) in %.2f s\n", kEvents, kRecurring, kExceptions, seed_s);
    const auto window = calendar::coverage::default_window(now);
    const auto [range_start, range_end] = window.to_ical();
    // The same window twice: as text for compute_instances, as numbers for libical and for the
    // filter on our starts.
    const std::int64_t from = window.start.time_since_epoch().count(), to = window.end.time_since_epoch().count();

    if (listing_only) {
      // The listing needs `instances` filled, and the passes that do so in a full run are skipped
      // here.
      if (auto done = block(calendar::coverage::expand_locked(pool, "acc", window, false)); !done)
        throw std::runtime_error(done.error());
    } else {
    // 1. Expansion of the series, ours and libical's, and the comparison of their sets.
    std::vector<calendar::models::Event> series;
    for (auto& e : read_events(pool, true))
      if (e.rrule) series.push_back(std::move(e));
    std::vector<std::string> vevents;
    // The VEVENT texts are ready before any clock starts, so libical's time does not include
    // building them.
    for (const auto& e : series) vevents.push_back(testing::oracle_vevent(calendar::recur_text::rrule_input::build(e)));
    std::size_t ours_count = 0, peer_count = 0, differing = 0;
    std::vector<double> ours_s, peer_s;
    for (int round = 0; round < kRounds; ++round) {
      // Allocated afresh outside both clocks. Index i is the same series on either side.
      std::vector<std::vector<std::int64_t>> ours_sets(series.size()), peer_sets(series.size());
      ours_s.push_back(seconds_of([&] {
        for (std::size_t i = 0; i < series.size(); ++i) {
          // No exceptions are passed, because the VEVENT given to libical describes the plain
          // series.
          auto rows = recurrence::compute_instances(series[i], {}, range_start, range_end);
          if (!rows) throw std::runtime_error(rows.error());
          // Turning the begin time back into a number happens inside the clock, so it counts
          // against our side.
          for (const auto& r : *rows) ours_sets[i].push_back(epoch_of(r.begin_time));
        }
      }));
      peer_s.push_back(seconds_of([&] {
        for (std::size_t i = 0; i < series.size(); ++i) {
          auto starts = testing::oracle_starts(vevents[i], from, to);
          if (!starts) throw std::runtime_error("libical cannot read " + series[i].uid);
          peer_sets[i] = std::move(*starts);
        }
      }));
      // Started over each round, so the counts reported are those of the last one.
      ours_count = peer_count = differing = 0;
      for (std::size_t i = 0; i < series.size(); ++i) {
        std::vector<std::int64_t> kept;
        // The window is half open: a start exactly at `from` counts, one exactly at `to` does not.
        for (auto t : ours_sets[i])
          if (t >= from && t < to) kept.push_back(t);
        ours_count += kept.size();
        peer_count += peer_sets[i].size();
        // Compares element by element, so the same starts in another order also count as a
        // difference.
        if (kept != peer_sets[i]) {
          if (differing == 0) std::printf("sets differ first for %s (%s)\n", series[i].uid.c_str(), series[i].rrule->c_str());
          ++differing;
        }
      }
    }
    // Each side is rated by its own count. The RESULT line appears only when the sets agree, and
    // then the ratio is purely one of times.
    const double expand_ours = static_cast<double>(ours_count) / median(ours_s);
    const double expand_peer = static_cast<double>(peer_count) / median(peer_s);
    std::printf("expansion: %zu series, %zu occurrences; ours %.3f s, libical %.3f s (medians); %zu sets differ\n",
                series.size(), ours_count, median(ours_s), median(peer_s), differing);

    // 2. The whole-account pass, a fresh one each round; then the unchanged second pass.
    std::vector<double> pass_s, bare_s;
    // Read before the clock starts: the bare side works from events in memory, while expand_locked
    // is handed only the pool.
    const auto masters = read_events(pool, true);
    auto exceptions = read_events(pool, false);
    std::unordered_map<std::string, std::vector<calendar::models::Event>> exceptions_by_uid;
    // std::move is only a cast here; the event is moved inside push_back, after its uid has served
    // as the key.
    for (auto& x : exceptions) exceptions_by_uid[x.uid].push_back(std::move(x));
    std::size_t written = 0;
    for (int round = 0; round < kPassRounds; ++round) {
      // Each round starts from an empty table and a reset coverage state, both outside the clock,
      // so that the pass has all its rows to write.
      exec(pool, "DELETE FROM instances");
      calendar::coverage::reset_account("acc");
      pass_s.push_back(seconds_of([&] {
        auto done = block(calendar::coverage::expand_locked(pool, "acc", window, false));
        if (!done) throw std::runtime_error(done.error());
        written = *done;
      }));
      exec(pool, "DELETE FROM instances");
      bare_s.push_back(seconds_of([&] {
        auto conn = block(pool->acquire());
        if (!conn) throw std::runtime_error(conn.error().text());
        auto& c = conn->get();
        // A named empty vector lets both arms of the conditional below be lvalues, so an event's
        // exceptions are passed by reference. A temporary in its place would copy them inside the
        // clock.
        static const std::vector<calendar::models::Event> none;
        for (const auto& e : masters) {
          auto found = exceptions_by_uid.find(e.uid);
          auto rows = recurrence::compute_instances(e, found == exceptions_by_uid.end() ? none : found->second,
                                                    range_start, range_end);
          if (!rows) throw std::runtime_error(rows.error());
          // Opened after the expansion, so the write lock covers only the inserts. An event
          // without rows still pays for its transaction.
          if (auto b = c.exec("BEGIN IMMEDIATE"); !b) throw std::runtime_error(b.error().text());
          for (const auto& r : *rows) {
            auto done = db::execute(c,
                                    db::Cached{"INSERT INTO instances (event_id, begin_time, end_time, exception_event_id, "
                                               "recurrence_id) VALUES (?, ?, ?, ?, ?)"},
                                    e.id, r.begin_time, r.end_time, r.exception_event_id, r.recurrence_id);
            if (!done) throw std::runtime_error(done.error().text());
          }
          if (auto k = c.exec("COMMIT"); !k) throw std::runtime_error(k.error().text());
        }
      }));
    }
    // Clears the rows of the bare inserts, so that the second pass and the listing find those
    // written by the store's own pass.
    exec(pool, "DELETE FROM instances");
    if (auto done = block(calendar::coverage::expand_locked(pool, "acc", window, false)); !done)
      throw std::runtime_error(done.error());
    // SQLite's AUTOINCREMENT counter does not fall on DELETE. A pass that deleted 100 rows and
    // inserted the same 100 again would leave the count alone but raise this by 100.
    const std::int64_t sequence_before = scalar(pool, "SELECT seq FROM sqlite_sequence WHERE name = 'instances'");
    // Catches deletions, which the counter misses: ids 1, 2, 3 give 3 + 6 = 9, and without row 2
    // it is 2 + 4 = 6. COALESCE is there because SUM over no rows is NULL.
    const std::int64_t rows_before = scalar(pool, "SELECT COUNT(*) + COALESCE(SUM(id), 0) FROM instances");
    const double second_s = seconds_of([&] {
      auto done = block(calendar::coverage::expand_locked(pool, "acc", window, false));
      if (!done) throw std::runtime_error(done.error());
    });
    const std::int64_t sequence_after = scalar(pool, "SELECT seq FROM sqlite_sequence WHERE name = 'instances'");
    const std::int64_t rows_after = scalar(pool, "SELECT COUNT(*) + COALESCE(SUM(id), 0) FROM instances");
    const bool second_wrote = sequence_after != sequence_before || rows_after != rows_before;
    // Counts the 10,000 events without the exceptions, the same on both sides: a median of 2 s
    // would be 5,000 events/s.
    const double pass_ours = static_cast<double>(kEvents) / median(pass_s);
    const double pass_peer = static_cast<double>(kEvents) / median(bare_s);
    std::printf("account pass: %zu instances; ours %.3f s, expansion and bare inserts %.3f s (medians); unchanged "
                "second pass %.3f s, %s\n",
                written, median(pass_s), median(bare_s), second_s, second_wrote ? "WROTE" : "wrote nothing");

    if (differing == 0)
      results.push_back(fmt::format("RESULT expand_occurrences_per_s ours={:.0f} peer={:.0f} ratio={:.3f} unit=occurrences/s",
                                    expand_ours, expand_peer, expand_ours / expand_peer));
    else
      results.push_back(fmt::format("no expand_occurrences_per_s: {} of {} sets differ from libical's", differing,
                                    series.size()));
    if (!second_wrote)
      results.push_back(fmt::format("RESULT account_pass_events_per_s ours={:.0f} peer={:.0f} ratio={:.3f} unit=events/s",
                                    pass_ours, pass_peer, pass_ours / pass_peer));
    else
      results.push_back("no account_pass_events_per_s: the unchanged second pass wrote");
    }

    // 3. Twelve months of the calendar view, covered first as the view's first listing would.
    const year_month first_month = year_month_day{today}.year() / year_month_day{today}.month() - months{5};
    // Five months back to six ahead, each ending where the next begins. In March 2024 that is
    // October 2023 to September 2024; the arithmetic carries the year.
    std::vector<std::pair<std::string, std::string>> months_listed;
    for (int m = 0; m < 12; ++m) {
      const sys_days a{(first_month + months{m}) / 1}, b{(first_month + months{m + 1}) / 1};
      months_listed.emplace_back(storage::format_utc_z(a), storage::format_utc_z(b));
    }
    // One call for the whole span, outside the clock. It can reach past the default window: on 15
    // March that ends in mid-September, while the last month listed runs to the end of September.
    if (auto covered = block(calendar::listing::ensure_covered(pool, "acc", months_listed.front().first,
                                                               months_listed.back().second));
        !covered)
      throw std::runtime_error(covered.error());
    std::vector<double> list_s, list_bare_s, slowest_month;
    std::size_t listed_rows = 0;
    for (int round = 0; round < kRounds; ++round) {
      double slowest = 0;
      listed_rows = 0;
      std::vector<std::string> answers;  // counted after the timing
      answers.reserve(months_listed.size());
      list_s.push_back(seconds_of([&] {
        for (const auto& [a, b] : months_listed) {
          // A clock within the clock: the outer one gives the round's total, this one the month's
          // share for the slowest figure.
          const double one = seconds_of([&] {
            // What list_event_instances answers, as the command body runs it.
            auto json = block(calendar::listing::covered_instances_text(pool, "acc", a, b));
            if (!json) throw std::runtime_error(json.error());
            answers.push_back(std::move(*json));
          });
          slowest = std::max(slowest, one);
        }
      }));
      slowest_month.push_back(slowest);
      for (const auto& answer : answers) {
        // Counts occurrences by their key in the JSON text. A summary containing the same
        // characters would not match, because its quotes are escaped.
        for (auto at = answer.find("\"instance_id\":"); at != std::string::npos; at = answer.find("\"instance_id\":", at + 1))
          ++listed_rows;
      }
      // Taking the connection and preparing both statements are inside the clock, once per round
      // and not once per month.
      list_bare_s.push_back(seconds_of([&] {
        // The listing's two statements run bare: the walk over the month's instances, and the read of each event
        // (or exception) the walk meets, once, as the listing reads them.
        auto conn = block(pool->acquire());
        if (!conn) throw std::runtime_error(conn.error().text());
        auto walk = conn->get().prepare(db::Cached{std::string(calendar::listing::instance_window_statement())});
        if (!walk) throw std::runtime_error(walk.error().text());
        auto event = conn->get().prepare(db::Cached{std::string(calendar::listing::occurrence_event_statement())});
        if (!event) throw std::runtime_error(event.error().text());
        // Touches every column, so the bare side pays for fetching the text. The byte sum also
        // shows below whether a month brought anything.
        auto read_all = [](db::Statement& stmt) {
          std::size_t bytes = 0;
          for (int c = 0; c < stmt.column_count(); ++c) bytes += stmt.column_text(c).size();
          return bytes;
        };
        for (const auto& [a, b] : months_listed) {
          auto lower = calendar::listing::instance_starts_lower_bound(conn->get(), "acc", a);
          if (!lower) throw std::runtime_error(lower.error().text());
          const auto window = calendar::listing_window::window_of(a, b, calendar::tz::local_zone());
          const auto binds = calendar::listing::instance_window_binds(a, b, *lower, window);
          // The values go in by position, so this order has to follow the placeholders of
          // instance_window_statement.
          walk->bind_all(binds.narrowing_end, binds.lower, binds.end, binds.start, binds.narrowing_start);
          // Begins empty for each month, so an event met in two months is read in both.
          std::unordered_set<std::string> read;
          std::size_t bytes = 0;
          while (true) {
            auto row = walk->step();
            if (!row) throw std::runtime_error(row.error().text());
            if (!*row) break;
            bytes += read_all(*walk);
            const std::optional<std::string> exception = walk->column_optional_text(4);
            // The key joins event and exception: a daily series met thirty times is read once
            // under "id/", while its moved occurrence has a key of its own and is read separately.
            if (!read.insert(walk->column_text(1) + "/" + exception.value_or("")).second) continue;
            event->bind_all(walk->column_text(1), exception, std::string("acc"));
            while (true) {
              auto found = event->step();
              if (!found) throw std::runtime_error(found.error().text());
              if (!*found) break;
              bytes += read_all(*event);
            }
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // this must precede the next bind_all.
            if (auto r = event->reset(); !r) throw std::runtime_error(r.error().text());
          }
          // The seeded series should reach every month, so nothing read means that the timing
          // would be of an empty walk.
          if (bytes == 0) throw std::runtime_error("empty month");
          if (auto r = walk->reset(); !r) throw std::runtime_error(r.error().text());
        }
      }));
    }
    // Twelve months per round: a median of 0.24 s is 50 months/s.
    const double list_ours = 12.0 / median(list_s);
    const double list_peer = 12.0 / median(list_bare_s);
    std::printf("listing: 12 months, %zu occurrences; ours %.3f s, bare statements %.3f s (medians); slowest month %.1f ms\n",
                listed_rows, median(list_s), median(list_bare_s), median(slowest_month) * 1000);

    // Closed before the directory goes, so that the database files are no longer in use when they
    // are removed.
    pool->close();
    std::filesystem::remove_all(root);
    for (const auto& line : results) std::printf("%s\n", line.c_str());
    std::printf("RESULT list_month_per_s ours=%.1f peer=%.1f ratio=%.3f unit=months/s\n", list_ours, list_peer,
                list_ours / list_peer);
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the pool handle declared in the try block when this runs.
    std::filesystem::remove_all(root);
    std::fprintf(stderr, "bench_calendar: %s\n", e.what());
    return 1;
  }
}
