#pragma once
// The DAV service-discovery client: the current user's principal, a principal's home-set URLs and the collections
// of a given resource type below a home. The request bodies and answer readers are plain functions; the driver
// sends them over a DAV connection bound to one URL, with the account's Authorization on every request, and
// reports a refused answer with its status as a value beside the text ("PROPFIND HTTP 401 Unauthorized ...").
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_http.h"
#include "caldav/errors.h"

namespace brimlet::caldav::client {

inline constexpr std::string_view kDavNs = "DAV:";
inline constexpr std::string_view kCalDavNs = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kCardDavNs = "urn:ietf:params:xml:ns:carddav";
inline constexpr std::string_view kCalendarServerNs = "http://calendarserver.org/ns/";

namespace discovery {

std::string principal_body();
std::string home_set_body(std::string_view ns, std::string_view property);
// The same asking for several properties of one namespace at once.
std::string principal_properties_body(std::string_view ns, const std::vector<std::string_view>& properties);
std::string collection_search_body();
// A collection's sync token alone, asked of one that tells no other version.
std::string collection_token_body();
// The search's properties and the address-book listing's (displayname, and getctag unless `versions` is false) in
// one request body.
std::string addressbook_listing_body(bool versions = true);

// The href inside DAV:current-user-principal of the first response that names one.
std::optional<std::string> parse_principal(std::string_view multistatus);
// The hrefs inside the property (ns, name), in document order.
std::vector<std::string> parse_home_set(std::string_view multistatus, std::string_view ns, std::string_view property);

// What a collection answered of the properties that tell its version; empty where it gave none.
struct VersionTexts {
  std::string etag, ctag, sync_token;
};
// The one version a collection is compared by, read in a fixed order (DAV:getetag, else CS:getctag, else
// DAV:sync-token) so that every pass reads the same one of a server that gives several, and a version stored from
// a server's ETag keeps matching; none when the collection gives none.
std::optional<std::string> collection_version_of(const VersionTexts& texts);

struct FoundCollection {
  std::string href;
  std::optional<std::string> etag;  // the collection's version (collection_version_of)
};
// Responses whose resourcetype holds the element (ns, type), in document order.
std::vector<FoundCollection> parse_collections(std::string_view multistatus, std::string_view ns,
                                               std::string_view type);

}  // namespace discovery

struct CollectionListing {
  std::vector<discovery::FoundCollection> found;
  std::string multistatus;
  bool redirected = false;  // the answer came from another URL than the one asked
};

// One discovery client bound to a URL.
struct WebDavHandle {
  std::string url;
  std::string email;
  DavAuth auth;
  std::shared_ptr<const DavConnection> connection;
  // The principal the URL named when it was found: the homes are asked of it without asking the URL again.
  std::optional<std::string> principal;

  asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> current_user_principal() const;
  asio::awaitable<std::expected<std::vector<std::string>, errors::DavFailure>> home_set(std::string principal,
                                                                                 std::string_view ns,
                                                                                 std::string_view property) const;
  // Several href properties of the principal in one request: the hrefs of each, in the order asked.
  asio::awaitable<std::expected<std::vector<std::vector<std::string>>, errors::DavFailure>> principal_properties(
      std::string principal, std::string_view ns, std::vector<std::string_view> properties) const;
  asio::awaitable<std::expected<std::vector<discovery::FoundCollection>, errors::DavFailure>> find_collections(
      std::string home_url, std::string_view ns, std::string_view type) const;
  // The same search asking `body`'s properties, with the answer's text for reading the others from it: a server
  // that works out each collection's tag from all its items then does so once, not once per request.
  asio::awaitable<std::expected<CollectionListing, errors::DavFailure>> list_collections(std::string home_url,
                                                                                  std::string_view ns,
                                                                                  std::string_view type,
                                                                                  std::string body) const;
  // One collection's version (collection_version_of) by a Depth 0 PROPFIND, its sync token by a second one only
  // when it tells no ETag or ctag: none when the server gives it none.
  asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> collection_version(std::string href,
                                                                                             std::string_view ns,
                                                                                             std::string_view type) const;

 private:
  asio::awaitable<std::expected<std::string, errors::DavFailure>> propfind(std::string url, std::string depth,
                                                                    std::string body,
                                                                    bool* redirected = nullptr) const;
};

// The discovery service: HTTP/1.1, no proxy, the operating system's roots (see roots.h), the account's
// Authorization and the program's User-Agent on every request.
std::shared_ptr<const DavConnection> create_http_service();

// The path of a URL (no scheme, host or query); "/" when it has none.
std::string url_path(std::string_view url);

}  // namespace brimlet::caldav::client
