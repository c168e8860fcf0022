/*
 * Keeps two records of which collections an account syncs in step: the URL lists stored in
 * settings, one for calendars and one for to-dos, and the `is_sync` flag of the calendar rows. An
 * account's location is worked out first; without one the lists are left alone and the flag
 * decides. Reconciling makes the rows follow a stored list, or writes a missing list from the rows
 * once the first settings pull is known to be done. Adding, removing and pruning read a list,
 * change it and write it back under that list's lock. The push functions hand the change to the
 * settings sync hooks, and it is the caller who calls them.
 */
#include "calendar/sync/targets.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "ascii/ascii.h"
#include "caldav/dav_path.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/folders.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/mutex.h"
#include "settings/repo.h"
#include "settings/sub_sync.h"
#include "settings/sync_hooks.h"

namespace brimlet::calendar::sync::targets {
namespace {

constexpr std::string_view kTargetsLog = "brimlet_desktop_lib::calendar::sync::targets";
constexpr std::string_view kCalendarKey = "calendarSyncTargets";
constexpr std::string_view kTodoKey = "todoSyncTargets";

// Log form of a list: event and mixed come out as ["event", "mixed"], an empty list as [].
std::string types_debug(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) out += (i ? ", \"" : "\"") + types[i] + "\"";
  return out + "]";
}

// A folder kept for items that never reached the server is no collection of it: the lists neither name it nor
// switch it, so its items stay shown while they wait to be moved out (its own placeholder follows the types').
constexpr std::string_view kOnTheServer = " AND access_level IS NOT ?";
// Binds the marker of kOnTheServer. Place 1 is the account and the types take 2 to types + 1, so
// with two types the marker is at 4. A query using this must keep that order. IS NOT also lets
// rows with a NULL access_level through, which != would drop.
void bind_on_the_server(db::Statement& stmt, std::size_t types) {
  stmt.bind(static_cast<int>(types + 2), std::string(storage::kRemovedFromServer));
}

// One question mark for each type to bind: 2 gives "?,?". Zero gives an empty string, and so an
// empty IN list.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Compares as collections, not as text, so two spellings with the same DAV key count as one entry.
// An empty list matches nothing.
bool any_equal(const std::vector<std::string>& list, std::string_view url) {
  for (const auto& entry : list)
    if (url_collection_equal(entry, url)) return true;
  return false;
}

// The writers here all store through this, so a list reaches settings as DAV paths whatever form
// its entries had in memory.
nlohmann::json paths_json(const std::vector<std::string>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& p : caldav::dav_path::to_dav_path_list(entries)) out.push_back(std::move(p));
  return out;
}

// Commands, the sync pass and the settings sync all read, change and write back whole lists: without one lock per
// list, two of them interleaving would drop the other's change.
std::shared_ptr<rt::Mutex> list_write_lock(const std::string& scope, std::string_view key) {
  // `guard` protects just the map and is released on return; the rt::Mutex handed out is what
  // callers await. Entries stay in the map for the life of the process, so a caller may let its
  // shared_ptr go while it still holds a guard on the mutex.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<rt::Mutex>> locks;
  std::lock_guard held(guard);
  // The key joins both parts, as in "calendar\ncalendarSyncTargets". A sub account has one scope
  // for both lists, and the second part keeps their locks apart.
  auto& slot = locks[scope + "\n" + std::string(key)];
  if (!slot) slot = std::make_shared<rt::Mutex>();
  return slot;
}

// An inner nullopt means no usable list: the setting is absent, or its value is not an array of
// strings. Callers treat both alike. An error is returned just for a failed read.
asio::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> read_list(
    db::pool::PoolHandle pool, std::string scope, std::string key) {
  settings::SettingsRepo repo(pool);
  auto value = co_await repo.get(scope, key);
  if (!value) co_return std::unexpected(value.error().display());
  if (!*value) co_return std::optional<std::vector<std::string>>();
  co_return as_string_array((*value)->dump());
}

// Lowercased account emails and the owners found in stored calendar URLs. A failed query is logged
// and leaves its share out; an empty set makes apply_list skip its check for foreign owners.
asio::awaitable<std::set<std::string>> known_principal_owners(db::pool::PoolHandle pool) {
  std::set<std::string> owners;
  auto conn = co_await pool->acquire();
  if (!conn) co_return owners;
  const auto lower = [](const std::string& s) { return ascii::lower(s); };
  auto emails = db::query_texts(conn->get(), "SELECT email FROM accounts");
  if (!emails) {
    logging::warn(kTargetsLog, "[Calendar Sync] known_principal_owners: accounts 조회 실패 err={}", emails.error().text());
  } else {
    for (auto& e : *emails) owners.insert(lower(e));
  }
  auto urls = db::query_texts(conn->get(), "SELECT DISTINCT url FROM calendars");
  if (!urls) {
    logging::warn(kTargetsLog, "[Calendar Sync] known_principal_owners: calendars 조회 실패 err={}", urls.error().text());
  } else {
    for (auto& u : *urls)
      if (auto owner = extract_principal_owner(u)) owners.insert(lower(*owner));
  }
  co_return owners;
}

// The stored list, or for a sub account without one the paths its `is_sync` rows hold (seeded = true).
asio::awaitable<TargetsResult<std::pair<std::vector<std::string>, bool>>> current_or_seed(
    db::pool::PoolHandle pool, std::string account_id, SyncTargetsLocation location, std::string key,
    std::optional<std::vector<std::string>> stored) {
  using Pair = std::pair<std::vector<std::string>, bool>;
  // A stored list wins even when it is empty: the user may have switched everything off, and
  // seeding would switch it on again.
  if (stored) co_return Pair{std::move(*stored), false};
  // A main account is not seeded here: it starts from an empty list, marked as not seeded.
  if (location.kind == SyncTargetsLocation::Kind::Main) co_return Pair{{}, false};
  auto seeded = co_await synced_paths(pool, account_id, types_for_key(key));
  if (!seeded) co_return std::unexpected(seeded.error());
  logging::info(kTargetsLog, "[sync_targets] account={} key={} 부재 — 현재 is_sync 폴더 {} 개로 seed", account_id, key,
                seeded->size());
  co_return Pair{std::move(*seeded), true};
}

// The list of one key under its lock, read and (for a sub account without one) seeded; the lock is held until the
// caller has written it back.
struct HeldList {
  // Moved along with the list, so the lock lives as long as the HeldList. A caller must keep that
  // object until its write is done.
  rt::MutexGuard guard;
  std::vector<std::string> list;
  bool seeded = false;
};
asio::awaitable<TargetsResult<HeldList>> hold_current_list(db::pool::PoolHandle pool, std::string account_id,
                                                          SyncTargetsLocation location, std::string scope,
                                                          std::string key, std::string_view op) {
  auto list_lock = list_write_lock(scope, key);
  // The lock is taken before the read. Reading first would let another writer store a list in
  // between, which this caller's write would then drop.
  auto guard = co_await list_lock->lock();
  auto stored = co_await read_list(pool, scope, key);
  if (!stored)
    co_return std::unexpected("sync_targets." + std::string(op) + ": get 실패 scope=" + scope + " err=" + stored.error());
  auto current = co_await current_or_seed(pool, account_id, std::move(location), key, std::move(*stored));
  if (!current) co_return std::unexpected(current.error());
  co_return HeldList{std::move(guard), std::move(current->first), current->second};
}

}  // namespace

// Names the settings section and key for a calendar type. Events and mixed calendars share one
// list; a type such as "subscription" belongs to neither list and gives nullopt.
std::optional<std::pair<std::string, std::string>> sync_targets_key_for(std::string_view calendar_type) {
  if (calendar_type == "event" || calendar_type == "mixed")
    return std::pair<std::string, std::string>{"calendar", std::string(kCalendarKey)};
  if (calendar_type == "todo") return std::pair<std::string, std::string>{"todo", std::string(kTodoKey)};
  return std::nullopt;
}

// The way back from key to types, used to pick the rows a list speaks for. A key other than the
// to-do one is read as the calendar list.
std::vector<std::string> types_for_key(std::string_view key) {
  if (key == kTodoKey) return {"todo"};
  return {"event", "mixed"};
}

std::string SyncTargetsLocation::scope_for(std::string_view section) const {
  if (kind == Kind::Main) return std::string(section);
  return "account:" + account_id;
}

// Where the account's lists are stored. Nullopt stands both for an account that has none (no main
// account, or a sub account that is not a settings sync target) and for a check that failed.
// Callers then leave settings untouched, so a failed lookup cannot write to the wrong scope.
asio::awaitable<std::optional<SyncTargetsLocation>> sync_targets_location(db::pool::PoolHandle pool,
                                                                          std::string account_id) {
  auto main = co_await account::main_resolver::current_main(pool);
  if (!main) {
    logging::warn(kTargetsLog, "[sync_targets] main 판정 실패 — account={} 의 syncTargets settings 접근 생략 err={}",
                  account_id, main.error().display());
    co_return std::nullopt;
  }
  if (!*main) {
    logging::debug(kTargetsLog, "[sync_targets] main 계정 부재 — account={} 의 syncTargets settings 접근 생략",
                   account_id);
    co_return std::nullopt;
  }
  if (**main == account_id) co_return SyncTargetsLocation{SyncTargetsLocation::Kind::Main, {}};
  auto target = co_await settings::sub_sync::is_target(pool, account_id);
  if (!target) {
    logging::warn(kTargetsLog, "[sync_targets] 서브 대상 판정 실패 — account={} 의 syncTargets settings 접근 생략 err={}",
                  account_id, target.error().display());
    co_return std::nullopt;
  }
  if (!*target) co_return std::nullopt;
  co_return SyncTargetsLocation{SyncTargetsLocation::Kind::Sub, account_id};
}

// All or nothing: ["/a/", 3] gives nullopt rather than a list of one, since a shortened list would
// switch off the collections missing from it. [] gives an empty list, which is a valid choice and
// differs from nullopt.
std::optional<std::vector<std::string>> as_string_array(std::string_view stored_json) {
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value, tested
  // next.
  auto value = nlohmann::json::parse(stored_json, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool url_collection_equal(std::string_view a, std::string_view b) {
  return caldav::dav_path::dav_key(a) == caldav::dav_path::dav_key(b);
}

// The path segment after the marker: "/calendars/user/kim/work/" gives "kim", and so does
// "/calendars/user/kim" without a slash. A URL without the marker, or with nothing between the
// marker and the next slash, gives nullopt.
std::optional<std::string> extract_principal_owner(std::string_view url) {
  constexpr std::string_view kMarker = "/calendars/user/";
  const auto at = url.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(at + kMarker.size());
  // Without a further slash find returns npos, and substr then takes all that is left.
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Sorts the entries into kept and removed without changing their text or order. An entry stays
// when the server lists it in either href list, or when a local calendar with the same URL is the
// default or recent.
PruneSplit split_for_prune(const std::vector<std::string>& entries, const std::vector<std::string>& collection_hrefs,
                           const std::vector<std::string>& listed_hrefs, const std::vector<LocalCalendarRef>& locals) {
  PruneSplit split;
  for (const auto& entry : entries) {
    bool keep = any_equal(collection_hrefs, entry) || any_equal(listed_hrefs, entry);
    for (const auto& local : locals) {
      if (keep) break;
      // The local row alone is not enough to keep an entry: an older calendar the server no longer
      // lists goes to `removed`.
      keep = (local.is_default || local.recent) && url_collection_equal(local.url, entry);
    }
    (keep ? split.kept : split.removed).push_back(entry);
  }
  return split;
}

// The paths of the account's rows that are switched on, for the given types. This is the list that
// seeding and backfill start from; subscriptions and folders kept off the server are left out.
asio::awaitable<TargetsResult<std::vector<std::string>>> synced_paths(db::pool::PoolHandle pool,
                                                                     std::string account_id,
                                                                     std::vector<std::string> types) {
  const auto failed = [&](const std::string& e) {
    return std::unexpected("sync_targets: DB url 조회 실패 types=" + types_debug(types) + " err=" + e);
  };
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT url FROM calendars WHERE account_id = ? AND is_sync = 1 AND calendar_type != 'subscription' AND "
      "calendar_type IN (" + placeholders(types.size()) + ")" + std::string(kOnTheServer) + " ORDER BY url");
  if (!stmt) co_return failed(stmt.error().text());
  stmt->bind(1, account_id);
  for (std::size_t i = 0; i < types.size(); ++i) stmt->bind(static_cast<int>(i + 2), types[i]);
  bind_on_the_server(*stmt, types.size());
  std::vector<std::string> urls;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return failed(row.error().text());
    if (!*row) break;
    urls.push_back(stmt->column_text(0));
  }
  co_return caldav::dav_path::to_dav_path_list(urls);
}

namespace {

// Makes the rows' `is_sync` follow a stored list.
asio::awaitable<TargetsResult<void>> apply_list(db::pool::PoolHandle pool, const std::string& account_id,
                                                const std::string& scope, const std::string& key,
                                                const std::vector<std::string>& list,
                                                const std::set<std::string>& owners) {
  // This check only warns: a foreign entry stays in the list and is applied like the others.
  if (!owners.empty()) {
    std::vector<std::string> foreign;
    for (const auto& entry : list) {
      auto owner = extract_principal_owner(entry);
      if (!owner) continue;
      const std::string lowered = ascii::lower(*owner);
      if (!owners.contains(lowered)) foreign.push_back(entry);
    }
    if (!foreign.empty())
      logging::warn(kTargetsLog, "[Calendar Sync] 타인 principal URL 감지 (제거하지 않음) scope={} key={} foreign={}",
                    scope, key, types_debug(foreign));
  }
  const auto types = types_for_key(key);
  const auto now = storage::now_text();
  auto conn = co_await pool->acquire();
  const auto failed = [&](const std::string& e) {
    return std::unexpected("reconcile.apply: DB 캘린더 조회 실패 types=" + types_debug(types) + " err=" + e);
  };
  if (!conn) co_return failed(conn.error().text());
  struct Row {
    std::string id, url;
    bool is_sync;
  };
  std::vector<Row> rows;
  {
    // All rows are collected first, and the block ends the statement's life before the updates run
    // on the same connection.
    auto stmt = conn->get().prepare(
        "SELECT id, url, is_sync FROM calendars WHERE account_id = ? AND calendar_type != 'subscription' AND "
        "calendar_type IN (" + placeholders(types.size()) + ")" + std::string(kOnTheServer));
    if (!stmt) co_return failed(stmt.error().text());
    stmt->bind(1, account_id);
    for (std::size_t i = 0; i < types.size(); ++i) stmt->bind(static_cast<int>(i + 2), types[i]);
    bind_on_the_server(*stmt, types.size());
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return failed(row.error().text());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int(2) != 0});
    }
  }
  for (const auto& row : rows) {
    const bool listed = any_equal(list, row.url);
    // A row that already agrees is not touched, so its ctag and updated_at stay and repeated runs
    // write nothing for it.
    if (listed == row.is_sync) continue;
    // Switching on clears the ctag as well: with the old version still stored, the next pull could
    // take the collection as unchanged and not read it. Switching off leaves the ctag in place.
    auto done = listed ? db::execute(conn->get(), "UPDATE calendars SET is_sync = 1, ctag = NULL, updated_at = ? WHERE id = ?",
                                     now, row.id)
                       : db::execute(conn->get(), "UPDATE calendars SET is_sync = ?, updated_at = ? WHERE id = ?", false,
                                     now, row.id);
    // One failed update does not stop the rest. That row still differs from the list, so a later
    // reconcile tries it again.
    if (!done) {
      logging::warn(kTargetsLog, "[Calendar Sync] reconcile.apply: UPDATE 실패 id={} url={} desired={} err={}", row.id,
                    row.url, listed, done.error().text());
      continue;
    }
    logging::info(kTargetsLog, "[Calendar Sync] reconcile.apply: id={} url={} is_sync {} -> {} (ctag_null={})", row.id,
                  row.url, row.is_sync, listed, listed);
  }
  co_return TargetsResult<void>{};
}

}  // namespace

// True means a missing list was written from the rows, so there is something new in settings. Rows
// changed to follow a list do not count, and an account without a location gives false.
asio::awaitable<TargetsResult<bool>> reconcile_sync_targets(db::pool::PoolHandle pool, std::string account_id) {
  auto location = co_await sync_targets_location(pool, account_id);
  if (!location) {
    logging::debug(kTargetsLog, "[Calendar Sync] reconcile: account={} 은 syncTargets settings 위치 없음 (is_sync 가 SoT)",
                   account_id);
    co_return false;
  }
  struct Entry {
    std::string scope, key;
    std::optional<std::vector<std::string>> list;
  };
  // Both lists are read before either is acted on, so a failed first read changes no row and no
  // setting.
  std::vector<Entry> entries{{location->scope_for("calendar"), std::string(kCalendarKey), {}},
                             {location->scope_for("todo"), std::string(kTodoKey), {}}};
  for (auto& e : entries) {
    auto read = co_await read_list(pool, e.scope, e.key);
    if (!read) co_return std::unexpected("reconcile: " + e.scope + "." + e.key + " 조회 실패: " + read.error());
    e.list = std::move(*read);
  }
  auto owners = co_await known_principal_owners(pool);
  // Tells whether the first settings pull is done: the bootstrapped mark for the main account, a
  // flag of its own for a sub account. Until then a missing list may just not have arrived yet,
  // and a backfill could stand against the one on the server.
  bool gate_open = false;
  if (location->kind == SyncTargetsLocation::Kind::Main) {
    settings::SettingsRepo repo(pool);
    gate_open = co_await repo.is_bootstrapped();
  } else {
    gate_open = co_await settings::sub_sync::flag(pool, account_id, "subSyncTargetsPulled");
  }
  bool backfilled = false;
  for (auto& e : entries) {
    // The gate holds back the backfill alone; a list that is present is applied whether it is open
    // or not.
    if (!e.list && !gate_open) {
      logging::debug(kTargetsLog, "[Calendar Sync] reconcile: 게이트 닫힘 — {}.{} backfill 보류 (settings 첫 pull 대기)",
                     e.scope, e.key);
      continue;
    }
    // Declared outside the block below so that the lock lasts to the end of this round, over the
    // backfill or the apply that follows the second read.
    std::optional<rt::MutexGuard> held;
    if (!e.list) {
      // A list an add or remove stored since the first read is applied, not written over.
      auto list_lock = list_write_lock(e.scope, e.key);
      auto guard = co_await list_lock->lock();
      held.emplace(std::move(guard));
      auto again = co_await read_list(pool, e.scope, e.key);
      if (!again) co_return std::unexpected("reconcile: " + e.scope + "." + e.key + " 조회 실패: " + again.error());
      e.list = std::move(*again);
    }
    // Still missing under the lock, so the rows now define the list. With no row switched on, []
    // is stored, and from then on it counts as a list and not as a missing one. The rows need no
    // change, as the list was made from them.
    if (!e.list) {
      auto paths = co_await synced_paths(pool, account_id, types_for_key(e.key));
      if (!paths) co_return std::unexpected(paths.error());
      settings::SettingsRepo repo(pool);
      auto written = co_await repo.set(e.scope, e.key, paths_json(*paths));
      if (!written)
        co_return std::unexpected("reconcile.backfill: set_setting 실패 scope=" + e.scope + " key=" + e.key +
                                  " err=" + written.error().display());
      logging::info(kTargetsLog, "[Calendar Sync] reconcile.backfill: scope={} key={} 기록 완료 (size={})", e.scope, e.key,
                    paths->size());
      backfilled = true;
      continue;
    }
    auto applied = co_await apply_list(pool, account_id, e.scope, e.key, *e.list, owners);
    if (!applied) co_return std::unexpected(applied.error());
  }
  co_return backfilled;
}

// Returns true when the list was written. It is false without an error when the account has no
// location, the type has no list, the URL gives no path, or a stored list already holds the
// collection. The row's `is_sync` is not changed here.
asio::awaitable<TargetsResult<bool>> add_url_to_sync_targets(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string calendar_type, std::string url) {
  auto location = co_await sync_targets_location(pool, account_id);
  if (!location) {
    logging::debug(kTargetsLog, "[sync_targets] add skip — account={} 은 syncTargets settings 위치 없음 (is_sync 만 SoT)",
                   account_id);
    co_return false;
  }
  auto key = sync_targets_key_for(calendar_type);
  if (!key) {
    logging::debug(kTargetsLog, "[Sync targets] add skip — calendar_type={} 은 syncTargets 매핑 외", calendar_type);
    co_return false;
  }
  const auto scope = location->scope_for(key->first);
  const auto path = caldav::dav_path::to_dav_path(url);
  // Checked before the lock is taken: an empty path names no collection and must not enter the
  // list.
  if (path.empty()) {
    logging::warn(kTargetsLog, "[sync_targets] add: scope={} url 을 path 로 변환한 결과가 비어 있어 추가하지 않음 (url={})",
                  scope, url);
    co_return false;
  }
  // `current` owns the lock's guard and lives to the end of the function, so the write below is
  // still covered.
  auto current = co_await hold_current_list(pool, account_id, *location, scope, key->second, "add");
  if (!current) co_return std::unexpected(current.error());
  auto& list = current->list;
  const bool seeded = current->seeded;
  const bool already = any_equal(list, url);
  // A seeded list is not in settings yet, so it is written even when it already holds the URL.
  // That happens when the row was switched on before this call: the seed then includes it, and
  // returning here would leave the account without a list.
  if (already && !seeded) {
    logging::debug(kTargetsLog, "[sync_targets] add: scope={} 이미 동일 컬렉션 존재 — skip (url={})", scope, url);
    co_return false;
  }
  // The older entries are rewritten as paths along the way. An add can therefore change the text
  // of entries it was not asked about, but not the collections they name.
  auto normalised = caldav::dav_path::to_dav_path_list(list);
  std::size_t changed = 0;
  // Counts entries whose text changes, for the log alone. The size is compared as well because
  // normalising can also shorten the list.
  for (const auto& entry : list) changed += caldav::dav_path::to_dav_path(entry) != entry ? 1 : 0;
  if (changed > 0 || normalised.size() != list.size())
    logging::info(kTargetsLog, "[sync_targets] add: scope={} 기존 array {} 개 중 path 변환 {} 건, 정규화 후 {} 개", scope,
                  list.size(), changed, normalised.size());
  // Skipped for a seeded list that holds the URL already, which would otherwise get it twice.
  if (!already) {
    normalised.push_back(path);
    if (path != url) logging::info(kTargetsLog, "[sync_targets] add: scope={} 신규 URL path 정규화 ({} → {})", scope, url, path);
  }
  settings::SettingsRepo repo(pool);
  auto written = co_await repo.set(scope, key->second, paths_json(normalised));
  if (!written) co_return std::unexpected("sync_targets.add: set 실패 scope=" + scope + " err=" + written.error().display());
  co_return true;
}

// Unlike add, this returns true for a list it wrote back unchanged, so true does not prove that
// the URL was listed. False means there was no location or no list for the type. For a sub account
// without a list, the rows' paths minus this URL become its first stored list.
asio::awaitable<TargetsResult<bool>> remove_url_from_sync_targets(db::pool::PoolHandle pool, std::string account_id,
                                                                  std::string calendar_type, std::string url) {
  auto location = co_await sync_targets_location(pool, account_id);
  if (!location) {
    logging::debug(kTargetsLog, "[sync_targets] remove skip — account={} 은 syncTargets settings 위치 없음 (is_sync 만 SoT)",
                   account_id);
    co_return false;
  }
  auto key = sync_targets_key_for(calendar_type);
  if (!key) co_return false;
  const auto scope = location->scope_for(key->first);
  auto current = co_await hold_current_list(pool, account_id, *location, scope, key->second, "remove");
  if (!current) co_return std::unexpected(current.error());
  std::vector<std::string> remaining;
  // Every spelling of the collection is dropped, not just the first match. The kept entries are
  // moved out, so current->list must not be read after this loop.
  for (auto& entry : current->list)
    if (!url_collection_equal(entry, url)) remaining.push_back(std::move(entry));
  auto normalised = caldav::dav_path::to_dav_path_list(remaining);
  if (normalised != remaining)
    logging::info(kTargetsLog, "[sync_targets] remove: scope={} 잔여 {} 개 URL path 정규화 후 {} 개", scope,
                  remaining.size(), normalised.size());
  // Written even when nothing was removed: the stored list comes back normalised.
  settings::SettingsRepo repo(pool);
  auto written = co_await repo.set(scope, key->second, paths_json(normalised));
  if (!written)
    co_return std::unexpected("sync_targets.remove: set 실패 scope=" + scope + " err=" + written.error().display());
  co_return true;
}

// Reads without the list's lock, so the answer holds for the moment of the read. An account
// without a location and a type without a list count as not listed.
asio::awaitable<bool> is_listed_in_sync_targets_for_type(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string calendar_type, std::string url) {
  auto location = co_await sync_targets_location(pool, account_id);
  if (!location) co_return false;
  auto key = sync_targets_key_for(calendar_type);
  if (!key) co_return false;
  auto stored = co_await read_list(pool, location->scope_for(key->first), key->second);
  // An unreadable list counts as not listed: the collection stays as the user last left it.
  if (!stored || !*stored) co_return false;
  co_return any_equal(**stored, url);
}

// Drops entries whose collections are gone from the server. True when at least one of the two
// lists was rewritten.
asio::awaitable<TargetsResult<bool>> prune_sync_targets(db::pool::PoolHandle pool, std::string account_id,
                                                        ListingView listing, std::vector<LocalCalendarRef> locals) {
  // Absence from the listing is what marks an entry as gone, so an empty or partial listing proves
  // nothing: pruning by it would drop collections that still exist.
  if (listing.collection_hrefs.empty() || !listing.complete) {
    logging::debug(kTargetsLog, "[sync_targets] prune skip — account={} 목록 {}건 listing_complete={}", account_id,
                   listing.collection_hrefs.size(), listing.complete);
    co_return false;
  }
  auto location = co_await sync_targets_location(pool, account_id);
  if (!location) co_return false;
  bool wrote = false;
  const std::vector<std::pair<std::string, std::string>> lists{{"calendar", std::string(kCalendarKey)},
                                                                {"todo", std::string(kTodoKey)}};
  for (const auto& list_key : lists) {
    const auto& section = list_key.first;
    const auto& key = list_key.second;
    const auto scope = location->scope_for(section);
    // The guard lasts for one round of the loop, from the read to the write, and is released
    // before the next list is locked. No two list locks are held at once here.
    auto list_lock = list_write_lock(scope, key);
    auto held = co_await list_lock->lock();
    auto stored = co_await read_list(pool, scope, key);
    if (!stored) co_return std::unexpected("sync_targets.prune: get 실패 scope=" + scope + " err=" + stored.error());
    // A missing list stays missing: creating one is left to reconcile and its gate.
    if (!*stored) continue;
    auto split = split_for_prune(**stored, listing.collection_hrefs, listing.listed_hrefs, locals);
    // Without a removal nothing is written, so a plain pass does not rewrite the setting just to
    // normalise it.
    if (split.removed.empty()) continue;
    settings::SettingsRepo repo(pool);
    auto written = co_await repo.set(scope, key, paths_json(split.kept));
    if (!written)
      co_return std::unexpected("sync_targets.prune: set 실패 scope=" + scope + " err=" + written.error().display());
    wrote = true;
    logging::info(kTargetsLog, "[sync_targets] prune: key={} 목록에 없는 경로 {} 건 제거", key, split.removed.size());
    for (const auto& entry : split.removed) logging::debug(kTargetsLog, "[sync_targets] prune: key={} 제거 path={}", key, entry);
  }
  co_return wrote;
}

// Hands the change to the hook for the kind of account. Only the sub hook is given the changed
// keys; the main hook takes the account and the context. A hook that is not set is passed over,
// and nothing is queued.
void queue_sync_targets_push(const std::string& account_id, const std::string& context,
                             std::vector<std::string> changed_keys, bool is_sub) {
  const auto& hooks = settings::sync_hooks::current();
  if (is_sub) {
    if (hooks.queue_sub_push) hooks.queue_sub_push(account_id, context, std::move(changed_keys));
    return;
  }
  if (hooks.queue_push_for_main) hooks.queue_push_for_main(account_id, context);
}

// Finds out itself whether the account is main or sub, for callers that do not know. Without a
// location there is no stored list to push and nothing is queued.
asio::awaitable<void> queue_sync_targets_push_for(db::pool::PoolHandle pool, std::string account_id,
                                                  std::string context, std::vector<std::string> changed_keys) {
  auto location = co_await sync_targets_location(pool, account_id);
  if (!location) co_return;
  // A sub account's push names its keys, so an empty list is taken to mean both. For the main
  // account it can stay empty, as its hook is not given the keys.
  if (location->kind == SyncTargetsLocation::Kind::Sub && changed_keys.empty())
    changed_keys = {std::string(kCalendarKey), std::string(kTodoKey)};
  queue_sync_targets_push(account_id, context, std::move(changed_keys),
                          location->kind == SyncTargetsLocation::Kind::Sub);
}

}  // namespace brimlet::calendar::sync::targets
