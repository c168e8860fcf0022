#pragma once
// Where a DAV request may go: origins of base URLs and server hrefs, the URL for a server-given href (never on
// another origin than the account's server, since requests carry the account's credentials), query joins and the
// text escapes of request bodies.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::caldav::client {

// Whether a server-given href is already a whole address (exact lower-case scheme) rather than a path.
inline bool is_absolute_http(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// The scheme and authority of an absolute http(s) URL: everything up to the first "/" after the scheme.
std::optional<std::string> scheme_host(std::string_view url);
// Lower-cased, default port dropped.
std::string normalize_origin(std::string_view origin);
bool origin_equal(std::string_view a, std::string_view b);

// The URL to request for an href the server gave: a path joins the base origin; an absolute href on another
// origin keeps its path and query but is moved onto the base origin.
std::string resolve_full_url(std::string_view base_url, std::string_view href);

std::string append_query(std::string_view url, std::string_view query);

// The decoded path of an href, without a trailing slash: servers name a collection with or without its origin, its
// slash and its escapes.
std::string decoded_path(std::string_view href);

// The Destination of a MOVE: the URL with every escaped "@" ("%40") of its path written plainly. An "@" needs no
// escape in a path segment, and a server that checks the Destination's path undecoded against the owner of the
// (decoded) request path refuses a home such as "/user%40example.test/" with 403.
std::string move_destination(std::string_view url);

std::string escape_xml_text(std::string_view text);
std::string escape_xml_attr(std::string_view text);

}  // namespace brimlet::caldav::client
