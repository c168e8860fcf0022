/*
 * Lists a notification collection and downloads its members one after another, returning pairs of
 * URL and body that are not yet parsed. Hrefs from the listing are first made absolute against the
 * collection URL, and the collection's own entry is left out. Transport failures end the whole
 * listing, while an error status on a single item costs only that item. Separate helpers derive
 * the collection's path from a principal and parse one downloaded body.
 */
#include "caldav/share_notifications.h"

#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/client/xml_reader.h"
#include "caldav/errors.h"
#include "logging/log.h"

namespace brimlet::caldav::invitations {
namespace {

constexpr std::string_view kNotificationsLog = "brimlet_desktop_lib::caldav::invitations";
using NErr = CalendarShareNotificationError;

}  // namespace

// A body of an unfamiliar kind is not an error here: it comes back as the UnknownShape
// alternative, and only XML that cannot be read gives a Parse error.
std::expected<NotificationBody, NErr> parse_notification(std::string_view body) {
  std::string failure;
  auto read = read_notification(body, failure);
  if (!read) return std::unexpected(NErr{NErr::Kind::Parse, failure});
  return std::move(*read);
}

std::string notifications_propfind_body() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";
}

// Splits at every slash, swaps whole segments and joins again. "/principals/users/ann/" gives five
// pieces, the first and last empty, and comes back as "/notifications/users/ann/". The empty
// pieces must stay, since they keep the leading and trailing slash.
std::optional<std::string> notifications_path_of(std::string_view principal) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto slash = principal.find('/', start);
    pieces.emplace_back(principal.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool found = false;
  for (auto& piece : pieces) {
    // Only a whole segment equal to "principals" counts; "principals2" is left as it is.
    if (piece == "principals") {
      piece = "notifications";
      found = true;
    }
  }
  if (!found) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '/';
    out += pieces[i];
  }
  return out;
}

// Handles four forms of href in turn: absolute, rooted at "/", relative to a collection URL
// without a path, and relative to the collection's directory.
std::string resolve_notification_href(std::string_view collection_url, std::string_view href) {
  if (href.starts_with("http://") || href.starts_with("https://"))
    return caldav::client::resolve_full_url(collection_url, href);
  const auto scheme = collection_url.find("://");
  if (scheme == std::string_view::npos) return std::string(href);
  // The search starts after the three characters of "://", so that the slashes of the scheme are
  // not taken for the start of the path.
  const auto path_at = collection_url.find('/', scheme + 3);
  const std::string_view origin = path_at == std::string_view::npos ? collection_url : collection_url.substr(0, path_at);
  if (href.starts_with('/')) return std::string(origin) + std::string(href);
  if (path_at == std::string_view::npos) return std::string(origin) + "/" + std::string(href);
  const std::string_view path = collection_url.substr(path_at);
  // Keeps the path up to and including its last slash. With the path "/dav/inbox/" the href
  // "a.xml" gives "/dav/inbox/a.xml"; with "/dav/inbox" the last segment is replaced and the
  // result is "/dav/a.xml".
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(href);
}

asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, NErr>> list_notifications(
    std::string collection_url, std::string username, client::DavAuth auth, Connection connection) {
  if (connection->setup_error) co_return std::unexpected(NErr{NErr::Kind::Network, "PROPFIND send: " + *connection->setup_error});
  platform::http::Request propfind;
  propfind.method = "PROPFIND";
  propfind.url = collection_url;
  propfind.headers.push_back({"Depth", "1"});
  propfind.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  propfind.body = notifications_propfind_body();
  auto answer = co_await connection->send(client::apply_auth(std::move(propfind), username, auth));
  if (!answer) co_return std::unexpected(NErr{NErr::Kind::Network, "PROPFIND send: " + answer.error().text});
  const int status = answer->status();
  logging::debug(kNotificationsLog, "[calendar-share-notifications] PROPFIND status={} url={}", errors::status_text(status),
                 collection_url);
  // Only the listing maps 401 and 403 to NoAccess; the same status on a single GET below just
  // skips that item.
  if (status == 401 || status == 403)
    co_return std::unexpected(
        NErr{NErr::Kind::NoAccess, "PROPFIND " + collection_url + " HTTP " + errors::status_text(status)});
  if (status < 200 || status > 299)
    co_return std::unexpected(NErr{NErr::Kind::Network, "PROPFIND HTTP " + errors::status_text(status)});
  auto body = co_await answer->read_all(client::kMultistatusAnswerLimit);
  if (!body) co_return std::unexpected(NErr{NErr::Kind::Network, "PROPFIND body: " + body.error().text});
  logging::trace(kNotificationsLog, "[calendar-share-notifications] PROPFIND body len={} url={}", body->size(), collection_url);
  logging::trace(kNotificationsLog, "[calendar-share-notifications] PROPFIND body=\n{}", *body);
  auto hrefs = parse_multistatus_hrefs(*body);
  if (!hrefs) co_return std::unexpected(std::move(hrefs.error()));
  logging::debug(kNotificationsLog, "[calendar-share-notifications] PROPFIND extracted {} hrefs", hrefs->size());

  // Compares URLs without their trailing slashes, since a server may name the collection either
  // way.
  auto without_slash = [](std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
  };
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(hrefs->size());
  for (const auto& href : *hrefs) {
    std::string url = resolve_notification_href(collection_url, href);
    // A Depth 1 answer also lists the collection itself, which is no notification and must not be
    // fetched as one.
    if (without_slash(url) == without_slash(collection_url)) continue;
    platform::http::Request get;
    get.method = "GET";
    get.url = url;
    get.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
    auto got = co_await connection->send(client::apply_auth(std::move(get), username, auth));
    // A send failure gives up the bodies already gathered, so a caller never takes a listing cut
    // short by the network for a complete one.
    if (!got) co_return std::unexpected(NErr{NErr::Kind::Network, "GET send: " + got.error().text});
    const int got_status = got->status();
    logging::debug(kNotificationsLog, "[calendar-share-notifications] GET status={} url={}", errors::status_text(got_status), url);
    // An item can vanish between the listing and its GET, so a 404 is logged at debug level, while
    // other error statuses give a warning.
    if (got_status == 404) {
      logging::debug(kNotificationsLog, "[calendar-share-notifications] GET {} 404 — skip", url);
      continue;
    }
    if (got_status < 200 || got_status > 299) {
      logging::warn(kNotificationsLog, "[calendar-share-notifications] GET {} HTTP {} — skip item", url,
                    errors::status_text(got_status));
      continue;
    }
    auto text = co_await got->read_all(client::kResourceAnswerLimit);
    if (!text) co_return std::unexpected(NErr{NErr::Kind::Network, "GET body: " + text.error().text});
    logging::trace(kNotificationsLog, "[calendar-share-notifications] GET body len={} url={}", text->size(), url);
    logging::trace(kNotificationsLog, "[calendar-share-notifications] GET body=\n{}", *text);
    // Both strings are moved, so this must stay after the last log line that uses url and text.
    out.emplace_back(std::move(url), std::move(*text));
  }
  co_return out;
}

}  // namespace brimlet::caldav::invitations
