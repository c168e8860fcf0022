#include "commands/calendar/split_push.h"

#include "commands/calendar/series_push.h"

namespace brimlet::commands::calendar {
namespace {

std::vector<brimlet::calendar::storage::RowStamp> split_half_stamps(const SplitHalf& half) {
  if (!half.updated_at) return {};
  return {{half.event_id, *half.updated_at}};
}

}  // namespace

void split_push_existing_task(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
                              SplitHalf half, std::optional<std::string> prev_etag,
                              caldav::client::IpcPutPre precondition, caldav::push_queue::PushTicket ticket) {
  auto stamps = split_half_stamps(half);
  spawn_series_push(SeriesPushJob{std::move(ticket), std::move(pool), std::move(app),
                                  "split_recurring_event:original", "update", half.event_id, std::move(account_id),
                                  half.calendar_id, half.uid, half.url, std::move(half.text), std::move(prev_etag),
                                  precondition, std::move(stamps), half.marked_in_flight_at});
}

void split_push_new_task(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
                         SplitHalf half, caldav::push_queue::PushTicket ticket) {
  auto stamps = split_half_stamps(half);
  spawn_series_push(SeriesPushJob{std::move(ticket), std::move(pool), std::move(app), "split_recurring_event:new",
                                  "create", half.event_id, std::move(account_id), half.calendar_id, half.uid,
                                  half.url, std::move(half.text), std::nullopt, std::nullopt, std::move(stamps),
                                  half.marked_in_flight_at});
}

}  // namespace brimlet::commands::calendar
