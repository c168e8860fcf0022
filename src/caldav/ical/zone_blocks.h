#pragma once
// The VTIMEZONE blocks a calendar text needs: every TZID its properties name must be defined in the same text, or
// other readers cannot place its times.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::ical {

// The TZID parameter's value of a property line (or of its name-and-parameter part), without its quotes; the
// value after the first unquoted ':' is not looked at.
std::optional<std::string> tzid_parameter(std::string_view line);

// The TZIDs the text's properties name outside its VTIMEZONE blocks, in order of first use.
std::vector<std::string> used_tzids(std::string_view text);

// `text` with a VTIMEZONE block for each TZID it uses that none of its own blocks defines, put before its first
// component. Each comes from the first of `sources` that defines it, as that text has it (a server's own zone
// outlives an edit), else from the zone database, from the earliest year the text's times in that zone name. The
// text's own lines stay as they are; a zone neither knows is left without a block and logged, since no rules can be
// made up for it.
std::string with_zone_blocks(std::string text, const std::vector<std::string_view>& sources = {});

}  // namespace brimlet::caldav::ical
