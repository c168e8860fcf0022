#include "commands/calendar/occurrence_rows.h"

#include "calendar/storage/events.h"

namespace brimlet::commands::calendar {

namespace models = brimlet::calendar::models;

caldav::ical::SeriesFrame series_frame_of(const models::Event& master) {
  return caldav::ical::series_frame(master.dtstart, master.event_timezone, master.all_day);
}

asio::awaitable<std::expected<std::optional<models::Event>, std::string>> find_occurrence_exception(
    db::pool::PoolHandle pool, const models::Event& master, std::string recurrence_id) {
  // Found among the rows without their texts (each holds the series' whole resource), then read whole: a series of
  // hundreds of exceptions would otherwise read and parse hundreds of copies of its text for one.
  auto rows = co_await brimlet::calendar::storage::get_exception_events_light(pool, master.calendar_id, master.uid);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  const auto frame = series_frame_of(master);
  const models::Event* found = nullptr;
  for (const auto& row : *rows) {
    if (!row.recurrence_id) continue;
    if (*row.recurrence_id == recurrence_id) {
      found = &row;
      break;
    }
    if (!found && caldav::ical::same_occurrence(*row.recurrence_id, std::nullopt, recurrence_id, std::nullopt, frame))
      found = &row;
  }
  if (!found) co_return std::optional<models::Event>();
  auto whole = co_await brimlet::calendar::storage::get_event(pool, found->id);
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  co_return std::move(*whole);
}

}  // namespace brimlet::commands::calendar
