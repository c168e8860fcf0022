/*
 * Builds the XML documents for WebDAV calendar sharing, sends them over a given connection and
 * sorts the server's answers into error kinds. The body builders escape their text and do no I/O;
 * the coroutines check the connection's setup error, send one request with the credentials
 * applied, and judge the HTTP status. Some failures count as success because the wanted state
 * already holds, such as deleting a notification that is gone. The error types then turn kind and
 * detail into an IPC error for the caller.
 */
#include "caldav/invitations.h"

#include <fmt/format.h>

#include "ascii/ascii.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/xml_reader.h"
#include "caldav/errors.h"
#include "logging/log.h"

namespace brimlet::caldav::invitations {
namespace {

constexpr std::string_view kShareTarget = "brimlet_desktop_lib::caldav::invitations";

// An absent content type leaves the header out altogether, as the DELETE needs, which has no body
// either.
platform::http::Request request(std::string method, std::string url, std::optional<std::string> content_type,
                                std::optional<std::string> body) {
  platform::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (content_type) r.headers.push_back({"Content-Type", *content_type});
  r.body = std::move(body);
  return r;
}

// Asks for a sample of 64 KiB, since the text serves only for logs and for spotting a known
// phrase. A failed read gives an empty string, so the HTTP status still decides the error the
// caller reports.
asio::awaitable<std::string> body_text(platform::http::Response& answer) {
  auto sample = co_await answer.read_sample(64 * 1024);
  co_return sample ? client::utf8_lossy(sample->kept) : std::string();
}

}  // namespace

// Callable only on an rvalue, because it moves the detail out: write std::move(error).to_ipc() and
// do not read the detail afterwards.
error::IpcError CalendarShareSendError::to_ipc() && {
  switch (kind) {
    case Kind::Network: return error::IpcError::network_with_detail("error.calendar_share_send.network", std::move(detail));
    case Kind::Parse: return error::IpcError::internal_with_detail("error.calendar_share_send.parse", std::move(detail));
    case Kind::NoAccess: return error::IpcError::auth_with_detail("error.calendar_share_send.no_access", std::move(detail));
  }
  // Reached only by a kind outside the enumerators; it is then reported as a network error.
  return error::IpcError::network_with_detail("error.calendar_share_send.network", std::move(detail));
}

// Leaves the error untouched, so it can be logged with this text before to_ipc consumes it.
// Discovery failures can be told from network errors here, while to_ipc gives both the same key.
std::string CalendarShareNotificationError::display() const {
  switch (kind) {
    case Kind::Network: return "network error: " + detail;
    case Kind::Parse: return "parse error: " + detail;
    case Kind::NoAccess: return "no access: " + detail;
    case Kind::DiscoveryFailed: return "discovery failed: " + detail;
    case Kind::ShareGone: return "share gone: " + detail;
  }
  return detail;
}

// Consumes the detail like its counterpart for sending. The switch names each kind without a
// default, so a compiler that warns about unhandled enumerators can point here when a kind is
// added.
error::IpcError CalendarShareNotificationError::to_ipc() && {
  switch (kind) {
    case Kind::Parse:
      return error::IpcError::internal_with_detail("error.calendar_share_notifications.parse", std::move(detail));
    case Kind::NoAccess:
      return error::IpcError::auth_with_detail("error.calendar_share_notifications.no_access", std::move(detail));
    case Kind::ShareGone:
      return error::IpcError::not_found_with_detail("error.calendar_share_notifications.share_gone", std::move(detail));
    // Both leave the switch for the network key below; the detail text is then what still
    // distinguishes them.
    case Kind::Network:
    case Kind::DiscoveryFailed:
      break;
  }
  return error::IpcError::network_with_detail("error.calendar_share_notifications.network", std::move(detail));
}

// Works on the raw text in one pass, so it must be applied exactly once: "<" becomes "&lt;", and a
// second call would make that "&amp;lt;". Both quote characters are covered too, so the result
// also fits in an attribute value.
std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The create-in and comment elements are written even when their text is empty, so a decline
// without a target still carries an empty href.
std::string invite_reply_body(bool accept, std::string_view create_in, std::string_view comment) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:invite-reply xmlns:D=\"DAV:\">\n"
      "  {}\n"
      "  <D:create-in><D:href>{}</D:href></D:create-in>\n"
      "  <D:comment>{}</D:comment>\n"
      "</D:invite-reply>\n",
      accept ? "<D:invite-accepted/>" : "<D:invite-declined/>", escape_xml_text(create_in), escape_xml_text(comment));
}

// Takes the sharee as a bare address, because "mailto:" is put in front here. The display name is
// escaped once and used twice, as the displayname property and as the comment.
std::string share_resource_body(std::string_view sharee, std::string_view displayname, bool read_write) {
  const auto name = escape_xml_text(displayname);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:share-resource xmlns:D=\"DAV:\"><D:sharee><D:href>mailto:{}"
      "</D:href><D:prop><D:displayname>{}</D:displayname></D:prop><D:comment>{}</D:comment><D:share-access>{}"
      "</D:share-access></D:sharee></D:share-resource>",
      escape_xml_text(sharee), name, name, read_write ? "<D:read-write/>" : "<D:read/>");
}

// post_share_resource recognises a removal by the exact text "<D:no-access/>", so changing its
// spelling or prefix here means changing that search as well. A display name cannot imitate it in
// share_resource_body, since escaping turns its "<" into "&lt;".
std::string share_removal_body(std::string_view sharee) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:share-resource xmlns:D=\"DAV:\"><D:sharee><D:href>mailto:{}"
      "</D:href><D:share-access><D:no-access/></D:share-access></D:sharee></D:share-resource>",
      escape_xml_text(sharee));
}

// Sends a document from either share_resource_body or share_removal_body; which one it is decides
// only how a 404 is read.
asio::awaitable<std::expected<void, CalendarShareSendError>> post_share_resource(std::string document, std::string url,
                                                                                std::string username,
                                                                                client::DavAuth auth,
                                                                                Connection connection) {
  using K = CalendarShareSendError::Kind;
  logging::debug(kShareTarget, "[calendar-share-send] POST <D:share-resource> url={} body_len={}", url, document.size());
  logging::trace(kShareTarget, "[calendar-share-send] POST <D:share-resource> body=\n{}", document);
  // A connection that could not be set up carries its reason here; it is reported as a network
  // error and nothing is sent.
  if (connection->setup_error) co_return std::unexpected(CalendarShareSendError{K::Network, "POST send: " + *connection->setup_error});
  // Only a removal is done when the sharee is already gone; an invitation the server answers 404 reached no one.
  const bool removal = document.find("<D:no-access/>") != std::string::npos;
  // The document is moved into the request, so its size, its log line and the removal test all
  // have to come before this. The URL is passed as a copy because the log lines below still use
  // it.
  auto answer = co_await connection->send(
      client::apply_auth(request("POST", url, "text/xml; charset=utf-8", std::move(document)), username, auth));
  if (!answer) co_return std::unexpected(CalendarShareSendError{K::Network, "POST send: " + answer.error().text});
  const int status = answer->status();
  logging::debug(kShareTarget, "[calendar-share-send] POST <D:share-resource> status={} url={}", errors::status_text(status), url);
  if (status >= 200 && status <= 299) co_return std::expected<void, CalendarShareSendError>{};
  if (status == 404 && removal) {
    logging::debug(kShareTarget, "[calendar-share-send] POST <D:share-resource> {} 404 — treat as idempotent", url);
    co_return std::expected<void, CalendarShareSendError>{};
  }
  // Read for the trace log alone; the returned error carries only the status.
  auto text = co_await body_text(*answer);
  logging::trace(kShareTarget, "[calendar-share-send] POST <D:share-resource> non-success body={}", text);
  const auto detail = "POST <D:share-resource> HTTP " + errors::status_text(status);
  // 403 and 412 become NoAccess and so an auth error in to_ipc; what is left, a 500 for example,
  // is reported as Network.
  co_return std::unexpected(CalendarShareSendError{status == 403 || status == 412 ? K::NoAccess : K::Network, detail});
}

// An absent folder or comment is sent as empty text, not left out of the reply.
asio::awaitable<std::expected<void, CalendarShareNotificationError>> post_invite_reply(
    std::string url, bool accept, std::optional<std::string> create_in, std::optional<std::string> comment,
    std::string username, client::DavAuth auth, Connection connection) {
  using K = CalendarShareNotificationError::Kind;
  auto body = invite_reply_body(accept, create_in.value_or(""), comment.value_or(""));
  logging::debug(kShareTarget, "[calendar-share-notifications] POST invite-reply url={} accept={} body_len={}", url, accept,
                 body.size());
  logging::trace(kShareTarget, "[calendar-share-notifications] POST invite-reply body=\n{}", body);
  if (connection->setup_error) co_return std::unexpected(CalendarShareNotificationError{K::Network, "POST send: " + *connection->setup_error});
  auto answer = co_await connection->send(
      client::apply_auth(request("POST", url, "application/xml; charset=utf-8", std::move(body)), username, auth));
  if (!answer) co_return std::unexpected(CalendarShareNotificationError{K::Network, "POST send: " + answer.error().text});
  const int status = answer->status();
  logging::debug(kShareTarget, "[calendar-share-notifications] POST invite-reply status={} url={}", errors::status_text(status), url);
  if (status >= 200 && status <= 299) co_return std::expected<void, CalendarShareNotificationError>{};
  const auto detail = "POST invite-reply HTTP " + errors::status_text(status);
  // Decided by the status alone, before the body is read.
  if (status == 401 || status == 403) co_return std::unexpected(CalendarShareNotificationError{K::NoAccess, detail});
  auto text = co_await body_text(*answer);
  // Has to come before the general failure below, or a vanished share would look like a network
  // error instead of a not-found one.
  if (is_share_gone_response(status, text)) {
    co_return std::unexpected(CalendarShareNotificationError{K::ShareGone, detail + " (공유 대상 부재)"});
  }
  if (status == 500) logging::debug(kShareTarget, "[calendar-share-notifications] POST invite-reply 500 body={}", text);
  co_return std::unexpected(CalendarShareNotificationError{K::Network, detail});
}

// Can be repeated: a 404 means the notification is already gone, which is the state the caller
// asked for, so it counts as success like any 2xx.
asio::awaitable<std::expected<void, CalendarShareNotificationError>> delete_notification(std::string url,
                                                                                        std::string username,
                                                                                        client::DavAuth auth,
                                                                                        Connection connection) {
  using K = CalendarShareNotificationError::Kind;
  logging::debug(kShareTarget, "[calendar-share-notifications] DELETE url={}", url);
  if (connection->setup_error) co_return std::unexpected(CalendarShareNotificationError{K::Network, "DELETE send: " + *connection->setup_error});
  auto answer = co_await connection->send(client::apply_auth(request("DELETE", url, std::nullopt, std::nullopt), username, auth));
  if (!answer) co_return std::unexpected(CalendarShareNotificationError{K::Network, "DELETE send: " + answer.error().text});
  const int status = answer->status();
  logging::debug(kShareTarget, "[calendar-share-notifications] DELETE status={} url={}", errors::status_text(status), url);
  if ((status >= 200 && status <= 299) || status == 404) co_return std::expected<void, CalendarShareNotificationError>{};
  const auto detail = "DELETE HTTP " + errors::status_text(status);
  co_return std::unexpected(CalendarShareNotificationError{status == 401 || status == 403 ? K::NoAccess : K::Network, detail});
}

// Only a missing result from the reader is an error, and the reader's message becomes the detail;
// an empty list is passed on as success.
std::expected<std::vector<std::string>, CalendarShareNotificationError> parse_multistatus_hrefs(std::string_view body) {
  std::string failure;
  auto hrefs = read_multistatus_hrefs(body, failure);
  if (!hrefs) return std::unexpected(CalendarShareNotificationError{CalendarShareNotificationError::Kind::Parse, failure});
  return std::move(*hrefs);
}

// Needs both the status and the phrase: 500 with "Mailbox does not exist" matches, while 404 with
// the same text does not. The body is lower-cased first, so the phrase searched for must stay in
// lower case.
bool is_share_gone_response(int status, std::string_view body) {
  return status == 500 && ascii::lower(body).find("mailbox does not exist") != std::string::npos;
}

}  // namespace brimlet::caldav::invitations
