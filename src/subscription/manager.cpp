/*
 * Manages feed subscriptions, whose data is split over three places: entries in a synced settings
 * array, this device's feed text and validators in the cache, and the events in the calendar
 * tables. Loading joins the first two. Changes to the array read and rewrite it whole, so one
 * mutex covers both steps. A refresh holds a lock of its own subscription and goes from cache
 * check to fetch, event replacement, cache write and change event, in that order.
 */
#include "subscription/manager.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "account/main_resolver.h"
#include "calendar/coverage.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/url/url.h"
#include "rt/task.h"
#include "settings/repo.h"
#include "subscription/event_replace.h"
#include "subscription/fetch_error_map.h"
#include "subscription/ics_cache.h"

namespace brimlet::subscription::manager {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::subscription::manager";

// Returns a view into the caller's text, which must outlive it. Strips ASCII blanks only; a text
// of nothing but blanks gives an empty view.
std::string_view manager_trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps an empty text apart from an absent one in the log: Some("") against None.
std::string opt_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// The array as stored: a missing key or a value that is not an array reads as none.
asio::awaitable<Result<std::optional<nlohmann::json>>> read_array(const db::pool::PoolHandle& pool) {
  settings::SettingsRepo repo(pool);
  // The value comes back whatever its JSON type, so each caller tests is_array() itself.
  auto value = co_await repo.get(kSettingsScope, kSettingsKey);
  co_return value;
}

// The type tests must come first, as get_ref throws on a value that is not a string. Entries
// without a text id match nothing, so neither an update nor a removal touches them.
bool entry_has_id(const nlohmann::json& entry, const std::string& id) {
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

}  // namespace

// Wall clock time, not a steady clock, because it is compared with expiry times that were stored
// in the database and outlive the process.
std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SubscriptionManager::SubscriptionManager(ManagerSetup setup) : setup_(std::move(setup)) {
  // Fills in what the setup left out, so the other methods can call the clock without a test.
  if (!setup_.now_ms) setup_.now_ms = &system_now_ms;
  if (setup_.clock == nullptr) setup_.clock = &rt::system_clock();
}

void SubscriptionManager::emit_calendar_changed() const {
  if (setup_.app) (void)setup_.app->emit_all("db:calendar_changed", nullptr);
}

asio::any_io_executor SubscriptionManager::executor() const {
  return setup_.executor ? setup_.executor : rt::process_executor();
}

void SubscriptionManager::spawn_refresh(std::string id, bool force,
                                        std::function<void(const error::IpcError&)> on_error) {
  // Throws std::bad_weak_ptr unless a shared_ptr already owns the manager. The copy keeps the
  // manager alive until the detached refresh ends.
  auto self = shared_from_this();
  // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
  // coroutine's frame, while captures would die with the lambda when this function returns.
  auto body = [](std::shared_ptr<SubscriptionManager> manager, std::string id, bool force,
                 std::function<void(const error::IpcError&)> on_error) -> asio::awaitable<void> {
    auto done = co_await manager->refresh(id, force);
    if (!done && on_error) on_error(done.error());
  };
  rt::spawn_detached(executor(), body(std::move(self), std::move(id), force, std::move(on_error)), "feed refresh");
}

asio::awaitable<Result<std::vector<models::IcsSubscription>>> SubscriptionManager::load_all_subscriptions() {
  auto stored = co_await read_array(setup_.pool);
  if (!stored) co_return std::unexpected(stored.error());
  std::vector<models::IcsSubscription> out;
  // A missing key and a value of another type both mean no subscriptions, not an error.
  if (!*stored || !(*stored)->is_array()) co_return out;
  const nlohmann::json& array = **stored;
  // A failure here costs just the sync time and the time zone; the subscriptions themselves are
  // still returned.
  auto books = co_await ics_cache::bookkeeping(setup_.pool);
  std::map<std::string, ics_cache::Bookkeeping> by_id;
  if (books) {
    by_id = std::move(*books);
  } else {
    logging::warn(kTarget, "[subscription/load] ics_cache bookkeeping 조회 실패 — last_synced/timezone 없이 진행: {}",
                  books.error().display());
  }
  for (const auto& item : array) {
    // An entry that cannot be read is left out of the result but stays in the stored array.
    auto read = models::read_subscription(item);
    if (!read) {
      // The entry as stored, but its address reduced to what may be logged: feed paths often hold a secret.
      nlohmann::json shown = item;
      if (shown.is_object()) {
        if (auto url = shown.find("url"); url != shown.end() && url->is_string()) {
          *url = ics_fetcher::feed_url_for_log(url->get_ref<const std::string&>());
        }
      }
      // The default dump throws on text that is not valid UTF-8; the replace handler keeps a bad
      // entry from ending the whole load.
      logging::warn(kTarget, "[subscription/load] settings row 파싱 실패 — skip: raw_item={} err={}",
                    shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), read.error());
      continue;
    }
    // Whatever the synced entry says about these two is dropped, as it may come from another
    // device. They stay empty for a feed with no cache row.
    read->last_synced.reset();
    read->timezone.reset();
    if (auto found = by_id.find(read->id); found != by_id.end()) {
      read->last_synced = rfc3339_from_millis(found->second.fetched_at);
      read->timezone = found->second.timezone;
    }
    out.push_back(std::move(*read));
  }
  // Serves the log lines below and nothing else, so a failed connection or query is passed over
  // and leaves the set empty.
  std::set<std::string> rows;
  {
    // The inner block ends the connection's use before the logging starts.
    auto conn = co_await setup_.pool->acquire();
    if (conn) {
      auto ids = db::query_texts(conn->get(), "SELECT id FROM calendars WHERE calendar_type = 'subscription'");
      if (ids) rows.insert(ids->begin(), ids->end());
    }
  }
  logging::info(kTarget, "[subscription/load] settings count={} (raw={} 중 파싱 성공), calendars(subscription)={}",
                out.size(), array.size(), rows.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& s = out[i];
    logging::info(kTarget,
                  "[subscription/load]   [{}] id={} url={} display_name={} is_sync={} refresh={} last_synced={} "
                  "timezone={} calendars_row={}",
                  i, s.id, ics_fetcher::feed_url_for_log(s.url), s.display_name, s.is_sync,
                  models::variant_name(s.refresh_interval), opt_text(s.last_synced), opt_text(s.timezone),
                  rows.contains(s.id) ? "있음" : "ORPHAN — calendars row 없음");
  }
  co_return out;
}

asio::awaitable<Result<std::optional<models::IcsSubscription>>> SubscriptionManager::load_subscription(std::string id) {
  auto all = co_await load_all_subscriptions();
  if (!all) co_return std::unexpected(all.error());
  // The first entry with the id wins, as in push_to_settings_array. An unknown id is a success
  // with an empty optional; an error means the array could not be read.
  for (auto& s : *all) {
    if (s.id == id) co_return std::optional<models::IcsSubscription>(std::move(s));
  }
  co_return std::optional<models::IcsSubscription>{};
}

asio::awaitable<Result<void>> SubscriptionManager::push_to_settings_array(models::IcsSubscription subscription) {
  // Held from the read to the write. Without it, two changes at once could both start from the
  // same array, and the later write would lose the earlier one.
  auto guard = co_await array_mutex_.lock();
  auto stored = co_await read_array(setup_.pool);
  if (!stored) co_return std::unexpected(stored.error());
  // A stored value that is not an array is replaced by a new one with this entry in it.
  nlohmann::json array = (*stored && (*stored)->is_array()) ? std::move(**stored) : nlohmann::json::array();
  const std::size_t before = array.size();
  const nlohmann::json entry = nlohmann::json::parse(models::to_array_entry(subscription).dump());
  std::string action = "append";
  bool replaced = false;
  for (auto& element : array) {
    if (entry_has_id(element, subscription.id)) {
      // Overwritten in place, so the subscription keeps its position in the list.
      element = entry;
      replaced = true;
      action = "update";
      break;
    }
  }
  if (!replaced) array.push_back(entry);
  // Counted now because the array is moved into the repo before the log line is written.
  const std::size_t after = array.size();
  settings::SettingsRepo repo(setup_.pool);
  auto written = co_await repo.set(kSettingsScope, kSettingsKey, std::move(array));
  if (!written) co_return std::unexpected(written.error());
  logging::info(kTarget,
                "[subscription/settings] push_to_settings_array {} id={} url={} display_name={} is_sync={} refresh={} "
                "count {}->{} (last_synced/timezone 은 ics_cache SoT — 직렬화 제외)",
                action, subscription.id, ics_fetcher::feed_url_for_log(subscription.url), subscription.display_name,
                subscription.is_sync, models::variant_name(subscription.refresh_interval), before, after);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> SubscriptionManager::remove_from_settings_array(std::string id) {
  auto guard = co_await array_mutex_.lock();
  auto stored = co_await read_array(setup_.pool);
  if (!stored) co_return std::unexpected(stored.error());
  // Nothing to remove from a value of another type, which is left as it is.
  if (*stored && !(*stored)->is_array()) co_return Result<void>{};
  nlohmann::json array = *stored ? std::move(**stored) : nlohmann::json::array();
  const std::size_t before = array.size();
  nlohmann::json kept = nlohmann::json::array();
  for (auto& element : array) {
    // Drops each entry with the id, not just the first: ids a, b, a without a leave one entry,
    // logged as removed=2 count 3->1. An unknown id is no error, and the array is written back all
    // the same.
    if (!entry_has_id(element, id)) kept.push_back(std::move(element));
  }
  const std::size_t after = kept.size();
  settings::SettingsRepo repo(setup_.pool);
  auto written = co_await repo.set(kSettingsScope, kSettingsKey, std::move(kept));
  if (!written) co_return std::unexpected(written.error());
  logging::info(kTarget, "[subscription/settings] remove_from_settings_array id={} removed={} count {}->{}", id,
                before - after, before, after);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> SubscriptionManager::refresh(std::string id, bool force) {
  std::shared_ptr<rt::Mutex> lock;
  {
    auto guard = co_await refresh_locks_mutex_.lock();
    // The map's mutex is held just long enough to find or create the slot. Waiting for the feed's
    // own lock happens after the block, so a slow download does not hold up refreshes of other
    // feeds.
    auto& slot = refresh_locks_[id];
    if (!slot) slot = std::make_shared<rt::Mutex>();
    lock = slot;
  }
  auto held = co_await lock->lock();
  // Read after the lock is held: a caller that waited for another refresh of the same feed then
  // sees the renewed row and skips its own fetch.
  auto cached = co_await ics_cache::read(setup_.pool, id);
  if (!cached) co_return std::unexpected(cached.error());
  // At exactly expires_at the copy counts as expired. `force` skips this test but not the
  // validators below, so a forced refresh can still end in a 304.
  if (*cached && !force && setup_.now_ms() < (*cached)->expires_at) {
    logging::debug(kTarget, "[subscription/refresh] cache hit — fetch skip id={}", id);
    co_return Result<void>{};
  }
  auto record = co_await load_subscription(id);
  if (!record) co_return std::unexpected(record.error());
  if (!*record) co_return std::unexpected(error::IpcError::not_found("error.calendar.subscription_not_found"));
  // Resolved before the fetch, so that without a main account nothing is downloaded.
  auto account = co_await current_account_id(setup_.pool);
  if (!account) co_return std::unexpected(account.error());
  std::optional<std::string> etag, last_modified;
  if (*cached) {
    etag = (*cached)->etag;
    last_modified = (*cached)->last_modified;
  }
  auto fetched = co_await setup_.fetcher.fetch_conditional((*record)->url, etag, last_modified);
  if (!fetched) co_return std::unexpected(map_fetch_error(std::move(fetched.error())));
  // Unchanged feed: the events stay as they are, just the cache times are renewed, and no change
  // event goes out.
  if (!fetched->has_value()) {
    auto touched = co_await ics_cache::touch(setup_.pool, id, setup_.now_ms());
    co_return touched;
  }
  ics_fetcher::FetchResult& result = **fetched;
  const std::int64_t fetched_at = setup_.now_ms();
  // Events come before the cache row. If this step fails, the old validators remain and the next
  // fetch can get the feed again; stored first, the new ones would bring a 304 and the events
  // would stay outdated. The text is copied into the call, as the cache still needs it.
  auto replaced = co_await replace_calendar_events(id, *account, result.ics_text);
  if (!replaced) co_return replaced;
  auto stored = co_await ics_cache::upsert(setup_.pool, id, std::move(result.ics_text), fetched_at,
                                           std::move(result.etag), std::move(result.last_modified),
                                           std::move(result.timezone));
  if (!stored) co_return stored;
  // Reached only when a new feed was stored; a cache hit and a 304 return earlier.
  emit_calendar_changed();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> SubscriptionManager::replace_calendar_events(std::string calendar_id,
                                                                           std::string account_id,
                                                                           std::string ics_text) {
  auto replaced =
      co_await event_replace::replace_calendar_events_atomic(setup_.pool, calendar_id, account_id, ics_text);
  if (!replaced) co_return std::unexpected(replaced.error());
  auto expanded = co_await calendar::coverage::expand_all_with_coverage(setup_.pool, account_id);
  // The events are already stored at this point, so a failed expansion is logged and the call
  // still succeeds. The expansion covers the whole account, not just this calendar.
  if (!expanded) {
    logging::warn(kTarget, "[subscription/save] expand_all_instances 실패 cal_id={} err={}", calendar_id,
                  expanded.error());
  }
  co_return Result<void>{};
}

asio::awaitable<std::vector<std::string>> SubscriptionManager::refresh_lock_ids() {
  // Copies the ids under the mutex, so the result is a snapshot. A refresh creates its slot before
  // it looks up the subscription, so an id here need not belong to an existing one.
  auto guard = co_await refresh_locks_mutex_.lock();
  std::vector<std::string> out;
  for (const auto& [id, lock] : refresh_locks_) out.push_back(id);
  co_return out;
}

asio::awaitable<void> SubscriptionManager::drop_refresh_lock(const std::string& id) {
  auto guard = co_await refresh_locks_mutex_.lock();
  // Removes just the map's reference; a running refresh has its own shared_ptr, so the mutex it
  // holds stays alive. Erasing an unknown id does nothing.
  refresh_locks_.erase(id);
}

asio::awaitable<Result<std::string>> current_account_id(db::pool::PoolHandle pool) {
  auto main = co_await account::main_resolver::current_main(std::move(pool));
  if (!main) co_return std::unexpected(main.error());
  // Having no main account is reported as not found, apart from a failed lookup, whose error
  // passes through unchanged.
  if (!*main) co_return std::unexpected(error::IpcError::not_found("error.calendar.no_account"));
  co_return **main;
}

std::string pick_fallback_name(std::string_view url, const std::optional<std::string>& calname,
                               std::string_view entered) {
  const std::string_view name = manager_trim(entered);
  // An entered name that is merely the URL again counts as none, so the feed's own name gets its
  // chance.
  if (!name.empty() && name != manager_trim(url)) return std::string(name);
  if (calname) {
    const std::string_view feed = manager_trim(*calname);
    if (!feed.empty()) return std::string(feed);
  }
  auto parsed = platform::url::parse(url);
  if (!parsed) return std::string(url);
  // Walks the path from its end and skips empty segments, such as the one a trailing slash leaves.
  // Segments "cal", "team.ics", "" give "team".
  for (auto it = parsed->path.rbegin(); it != parsed->path.rend(); ++it) {
    if (it->empty()) continue;
    // Just these two spellings are cut; "team.Ics" stays whole.
    if (it->ends_with(".ics") || it->ends_with(".ICS")) return it->substr(0, it->size() - 4);
    return *it;
  }
  if (parsed->has_host() && !parsed->host.empty()) return parsed->host;
  return std::string(url);
}

}  // namespace brimlet::subscription::manager
