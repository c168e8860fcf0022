// What a new account's default calendar is chosen from: the calendar the server names as the user's default, and
// whether a collection holds events (or to-dos) at all.
#include "caldav/client/dav_clients.h"
#include "caldav/client/log_target.h"
#include "caldav/client/urls.h"
#include "logging/log.h"

namespace brimlet::caldav::client {

// Follows three links: the principal, its schedule-inbox-URL, then that inbox's
// schedule-default-calendar-URL. A link the server does not name ends the walk with an empty
// optional; only a failed request gives an error.
asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> DavCalDavClient::server_default_calendar()
    const {
  std::optional<std::string> principal = webdav_.principal;
  if (!principal) {
    auto asked = co_await find_current_user_principal();
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    if (!*asked) co_return std::optional<std::string>();
    principal = std::move(*asked);
  }
  auto inboxes = co_await webdav_.home_set(*principal, kCalDavNs, "schedule-inbox-URL");
  if (!inboxes) co_return std::unexpected(errors::led_by("error.network.request_failed: ", std::move(inboxes.error())));
  if (inboxes->empty()) co_return std::optional<std::string>();
  // Asked of the inbox collection, not of the principal. home_set collects the hrefs inside
  // whichever property it is given, so it serves here too; only the first href counts.
  auto named = co_await webdav_.home_set(inboxes->front(), kCalDavNs, "schedule-default-calendar-URL");
  if (!named) co_return std::unexpected(errors::led_by("error.network.request_failed: ", std::move(named.error())));
  if (named->empty()) co_return std::optional<std::string>();
  logging::debug(kLogTarget, "[CalDAV] 서버 기본 캘린더: {}", named->front());
  co_return std::optional<std::string>(named->front());
}

namespace {

// Asks for ETags only, so no calendar data has to be sent back just to learn whether an item
// exists. The component goes into the XML unescaped and must be a plain name such as VEVENT.
std::string component_query(std::string_view component) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
         "  <d:prop><d:getetag/></d:prop>\n"
         "  <c:filter><c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\"" +
         std::string(component) + "\"/></c:comp-filter></c:filter>\n</c:calendar-query>";
}

}  // namespace

asio::awaitable<std::expected<bool, errors::DavFailure>> DavCalDavClient::holds_component(std::string href,
                                                                                   std::string_view component) const {
  auto read = co_await send_report_and_parse(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href),
                                             component_query(component), "calendar-data", "1");
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Some servers answer for the collection itself too.
  const std::string own = decoded_path(href);
  // One href other than the collection's own is enough for true. An answer with no entries, or
  // with the collection alone, gives false.
  for (const auto& r : *read)
    if (decoded_path(r.href) != own) co_return true;
  co_return false;
}

asio::awaitable<std::expected<bool, errors::DavFailure>> DavCalDavClient::holds_events(std::string href) const {
  // The literal has static storage, so the string_view parameter stays valid while holds_component
  // is suspended.
  auto holds = co_await holds_component(std::move(href), "VEVENT");
  co_return holds;
}

asio::awaitable<std::expected<bool, errors::DavFailure>> DavCalDavClient::holds_todos(std::string href) const {
  auto holds = co_await holds_component(std::move(href), "VTODO");
  co_return holds;
}

}  // namespace brimlet::caldav::client
