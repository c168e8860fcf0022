#include "commands/calendar/split_push.h"

#include "commands/calendar/event_rows.h"
#include "commands/calendar/series_push.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kSplitPushLog = "brimlet_desktop_lib::commands::calendar::split_push";

std::vector<brimlet::calendar::storage::RowStamp> split_half_stamps(const SplitHalf& half) {
  if (!half.updated_at) return {};
  return {{half.event_id, *half.updated_at}};
}

SeriesPushJob half_job(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
                       SplitHalf half, caldav::push_queue::PushTicket ticket, std::string name, std::string op) {
  auto stamps = split_half_stamps(half);
  return SeriesPushJob{std::move(ticket), std::move(pool), std::move(app), std::move(name), std::move(op),
                       half.event_id, std::move(account_id), half.calendar_id, half.uid, half.url,
                       std::move(half.text), std::nullopt, std::nullopt, std::move(stamps),
                       half.marked_in_flight_at};
}

// The new series as the split saved it, never sent: its row goes with the split that lost (its instances and
// alarms with it). A row changed since is the user's own later edit of it, which stands on its own.
asio::awaitable<void> drop_unsent_tail(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                       std::string account_id, SplitHalf tail) {
  if (!tail.updated_at) co_return;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kSplitPushLog, "[split] 새 시리즈 행 제거 실패: {} id={}", conn.error().text(), tail.event_id);
    co_return;
  }
  auto dropped = db::execute(conn->get(), "DELETE FROM events WHERE id = ? AND updated_at = ? AND etag IS NULL",
                             tail.event_id, *tail.updated_at);
  if (!dropped) {
    logging::warn(kSplitPushLog, "[split] 새 시리즈 행 제거 실패: {} id={}", dropped.error().text(), tail.event_id);
    co_return;
  }
  logging::info(kSplitPushLog, "[split] 원본이 지켜지지 않아 새 시리즈 행 제거: id={} uid={}", tail.event_id, tail.uid);
  emit_calendar_changed(app, account_id);
}

asio::awaitable<void> push_split(SeriesPushJob cut, SeriesPushJob tail) {
  const auto end = co_await run_series_push(std::move(cut));
  if (end == SeriesPushEnd::lost) co_return;
  co_await run_series_push(std::move(tail));
}

}  // namespace

void split_push_task(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
                     SplitHalf existing, std::optional<std::string> prev_etag, caldav::client::IpcPutPre precondition,
                     caldav::push_queue::PushTicket ticket, SplitHalf tail, caldav::push_queue::PushTicket tail_ticket) {
  auto cut = half_job(pool, app, account_id, std::move(existing), std::move(ticket), "split_recurring_event:original",
                      "update");
  cut.prev_etag = std::move(prev_etag);
  cut.precondition = precondition;
  cut.when_lost = [pool, app, account_id, tail]() { return drop_unsent_tail(pool, app, account_id, tail); };
  auto created = half_job(std::move(pool), std::move(app), std::move(account_id), std::move(tail),
                          std::move(tail_ticket), "split_recurring_event:new", "create");
  rt::spawn_detached(push_split(std::move(cut), std::move(created)), "spawn split_recurring_event");
}

}  // namespace brimlet::commands::calendar
