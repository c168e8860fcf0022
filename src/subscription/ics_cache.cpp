/*
 * Keeps one downloaded feed text per subscription in the ics_cache table, together with its fetch
 * and expiry times, validators and time zone, and converts between epoch milliseconds and RFC 3339
 * text. The writes share cache_write, which takes a connection from the pool, runs one statement
 * and turns a database failure into an IpcError. upsert and touch set the expiry to kLifetimeMs
 * after the fetch time; purge_expired is what acts on it, since read returns a row whatever its
 * expiry.
 */
#include "subscription/ics_cache.h"

#include <fmt/format.h>

#include <chrono>

#include "db/sqlite.h"

namespace brimlet::subscription::ics_cache {

namespace {

error::IpcError cache_db_error(const db::DbError& e) { return error::IpcError::from_database_failure(e.text()); }

// The arguments are references held across the wait for a connection, so a call must be awaited in
// the expression that creates them. upsert's fetched_at + kLifetimeMs is a temporary that lives
// just that long.
template <typename... Args>
asio::awaitable<CacheResult<void>> cache_write(db::pool::PoolHandle pool, const char* sql, const Args&... args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(cache_db_error(conn.error()));
  auto done = db::execute(conn->get(), sql, args...);
  if (!done) co_return std::unexpected(cache_db_error(done.error()));
  co_return CacheResult<void>{};
}

}  // namespace

// On conflict the row takes the new value in every column but the key, so an absent etag or
// last_modified clears the one stored before instead of leaving a validator that belongs to the
// older text.
asio::awaitable<CacheResult<void>> upsert(db::pool::PoolHandle pool, std::string subscription_id, std::string ics_text,
                                          std::int64_t fetched_at, std::optional<std::string> etag,
                                          std::optional<std::string> last_modified,
                                          std::optional<std::string> timezone) {
  auto done = co_await cache_write(
      std::move(pool),
      "INSERT INTO ics_cache (subscription_id, ics_text, fetched_at, expires_at, etag, last_modified, timezone) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(subscription_id) DO UPDATE SET ics_text = excluded.ics_text, "
      "fetched_at = excluded.fetched_at, expires_at = excluded.expires_at, etag = excluded.etag, "
      "last_modified = excluded.last_modified, timezone = excluded.timezone",
      subscription_id, ics_text, fetched_at, fetched_at + kLifetimeMs, etag, last_modified, timezone);
  co_return done;
}

asio::awaitable<CacheResult<void>> remove(db::pool::PoolHandle pool, std::string subscription_id) {
  auto done = co_await cache_write(std::move(pool), "DELETE FROM ics_cache WHERE subscription_id = ?", subscription_id);
  co_return done;
}

asio::awaitable<CacheResult<std::optional<CachedIcs>>> read(db::pool::PoolHandle pool, std::string subscription_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(cache_db_error(conn.error()));
  // stmt is declared after conn and so is destroyed first, before the connection is let go.
  auto stmt = conn->get().prepare(
      "SELECT subscription_id, ics_text, fetched_at, expires_at, etag, last_modified, timezone FROM ics_cache "
      "WHERE subscription_id = ?");
  if (!stmt) co_return std::unexpected(cache_db_error(stmt.error()));
  stmt->bind(1, subscription_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(cache_db_error(row.error()));
  // No row is a success with an empty optional; an unexpected value means the database failed.
  if (!*row) co_return std::optional<CachedIcs>{};
  CachedIcs out;
  out.subscription_id = stmt->column_text(0);
  out.ics_text = stmt->column_text(1);
  out.fetched_at = stmt->column_int(2);
  out.expires_at = stmt->column_int(3);
  out.etag = stmt->column_optional_text(4);
  out.last_modified = stmt->column_optional_text(5);
  out.timezone = stmt->column_optional_text(6);
  co_return std::optional<CachedIcs>(std::move(out));
}

// Renews the times and leaves text and validators as stored. An unknown subscription matches no
// row and still succeeds.
asio::awaitable<CacheResult<void>> touch(db::pool::PoolHandle pool, std::string subscription_id, std::int64_t now_ms) {
  auto done = co_await cache_write(std::move(pool),
                                   "UPDATE ics_cache SET fetched_at = ?, expires_at = ? WHERE subscription_id = ?",
                                   now_ms, now_ms + kLifetimeMs, subscription_id);
  co_return done;
}

// Leaves ics_text out of the query, so listing the subscriptions does not load the feed bodies.
asio::awaitable<CacheResult<std::map<std::string, Bookkeeping>>> bookkeeping(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(cache_db_error(conn.error()));
  auto stmt = conn->get().prepare("SELECT subscription_id, fetched_at, timezone FROM ics_cache");
  if (!stmt) co_return std::unexpected(cache_db_error(stmt.error()));
  std::map<std::string, Bookkeeping> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(cache_db_error(row.error()));
    if (!*row) break;
    out[stmt->column_text(0)] = Bookkeeping{stmt->column_int(1), stmt->column_optional_text(2)};
  }
  co_return out;
}

asio::awaitable<CacheResult<void>> purge_expired(db::pool::PoolHandle pool, std::int64_t now_ms) {
  // The comparison is strict: a row whose expires_at equals now_ms stays.
  auto done = co_await cache_write(std::move(pool), "DELETE FROM ics_cache WHERE expires_at < ?", now_ms);
  co_return done;
}

}  // namespace brimlet::subscription::ics_cache

namespace brimlet::subscription::manager {

std::string rfc3339_from_millis(std::int64_t millis) {
  using namespace std::chrono;
  // year 9999's end; anything past it (or before year 1) is out of range.
  constexpr std::int64_t kMax = 253'402'300'799'999;
  constexpr std::int64_t kMin = -62'135'596'800'000;
  // An out-of-range time becomes the epoch, 1970-01-01T00:00:00+00:00, and not an error.
  if (millis > kMax || millis < kMin) millis = 0;
  const sys_time<milliseconds> at{milliseconds(millis)};
  // floor and not a truncating cast: -1 ms belongs to 1969-12-31 and gives 23:59:59.999, where
  // truncation would pick 1970-01-01 and a negative time of day.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> t{at - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hours().count(),
                                t.minutes().count(), t.seconds().count());
  // 1500 ms gives 00:00:01.500, while 1000 ms gives 00:00:01 with no fraction.
  if (t.subseconds().count() != 0) out += fmt::format(".{:03}", t.subseconds().count());
  return out + "+00:00";
}

std::optional<std::int64_t> millis_from_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The shortest accepted form, 1970-01-01T00:00:00Z, has 20 characters; testing the length first
  // keeps the fixed indexes in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  // Second 60 is let through as a leap second and rolls over: 23:59:60 gives the next day's
  // 00:00:00.
  if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // scale falls 100, 10, 1, 0, so digits past the third add nothing: .1234 gives 123 ms and .5
      // gives 500.
      frac_ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_min = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const auto at = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se);
  // The offset is subtracted to reach UTC: 09:00:00+09:00 on 1970-01-01 is 32,400,000 ms less 540
  // minutes, which is 0.
  return duration_cast<milliseconds>(at.time_since_epoch()).count() + frac_ms - offset_min * 60'000;
}

}  // namespace brimlet::subscription::manager
