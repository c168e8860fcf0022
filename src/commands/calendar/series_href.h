#pragma once
// The address of a series resource made from its collection and uid.
#include <string>
#include <string_view>

namespace brimlet::commands::calendar {

// The collection with one "/" before the uid, which goes in as one percent-encoded path segment, and ".ics".
std::string series_href(std::string_view collection, std::string_view uid);

}  // namespace brimlet::commands::calendar
