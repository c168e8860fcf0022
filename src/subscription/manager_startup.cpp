// Timers, the start-up pass and the reconcile that follows the settings array when another device changed it.
#include <fmt/format.h>

#include <map>
#include <set>

#include "calendar/storage/clock.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "subscription/ics_cache.h"
#include "subscription/manager.h"

namespace brimlet::subscription::manager {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::subscription::manager";

struct ReconcileRow {
  std::string name, color, url;
  bool is_sync = false;
};

error::IpcError startup_db_error(const db::DbError& e) { return error::IpcError::from_database_failure(e.text()); }

asio::awaitable<void> feed_timer_tick(std::weak_ptr<SubscriptionManager> weak, std::string id) {
  auto self = weak.lock();
  if (!self) co_return;
  auto done = co_await self->refresh(id, false);
  if (!done) logging::warn(kTarget, "[subscription/timer] refresh 실패 id={} err={}", id, done.error().message);
}

}  // namespace

asio::awaitable<void> SubscriptionManager::spawn_timer_for(models::IcsSubscription subscription) {
  if (!subscription.is_sync) co_return;
  const auto period = models::period_ms(subscription.refresh_interval);
  if (!period) co_return;
  const std::int64_t now = setup_.now_ms();
  std::optional<std::int64_t> last;
  if (subscription.last_synced) last = millis_from_rfc3339(*subscription.last_synced);
  const std::uint64_t delay = timer::initial_delay_ms(now, last, *period);
  std::weak_ptr<SubscriptionManager> weak = weak_from_this();
  // The tick's coroutine gets its own copies: it may outlive the timer (and this action) that started it.
  auto action = std::make_shared<const timer::TickAction>(
      [weak, id = subscription.id]() { return feed_timer_tick(weak, id); });
  auto handle = timer::spawn_timer(executor(), *setup_.clock, subscription.id, delay, *period, std::move(action));
  co_await timer::register_timer(timers_, subscription.id, std::move(handle));
}

asio::awaitable<void> SubscriptionManager::init_subscriptions() {
  auto purged = co_await ics_cache::purge_expired(setup_.pool, setup_.now_ms());
  (void)purged;
  auto all = co_await load_all_subscriptions();
  if (!all) {
    logging::debug(kTarget, "[lib] init_subscriptions skipped: {}", all.error().display());
    co_return;
  }
  for (const auto& s : *all) {
    co_await spawn_timer_for(s);
    if (s.is_sync) spawn_refresh(s.id, false);
  }
}

asio::awaitable<Result<void>> SubscriptionManager::reconcile_from_settings() {
  auto all = co_await load_all_subscriptions();
  if (!all) co_return std::unexpected(all.error());
  std::map<std::string, ReconcileRow> rows;
  {
    auto conn = co_await setup_.pool->acquire();
    if (!conn) co_return std::unexpected(startup_db_error(conn.error()));
    auto stmt = conn->get().prepare(
        "SELECT id, name, color, url, is_sync FROM calendars WHERE calendar_type = 'subscription'");
    if (!stmt) co_return std::unexpected(startup_db_error(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(startup_db_error(row.error()));
      if (!*row) break;
      rows[stmt->column_text(0)] = ReconcileRow{stmt->column_optional_text(1).value_or(""),
                                                stmt->column_optional_text(2).value_or(""),
                                                stmt->column_optional_text(3).value_or(""), stmt->column_int(4) != 0};
    }
  }
  std::set<std::string> ids;
  for (const auto& s : *all) ids.insert(s.id);
  logging::info(kTarget, "[subscription/reconcile] 시작 settings={} calendars={}", all->size(), rows.size());

  std::vector<std::string> removals;
  for (const auto& [id, row] : rows) {
    if (!ids.contains(id)) removals.push_back(id);
  }
  for (const auto& id : removals) {
    logging::info(kTarget, "[subscription/reconcile] remove id={} (server-side delete 반영)", id);
    co_await timer::cancel_timer(timers_, id);
    auto conn = co_await setup_.pool->acquire();
    if (!conn) co_return std::unexpected(startup_db_error(conn.error()));
    auto deleted = db::execute(conn->get(), "DELETE FROM calendars WHERE id = ?", id);
    if (!deleted) co_return std::unexpected(startup_db_error(deleted.error()));
    co_await drop_refresh_lock(id);
  }
  if (!removals.empty()) emit_calendar_changed();

  std::size_t added = 0, updated = 0;
  const std::string stamp = calendar::storage::now_text();
  std::optional<std::string> account;
  for (const auto& s : *all) {
    if (!rows.contains(s.id)) {
      auto main = co_await current_account_id(setup_.pool);
      if (!main) co_return std::unexpected(main.error());
      account = *main;
      break;
    }
  }
  for (const auto& s : *all) {
    auto found = rows.find(s.id);
    if (found != rows.end()) {
      const ReconcileRow& row = found->second;
      const bool name_changed = row.name != s.display_name, color_changed = row.color != s.color,
                 url_changed = row.url != s.url, sync_changed = row.is_sync != s.is_sync;
      if (!name_changed && !color_changed && !url_changed && !sync_changed) continue;
      logging::info(kTarget,
                    "[subscription/reconcile] update id={} name_changed={} color_changed={} url_changed={} "
                    "sync_changed={}",
                    s.id, name_changed, color_changed, url_changed, sync_changed);
      {
        auto conn = co_await setup_.pool->acquire();
        if (!conn) co_return std::unexpected(startup_db_error(conn.error()));
        auto written = db::execute(conn->get(),
                                   "UPDATE calendars SET name = ?, color = ?, url = ?, is_sync = ?, updated_at = ? "
                                   "WHERE id = ?",
                                   s.display_name, s.color, s.url, s.is_sync, stamp, s.id);
        if (!written) co_return std::unexpected(startup_db_error(written.error()));
        if (color_changed) {
          auto recoloured = db::execute(conn->get(), "UPDATE events SET color = ? WHERE calendar_id = ?", s.color, s.id);
          if (!recoloured) co_return std::unexpected(startup_db_error(recoloured.error()));
        }
      }
      co_await timer::cancel_timer(timers_, s.id);
      if (s.is_sync) {
        if (url_changed) {
          auto dropped = co_await ics_cache::remove(setup_.pool, s.id);
          (void)dropped;
          spawn_refresh(s.id, true);
        } else if (sync_changed) {
          spawn_refresh(s.id, false);
        }
        co_await spawn_timer_for(s);
      }
      ++updated;
      continue;
    }
    logging::info(kTarget, "[subscription/reconcile] add id={} url={} display_name=\"{}\" is_sync={}", s.id,
                  ics_fetcher::feed_url_for_log(s.url), s.display_name, s.is_sync);
    {
      auto conn = co_await setup_.pool->acquire();
      if (!conn) co_return std::unexpected(startup_db_error(conn.error()));
      auto inserted = db::execute(
          conn->get(),
          "INSERT INTO calendars (id, account_id, name, color, url, is_visible, is_sync, calendar_type, access_level, "
          "is_shared, is_shared_owner, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, 'subscription', 'read', "
          "0, 0, ?, ?)",
          s.id, *account, s.display_name, s.color, s.url, s.is_sync, stamp, stamp);
      if (!inserted) co_return std::unexpected(startup_db_error(inserted.error()));
    }
    co_await spawn_timer_for(s);
    if (s.is_sync) {
      spawn_refresh(s.id, true, [id = s.id](const error::IpcError& e) {
        logging::warn(kTarget, "[subscription/reconcile] add 후 refresh 실패 id={}: {}", id, e.message);
      });
    }
    ++added;
  }
  if (added > 0 || updated > 0) emit_calendar_changed();
  logging::info(kTarget, "[subscription/reconcile] 완료 added={} removed={} updated={}", added, removals.size(),
                updated);
  co_return Result<void>{};
}

}  // namespace brimlet::subscription::manager
