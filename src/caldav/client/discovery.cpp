/*
 * Runs DAV discovery as PROPFIND round trips: a body builder makes the XML, propfind sends it and
 * returns the answer's text, and a pull parser reduces that text to hrefs and versions. The usual
 * path leads from principal to home set to collections, with an href from one step feeding the
 * next. The parsers do not report malformed XML as an error; they stop there and return what they
 * have so far. Separately, create_http_service keeps one connection cached for the process behind
 * a mutex.
 */
#include "caldav/client/discovery.h"

#include <fmt/format.h>

#include <mutex>

#include "caldav/client/log_target.h"
#include "caldav/client/roots.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/client/xml_reader.h"
#include "caldav/errors.h"
#include "logging/log.h"

namespace brimlet::caldav::client {
namespace discovery {
namespace {

// Compares the namespace URI and the local name, so the prefix a server picks does not matter:
// D:href and an unprefixed href both match when their namespace is DAV:.
bool is(const XmlEvent& e, std::string_view ns, std::string_view name) {
  return e.namespace_uri == ns && local_name(e.name) == name;
}

}  // namespace

std::string principal_body() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:current-user-principal/></d:prop></d:propfind>";
}

std::string home_set_body(std::string_view ns, std::string_view property) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<d:propfind xmlns:d=\"DAV:\" xmlns:h=\"{}\"><d:prop><h:{}/></d:prop></d:propfind>",
      escape_xml_attr(ns), escape_xml_attr(property));
}

// All properties share the single prefix h, hence one namespace per request. An empty list gives
// an empty prop element.
std::string principal_properties_body(std::string_view ns, const std::vector<std::string_view>& properties) {
  std::string asked;
  for (const auto property : properties) asked += fmt::format("<h:{}/>", escape_xml_attr(property));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<d:propfind xmlns:d=\"DAV:\" xmlns:h=\"{}\"><d:prop>{}</d:prop></d:propfind>",
      escape_xml_attr(ns), asked);
}

std::string collection_search_body() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<d:propfind xmlns:d=\"DAV:\" xmlns:cs=\"http://calendarserver.org/ns/\"><d:prop><d:resourcetype/>"
         "<d:getetag/><cs:getctag/><d:supported-report-set/></d:prop></d:propfind>";
}

// resourcetype is asked along with the token because parse_collections drops a response whose type
// it cannot see; without it the token would never be returned.
std::string collection_token_body() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:sync-token/></d:prop></d:propfind>";
}

// The first non-empty text wins: with an empty etag, ctag "7" and sync_token "t9" the result is
// "7".
std::optional<std::string> collection_version_of(const VersionTexts& texts) {
  for (const auto* text : {&texts.etag, &texts.ctag, &texts.sync_token})
    if (!text->empty()) return *text;
  return std::nullopt;
}

// With versions false, parse_collections finds no version in the answer and leaves etag unset in
// its entries.
std::string addressbook_listing_body(bool versions) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<d:propfind xmlns:d=\"DAV:\" xmlns:cs=\"http://calendarserver.org/ns/\"><d:prop><d:displayname/>"
                     "<d:resourcetype/>") +
         (versions ? "<cs:getctag/><d:getetag/>" : "") + "<d:supported-report-set/></d:prop></d:propfind>";
}

// Returns at the first non-empty href text inside the property, so the rest of the document is not
// read. End of input or broken XML before that gives none.
std::optional<std::string> parse_principal(std::string_view multistatus) {
  XmlPullReader reader(multistatus, true);
  int depth_in_principal = 0;
  bool in_href = false;
  for (;;) {
    auto e = reader.next();
    if (e.kind == XmlEvent::Kind::eof || e.kind == XmlEvent::Kind::error) return std::nullopt;
    if (e.kind == XmlEvent::Kind::start) {
      if (is(e, kDavNs, "current-user-principal")) ++depth_in_principal;
      if (depth_in_principal > 0 && is(e, kDavNs, "href")) in_href = true;
    } else if (e.kind == XmlEvent::Kind::end) {
      if (is(e, kDavNs, "current-user-principal")) --depth_in_principal;
      // Cleared at any end tag, so text that follows the closed href, such as indentation, is not
      // taken for a URL.
      in_href = false;
    } else if ((e.kind == XmlEvent::Kind::text || e.kind == XmlEvent::Kind::cdata) && in_href && !e.text.empty()) {
      return e.text;
    }
  }
}

// Collects across all responses without removing duplicates. A property holding the hrefs /a/ and
// /b/ gives both, in that order; one that is absent gives an empty vector.
std::vector<std::string> parse_home_set(std::string_view multistatus, std::string_view ns, std::string_view property) {
  std::vector<std::string> out;
  XmlPullReader reader(multistatus, true);
  int in_property = 0;
  bool in_href = false;
  for (;;) {
    auto e = reader.next();
    if (e.kind == XmlEvent::Kind::eof || e.kind == XmlEvent::Kind::error) return out;
    if (e.kind == XmlEvent::Kind::start) {
      if (is(e, ns, property)) ++in_property;
      if (in_property > 0 && is(e, kDavNs, "href")) in_href = true;
    } else if (e.kind == XmlEvent::Kind::end) {
      if (is(e, ns, property)) --in_property;
      in_href = false;
    } else if ((e.kind == XmlEvent::Kind::text || e.kind == XmlEvent::Kind::cdata) && in_href && !e.text.empty()) {
      out.push_back(e.text);
    }
  }
}

// Keeps the state of one response at a time: it is reset when a response opens, filled by the
// elements inside, and turned into an entry when the response closes, provided the type matched
// and an href was seen. A response cut off by broken XML is therefore not added, while those
// completed before it are kept.
std::vector<FoundCollection> parse_collections(std::string_view multistatus, std::string_view ns,
                                               std::string_view type) {
  std::vector<FoundCollection> out;
  XmlPullReader reader(multistatus, true);
  bool in_response = false, in_resourcetype = false, matches = false;
  bool in_href = false;
  std::string href;
  VersionTexts versions;
  std::string* capturing = nullptr;  // the version text being read
  for (;;) {
    auto e = reader.next();
    if (e.kind == XmlEvent::Kind::eof || e.kind == XmlEvent::Kind::error) return out;
    // A type marker is normally a self-closed element, which the reader reports as its own kind,
    // so both kinds count as opening.
    const bool opens = e.kind == XmlEvent::Kind::start || e.kind == XmlEvent::Kind::empty;
    if (opens && is(e, kDavNs, "response")) {
      in_response = true;
      matches = false;
      href.clear();
      versions = {};
    } else if (in_response && opens) {
      // Tested before in_resourcetype is set below, so only elements inside resourcetype can
      // match, not resourcetype itself.
      if (in_resourcetype && is(e, ns, type)) matches = true;
      if (e.kind == XmlEvent::Kind::start) {
        if (is(e, kDavNs, "resourcetype")) in_resourcetype = true;
        // Only the first href is taken. It names the resource itself, and hrefs nested in later
        // properties must not replace it.
        if (is(e, kDavNs, "href") && href.empty()) in_href = true;
        if (is(e, kDavNs, "getetag")) capturing = &versions.etag;
        if (is(e, kCalendarServerNs, "getctag")) capturing = &versions.ctag;
        if (is(e, kDavNs, "sync-token")) capturing = &versions.sync_token;
      }
    } else if (e.kind == XmlEvent::Kind::end) {
      if (is(e, kDavNs, "resourcetype")) in_resourcetype = false;
      if (is(e, kDavNs, "response") && in_response) {
        if (matches && !href.empty()) out.push_back({href, collection_version_of(versions)});
        in_response = false;
      }
      // An end tag stops both captures; otherwise the whitespace after a closed getetag would
      // overwrite the ETag just read.
      in_href = false;
      capturing = nullptr;
    } else if (e.kind == XmlEvent::Kind::text || e.kind == XmlEvent::Kind::cdata) {
      if (in_href) href = e.text;
      if (capturing != nullptr) *capturing = e.text;
    }
  }
}

}  // namespace discovery

std::string url_path(std::string_view url) {
  std::string_view rest = url;
  if (is_absolute_http(url)) {
    const auto origin = scheme_host(url);
    // Relies on scheme_host yielding a value for every URL that is_absolute_http accepts, and on
    // that value being the URL's prefix.
    rest = url.substr(origin->size());
  }
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  return rest.empty() ? "/" : std::string(rest);
}

// Every request of the handle passes through here. A setup, transport or body-read failure becomes
// no_answer, while a status outside 200-299 becomes a DavFailure carrying that status.
asio::awaitable<std::expected<std::string, errors::DavFailure>> WebDavHandle::propfind(std::string url, std::string depth,
                                                                                std::string body,
                                                                                bool* redirected) const {
  // Must come before the send: after a failed setup, send is an empty std::function, and calling
  // it would throw.
  if (connection->setup_error) co_return std::unexpected(errors::no_answer(*connection->setup_error));
  platform::http::Request request;
  request.method = "PROPFIND";
  // Copied rather than moved, because url is needed again for the error text and the redirect
  // check.
  request.url = url;
  request.headers = {{"Depth", depth}, {"Content-Type", "application/xml; charset=utf-8"}};
  request.body = std::move(body);
  auto answer = co_await connection->send(apply_auth(std::move(request), email, auth));
  if (!answer) co_return std::unexpected(errors::no_answer(answer.error().text));
  if (answer->status() < 200 || answer->status() > 299) {
    co_return std::unexpected(errors::DavFailure{
        answer->status(), fmt::format("PROPFIND HTTP {} url={}", errors::status_text(answer->status()), url)});
  }
  // A plain text comparison of the answer's URL with the one asked. The flag is written only after
  // a 2xx status, so on an earlier failure the caller's value stays as it was.
  if (redirected != nullptr) *redirected = !answer->url().empty() && answer->url() != url;
  auto text = co_await answer->read_all(kMultistatusAnswerLimit);
  if (!text) co_return std::unexpected(errors::no_answer(text.error().text));
  co_return std::move(*text);
}

asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> WebDavHandle::current_user_principal() const {
  auto body = co_await propfind(url, "0", discovery::principal_body());
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return discovery::parse_principal(*body);
}

asio::awaitable<std::expected<std::vector<std::string>, errors::DavFailure>> WebDavHandle::home_set(
    std::string principal, std::string_view ns, std::string_view property) const {
  auto body = co_await propfind(resolve_full_url(scheme_host(url).value_or(url), principal), "0", discovery::home_set_body(ns, property));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return discovery::parse_home_set(*body, ns, property);
}

asio::awaitable<std::expected<std::vector<std::vector<std::string>>, errors::DavFailure>> WebDavHandle::principal_properties(
    std::string principal, std::string_view ns, std::vector<std::string_view> properties) const {
  auto body = co_await propfind(resolve_full_url(scheme_host(url).value_or(url), principal), "0",
                                discovery::principal_properties_body(ns, properties));
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::vector<std::vector<std::string>> out;
  // The one answer is scanned once per property. A property the server left out adds an empty
  // vector, so out[i] always belongs to properties[i].
  for (const auto property : properties) out.push_back(discovery::parse_home_set(*body, ns, property));
  co_return out;
}

// Depth 1 covers the home and its direct members; the home itself is listed only if it has the
// wanted type.
asio::awaitable<std::expected<std::vector<discovery::FoundCollection>, errors::DavFailure>> WebDavHandle::find_collections(
    std::string home_url, std::string_view ns, std::string_view type) const {
  auto body = co_await propfind(resolve_full_url(scheme_host(url).value_or(url), home_url), "1", discovery::collection_search_body());
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return discovery::parse_collections(*body, ns, type);
}

// The body must ask for resourcetype, or found stays empty whatever the home holds.
asio::awaitable<std::expected<CollectionListing, errors::DavFailure>> WebDavHandle::list_collections(
    std::string home_url, std::string_view ns, std::string_view type, std::string body) const {
  CollectionListing listing;
  auto text = co_await propfind(resolve_full_url(scheme_host(url).value_or(url), home_url), "1", std::move(body),
                                &listing.redirected);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Parsed before the text is moved into the listing on the next line; the entries own their
  // strings and do not point into it.
  listing.found = discovery::parse_collections(*text, ns, type);
  listing.multistatus = std::move(*text);
  co_return listing;
}

asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> WebDavHandle::collection_version(
    std::string href, std::string_view ns, std::string_view type) const {
  const auto full = resolve_full_url(scheme_host(url).value_or(url), href);
  auto text = co_await propfind(full, "0", discovery::collection_search_body());
  if (!text) co_return std::unexpected(std::move(text.error()));
  const auto found = discovery::parse_collections(*text, ns, type);
  // No match means the resource answered without the wanted type, which counts as having no
  // version rather than as an error.
  if (found.empty()) co_return std::optional<std::string>{};
  if (found.front().etag) co_return found.front().etag;
  // Asked only of a collection that tells no ETag or ctag: a server may build the collection's change history
  // to tell its token, which it should not do at every pass.
  auto token_text = co_await propfind(full, "0", discovery::collection_token_body());
  if (!token_text) co_return std::unexpected(std::move(token_text.error()));
  const auto tokened = discovery::parse_collections(*token_text, ns, type);
  if (tokened.empty()) co_return std::optional<std::string>{};
  // The etag field carries whatever collection_version_of chose. This second body asks for no ETag
  // or ctag, so here it is normally the sync token.
  co_return tokened.front().etag;
}

// The roots are chosen anew on each call, outside the lock; the connection is rebuilt only when
// their PEM text differs from the one it was built for.
std::shared_ptr<const DavConnection> create_http_service() {
  using namespace std::chrono_literals;
  auto roots = choose_roots();
  // One transport per root set: its pool is reused until the roots are read again and differ.
  static std::mutex mutex;
  // Allocated and never freed, so the cache is not destroyed with other statics at exit while
  // something may still call in.
  static std::string* built_for = new std::string;
  static std::shared_ptr<const DavConnection>* built = new std::shared_ptr<const DavConnection>;
  std::lock_guard lock(mutex);
  // The null check makes the first call build even when the PEM text is empty and so equals the
  // initial built_for. A connection holding a setup_error is cached as well and returned until the
  // roots change.
  if (*built && *built_for == roots.pem) return *built;
  auto settings = platform::http::settings_from_environment(10s, 125s);
  settings.http1_only = true;
  settings.use_proxy = false;
  settings.connections_per_server = kDavConnectionsPerServer;
  // Clears the CA file and directory the settings may carry, leaving the chosen roots as the CA
  // source set here.
  settings.ca_file.reset();
  settings.ca_dir.reset();
  settings.ca_blob = roots.pem;
  auto connection = std::make_shared<DavConnection>();
  auto transport = platform::http::HttpTransport::create(std::move(settings));
  if (!transport) {
    connection->setup_error = "error.network.request_failed: " + transport.error();
  } else {
    connection->send = [transport = *transport](platform::http::Request request) {
      return transport->send(std::move(request));
    };
  }
  *built_for = std::move(roots.pem);
  *built = connection;
  // Callers still holding the previous connection keep it alive through their shared_ptr; only
  // later calls receive the new one.
  return connection;
}

}  // namespace brimlet::caldav::client
