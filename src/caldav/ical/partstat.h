#pragma once
// The answer words of invitation requests, read as the web UI sends them.
#include <expected>
#include <string>
#include <string_view>

#include "caldav/ical/records.h"

namespace brimlet::caldav::ical {

// The JSON word of an answer; refused words give the error text that names the three accepted ones.
std::expected<PartstatValue, std::string> partstat_from_word(std::string_view word);
std::string_view partstat_word(PartstatValue value);

}  // namespace brimlet::caldav::ical
