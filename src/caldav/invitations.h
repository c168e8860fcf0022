#pragma once
// The wire side of calendar sharing: the share-resource POST to a collection, the invite-reply POST to a
// notification, the notification DELETE, the escapes of sharing bodies, and the two sharing error types with
// their IPC errors. Callers resolve the credentials and guard the URLs' origins first.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_http.h"
#include "caldav/share_reading.h"
#include "error/ipc_error.h"

namespace brimlet::caldav::invitations {

struct CalendarShareSendError {
  enum class Kind { Network, Parse, NoAccess };
  Kind kind = Kind::Network;
  std::string detail;
  error::IpcError to_ipc() &&;
};

struct CalendarShareNotificationError {
  enum class Kind { Network, Parse, NoAccess, DiscoveryFailed, ShareGone };
  Kind kind = Kind::Network;
  std::string detail;
  std::string display() const;
  error::IpcError to_ipc() &&;
};


using Connection = std::shared_ptr<const client::DavConnection>;

asio::awaitable<std::expected<void, CalendarShareSendError>> post_share_resource(
    std::string document, std::string url, std::string username, client::DavAuth auth,
    Connection connection = client::http_client());
asio::awaitable<std::expected<void, CalendarShareNotificationError>> post_invite_reply(
    std::string url, bool accept, std::optional<std::string> create_in, std::optional<std::string> comment,
    std::string username, client::DavAuth auth, Connection connection = client::http_client());
asio::awaitable<std::expected<void, CalendarShareNotificationError>> delete_notification(
    std::string url, std::string username, client::DavAuth auth, Connection connection = client::http_client());

std::string invite_reply_body(bool accept, std::string_view create_in, std::string_view comment);
std::string share_resource_body(std::string_view sharee, std::string_view displayname, bool read_write);
std::string share_removal_body(std::string_view sharee);

// & < > " ' in that order.
std::string escape_xml_text(std::string_view text);
std::expected<std::vector<std::string>, CalendarShareNotificationError> parse_multistatus_hrefs(std::string_view body);
bool is_share_gone_response(int status, std::string_view body);

}  // namespace brimlet::caldav::invitations
