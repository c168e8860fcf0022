#pragma once
// Who a shared calendar collection is shared with: the PROPFIND of the CalendarServer invite property and the
// owner, and the answer read into one record per person (the owner first when the invite list lacks it).
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/invitations.h"

namespace brimlet::caldav::invitations {

// The Depth 0 PROPFIND body, byte for byte.
std::string invitees_propfind_body();
// The invite property's entries in document order, then the owner put in front when it is not among them.
std::expected<std::vector<CalendarShareInvitee>, CalendarShareSendError> parse_invitees(std::string_view body);

asio::awaitable<std::expected<std::vector<CalendarShareInvitee>, CalendarShareSendError>> propfind_invitees(
    std::string url, std::string username, client::DavAuth auth, Connection connection = client::http_client());

}  // namespace brimlet::caldav::invitations
