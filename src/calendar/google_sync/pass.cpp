#include "calendar/google_sync/pass.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "account/sync_profile.h"
#include "auth/oauth2/valid_token.h"
#include "calendar/coverage.h"
#include "calendar/google_sync/calendar_list.h"
#include "calendar/google_sync/event_pull.h"
#include "calendar/google_sync/push.h"
#include "calendar/storage/mappers.h"
#include "calendar/storage/side_columns.h"
#include "gmail/auth_retry.h"
#include "gmail/calendar/map.h"
#include "gmail/retry.h"
#include "logging/log.h"
#include "sync/locks.h"

namespace brimlet::calendar::google_sync {
namespace {

constexpr const char* kPassTarget = "brimlet::calendar::google_sync";

bool is_auth(const gmail::GmailError& e) { return e.kind() == gmail::GmailError::Kind::auth; }

struct CalendarMeta {
  std::string google_id;
  std::optional<std::string> access_level;
};

std::string_view push_op(const models::Event& row) {
  if (row.deleted) return "delete";
  return row.url && !row.url->empty() ? "update" : "create";
}

// The number of rows pushed; the rows whose push failed go to `unpushed`.
asio::awaitable<GResult<std::size_t>> push_dirty_events(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                                        const std::string& account_id,
                                                        const rt::CancellationToken& cancel,
                                                        std::vector<UnpushedRow>& unpushed) {
  auto read_dirty = [&](db::Connection& c) -> db::DbResult<std::vector<models::Event>> {
    auto stmt = c.prepare("SELECT e.* FROM events e WHERE e.account_id = ? AND e.dirty = 1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    std::vector<models::Event> events;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto event = storage::event_from_row(*stmt);
      if (!event) return std::unexpected(db::DbError::from_sqlite(1, event.error()));
      events.push_back(std::move(*event));
    }
    return events;
  };
  auto dirty = co_await on_connection(pool, read_dirty);
  if (!dirty) co_return std::unexpected(std::move(dirty.error()));
  if (dirty->empty()) co_return std::size_t{0};
  std::size_t pushed_rows = 0;
  std::stable_sort(dirty->begin(), dirty->end(), [](const models::Event& a, const models::Event& b) {
    return !a.recurrence_id.has_value() && b.recurrence_id.has_value();
  });
  auto read_email = [&](db::Connection& c) -> db::DbResult<std::string> {
    auto stmt = c.prepare("SELECT email FROM accounts WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::string();
    return stmt->column_optional_text(0).value_or("");
  };
  auto email = co_await on_connection(pool, read_email);
  if (!email) co_return std::unexpected(std::move(email.error()));

  std::map<std::string, std::optional<CalendarMeta>> metas;
  for (auto& event : *dirty) {
    if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
    auto known = metas.find(event.calendar_id);
    if (known == metas.end()) {
      auto read_meta = [&](db::Connection& c) -> db::DbResult<std::optional<CalendarMeta>> {
        auto stmt = c.prepare("SELECT url, access_level FROM calendars WHERE id = ?");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind_all(event.calendar_id);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<CalendarMeta>{};
        return std::optional<CalendarMeta>{CalendarMeta{stmt->column_optional_text(0).value_or(""),
                                                        stmt->column_optional_text(1)}};
      };
      auto meta = co_await on_connection(pool, read_meta);
      if (!meta) co_return std::unexpected(std::move(meta.error()));
      known = metas.emplace(event.calendar_id, std::move(*meta)).first;
    }
    if (!known->second) {
      logging::warn(kPassTarget, "[gcal/sync] dirty event {}: calendar {} has no metadata; skipped", event.uid,
                    event.calendar_id);
      continue;
    }
    if (known->second->access_level && models::is_read_only_access_level(*known->second->access_level)) {
      logging::warn(kPassTarget, "[gcal/sync] dirty event {} of a read-only calendar; skipped", event.uid);
      continue;
    }
    const std::string uid = event.uid;
    const std::string row_id = event.id;
    const std::string op(push_op(event));
    auto pushed = co_await push_one(pool, client, std::move(event), known->second->google_id, *email);
    if (pushed) {
      ++pushed_rows;
      continue;
    }
    if (is_auth(pushed.error())) co_return std::unexpected(std::move(pushed.error()));
    logging::warn(kPassTarget, "[gcal/sync] push of {} failed ({}); the row stays dirty for the next tick", uid,
                  pushed.error().display());
    unpushed.push_back({row_id, op, pushed.error().display()});
  }
  co_return pushed_rows;
}

asio::awaitable<GResult<void>> poll_pending_conferences(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                                        const std::string& account_id) {
  struct Pending {
    std::string row_id, event_id, calendar;
  };
  auto read_pending = [&](db::Connection& c) -> db::DbResult<std::vector<Pending>> {
    auto stmt = c.prepare(
        "SELECT e.id, e.url, c.url FROM events e JOIN calendars c ON c.id = e.calendar_id WHERE e.account_id = ? AND "
        "e.conference_action = 'poll' AND e.dirty = 0 AND e.deleted = 0 AND e.url IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    std::vector<Pending> rows;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2).value_or("")});
    }
    return rows;
  };
  auto pending = co_await on_connection(pool, read_pending);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  for (const auto& p : *pending) {
    auto event = co_await client.get_event(p.calendar, p.event_id);
    if (!event) {
      if (is_auth(event.error())) co_return std::unexpected(std::move(event.error()));
      logging::warn(kPassTarget, "[gcal/meet] conference poll of {} deferred: {}", p.event_id, event.error().display());
      continue;
    }
    auto stored_done = co_await storage::conference_on_pull(pool, p.row_id, gmail::calendar::map::conference_json(*event));
    auto stored = from_store(std::move(stored_done));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return GResult<void>{};
}

bool quota_reason(const gmail::GmailError& e) {
  return e.message().find("quotaExceeded") != std::string::npos ||
         e.message().find("dailyLimitExceeded") != std::string::npos;
}

}  // namespace

asio::awaitable<GResult<PassCounts>> sync_all_with_client(GoogleCalendarClient client, db::pool::PoolHandle pool,
                                                          std::string account_id, rt::CancellationToken cancel) {
  auto listed = co_await sync_calendar_list(pool, client, account_id);
  if (!listed) {
    if (const auto reason = gmail::domain_unavailable_reason(listed.error())) {
      logging::warn(kPassTarget,
                    "[gcal/sync] account {}: Google Calendar unusable ({}: {}); calendar sync skipped for this domain "
                    "only, mail sync and the error banner unaffected",
                    account_id, *reason, listed.error().display());
      co_return PassCounts{};
    }
    co_return std::unexpected(std::move(listed.error()));
  }
  PassCounts counts;
  auto pushed = co_await push_dirty_events(pool, client, account_id, cancel, counts.unpushed);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  auto polled = co_await poll_pending_conferences(pool, client, account_id);
  if (!polled) co_return std::unexpected(std::move(polled.error()));

  counts.calendars = listed->size();
  PullStats pull_stats;
  // A calendar whose events could not be read leaves the others to be pulled, and the pass to fail with it.
  std::optional<gmail::GmailError> failed_pull;
  for (const auto& item : *listed) {
    if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
    if (!item.sync) {
      logging::debug(kPassTarget, "[gcal/sync] account {}: calendar {} has is_sync 0; its events are not synced",
                     account_id, item.google_id);
      continue;
    }
    auto pulled =
        co_await sync_calendar_events(account_id, item.calendar_id, item.google_id, pool, client, cancel, &pull_stats);
    if (pulled) {
      counts.events += static_cast<std::uint64_t>(*pulled);
      continue;
    }
    const auto& e = pulled.error();
    if (e.kind() == gmail::GmailError::Kind::cancelled || is_auth(e)) co_return std::unexpected(e);
    if (e.kind() == gmail::GmailError::Kind::http && e.status() == 403 && !quota_reason(e)) {
      logging::debug(kPassTarget, "[gcal/sync] account {}: events of calendar {} not readable (403); skipped",
                     account_id, item.google_id);
      continue;
    }
    logging::warn(kPassTarget, "[gcal/sync] account {}: event sync of calendar {} failed ({}); the pass goes on",
                  account_id, item.google_id, e.display());
    if (!failed_pull) failed_pull = e;
  }

  // A pass that changed no event leaves every instance as it was; re-expanding a large calendar for nothing
  // would cost more than the whole quiet pass.
  const bool changed = *pushed > 0 || counts.events > 0 || pull_stats.deleted > 0;
  if (!changed && coverage::is_covered(account_id, coverage::expansion_range_for(account_id))) {
    logging::debug(kPassTarget, "[gcal/sync] account {}: nothing changed and coverage complete; no expansion",
                   account_id);
  } else {
    auto expanded = co_await coverage::expand_all_with_coverage(pool, account_id);
    if (!expanded) {
      logging::error(kPassTarget, "[gcal/sync] account {}: instance expansion failed ({}); some events may not show",
                     account_id, expanded.error());
    }
  }
  if (failed_pull) co_return std::unexpected(std::move(*failed_pull));
  logging::info(kPassTarget, "[gcal/sync] account {}: calendar sync done, {} calendars, {} events", account_id,
                counts.calendars, counts.events);
  co_return counts;
}

asio::awaitable<GResult<PassCounts>> sync_all_inner(db::pool::PoolHandle pool, std::string account_id,
                                                    rt::CancellationToken cancel,
                                                    std::optional<platform::AppHandle> app) {
  auto made = co_await client(pool, account_id, std::move(app));
  if (!made) co_return std::unexpected(std::move(made.error()));
  GoogleCalendarClient bound = made->with_cancel(cancel);
  auto done = co_await sync_all_with_client(std::move(bound), pool, account_id, cancel);
  co_return done;
}

asio::awaitable<std::expected<PassCounts, std::string>> sync_all(std::string account_id,
                                                                 std::optional<platform::AppHandle> app,
                                                                 db::pool::PoolHandle pool,
                                                                 rt::CancellationToken cancel) {
  const bool gmail_account = co_await account::manager::is_gmail_account(pool, account_id);
  if (!gmail_account) {
    logging::warn(kPassTarget, "[gcal/sync] account {} is not a Gmail account; sync skipped", account_id);
    co_return PassCounts{};
  }
  const auto flags = co_await account::manager::get_domain_sync_flags(pool, account_id);
  if (!flags.calendar) {
    logging::debug(kPassTarget, "[gcal/sync] account {}: calendar switch off (user toggle or admin policy); skipped",
                   account_id);
    co_return PassCounts{};
  }
  auto lock = sync::locks::domain_sync_lock(account_id, "calendar");
  auto guard = co_await lock->lock();
  if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error().display());
  // The token the first run goes out with: one another task renewed meanwhile is taken as it is, not renewed again.
  auto sent = co_await auth::oauth2::stored_access_token(pool, account_id, gmail::auth_retry::kService);
  auto first = co_await sync_all_inner(pool, account_id, cancel, app);
  if (first) {
    report_unpushed(app, "event", first->unpushed);
    co_return *first;
  }
  if (!is_auth(first.error())) co_return std::unexpected(first.error().failure_text());
  auto expired = co_await auth::oauth2::force_expire_unless_renewed_since(pool, account_id,
                                                                          gmail::auth_retry::kService, std::move(sent));
  if (!expired) {
    logging::warn(kPassTarget, "[gcal/sync] account {}: expiring the token failed ({}); the retry uses the stale token",
                  account_id, expired.error().message);
  }
  auto second = co_await sync_all_inner(pool, account_id, cancel, app);
  if (!second) co_return std::unexpected(second.error().failure_text());
  report_unpushed(app, "event", second->unpushed);
  co_return *second;
}

}  // namespace brimlet::calendar::google_sync
