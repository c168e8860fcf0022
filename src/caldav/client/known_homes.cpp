/*
 * Remembers the homes a discovery found, by kind, base URL and user name, in a process-wide map
 * and, once a pool is set, in the dav_known_homes table. recall_homes looks in the map first and
 * then in the table, and copies a usable row into the map; remember_homes and forget_homes change
 * the map first and the table after it. One mutex guards the map and the pool handle, and it is
 * released before any database await.
 */
#include "caldav/client/known_homes.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "caldav/client/log_target.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::caldav::client {
namespace {

struct Known {
  std::mutex mutex;
  std::map<std::string, KnownHomes, std::less<>> by_key;
  db::pool::PoolHandle store;
};
// Allocated once and never deleted, so code still running while the program exits does not meet a
// destroyed mutex or map.
Known& known() {
  static auto* slot = new Known;
  return *slot;
}

// The pieces cannot run into each other: a NUL never appears in a URL or a user name.
std::string key_of(std::string_view kind, std::string_view base_url, std::string_view username) {
  std::string key(kind);
  key += '\0';
  key += base_url;
  key += '\0';
  key += username;
  return key;
}

// Hands out a copy of the handle so that callers can await on it without the mutex. Calling this
// with the mutex held would deadlock, as std::mutex is not recursive.
db::pool::PoolHandle store() {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  return k.store;
}

// The table holds wall-clock seconds because a steady_clock reading means nothing in another run
// of the program.
std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The kept row of the account whose e-mail is `username`, when it was found on `base_url` less than a day ago.
asio::awaitable<std::optional<KnownHomes>> recall_kept(const db::pool::PoolHandle& pool, const std::string& kind,
                                                       const std::string& base_url, const std::string& username,
                                                       std::chrono::steady_clock::time_point now) {
  // A failure of the store returns nullopt, just like a missing row, so the caller falls back to a
  // discovery.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto stmt = conn->get().prepare(
      "SELECT h.bound_url, h.homes_json, h.found_at FROM dav_known_homes h JOIN accounts a ON a.id = h.account_id "
      "WHERE a.email = ? AND h.kind = ? AND h.base_url = ?");
  if (!stmt) co_return std::nullopt;
  stmt->bind_all(username, kind, base_url);
  auto row = stmt->step();
  if (!row || !*row) co_return std::nullopt;
  const auto age = std::chrono::seconds(wall_seconds() - stmt->column_int(2));
  // A negative age means the wall clock was set back since the row was written. At 86399 seconds a
  // row still serves, at 86400 it does not.
  if (age < std::chrono::seconds(0) || age >= kKnownHomesServe) co_return std::nullopt;
  // Puts the row's age on the caller's clock, so the map entry made from it expires when the row
  // does: a row 3600 seconds old gets found = now - 1 h and has 23 hours left.
  KnownHomes out{stmt->column_text(0), {}, now - age, {}};
  // A row of the older form (the homes alone) does not say which collections are the scheduling boxes: it serves
  // no pass, and the discovery that follows keeps the homes in the form below.
  try {
    const auto kept = nlohmann::json::parse(stmt->column_text(1));
    if (!kept.is_object()) co_return std::nullopt;
    // Takes the strings and skips items of other types. A missing key arrives as a null value and
    // leaves the list empty.
    const auto strings_of = [](const nlohmann::json& list, std::vector<std::string>& into) {
      if (!list.is_array()) return;
      for (const auto& item : list)
        if (item.is_string()) into.push_back(item.get<std::string>());
    };
    strings_of(kept.value("homes", nlohmann::json()), out.homes);
    strings_of(kept.value("boxes", nlohmann::json()), out.boxes);
  } catch (const nlohmann::json::exception&) {
    co_return std::nullopt;
  }
  if (out.homes.empty()) co_return std::nullopt;
  co_return out;
}

// A homes row not written or not dropped costs the next start a discovery, nothing else.
asio::awaitable<void> write_kept(const db::pool::PoolHandle& pool, const std::string& kind,
                                 const std::string& base_url, const std::string& username,
                                 const std::optional<KnownHomes>& homes) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return;
  db::DbResult<std::int64_t> done = 0;
  if (homes) {
    const std::string homes_json = nlohmann::json{{"homes", homes->homes}, {"boxes", homes->boxes}}.dump();
    // Turns the steady_clock age back into a wall-clock time: homes found 10 seconds ago get the
    // current second minus 10.
    const auto found_at = wall_seconds() - std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - homes->found).count();
    // The SELECT yields no row when no account has this e-mail, and then nothing is written. The
    // table keeps one row per account and kind, so homes found on a new base URL replace those of
    // the old one.
    done = db::execute(conn->get(),
                       "INSERT INTO dav_known_homes (account_id, kind, base_url, bound_url, homes_json, found_at) "
                       "SELECT id, ?, ?, ?, ?, ? FROM accounts WHERE email = ? "
                       "ON CONFLICT (account_id, kind) DO UPDATE SET base_url = excluded.base_url, "
                       "bound_url = excluded.bound_url, homes_json = excluded.homes_json, found_at = excluded.found_at",
                       kind, base_url, homes->bound_url, homes_json, found_at, username);
  } else {
    // The account and the kind are enough to find the row; the base URL it holds is not compared.
    done = db::execute(conn->get(),
                       "DELETE FROM dav_known_homes WHERE kind = ? AND account_id IN (SELECT id FROM accounts WHERE "
                       "email = ?)",
                       kind, username);
  }
  if (!done) logging::warn(kLogTarget, "[DAV] home 목록 저장 실패 ({}): {}", kind, done.error().text());
}

}  // namespace

void keep_homes_in(db::pool::PoolHandle pool) {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  k.store = std::move(pool);
}

asio::awaitable<std::optional<KnownHomes>> recall_homes(std::string kind, std::string base_url, std::string username,
                                                        std::chrono::steady_clock::time_point now) {
  {
    auto& k = known();
    std::lock_guard lock(k.mutex);
    const auto it = k.by_key.find(key_of(kind, base_url, username));
    if (it != k.by_key.end()) {
      // An entry whose `found` lies after `now` is turned down like one past its day. It is
      // erased, and the table is asked next.
      if (now - it->second.found < kKnownHomesServe && now >= it->second.found) co_return it->second;
      k.by_key.erase(it);
    }
  }
  auto pool = store();
  if (!pool) co_return std::nullopt;
  auto kept = co_await recall_kept(pool, kind, base_url, username, now);
  if (!kept) co_return std::nullopt;
  auto& k = known();
  std::lock_guard lock(k.mutex);
  k.by_key.insert_or_assign(key_of(kind, base_url, username), *kept);
  co_return kept;
}

asio::awaitable<void> remember_homes(std::string kind, std::string base_url, std::string username, KnownHomes homes) {
  {
    auto& k = known();
    std::lock_guard lock(k.mutex);
    // Copied, not moved, since `homes` is still needed for the row below. The map keeps `found` as
    // the caller set it.
    k.by_key.insert_or_assign(key_of(kind, base_url, username), homes);
  }
  auto pool = store();
  if (!pool) co_return;
  // The store ages its rows by the wall clock: the row is stamped now, whichever clock `found` was taken on.
  homes.found = std::chrono::steady_clock::now();
  const std::optional<KnownHomes> kept(std::move(homes));
  co_await write_kept(pool, kind, base_url, username, kept);
}

asio::awaitable<void> forget_homes(std::string kind, std::string base_url, std::string username) {
  {
    auto& k = known();
    std::lock_guard lock(k.mutex);
    k.by_key.erase(key_of(kind, base_url, username));
  }
  auto pool = store();
  if (!pool) co_return;
  const std::optional<KnownHomes> none;
  co_await write_kept(pool, kind, base_url, username, none);
}

namespace testing {
void forget_all_homes() {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  k.by_key.clear();
}
}  // namespace testing

}  // namespace brimlet::caldav::client
