#pragma once
// The calendar-query REPORT body that searches every collection below the home set for an event's UID: where an
// invitation known only from a mail is, and where a resource went that its old address no longer holds.
#include <string>
#include <string_view>

namespace brimlet::caldav::client {

std::string uid_query_body(std::string_view uid);

}  // namespace brimlet::caldav::client
