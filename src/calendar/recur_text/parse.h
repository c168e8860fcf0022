#pragma once
// Zone names and date-time texts of any source (CalDAV, Google, feeds, the editor) read into zones and UTC texts.
// Nothing here fails: what cannot be read gives no value or the text unchanged.
#include <optional>
#include <string>
#include <string_view>

#include "calendar/tz/zone.h"

namespace brimlet::calendar::recur_text::parse {

// A zone of the time-zone database for a zone id as sources write it (trimmed, quotes removed); none for an
// empty id, the "tzid" placeholder or an unknown name.
std::optional<tz::Zone> resolve_tz(std::string_view name);

// A wall time "%Y-%m-%dT%H:%M:%S" in the named zone as "%Y-%m-%dT%H:%M:%SZ"; a text ending in "Z", a date, a text
// without zone, an unknown zone or an unreadable text come back unchanged. A wall time in a skipped hour is read
// an hour later.
std::string convert_to_utc(std::string_view text, const std::optional<std::string>& zone_name);

}  // namespace brimlet::calendar::recur_text::parse
