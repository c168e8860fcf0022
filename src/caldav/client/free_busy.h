#pragma once
// One attendee's free/busy periods from the account's own CalDAV server: a free-busy-query REPORT to the
// attendee's scheduling collection, sent once, never retried.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_http.h"
#include "caldav/ical/vfreebusy.h"

namespace brimlet::caldav::client {

// The base URL without its trailing "/", "/dav/calendars/user/", the address as one percent-encoded segment, "/".
std::string free_busy_url(std::string_view base_url, std::string_view address);
std::string build_free_busy_body(calendar::tz::Instant start, calendar::tz::Instant end);

// The periods of a 2xx answer. An answer that holds no VFREEBUSY (a multistatus, say) tells nothing about the
// attendee and is an error, not an empty calendar.
asio::awaitable<std::expected<std::vector<ical::FreeBusyPeriod>, std::string>> fetch_free_busy(
    const DavConnection& connection, const DavCredentials& credentials, std::string address,
    calendar::tz::Instant start, calendar::tz::Instant end);

}  // namespace brimlet::caldav::client
