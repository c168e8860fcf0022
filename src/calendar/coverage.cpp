#include "calendar/coverage.h"

#include <map>

#include "calendar/recurrence/instances.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/mappers.h"
#include "calendar/tz/zone.h"
#include "db/sqlite.h"

namespace brimlet::calendar::coverage {
namespace {

using namespace std::chrono;

std::mutex coverage_mutex;
std::map<std::string, std::shared_ptr<CoverageEntry>>& coverage_map() {
  static std::map<std::string, std::shared_ptr<CoverageEntry>> map;
  return map;
}

// Calendar-month arithmetic keeping the time of day; the day is clamped to the month's last.
sys_seconds add_months(sys_seconds at, int months_delta) {
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  year_month target = year_month{ymd.year(), ymd.month()} + months{months_delta};
  if (!target.ok() || target.year() < year{1} || target.year() > year{9999}) return at;
  auto d = ymd.day();
  const auto last = year_month_day_last{target.year(), month_day_last{target.month()}}.day();
  if (d > last) d = last;
  return sys_days{year_month_day{target.year(), target.month(), d}} + (at - day);
}

// How many times the store has written the account's events (the store counts them itself); none when that could
// not be read, which never lets a pass be skipped.
asio::awaitable<std::optional<std::int64_t>> event_writes_of(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto writes = db::query_int(conn->get(), db::Cached{"SELECT writes FROM event_writes WHERE account_id = ?"}, account_id);
  if (!writes) co_return std::nullopt;
  co_return writes->value_or(0);
}

}  // namespace

std::pair<std::string, std::string> CoverageRange::to_ical() const {
  return {storage::format_utc_z(start), storage::format_utc_z(end)};
}

std::shared_ptr<CoverageEntry> account_entry(const std::string& account_id) {
  std::lock_guard lock(coverage_mutex);
  auto& entry = coverage_map()[account_id];
  if (!entry) entry = std::make_shared<CoverageEntry>();
  return entry;
}

CoverageRange default_window(sys_seconds now) {
  const auto a = add_months(now, -6), b = add_months(now, 6);
  return {std::min(a, b), std::max(a, b)};
}

CoverageRange expansion_range_for(const std::string& account_id) {
  auto entry = account_entry(account_id);
  {
    std::lock_guard lock(entry->data);
    if (entry->range) return *entry->range;
  }
  return default_window(floor<seconds>(storage::now()));
}

bool is_covered(const std::string& account_id, const CoverageRange& requested) {
  auto entry = account_entry(account_id);
  std::lock_guard lock(entry->data);
  return entry->complete && entry->range && entry->range->start <= requested.start &&
         entry->range->end >= requested.end && entry->zone == tz::local_zone().name();
}

void reset_account(const std::string& account_id) {
  auto entry = account_entry(account_id);
  std::lock_guard lock(entry->data);
  entry->range.reset();
  entry->complete = false;
  entry->expanded_as_of.reset();
  entry->writes_seen.reset();
}

asio::awaitable<std::expected<std::size_t, std::string>> expand_locked(db::pool::PoolHandle pool, std::string account_id,
                                                                       CoverageRange range, bool background) {
  auto entry = account_entry(account_id);
  const auto [start, end] = range.to_ical();
  const std::string zone = tz::local_zone().name();
  // Read before anything else: a write while the pass runs makes the next pass look again.
  auto writes = co_await event_writes_of(pool, account_id);
  std::optional<std::string> since;
  {
    std::lock_guard lock(entry->data);
    if (entry->complete && entry->range == range && entry->zone == zone &&
        entry->expanded_in.lock() == pool->connect_options()) {
      // Nothing of the account written since that pass: every series is as it expanded them.
      if (writes && entry->writes_seen == *writes) co_return std::size_t{0};
      since = entry->expanded_as_of;
    }
    entry->complete = false;
  }
  // Taken before anything is read: a row written while the pass runs is looked at again by the next one.
  const std::string as_of = storage::now_text();
  std::expected<std::size_t, std::string> done;
  if (since) {
    done = co_await recurrence::expand_changed_instances_with_admission(pool, account_id, *since, start, end,
                                                                        background);
  } else {
    done = co_await recurrence::expand_all_instances_with_admission(pool, account_id, start, end, background);
  }
  if (done) {
    std::lock_guard lock(entry->data);
    entry->range = range;
    entry->complete = true;
    entry->zone = zone;
    entry->expanded_as_of = as_of;
    entry->expanded_in = pool->connect_options();
    entry->writes_seen = writes;
  }
  co_return done;
}

asio::awaitable<std::expected<std::size_t, std::string>> expand_all_with_coverage(db::pool::PoolHandle pool,
                                                                                  std::string account_id) {
  auto entry = account_entry(account_id);
  auto guard = co_await entry->lock.lock();
  const auto range = expansion_range_for(account_id);
  auto done = co_await expand_locked(pool, account_id, range, true);
  co_return done;
}

}  // namespace brimlet::calendar::coverage
