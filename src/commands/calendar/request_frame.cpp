/*
 * Rewrites the start and end of split and exception requests in place, and works out an
 * occurrence's end from its master's length. Both request kinds pass through one template, which
 * picks the zone, asks the frame conversion for new texts and copies them over the request's own.
 * The end calculation stands apart from this: it takes three texts, changes none of them and
 * consults no zone.
 */
#include "commands/calendar/request_frame.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "caldav/ical/text_input.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {

void apply_frame(std::string& dtstart, std::optional<std::string>& dtend, std::optional<std::string>& list,
                 const brimlet::calendar::frame_normalize::Frame& frame) {
  dtstart = frame.dtstart;
  // A frame without an end leaves the caller's end in place; it doesn't clear it.
  if (frame.dtend) dtend = frame.dtend;
  if (frame.exdate) list = frame.exdate;
}

namespace {

// A template, so any request type with `dtstart`, `dtend`, `all_day` and `event_timezone` fits.
template <typename Request>
void normalize_request_frame(Request& r, const std::optional<std::string>& fallback_zone, std::string_view command) {
  // The fallback counts only when the request has no zone at all; an empty text still counts as
  // the request's own.
  const std::optional<std::string> zone = r.event_timezone ? r.event_timezone : fallback_zone;
  auto frame =
      brimlet::calendar::frame_normalize::to_event_timezone_frame(r.dtstart, r.dtend, std::nullopt, r.all_day, zone);
  if (!frame) return;
  // Logged before the frame is applied, since afterwards the old start is gone.
  logging::debug("brimlet_desktop_lib::commands::calendar::request_frame", "[frame_normalize] {} dtstart {} → {} tz={}",
                 command, r.dtstart, frame->dtstart, zone ? "Some(\"" + *zone + "\")" : std::string("None"));
  std::optional<std::string> unused_list;
  apply_frame(r.dtstart, r.dtend, unused_list, *frame);
}

}  // namespace

void normalize_split_request_frame(brimlet::calendar::requests::SplitRecurringEventRequest& request,
                                   const std::optional<std::string>& fallback_zone) {
  normalize_request_frame(request, fallback_zone, "split_recurring_event");
}

void normalize_exception_request_frame(brimlet::calendar::requests::UpdateEventExceptionRequest& request,
                                       const std::optional<std::string>& fallback_zone) {
  normalize_request_frame(request, fallback_zone, "update_event_exception");
}

std::optional<std::string> recompute_exception_dtend(const std::string& master_start, const std::string& master_end,
                                                     const std::string& new_start) {
  auto start = caldav::ical::parse_datetime_input(master_start);
  auto end = caldav::ical::parse_datetime_input(master_end);
  auto moved = caldav::ical::parse_datetime_input(new_start);
  if (!start || !end || !moved) return std::nullopt;
  // Wall readings on both sides: the length is what the master shows, so a clock change between the two starts
  // keeps the occurrence's wall-clock end.
  auto result = moved->wall + (end->wall - start->wall);
  // Flooring, unlike truncation, keeps the time of day non-negative before 1970 too. A master from
  // 09:00 to 10:30 with a new start of 2024-03-05T23:00:00 gives 2024-03-06T00:30:00.
  auto days = std::chrono::floor<std::chrono::days>(result);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{result - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), end->utc ? "Z" : "");
}

}  // namespace brimlet::commands::calendar
