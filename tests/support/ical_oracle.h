#pragma once
// libical's own expansion of a VEVENT (icalcomponent_foreach_recurrence), the reference our expander is compared
// with away from daylight-saving edges, where the two agree by design. Only tests and benchmarks include this.
#include <libical/ical.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::testing {

// The VEVENT of a calendar text around the expander's input lines ("\n"-separated), with a duration so that
// libical gives every occurrence a span.
inline std::string oracle_vevent(const std::string& lines) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//oracle//EN\r\nBEGIN:VEVENT\r\nUID:oracle\r\n";
  std::size_t at = 0;
  while (at < lines.size()) {
    auto end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    out += lines.substr(at, end - at) + "\r\n";
    at = end + 1;
  }
  return out + "DURATION:PT30M\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The start instants (seconds since the epoch) with from <= start < to, ascending; none when libical cannot
// read the text.
inline std::optional<std::vector<std::int64_t>> oracle_starts(const std::string& calendar_text, std::int64_t from,
                                                              std::int64_t to) {
  icalcomponent* root = icalparser_parse_string(calendar_text.c_str());
  if (root == nullptr) return std::nullopt;
  icalcomponent* event = icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT
                             ? root
                             : icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
  if (event == nullptr) {
    icalcomponent_free(root);
    return std::nullopt;
  }
  struct Collected {
    std::vector<std::int64_t> starts;
    std::int64_t from, to;
  } collected{{}, from, to};
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  icalcomponent_foreach_recurrence(
      event, icaltime_from_timet_with_zone(static_cast<time_t>(from), 0, utc),
      icaltime_from_timet_with_zone(static_cast<time_t>(to), 0, utc),
      [](icalcomponent*, struct icaltime_span* span, void* data) {
        auto* c = static_cast<Collected*>(data);
        const auto start = static_cast<std::int64_t>(span->start);
        if (start >= c->from && start < c->to) c->starts.push_back(start);
      },
      &collected);
  icalcomponent_free(root);
  std::sort(collected.starts.begin(), collected.starts.end());
  collected.starts.erase(std::unique(collected.starts.begin(), collected.starts.end()), collected.starts.end());
  return collected.starts;
}

}  // namespace brimlet::testing
