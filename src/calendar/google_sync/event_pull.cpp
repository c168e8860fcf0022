/*
 * Brings one calendar's stored rows in line with Google by reading the listing page by page and
 * writing each page in its own transaction. Fetching, decoding and mapping can run in a spawned
 * task while the pulling coroutine does the database writes, so the next page is prepared during
 * the current write. Exceptions and cancelled occurrences wait in memory until the last page,
 * because they depend on their master. The sync token is stored after the rows and the stale
 * deletion, so a pull that ends early is read again. Two in-process time tables decide when a
 * read-only calendar rests.
 */
#include "calendar/google_sync/event_pull.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "ascii/ascii.h"
#include "calendar/google_sync/page_token.h"
#include "calendar/models.h"
#include "calendar/storage/side_columns.h"
#include "gmail/page_guard.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::calendar::google_sync {
namespace {

constexpr const char* kEventPullTarget = "brimlet::calendar::google_sync";
constexpr std::int64_t kFullWindowSeconds = 15'811'200;   // 183 days
// One day less than the window. An event that ended 182.5 days ago lies inside the window but
// before this cut-off, so its absence from the listing deletes nothing; with equal spans an event
// on the window's edge could be taken for one that Google dropped.
constexpr std::int64_t kStaleCutoffSeconds = 15'724'800;  // 182 days
constexpr std::int64_t kReadOnlyCooldownSeconds = 21'600;
constexpr std::int64_t kRecentFullSeconds = 3'600;

// Times come from the steady clock, so a change of the system time neither shortens nor lengthens
// a rest. The table lives in memory and a restart of the process empties it. `mutex` guards `at`,
// as pulls of different calendars may run on different threads.
struct MemoryTable {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> at;
};

MemoryTable& memory_table(Memory memory) {
  // Never destroyed: a pass may still run while the process exits.
  static auto* last_full = new MemoryTable();
  static auto* cooldown = new MemoryTable();
  // Anything but last_full_sync_ok lands in the cooldown table, so a further Memory value needs a
  // table and a branch here or it would share that one.
  return memory == Memory::last_full_sync_ok ? *last_full : *cooldown;
}

std::string utc_seconds_ago(std::int64_t seconds) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return gmail::calendar::map::utc_text(now - std::chrono::seconds(seconds));
}

// A missing status counts as not cancelled.
bool is_cancelled_status(const std::optional<std::string>& status) {
  return status && ascii::ieq(*status, "cancelled");
}

// Both fields stay empty when the calendar's row is missing; the pull then lists in full and
// treats the calendar as writable.
struct CalendarState {
  std::optional<std::string> sync_token, access_level;
};

// A task in flight that nobody will wait for once its holder is dropped: aborted then.
template <typename T>
struct InFlight {
  std::optional<rt::TaskHandle<T>> task;
  InFlight() = default;
  // A moved-from std::optional still holds a value, so the source is emptied by the exchange;
  // otherwise its destructor would call abort on the task that now belongs to the new holder.
  InFlight(InFlight&& other) noexcept : task(std::exchange(other.task, std::nullopt)) {}
  InFlight& operator=(InFlight&& other) noexcept {
    // Without this test a self-assignment would abort the task it is meant to keep.
    if (this != &other) {
      drop();
      task = std::exchange(other.task, std::nullopt);
    }
    return *this;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { drop(); }
  void drop() {
    if (task) task->abort();
    task.reset();
  }
};

using PageText = GResult<std::string>;

// A page of the listing with each item's mapping, by position (none for an item that cannot be mapped), and the
// request for the page after it when its token was read before the decoding.
struct FetchedPage {
  gmail::calendar::models::GEventList list;
  // Same length and order as list.items; the writing loop reads both with one index.
  std::vector<std::optional<gmail::calendar::map::MappedEvent>> mapped;
  InFlight<PageText> next_text;
};
using EventPage = GResult<FetchedPage>;

// The listing's request for one page, with the rate-limit retry.
asio::awaitable<PageText> fetch_page_text(GoogleCalendarClient client, std::string google_calendar_id,
                                          std::optional<std::string> sync_token, std::optional<std::string> time_min,
                                          std::optional<std::string> page_token, std::string label) {
  // Called again for each retry, so it must leave the arguments intact. The references are to the
  // coroutine's own parameters, which live in its frame until the last try has ended.
  auto read_page = [&client, &google_calendar_id, &sync_token, &time_min, &page_token]() {
    return client.list_events_text(google_calendar_id, sync_token, time_min, page_token);
  };
  gmail::retry::RateRetry how{"GCal", std::move(label), client.cancel_token()};
  auto text = co_await gmail::retry::retry_rate_limited_with(std::move(how), read_page);
  co_return text;
}

// What the requests for the pages of one listing share.
struct PageRequest {
  // Held by value: a spawned page fetch gets its own copy and may still run after the loop turn
  // that built the request is over.
  GoogleCalendarClient client;
  std::string google_calendar_id;
  std::optional<std::string> sync_token, time_min;
  std::string label;
  asio::any_io_executor executor;
};

// One page of the listing, its items mapped where it was fetched; owns what it reads, as it may run beside the
// writing of the page before it. `asked` is its request when that went out already. The server answers the next
// page while this one is decoded and mapped: the listing's pages come one after another, each waiting for its
// token, and the decoding took a fifth of each page's round. Mapping reads nothing stored.
asio::awaitable<EventPage> fetch_event_page(PageRequest request, std::optional<std::string> page_token,
                                            InFlight<PageText> asked) {
  PageText text;
  if (asked.task) {
    auto joined = co_await asked.task->join();
    // The task has ended, so the handle is let go before `asked` is destroyed and would abort it.
    asked.task.reset();
    if (!joined) {
      if (joined.error().is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
      co_return std::unexpected(gmail::GmailError::local(std::string("events.list page: ") + joined.error().what()));
    }
    text = std::move(*joined);
  } else {
    text = co_await fetch_page_text(request.client, request.google_calendar_id, request.sync_token, request.time_min,
                                    page_token, request.label);
  }
  if (!text) co_return std::unexpected(std::move(text.error()));
  FetchedPage fetched;
  // Reads the token from the raw text, ahead of the full decoding, to send the next request as
  // early as possible. It is a first guess that the decoded list confirms or overrules below.
  const std::optional<std::string> next = scan_next_page_token(*text);
  if (next) {
    fetched.next_text.task = rt::spawn(request.executor,
                                       fetch_page_text(request.client, request.google_calendar_id, request.sync_token,
                                                       request.time_min, next, request.label));
  }
  auto list = gmail::calendar::client::event_list_answer(*text);
  // Leaving here destroys `fetched`, and with it goes the request already sent for the next page.
  if (!list) co_return std::unexpected(std::move(list.error()));
  fetched.list = std::move(*list);
  // Only a request for the token the decoding found is the next page's.
  if (fetched.list.next_page_token != next) fetched.next_text.drop();
  fetched.mapped.reserve(fetched.list.items.size());
  for (const auto& item : fetched.list.items) fetched.mapped.push_back(gmail::calendar::map::map_event(item));
  co_return fetched;
}

// The next page asked for while this one is written; left behind (aborted) when the pull ends early.
struct PrefetchedPage {
  std::optional<rt::TaskHandle<EventPage>> task;
  PrefetchedPage() = default;
  PrefetchedPage(const PrefetchedPage&) = delete;
  PrefetchedPage& operator=(const PrefetchedPage&) = delete;
  ~PrefetchedPage() {
    if (task) task->abort();
  }
};

// Needs prefetched.task to be set. The slot is emptied after the join, so the loop can put the
// following page in it. An aborted task yields the same cancelled error as a cancelled pull, while
// another failure of the task becomes a local error.
asio::awaitable<EventPage> take_prefetched_page(PrefetchedPage& prefetched) {
  auto joined = co_await prefetched.task->join();
  prefetched.task.reset();
  if (joined) co_return std::move(*joined);
  if (joined.error().is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
  co_return std::unexpected(gmail::GmailError::local(std::string("events.list page: ") + joined.error().what()));
}

}  // namespace

// Elapsed time is cut to whole seconds and compared strictly: with a limit of 3,600, an entry
// 3,599.9 seconds old gives 3,599 and still counts, one 3,600 seconds old does not. Expired
// entries stay in the table until they are recorded anew.
bool within(Memory memory, const std::string& key, std::int64_t seconds) {
  auto& table = memory_table(memory);
  std::lock_guard lock(table.mutex);
  const auto it = table.at.find(key);
  if (it == table.at.end()) return false;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - it->second).count();
  return elapsed < seconds;
}

void remember(Memory memory, const std::string& key) {
  auto& table = memory_table(memory);
  std::lock_guard lock(table.mutex);
  table.at[key] = std::chrono::steady_clock::now();
}

void forget_memories_for_tests() {
  for (Memory m : {Memory::last_full_sync_ok, Memory::read_only_full_sync_cooldown}) {
    auto& table = memory_table(m);
    std::lock_guard lock(table.mutex);
    table.at.clear();
  }
}

// `client` and `stats` are not owned and must outlive the coroutine. The returned count starts
// again when an expired token forces a full listing, whereas the deletions in `stats` keep adding
// up, since pages committed before the restart stay committed.
asio::awaitable<GResult<std::int64_t>> sync_calendar_events(std::string account_id, std::string calendar_id,
                                                            std::string google_calendar_id, db::pool::PoolHandle pool,
                                                            const GoogleCalendarClient& client,
                                                            rt::CancellationToken cancel, PullStats* stats) {
  PullStats local_stats;
  PullStats& counted = stats != nullptr ? *stats : local_stats;
  auto read_state = [&](db::Connection& c) -> db::DbResult<CalendarState> {
    auto stmt = c.prepare("SELECT sync_token, access_level FROM calendars WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(calendar_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return CalendarState{};
    return CalendarState{stmt->column_optional_text(0), stmt->column_optional_text(1)};
  };
  auto state = co_await on_connection(pool, read_state);
  if (!state) co_return std::unexpected(std::move(state.error()));
  std::optional<std::string> sync_token = state->sync_token;
  // A calendar without a stored access level is treated as writable and so gets no rest.
  const bool read_only = state->access_level && models::is_read_only_access_level(*state->access_level);

  // The rest applies to a calendar that holds a token; one without a token still needs its full
  // listing and goes on. Skipping reports success with zero saved events.
  if (sync_token && read_only && within(Memory::read_only_full_sync_cooldown, calendar_id, kReadOnlyCooldownSeconds)) {
    logging::debug(kEventPullTarget, "[GCal] account {}: read-only calendar {} rests after repeated 410; skipped",
                   account_id, google_calendar_id);
    co_return std::int64_t{0};
  }

  // Taken once, before the first page, so that the pages of a listing, and a full re-listing too,
  // ask for the same window; a page token belongs to the query that produced it.
  const std::string time_min = utc_seconds_ago(kFullWindowSeconds);
  // Pages are fetched on the process runtime where there is one, so that a pass on a strand still overlaps them.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (rt::has_process_runtime()) executor = rt::process_executor();
  const std::string label = "events.list (calendar=" + google_calendar_id + ")";
  bool recent_full_at_410 = false;

  // Uids of the masters and single events the listing brought, used by the stale deletion after a
  // full listing. Exceptions are left out, because that deletion looks for missing series by their
  // master rows.
  std::unordered_set<std::string> seen;
  // Kept across pages, as an exception may arrive on an earlier page than its master.
  std::vector<gmail::calendar::map::MappedEvent> deferred, deferred_cancelled;
  std::optional<std::string> newest_token;
  std::int64_t saved = 0;
  bool full = !sync_token;
  gmail::PageGuard pages("events.list (calendar=" + google_calendar_id + ")");

  // One listing; a 410 on an incremental one restarts it in full, once.
  while (true) {
    // Evaluated again on a restart: the token is gone by then, so the second round runs as a full
    // listing and a second 410 cannot restart it.
    full = !sync_token;
    seen.clear();
    deferred.clear();
    deferred_cancelled.clear();
    newest_token.reset();
    saved = 0;
    std::optional<std::string> page_token;
    PrefetchedPage prefetched;
    bool restart = false;
    pages.restart();
    while (true) {
      if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
      // The time window goes with a full listing alone; Google does not accept timeMin together
      // with a sync token.
      const std::optional<std::string> window = full ? std::optional<std::string>(time_min) : std::nullopt;
      const PageRequest request{client, google_calendar_id, sync_token, window, label, executor};
      EventPage page;
      // The first page is fetched in place. Later ones come from the prefetch, which is started
      // whenever a page names a successor.
      if (prefetched.task) {
        page = co_await take_prefetched_page(prefetched);
      } else {
        page = co_await fetch_event_page(request, page_token, {});
      }
      if (!page) {
        if (page.error().kind() == gmail::GmailError::Kind::gone && !full) {
          logging::warn(kEventPullTarget, "[GCal] account {}: sync token of calendar {} expired ({}); full resync",
                        account_id, google_calendar_id, page.error().display());
          // The stored token is cleared before the re-listing begins. If that listing fails or is
          // cancelled, the next pull starts in full instead of sending the expired token again.
          auto cleared_done = co_await storage::update_calendar_sync_token(pool, calendar_id, std::nullopt);
          auto cleared = from_store(std::move(cleared_done));
          if (!cleared) co_return std::unexpected(std::move(cleared.error()));
          // Must be read now, because a successful re-listing overwrites the time it looks at.
          // Full listing stored at 10:00 and a 410 at 10:40: 2,400 seconds is under 3,600, so the
          // calendar will rest once the re-listing succeeds. With the 410 at 11:05 it would not.
          if (read_only) recent_full_at_410 = within(Memory::last_full_sync_ok, calendar_id, kRecentFullSeconds);
          sync_token.reset();
          restart = true;
          break;
        }
        if (page.error().kind() == gmail::GmailError::Kind::gone) {
          logging::warn(kEventPullTarget, "[GCal] account {}: calendar {} answered 410 even to a full listing; stopped",
                        account_id, google_calendar_id);
          co_return std::unexpected(gmail::GmailError::of(gmail::GmailError::Kind::gone, google_calendar_id));
        }
        co_return std::unexpected(std::move(page.error()));
      }
      auto& listed = page->list;
      if (listed.next_page_token) {
        // Checked before the write, so an error from the guard ends the pull with nothing of this
        // page stored.
        auto followed = pages.follow(*listed.next_page_token);
        if (!followed) co_return std::unexpected(std::move(followed.error()));
      }
      // The next page travels while this one is written.
      if (listed.next_page_token) {
        // While page 1 is written, this task decodes page 2 from the request already under way and
        // sends the one for page 3. The token is copied, not moved, since the end of the loop
        // still tests it.
        prefetched.task =
            rt::spawn(executor, fetch_event_page(request, listed.next_page_token, std::move(page->next_text)));
      }
      // The page's masters and single events, and its cancelled series, in one transaction.
      auto tx = co_await db::pool::begin_immediate(pool);
      if (!tx) co_return std::unexpected(gmail::GmailError::local(tx.error().text()));
      for (std::size_t at = 0; at < listed.items.size(); ++at) {
        const auto& item = listed.items[at];
        auto& mapped = page->mapped[at];
        if (!mapped) {
          // An unmapped item writes nothing. A cancelled one is not marked as seen, so after a
          // full listing its stored row can still be removed as stale.
          if (is_cancelled_status(item.status)) continue;
          if (!item.recurring_event_id) {
            logging::warn(kEventPullTarget,
                          "[GCal] event {} could not be mapped; its uid is kept so that the stale deletion spares it",
                          item.id);
            seen.insert(item.id);
          }
          continue;
        }
        if (mapped->cancelled && !mapped->is_exception) {
          // Matches by uid without regard to recurrence_id, so a cancelled series takes its stored
          // exceptions with it, and the deleted count can exceed one for a single item.
          auto deleted = db::execute(tx->conn(), db::Cached{"DELETE FROM events WHERE calendar_id = ? AND uid = ?"},
                                     calendar_id, mapped->uid);
          if (!deleted) co_return std::unexpected(gmail::GmailError::local(deleted.error().text()));
          counted.deleted += *deleted;
        } else if (mapped->cancelled) {
          deferred_cancelled.push_back(std::move(*mapped));
        } else if (!mapped->is_exception) {
          auto row = save_event_row_on_conn(tx->conn(), calendar_id, account_id, *mapped);
          if (!row) co_return std::unexpected(std::move(row.error()));
          seen.insert(mapped->uid);
          ++saved;
        } else {
          deferred.push_back(std::move(*mapped));
        }
      }
      auto committed = tx->commit();
      if (!committed) co_return std::unexpected(gmail::GmailError::local(committed.error().text()));
      // Google sends the sync token with the last page of a listing. It is held back here until
      // the deferred rows and the stale deletion are done.
      if (listed.next_sync_token) newest_token = std::move(listed.next_sync_token);
      if (!listed.next_page_token) break;
      page_token = std::move(listed.next_page_token);
    }
    if (!restart) break;
  }

  // The exceptions after every master of the listing, then the cancelled occurrences of stored series, in one
  // transaction.
  if (!deferred.empty() || !deferred_cancelled.empty()) {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(gmail::GmailError::local(tx.error().text()));
    for (const auto& exception : deferred) {
      auto row = save_event_row_on_conn(tx->conn(), calendar_id, account_id, exception);
      if (!row) co_return std::unexpected(std::move(row.error()));
      ++saved;
    }
    // Which of the cancelled occurrences' series are stored, in one query.
    std::unordered_set<std::string> mastered;
    if (!deferred_cancelled.empty()) {
      // The uids travel as one JSON parameter, so their number does not run into SQLite's limit on
      // bound variables. Several cancelled occurrences of one series repeat its uid, which
      // DISTINCT folds into one.
      nlohmann::json uids = nlohmann::json::array();
      for (const auto& instance : deferred_cancelled) uids.push_back(instance.uid);
      auto found = db::query_texts(
          tx->conn(),
          db::Cached{"SELECT DISTINCT j.value FROM json_each(?) j WHERE EXISTS (SELECT 1 FROM events m WHERE "
                     "m.calendar_id = ? AND m.uid = j.value AND m.recurrence_id IS NULL AND m.deleted = 0)"},
          uids.dump(), calendar_id);
      if (!found) co_return std::unexpected(gmail::GmailError::local(found.error().text()));
      mastered.insert(found->begin(), found->end());
    }
    for (const auto& instance : deferred_cancelled) {
      if (!mastered.contains(instance.uid)) {
        logging::debug(kEventPullTarget, "[GCal] calendar {}: cancelled occurrence {} of {} has no master; not saved",
                       google_calendar_id, instance.recurrence_id.value_or(""), instance.uid);
        continue;
      }
      // Not added to `saved`: cancelled occurrences are stored but not reported as saved events.
      auto row = save_event_row_on_conn(tx->conn(), calendar_id, account_id, instance);
      if (!row) co_return std::unexpected(std::move(row.error()));
    }
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(gmail::GmailError::local(committed.error().text()));
  }

  // An incremental listing holds changes alone, so a uid missing from it says nothing about
  // whether the event still exists.
  if (full) {
    const std::string cutoff = utc_seconds_ago(kStaleCutoffSeconds);
    // Last chance to stop before the deletion. The token is not yet stored, so the next pull lists
    // in full again.
    if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
    // Every series and single event still current locally that the full listing did not bring, in one statement
    // over the listing's uids.
    nlohmann::json seen_uids = nlohmann::json::array();
    for (const auto& uid : seen) seen_uids.push_back(uid);
    // An empty listing gives "[]", and NOT IN over no values is true: the calendar's unedited
    // events later than the cut-off are then all removed.
    const std::string seen_text = seen_uids.dump();
    auto stale_q = [&](db::Connection& c) {
      return db::execute(c, kStaleDeletionSql, calendar_id, cutoff, seen_text);
    };
    auto stale = co_await on_connection(pool, stale_q);
    if (!stale) co_return std::unexpected(std::move(stale.error()));
    counted.deleted += *stale;
  } else if (cancel.is_cancelled()) {
    co_return std::unexpected(gmail::retry::cancelled_error());
  }

  // Storing the token any earlier could lose changes, as the next incremental pull would start
  // after rows that were not written. If the listing brought no token the stored state stays as it
  // is, and a full listing is not remembered as a good one.
  if (newest_token) {
    auto stored_done = co_await storage::update_calendar_sync_token(pool, calendar_id, newest_token);
    auto stored = from_store(std::move(stored_done));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (full) {
      remember(Memory::last_full_sync_ok, calendar_id);
      if (recent_full_at_410) remember(Memory::read_only_full_sync_cooldown, calendar_id);
    }
  }

  // Runs after incremental pulls too. It examines the whole calendar rather than this listing, so
  // what a failed run leaves behind is found by a later one; that is why a failure is logged and
  // the pull still succeeds.
  auto orphans_q = [&](db::Connection& c) {
    return db::execute(c, kOrphanCleanupSql, calendar_id);
  };
  auto orphans = co_await on_connection(pool, orphans_q);
  if (!orphans) {
    logging::warn(kEventPullTarget, "[GCal] calendar {}: clean-up of occurrences without master failed ({}); retried "
                                    "next tick", google_calendar_id, orphans.error().display());
  } else if (*orphans > 0) {
    counted.deleted += *orphans;
    logging::info(kEventPullTarget, "[GCal] calendar {}: {} occurrences without master removed", google_calendar_id,
                  *orphans);
  }
  co_return saved;
}

}  // namespace brimlet::calendar::google_sync
