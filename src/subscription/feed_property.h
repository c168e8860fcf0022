#pragma once
// A calendar-level property read straight from a feed's text, before and without a full read of the calendar.
// Kept free of the fetcher's transport so that the fuzz build can take it alone.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::subscription::ics_fetcher {

// The value of the first line (after unfolding) that starts with `name` (ASCII case ignored) and has a colon;
// an empty value is no value. Escapes are left as written.
std::optional<std::string> extract_property(std::string_view text, std::string_view name);

}  // namespace brimlet::subscription::ics_fetcher
