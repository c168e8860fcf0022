// Subscribe, update and unsubscribe: the settings array, the mirror calendar row, the first fetch, the timer.
#include <fmt/format.h>

#include "calendar/storage/clock.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "subscription/fetch_error_map.h"
#include "subscription/ics_cache.h"
#include "subscription/manager.h"

namespace brimlet::subscription::manager {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::subscription::manager";

error::IpcError changes_db_error(const db::DbError& e) { return error::IpcError::from_database_failure(e.text()); }

template <typename... Args>
asio::awaitable<std::expected<std::int64_t, db::DbError>> changes_execute(db::pool::PoolHandle pool, const char* sql,
                                                                          Args... args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = db::execute(conn->get(), sql, args...);
  co_return done;
}

}  // namespace

asio::awaitable<Result<models::IcsSubscription>> SubscriptionManager::subscribe(models::SubscribeIcsInput input) {
  const std::string id = calendar::storage::new_row_id();
  const std::string shown = ics_fetcher::feed_url_for_log(input.url);
  logging::info(kTarget, "[subscription/subscribe] start id={} url={} display_name={} color={} refresh={}", id, shown,
                input.display_name, input.color, models::variant_name(input.refresh_interval));
  models::IcsSubscription record{id, input.url, input.display_name, input.color, input.refresh_interval, true, {}, {}};
  auto account = co_await current_account_id(setup_.pool);
  if (!account) co_return std::unexpected(account.error());
  logging::debug(kTarget, "[subscription/subscribe] account_id={}", *account);

  auto all = co_await load_all_subscriptions();
  if (!all) co_return std::unexpected(all.error());
  std::vector<models::IcsSubscription> same_url;
  for (const auto& s : *all) {
    if (s.url == input.url) same_url.push_back(s);
  }
  std::optional<std::string> row_id;
  {
    auto conn = co_await setup_.pool->acquire();
    if (!conn) co_return std::unexpected(changes_db_error(conn.error()));
    auto ids = db::query_texts(conn->get(),
                               "SELECT id FROM calendars WHERE account_id = ? AND calendar_type = 'subscription' AND "
                               "url = ?",
                               *account, input.url);
    if (!ids) co_return std::unexpected(changes_db_error(ids.error()));
    if (!ids->empty()) row_id = ids->front();
  }
  if (row_id) {
    for (const auto& s : same_url) {
      if (s.id == *row_id) {
        logging::warn(kTarget,
                      "[subscription/subscribe] 같은 url 의 활성 구독이 이미 존재 (settings + calendars 정합) url={} "
                      "same_url_count={}",
                      shown, same_url.size());
        co_return std::unexpected(
            error::IpcError::validation_with_detail("error.calendar.subscription_already_exists", input.url));
      }
    }
  }
  if (!same_url.empty()) {
    logging::warn(kTarget,
                  "[subscription/subscribe] stale settings entries 일괄 정리 url={} orphan_count={} (calendars row 부재 "
                  "또는 id mismatch)",
                  shown, same_url.size());
    for (const auto& s : same_url) {
      auto removed = co_await remove_from_settings_array(s.id);
      if (!removed) co_return std::unexpected(removed.error());
    }
  }
  if (row_id) {
    logging::warn(kTarget, "[subscription/subscribe] stale calendars row 정리 id={} url={} (settings 부재 또는 id mismatch)",
                  *row_id, shown);
    auto deleted = co_await changes_execute(setup_.pool, "DELETE FROM calendars WHERE id = ?", *row_id);
    if (!deleted) co_return std::unexpected(changes_db_error(deleted.error()));
  }
  auto pushed = co_await push_to_settings_array(record);
  if (!pushed) {
    logging::warn(kTarget, "[subscription/subscribe] push_to_settings_array 실패: {}", pushed.error().display());
    co_return std::unexpected(pushed.error());
  }
  const std::string now_text = calendar::storage::now_text();
  auto inserted = co_await changes_execute(
      setup_.pool,
      "INSERT INTO calendars (id, account_id, name, color, url, is_visible, is_sync, calendar_type, access_level, "
      "is_shared, is_shared_owner, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, 1, 'subscription', 'read', 0, 0, "
      "?, ?)",
      id, *account, input.display_name, input.color, input.url, now_text, now_text);
  if (!inserted) {
    logging::warn(kTarget, "[subscription/subscribe] calendars INSERT 실패 id={} display_name={} url={} color={}: {}", id,
                  input.display_name, shown, input.color, inserted.error().text());
    auto undone = co_await remove_from_settings_array(id);
    (void)undone;
    co_return std::unexpected(error::IpcError::database_with_detail("error.calendar.save_failed", inserted.error().text()));
  }
  emit_calendar_changed();

  auto fetched = co_await setup_.fetcher.fetch_conditional(input.url, std::nullopt, std::nullopt);
  if (fetched && !fetched->has_value()) {
    fetched = std::unexpected(ics_fetcher::FetchError{ics_fetcher::FetchErrorKind::Http, {}, 304, 0});
  }
  if (!fetched) {
    auto mapped = map_fetch_error(std::move(fetched.error()));
    logging::warn(kTarget, "[subscription/subscribe] fetch 실패 — rollback: {}", mapped.display());
    auto undone = co_await rollback_subscription(id);
    (void)undone;
    emit_calendar_changed();
    co_return std::unexpected(std::move(mapped));
  }
  ics_fetcher::FetchResult& result = **fetched;
  const std::int64_t fetched_at = setup_.now_ms();
  logging::debug(kTarget, "[subscription/subscribe] fetch 성공 → replace_calendar_events 진입 (ics_text {} bytes)",
                 result.ics_text.size());
  auto replaced = co_await replace_calendar_events(id, *account, result.ics_text);
  if (!replaced) {
    logging::warn(kTarget, "[subscription/subscribe] replace_calendar_events 실패: {} — rollback",
                  replaced.error().display());
    auto undone = co_await rollback_subscription(id);
    (void)undone;
    emit_calendar_changed();
    co_return std::unexpected(replaced.error());
  }
  const std::string final_name = pick_fallback_name(input.url, result.calname, input.display_name);
  logging::debug(kTarget, "[subscription/subscribe] final display_name={} (input={} calname={})", final_name,
                 input.display_name, result.calname.value_or("None"));
  const bool renamed = final_name != input.display_name;
  record.display_name = final_name;
  record.timezone = result.timezone;
  record.last_synced = rfc3339_from_millis(fetched_at);
  if (renamed) {
    auto repushed = co_await push_to_settings_array(record);
    if (!repushed) {
      logging::warn(kTarget, "[subscription/subscribe] settings re-push (display_name 확정) 실패: {}",
                    repushed.error().display());
      co_return std::unexpected(repushed.error());
    }
  }
  logging::debug(kTarget, "[subscription/subscribe] settings re-push {} → calendars UPDATE name/color 진입",
                 renamed ? "완료" : "생략 (이름 변동 없음)");
  auto named = co_await changes_execute(setup_.pool, "UPDATE calendars SET name = ?, color = ? WHERE id = ?",
                                        final_name, input.color, id);
  if (!named) {
    logging::warn(kTarget, "[subscription/subscribe] calendars UPDATE name/color 실패 id={} name={} color={}: {}", id,
                  final_name, input.color, named.error().text());
    co_return std::unexpected(changes_db_error(named.error()));
  }
  auto cached = co_await ics_cache::upsert(setup_.pool, id, std::move(result.ics_text), fetched_at,
                                           std::move(result.etag), std::move(result.last_modified), result.timezone);
  if (!cached) {
    logging::warn(kTarget, "[subscription/subscribe] ics_cache::upsert 실패 id={}: {}", id, cached.error().display());
    co_return std::unexpected(cached.error());
  }
  emit_calendar_changed();
  co_await spawn_timer_for(record);
  logging::info(kTarget, "[subscription/subscribe] OK id={} display_name={} timezone={}", id, record.display_name,
                record.timezone.value_or("None"));
  co_return record;
}

asio::awaitable<Result<void>> SubscriptionManager::rollback_subscription(std::string id) {
  auto deleted = co_await changes_execute(setup_.pool, "DELETE FROM calendars WHERE id = ?", id);
  if (!deleted) co_return std::unexpected(changes_db_error(deleted.error()));
  auto removed = co_await remove_from_settings_array(id);
  co_return removed;
}

asio::awaitable<Result<models::IcsSubscription>> SubscriptionManager::update(models::UpdateIcsSubscriptionInput input) {
  auto loaded = co_await load_subscription(input.id);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return std::unexpected(error::IpcError::not_found("error.calendar.subscription_not_found"));
  models::IcsSubscription record = std::move(**loaded);
  const bool was_sync = record.is_sync;
  const auto old_interval = record.refresh_interval;
  const std::string old_url = record.url;
  const std::string old_color = record.color;
  if (input.display_name) record.display_name = *input.display_name;
  if (input.color) record.color = *input.color;
  if (input.refresh_interval) record.refresh_interval = *input.refresh_interval;
  if (input.is_sync) record.is_sync = *input.is_sync;
  if (input.url) record.url = *input.url;

  auto written = co_await changes_execute(setup_.pool, "UPDATE calendars SET name = ?, color = ?, is_sync = ? WHERE id = ?",
                                          record.display_name, record.color, record.is_sync, record.id);
  if (!written) co_return std::unexpected(changes_db_error(written.error()));
  if (record.color != old_color) {
    auto recoloured =
        co_await changes_execute(setup_.pool, "UPDATE events SET color = ? WHERE calendar_id = ?", record.color, record.id);
    if (!recoloured) co_return std::unexpected(changes_db_error(recoloured.error()));
  }
  auto pushed = co_await push_to_settings_array(record);
  if (!pushed) co_return std::unexpected(pushed.error());
  emit_calendar_changed();
  const bool url_changed = record.url != old_url;
  if (record.refresh_interval != old_interval || record.is_sync != was_sync || url_changed) {
    co_await timer::cancel_timer(timers_, record.id);
    if (record.is_sync) {
      if (url_changed) {
        auto dropped = co_await ics_cache::remove(setup_.pool, record.id);
        (void)dropped;
        spawn_refresh(record.id, true);
      } else if (!was_sync) {
        spawn_refresh(record.id, false);
      }
      co_await spawn_timer_for(record);
    }
  }
  co_return record;
}

asio::awaitable<Result<void>> SubscriptionManager::unsubscribe(std::string id) {
  co_await timer::cancel_timer(timers_, id);
  auto deleted = co_await changes_execute(setup_.pool, "DELETE FROM calendars WHERE id = ?", id);
  if (!deleted) co_return std::unexpected(changes_db_error(deleted.error()));
  auto removed = co_await remove_from_settings_array(id);
  if (!removed) co_return removed;
  co_await drop_refresh_lock(id);
  emit_calendar_changed();
  co_return Result<void>{};
}

}  // namespace brimlet::subscription::manager
