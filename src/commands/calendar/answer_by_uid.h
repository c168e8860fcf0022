#pragma once
// The answer to an invitation known only from a received mail: the event is looked for on the CalDAV server by
// its UID, the answer written onto the server's copy, and the account's calendars synchronised so that the
// answered event arrives locally. No local row is read or written here.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/multistatus.h"
#include "caldav/client/uid_query.h"
#include "caldav/ical/records.h"
#include "commands/calendar/attendee_response.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::calendar {

using caldav::client::uid_query_body;

// A stored calendar's full URL, and whether the user syncs it.
struct LocalCalendarUrl {
  std::string url;
  bool synced = false;
};

// The resource to answer: of those whose master VEVENT has exactly this UID (ASCII case ignored; the server's
// text-match also finds UIDs that merely contain it), the first under a calendar the user syncs, else the first under
// another stored calendar, else the first with calendar data. A copy under a calendar the user left unticked would
// take the answer while the synced copy stayed unanswered, and the sync after it would not bring the event in.
std::optional<caldav::client::DavResource> choose_uid_resource(const std::vector<caldav::client::DavResource>& found,
                                                               std::string_view uid, std::string_view base_url,
                                                               const std::vector<LocalCalendarUrl>& local_calendars);

asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_by_uid_remote(
    db::pool::PoolHandle pool, OptApp app, std::string account_id, std::string uid,
    caldav::ical::PartstatValue partstat, std::optional<std::string> comment);

}  // namespace brimlet::commands::calendar
