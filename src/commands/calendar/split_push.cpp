#include "commands/calendar/split_push.h"

#include "commands/calendar/event_rows.h"
#include "commands/calendar/series_push.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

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

// The new series went with the verdict that lost the cut (caldav::split_tails): the list shows it gone.
asio::awaitable<void> tell_tail_dropped(std::optional<platform::AppHandle> app, std::string account_id) {
  emit_calendar_changed(app, account_id);
  co_return;
}

asio::awaitable<void> push_split(SeriesPushJob cut, SeriesPushJob tail) {
  // Unsettled, the cut leaves the new series waiting (the push of it stays pending) for the pass that settles it.
  const auto end = co_await run_series_push(std::move(cut));
  if (end != SeriesPushEnd::landed) co_return;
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
  cut.when_lost = [app, account_id]() { return tell_tail_dropped(app, account_id); };
  auto created = half_job(std::move(pool), std::move(app), std::move(account_id), std::move(tail),
                          std::move(tail_ticket), "split_recurring_event:new", "create");
  rt::spawn_detached(push_split(std::move(cut), std::move(created)), "spawn split_recurring_event");
}

}  // namespace brimlet::commands::calendar
