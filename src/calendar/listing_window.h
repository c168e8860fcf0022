#pragma once
// The calendar view's range as two instants, and the stored instance times it is compared with. Stored times come
// in three forms: UTC instants, dates of all-day events and floating wall times. A date is the viewer's day and a
// floating time the viewer's wall time, so both become instants in the viewer's zone before they are compared;
// texts would put an all-day event of the next day into a view west of UTC, and a bound written with
// milliseconds after an occurrence that ends exactly at it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/tz/zone.h"

namespace brimlet::calendar::listing_window {

// Microseconds, as the RFC 3339 reader's: a nanosecond count would wrap a bound past 2262 into another century.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

struct Window {
  Instant start, end;
  // Texts that stored texts are compared with first: every instance the window meets begins before `ends_before`
  // (the end 14 hours on, in UTC text: no zone is further ahead) and ends after `starts_after` (the date before
  // that of the start 14 hours back), whatever form its times are stored in.
  std::string starts_after, ends_before;
  // The bounds as received, for stored times that do not read as a time.
  std::string start_text, end_text;
  // The bounds in the store's own UTC form ("YYYY-MM-DDTHH:MM:SSZ"), empty when they are not whole seconds: a stored
  // time of that form compares with them as text exactly as its instant does.
  std::string start_z, end_z;
};

// None when a bound does not read as a time.
std::optional<Window> window_of(std::string_view start, std::string_view end, const tz::Zone& viewer);

// A stored time as an instant: RFC 3339 text as it is, a date as the viewer's midnight and a floating wall time in
// the viewer's zone (a wall time a clock change skips counts from the hour after). None when it does not read.
std::optional<Instant> stored_instant(std::string_view text, const tz::Zone& viewer);

// Whether an instance from `begin` to `end` is listed: it begins before the window's end and ends after its start;
// an instance of no length also when it ends exactly at the start.
bool listed(std::string_view begin, std::string_view end, const Window& window, const tz::Zone& viewer);
// The same on the texts, for bounds that do not read as times.
bool listed_as_text(std::string_view begin, std::string_view end, std::string_view start_text,
                    std::string_view end_text);

}  // namespace brimlet::calendar::listing_window
