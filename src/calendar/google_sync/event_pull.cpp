#include "calendar/google_sync/event_pull.h"

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <unordered_set>

#include "calendar/models.h"
#include "calendar/storage/side_columns.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::calendar::google_sync {
namespace {

constexpr const char* kEventPullTarget = "brimlet::calendar::google_sync";
constexpr std::int64_t kFullWindowSeconds = 15'811'200;   // 183 days
constexpr std::int64_t kStaleCutoffSeconds = 15'724'800;  // 182 days
constexpr std::int64_t kReadOnlyCooldownSeconds = 21'600;
constexpr std::int64_t kRecentFullSeconds = 3'600;

struct MemoryTable {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> at;
};

MemoryTable& memory_table(Memory memory) {
  // Never destroyed: a pass may still run while the process exits.
  static auto* last_full = new MemoryTable();
  static auto* cooldown = new MemoryTable();
  return memory == Memory::last_full_sync_ok ? *last_full : *cooldown;
}

std::string utc_seconds_ago(std::int64_t seconds) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return gmail::calendar::map::utc_text(now - std::chrono::seconds(seconds));
}

bool is_cancelled_status(const std::optional<std::string>& status) {
  if (!status || status->size() != 9) return false;
  std::string lower;
  for (char c : *status) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "cancelled";
}

struct CalendarState {
  std::optional<std::string> sync_token, access_level;
};

}  // namespace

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
  const bool read_only = state->access_level && models::is_read_only_access_level(*state->access_level);

  if (sync_token && read_only && within(Memory::read_only_full_sync_cooldown, calendar_id, kReadOnlyCooldownSeconds)) {
    logging::debug(kEventPullTarget, "[GCal] account {}: read-only calendar {} rests after repeated 410; skipped",
                   account_id, google_calendar_id);
    co_return std::int64_t{0};
  }

  const std::string time_min = utc_seconds_ago(kFullWindowSeconds);
  const std::string label = "events.list (calendar=" + google_calendar_id + ")";
  bool recent_full_at_410 = false;

  std::unordered_set<std::string> seen;
  std::vector<gmail::calendar::map::MappedEvent> deferred, deferred_cancelled;
  std::optional<std::string> newest_token;
  std::int64_t saved = 0;
  bool full = !sync_token;

  // One listing; a 410 on an incremental one restarts it in full, once.
  while (true) {
    full = !sync_token;
    seen.clear();
    deferred.clear();
    deferred_cancelled.clear();
    newest_token.reset();
    saved = 0;
    std::optional<std::string> page_token;
    bool restart = false;
    while (true) {
      if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
      auto read_page = [&client, &google_calendar_id, sync_token, full, &time_min, page_token]() {
        return client.list_events(google_calendar_id, sync_token,
                                  full ? std::optional<std::string>(time_min) : std::nullopt, page_token);
      };
      gmail::retry::RateRetry how{"GCal", label, client.cancel_token()};
      auto page = co_await gmail::retry::retry_rate_limited_with(std::move(how), read_page);
      if (!page) {
        if (page.error().kind() == gmail::GmailError::Kind::gone && !full) {
          logging::warn(kEventPullTarget, "[GCal] account {}: sync token of calendar {} expired ({}); full resync",
                        account_id, google_calendar_id, page.error().display());
          auto cleared_done = co_await storage::update_calendar_sync_token(pool, calendar_id, std::nullopt);
          auto cleared = from_store(std::move(cleared_done));
          if (!cleared) co_return std::unexpected(std::move(cleared.error()));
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
      // The page's masters and single events, and its cancelled series, in one transaction.
      auto tx = co_await db::pool::begin_immediate(pool);
      if (!tx) co_return std::unexpected(gmail::GmailError::local(tx.error().text()));
      for (auto& item : page->items) {
        auto mapped = gmail::calendar::map::map_event(item);
        if (!mapped) {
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
      if (page->next_sync_token) newest_token = std::move(page->next_sync_token);
      if (!page->next_page_token) break;
      page_token = std::move(page->next_page_token);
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
    for (const auto& instance : deferred_cancelled) {
      auto has_master = db::query_bool(tx->conn(),
                                       db::Cached{"SELECT 1 FROM events WHERE calendar_id = ? AND uid = ? AND "
                                                  "recurrence_id IS NULL AND deleted = 0 LIMIT 1"},
                                       calendar_id, instance.uid);
      if (!has_master) co_return std::unexpected(gmail::GmailError::local(has_master.error().text()));
      if (!*has_master) {
        logging::debug(kEventPullTarget, "[GCal] calendar {}: cancelled occurrence {} of {} has no master; not saved",
                       google_calendar_id, instance.recurrence_id.value_or(""), instance.uid);
        continue;
      }
      auto row = save_event_row_on_conn(tx->conn(), calendar_id, account_id, instance);
      if (!row) co_return std::unexpected(std::move(row.error()));
    }
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(gmail::GmailError::local(committed.error().text()));
  }

  if (full) {
    const std::string cutoff = utc_seconds_ago(kStaleCutoffSeconds);
    auto candidates_q = [&](db::Connection& c) {
      return db::query_texts(
          c,
          "SELECT e.uid FROM events e WHERE e.calendar_id = ? AND e.recurrence_id IS NULL AND e.dirty = 0 AND ( "
          "EXISTS (SELECT 1 FROM instances i WHERE i.event_id = e.id AND i.end_time > ?) OR (e.rrule IS NULL AND "
          "e.rdate IS NULL AND COALESCE(e.dtend, e.dtstart) > ?) )",
          calendar_id, cutoff, cutoff);
    };
    auto candidates = co_await on_connection(pool, candidates_q);
    if (!candidates) co_return std::unexpected(std::move(candidates.error()));
    if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
    for (const auto& uid : *candidates) {
      if (seen.contains(uid)) continue;
      auto deleted_done = co_await storage::delete_events_by_uid(pool, calendar_id, uid);
      auto deleted = from_store(std::move(deleted_done));
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
      ++counted.deleted;
    }
  } else if (cancel.is_cancelled()) {
    co_return std::unexpected(gmail::retry::cancelled_error());
  }

  if (newest_token) {
    auto stored_done = co_await storage::update_calendar_sync_token(pool, calendar_id, newest_token);
    auto stored = from_store(std::move(stored_done));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (full) {
      remember(Memory::last_full_sync_ok, calendar_id);
      if (recent_full_at_410) remember(Memory::read_only_full_sync_cooldown, calendar_id);
    }
  }

  auto orphans_q = [&](db::Connection& c) {
    return db::execute(c,
                       "DELETE FROM events WHERE calendar_id = ? AND recurrence_id IS NOT NULL AND dirty = 0 AND NOT "
                       "EXISTS ( SELECT 1 FROM events m WHERE m.calendar_id = events.calendar_id AND m.uid = "
                       "events.uid AND m.recurrence_id IS NULL )",
                       calendar_id);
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
