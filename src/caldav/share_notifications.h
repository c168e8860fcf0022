#pragma once
// The user's share notification collection on a CalDAV server: its listing and the download of every notification
// (PROPFIND Depth 1, one GET each), and the two kinds read out of a notification body: an invitation to another
// user's calendar or task list, and a reply of a person this account invited.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caldav/invitations.h"

namespace brimlet::caldav::invitations {

// A failure is of the parse kind; nothing here touches the network.
std::expected<NotificationBody, CalendarShareNotificationError> parse_notification(std::string_view body);

// The Depth 1 PROPFIND body, byte for byte.
std::string notifications_propfind_body();

// An href of the listing made absolute under the collection. An absolute href of another origin is moved onto the
// collection's origin (the request carries the account's credentials).
std::string resolve_notification_href(std::string_view collection_url, std::string_view href);

// The collection of a principal: every "principals" path segment becomes "notifications"; none without one.
std::optional<std::string> notifications_path_of(std::string_view principal);

// (resource URL, body) in listing order; a GET answered with an error status drops only its item.
asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, CalendarShareNotificationError>>
list_notifications(std::string collection_url, std::string username, client::DavAuth auth,
                   Connection connection = client::http_client());

}  // namespace brimlet::caldav::invitations
