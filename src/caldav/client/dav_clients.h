#pragma once
// The CalDAV and CardDAV clients of one account: a connection ladder that finds an entry point answering with a
// principal ("/dav/calendars", "/.well-known/caldav", the base URL, then DNS service discovery), the calendar
// and address-book listings with their collection properties, and the one-request REPORT read of a collection.
// A 401 met on any rung is the ladder's final status (and marked onto its text) so that the caller reloads the
// credentials.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_http.h"
#include "caldav/client/discovery.h"
#include "caldav/client/member_listing.h"
#include "caldav/client/multistatus.h"
#include "caldav/client/read_failure.h"
#include "caldav/errors.h"

namespace brimlet::caldav::client {

struct DavCollection {
  std::string name;
  std::string href;
  std::optional<std::string> etag;
  std::optional<std::string> color;
  std::optional<std::string> displayname;
  std::optional<std::string> calendar_type;
  std::optional<std::string> owner_email;
  bool props_known = false;
  bool shared = false;
  bool shared_owner = false;
  std::optional<bool> read_only;
};

// Whether a home listing asks for each collection's version (ctag and ETag). A sync pass leaves them out and asks
// each collection it syncs for its own: some servers read every member of every collection in the home to give
// a version, the collections nobody syncs too.
enum class CollectionVersions { Listed, Omitted };

struct DiscoverListing {
  std::vector<DavCollection> calendars;
  std::vector<std::string> listed_hrefs;
  bool props_complete = false;
  // Every home's listing named the home itself: what it leaves out (every collection, when it lists none) is not
  // there on the server.
  bool homes_answered = false;
};

// The context URL of a DAV service by DNS (RFC 6764): `service` is "_caldavs._tcp", "_caldav._tcp",
// "_carddavs._tcp" or "_carddav._tcp"; none when nothing usable was found; an error when the lookup failed.
using ContextUrlLookup = std::function<asio::awaitable<std::expected<std::optional<std::string>, std::string>>(
    std::string service, std::string host, std::string scheme)>;

// Where the clients' requests go; the program's by default, tests give their own.
struct DavTransport {
  std::shared_ptr<const DavConnection> requests = http_client();                // HTTP_CLIENT
  std::function<std::shared_ptr<const DavConnection>()> discovery = create_http_service;
  ContextUrlLookup context_url;                                                 // none: the program's DNS lookup
  rt::Clock* clock = nullptr;                                                   // the 120 s step limits
  rt::Clock& time() const { return clock != nullptr ? *clock : rt::system_clock(); }
};
std::shared_ptr<const DavTransport> program_transport();

// The calendar-properties and address-book-properties PROPFIND bodies, byte for byte.
std::string calendar_properties_body();
// What one Depth-1 listing of a calendar home asks for: the same properties, with the collections' ctags and ETags
// unless `versions` leaves them out. No sync token: a server may have to visit every member of every collection to
// tell it.
std::string calendar_listing_body(CollectionVersions versions = CollectionVersions::Listed);
std::string addressbook_properties_body();
// The calendar-query of a collection, with inner component filters.
std::string calendar_query_body(const std::vector<std::string>& components);

// One collection PROPFIND over the shared client; the answer body, or none (logged). A body whose reading
// breaks off is asked for once more.
asio::awaitable<std::optional<std::string>> propfind_collection_props(const DavConnection& connection,
                                                                      std::string url, std::string_view email,
                                                                      const DavAuth& auth, std::string depth,
                                                                      std::string body);

// One REPORT and its resources; no retry.
asio::awaitable<std::expected<std::vector<DavResource>, DavReadFailure>> send_report(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url, std::string body,
    std::string data_element, std::string depth);
// The same with the failure as a request's (its status where the server refused).
asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> send_report_and_parse(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url, std::string body,
    std::string data_element, std::string depth);

// Runs a discovery step under the 120 s limit: "error.network.dav_timeout: {label} (120s)" when it runs over.
template <typename T>
using DavStep = std::function<asio::awaitable<std::expected<T, errors::DavFailure>>()>;

class DavCalDavClient {
 public:
  static asio::awaitable<std::expected<DavCalDavClient, errors::DavFailure>> connect(
      std::string base_url, std::string username, DavAuth auth,
      std::shared_ptr<const DavTransport> transport = program_transport());

  asio::awaitable<std::expected<std::string, errors::DavFailure>> find_home_set() const;
  // The current user's principal (a path or an absolute URL), none when the server names none; under the 120 s
  // step limit ("error.network.dav_timeout: caldav principal (120s)") or a request error's text.
  asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> find_current_user_principal() const;
  asio::awaitable<std::expected<DiscoverListing, errors::DavFailure>> discover_calendars_with_listing(
      CollectionVersions versions = CollectionVersions::Listed) const;
  asio::awaitable<std::expected<std::vector<DavCollection>, errors::DavFailure>> discover_calendars() const;
  asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> get_resources(
      std::string href, std::vector<std::string> components) const;
  // The members and their ETags (only what changed since `token` where the server keeps tokens), the data of
  // chosen members, and the collection's current token (none where the server keeps none).
  asio::awaitable<std::expected<MemberListing, errors::DavFailure>> list_members(std::string href,
                                                                         std::optional<std::string> token) const;
  // Every member by the Depth 1 PROPFIND, which names the collection: what confirms a query's listing.
  asio::awaitable<std::expected<MemberListing, errors::DavFailure>> list_members_by_propfind(std::string href) const;
  // Whether a listing without a token may ask the server for one. A pull defers it (a user's sync would wait while
  // the server builds its history): only the step that takes a first token beside the passes asks for it.
  void set_history_listing(HistoryListing history) noexcept { history_ = history; }
  // The collection's first token by the sync report alone (ask_first_token): the one request that may make the
  // server build its change history.
  asio::awaitable<FirstToken> first_token(std::string href) const;
  asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> multiget(std::string href,
                                                                                 std::vector<std::string> members) const;
  // The collection's version (its ETag, else its ctag, else its sync token) by a Depth 0 PROPFIND, none when the
  // server gives none.
  asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> collection_version(std::string href) const;
  // The calendar the server names as the user's default (RFC 6638: the scheduling inbox's
  // schedule-default-calendar-URL), none when it names none (default_calendar.cpp).
  asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> server_default_calendar() const;
  // Whether the collection holds at least one event: a calendar-query for VEVENTs that asks only for ETags.
  asio::awaitable<std::expected<bool, errors::DavFailure>> holds_events(std::string href) const;
  // The same for to-dos (VTODO).
  asio::awaitable<std::expected<bool, errors::DavFailure>> holds_todos(std::string href) const;

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& bound_url() const noexcept { return webdav_.url; }
  const std::string& username() const noexcept { return username_; }
  const DavAuth& auth() const noexcept { return auth_; }

 private:
  asio::awaitable<std::expected<bool, errors::DavFailure>> holds_component(std::string href, std::string_view component) const;
  DavCalDavClient(DavAuth auth, std::string base_url, std::string username, WebDavHandle webdav,
                  std::shared_ptr<const DavTransport> transport)
      : auth_(std::move(auth)), base_url_(std::move(base_url)), username_(std::move(username)),
        webdav_(std::move(webdav)), transport_(std::move(transport)) {}
  friend struct LadderAccess;

  DavAuth auth_;
  std::string base_url_;
  std::string username_;
  WebDavHandle webdav_;
  std::shared_ptr<const DavTransport> transport_;
  HistoryListing history_ = HistoryListing::Deferred;
};

class DavCardDavClient {
 public:
  static asio::awaitable<std::expected<DavCardDavClient, errors::DavFailure>> connect(
      std::string base_url, std::string username, DavAuth auth,
      std::shared_ptr<const DavTransport> transport = program_transport());

  asio::awaitable<std::expected<std::vector<DavCollection>, errors::DavFailure>> discover_address_books(
      CollectionVersions versions = CollectionVersions::Listed) const;
  // One addressbook-query REPORT of the whole collection: every card with its ETag.
  asio::awaitable<std::expected<std::vector<DavResource>, DavReadFailure>> get_resources(std::string href) const;
  // As the CalDAV client's: the members with their ETags, the cards of chosen members, the current token.
  asio::awaitable<std::expected<MemberListing, errors::DavFailure>> list_members(std::string href,
                                                                         std::optional<std::string> token) const;
  asio::awaitable<std::expected<MemberListing, errors::DavFailure>> list_members_by_propfind(std::string href) const;
  void set_history_listing(HistoryListing history) noexcept { history_ = history; }
  asio::awaitable<FirstToken> first_token(std::string href) const;
  asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> multiget(std::string href,
                                                                                 std::vector<std::string> members) const;
  // The collection's version (its ETag, else its ctag, else its sync token) by a Depth 0 PROPFIND, none when the
  // server gives none.
  asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> collection_version(std::string href) const;
  const std::string& username() const noexcept { return username_; }
  const DavAuth& auth() const noexcept { return auth_; }

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& bound_url() const noexcept { return webdav_.url; }

 private:
  DavCardDavClient(DavAuth auth, std::string base_url, std::string username, WebDavHandle webdav,
                   std::shared_ptr<const DavTransport> transport)
      : auth_(std::move(auth)), base_url_(std::move(base_url)), username_(std::move(username)),
        webdav_(std::move(webdav)), transport_(std::move(transport)) {}
  friend struct LadderAccess;
  friend asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> fetch_carddav_resources_sanitized(
      const DavCardDavClient& client, std::string href);

  DavAuth auth_;
  std::string base_url_;
  std::string username_;
  WebDavHandle webdav_;
  std::shared_ptr<const DavTransport> transport_;
  HistoryListing history_ = HistoryListing::Deferred;
};

// The second try of a collection's cards after the first answer could not be read as XML: the plainest query (a
// filter without tests, which every card matches), read by the reader that drops what XML forbids, under the
// transport's own limits. At most once a pull.
asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> fetch_carddav_resources_sanitized(
    const DavCardDavClient& client, std::string href);

}  // namespace brimlet::caldav::client
