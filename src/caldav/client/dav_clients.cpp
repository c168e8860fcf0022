/*
 * Finds where a DAV server answers for an account, lists its calendar and address-book
 * collections, and reads the objects in them. connect takes the entry point kept from an earlier
 * pass, or climbs a ladder of three addresses and then DNS, and the resulting handle goes into the
 * client. Discovery leads from that handle to the principal, its home sets and one listing per
 * home; a listing that was not redirected stores the homes, which the next connect recalls.
 * Collection reads pass through send_report or the shared member helpers, and their typed failures
 * decide whether a request for cards is repeated in another form.
 */
#include "caldav/client/dav_clients.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <unordered_set>

#include "account/autodiscover/dns_lookup.h"
#include "account/autodiscover/endpoints.h"
#include "caldav/client/known_homes.h"
#include "caldav/client/log_target.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/unauthorized.h"
#include "caldav/client/xml_reader.h"
#include "caldav/client/urls.h"
#include "caldav/errors.h"
#include "logging/log.h"
#include "rt/timeout.h"

namespace brimlet::caldav::client {

namespace {

using namespace std::chrono_literals;
// The limit of one step, not of a whole connect or discovery. The timeout texts write the number
// 120 out by hand, so they have to change along with it.
constexpr auto kStepLimit = 120s;

// Two results are nested here: the outer one says whether the step ended in time, the inner one is
// the step's own answer and passes through unchanged. A timeout becomes a failure of status 0 with
// timed_out set and a text that already starts with its key, so callers test that flag before they
// put a key of their own in front.
template <typename T>
asio::awaitable<std::expected<T, errors::DavFailure>> with_dav_timeout(std::string_view label, DavStep<T> step,
                                                                rt::Clock& clock) {
  auto timed = co_await rt::with_timeout(step(), kStepLimit, clock);
  if (!timed) co_return std::unexpected(errors::DavFailure{0, fmt::format("error.network.dav_timeout: {} ({}s)", label, 120), true});
  co_return std::move(*timed);
}

// Lets unique_ptr release the libcurl URL handle on each return path of parse_uri.
struct LadderUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct ParsedUri {
  std::string scheme;
  std::string host;
};

// Serves two purposes: a check that a ladder candidate is a URL at all, and the source of the
// scheme and host for the DNS step. A part that libcurl cannot give stays empty instead of failing
// the parse.
std::expected<ParsedUri, std::string> parse_uri(const std::string& text) {
  std::unique_ptr<CURLU, LadderUrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  // CURLU_NON_SUPPORT_SCHEME lets through schemes libcurl has no protocol for. Without it a base
  // URL of scheme caldavs or carddav would be refused here, and the aliases in LadderSpec could
  // never match.
  const auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  ParsedUri out;
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr) {
    out.scheme = part;
    // The string belongs to libcurl's allocator, so it is copied first and then released with
    // curl_free, not with delete or free.
    curl_free(part);
  }
  // Cleared so that a failed second call cannot leave the freed scheme pointer looking like a
  // host.
  part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    out.host = part;
    curl_free(part);
  }
  return out;
}

// What differs between the CalDAV and the CardDAV ladder.
struct LadderSpec {
  // All members are string views and the two ladders below fill them by position, so a swapped
  // pair would still compile. New members are best added at the end, in both ladders.
  std::string_view tag;
  std::string_view direct_path;
  std::string_view well_known_path;
  // This label and the next one name the step in a timeout's text.
  std::string_view try_connect_label;
  std::string_view bootstrap_label;
  // The service and alias pairs belong together: a base URL of scheme https or secure_alias looks
  // up secure_service, one of http or plain_alias looks up plain_service.
  std::string_view secure_service;
  std::string_view plain_service;
  std::string_view secure_alias;
  std::string_view plain_alias;
};

constexpr LadderSpec kCalDavLadder{"[CalDAV]",          "/dav/calendars", "/.well-known/caldav",
                                   "caldav try_connect", "caldav bootstrap", "_caldavs._tcp",
                                   "_caldav._tcp",       "caldavs",          "caldav"};
constexpr LadderSpec kCardDavLadder{"[CardDAV]",          "/dav/addressbooks", "/.well-known/carddav",
                                    "carddav try_connect", "carddav bootstrap", "_carddavs._tcp",
                                    "_carddav._tcp",       "carddavs",          "carddav"};

// The outcome of one address: a handle when a principal was found, otherwise nothing, with saw401
// telling a refused login from an address that simply does not serve DAV.
struct Rung {
  std::optional<WebDavHandle> handle;
  bool saw401 = false;
};

// An address counts as found only when it names the current user's principal; an answer without
// one is a failed rung like an error. A text that is no URL ends the rung before any request is
// sent.
asio::awaitable<Rung> try_connect(const LadderSpec& spec, const DavTransport& transport, std::string candidate,
                                  const std::string& username, const DavAuth& auth) {
  if (!parse_uri(candidate)) co_return Rung{};
  WebDavHandle handle{candidate, username, auth, transport.discovery(), std::nullopt};
  // The step holds handle by reference, so handle must stay in place until the await below is
  // over. It is moved out only in the last statement.
  DavStep<std::optional<std::string>> step = [&handle] { return handle.current_user_principal(); };
  auto found = co_await with_dav_timeout(spec.try_connect_label, step, transport.time());
  if (!found) {
    if (found.error().timed_out) {
      logging::debug(kLogTarget, "{} {} — 연결 실패(timeout): {}", spec.tag, candidate, found.error());
      // A timeout says nothing about the login, so saw401 stays false.
      co_return Rung{};
    }
    const bool unauthorized = found.error().status == 401;
    logging::debug(kLogTarget, "{} {} — 연결 실패{}: {}", spec.tag, candidate, unauthorized ? " (401)" : "",
                   found.error());
    co_return Rung{std::nullopt, unauthorized};
  }
  if (!*found) {
    logging::debug(kLogTarget, "{} {} — principal 없음", spec.tag, candidate);
    co_return Rung{};
  }
  logging::debug(kLogTarget, "{} {} — principal 발견: {}", spec.tag, candidate, **found);
  // The principal travels with the handle, which saves principal_sets from asking for it again.
  handle.principal = std::move(**found);
  co_return Rung{std::move(handle), false};
}

asio::awaitable<std::expected<WebDavHandle, errors::DavFailure>> run_ladder(const LadderSpec& spec,
                                                                     const DavTransport& transport,
                                                                     const std::string& base_url,
                                                                     const std::string& username,
                                                                     const DavAuth& auth) {
  // The slashes come off so that the fixed paths join with exactly one: a base ending in "host//"
  // gives "host/dav/calendars" and "host/.well-known/caldav". The third candidate is the base as
  // it was given, slashes included.
  std::string_view trimmed = base_url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string candidates[] = {std::string(trimmed) + std::string(spec.direct_path),
                                    std::string(trimmed) + std::string(spec.well_known_path), base_url};
  // Runs parallel to candidates, by index; the loop's bound of 3 covers both.
  static constexpr std::string_view kSuccess[] = {"직접 경로 연결 성공", ".well-known 연결 성공", "base URL 연결 성공"};
  bool saw401 = false;
  for (std::size_t i = 0; i < 3; ++i) {
    auto rung = co_await try_connect(spec, transport, candidates[i], username, auth);
    if (rung.handle) {
      logging::debug(kLogTarget, "{} {}: {}", spec.tag, kSuccess[i], candidates[i]);
      co_return std::move(*rung.handle);
    }
    // One refusal on any rung is kept to the end. A 401 on the first address followed by a 404 on
    // the other two still reaches ladder_failure as true, so the final failure can reflect the
    // login and not just the last error.
    saw401 = saw401 || rung.saw401;
  }
  logging::warn(kLogTarget, "{} HTTP 경로 모두 실패 — DNS 기반 서비스 디스커버리 시도", spec.tag);
  auto uri = parse_uri(base_url);
  if (!uri) co_return std::unexpected(ladder_failure("error.network.caldav_connect_failed: " + uri.error(), saw401));
  WebDavHandle handle{base_url, username, auth, transport.discovery(), std::nullopt};
  // Stays empty for a scheme that is neither http, https nor one of the ladder's aliases. The step
  // below then fails without a lookup.
  std::string service;
  if (uri->scheme == "https" || uri->scheme == spec.secure_alias) {
    service = spec.secure_service;
  } else if (uri->scheme == "http" || uri->scheme == spec.plain_alias) {
    service = spec.plain_service;
  }
  // Captures locals of this coroutine by reference. That holds because the step is awaited to its
  // end, or to its timeout, before the function returns.
  DavStep<std::optional<std::string>> step = [&]() -> asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> {
    if (service.empty()) co_return std::unexpected(errors::no_answer("no DAV service for the scheme \"" + uri->scheme + "\""));
    auto found = co_await transport.context_url(service, uri->host, uri->scheme);
    if (!found) co_return std::unexpected(errors::no_answer(std::move(found.error())));
    co_return std::move(*found);
  };
  auto found = co_await with_dav_timeout(spec.bootstrap_label, step, transport.time());
  if (!found) {
    // The timeout text carries its key already. Other failures get the connect key in front and
    // the base URL behind.
    if (found.error().timed_out)
      co_return std::unexpected(ladder_failure(std::move(found.error().text), saw401));
    co_return std::unexpected(ladder_failure(
        fmt::format("error.network.caldav_connect_failed: {} ({})", found.error().text, base_url), saw401));
  }
  // A lookup that ends without a URL is no failure: the handle keeps the base URL. It also has no
  // principal, since none was asked for on this way, so principal_sets asks the server later.
  if (*found) handle.url = **found;
  logging::debug(kLogTarget, "{} 서비스 디스커버리 성공: {}", spec.tag, handle.url);
  co_return handle;
}

// The program's DNS step. The answer of an unauthenticated SRV lookup only counts when it names the base URL's
// own host over https: the password or token would otherwise go to whatever host the answer names.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> program_context_url(std::string service,
                                                                                           std::string host,
                                                                                           std::string scheme) {
  auto found = co_await account::autodiscover::lookup_srv(account::autodiscover::process_endpoints(), service, host);
  // A failed lookup answers "no URL" and not an error, so run_ladder goes on with the base URL.
  if (!found) co_return std::optional<std::string>{};
  // An SRV target may be written as an absolute DNS name with a closing dot. The dot is removed so
  // that "host." and "host" compare equal and the URL is built without it.
  std::string target = found->first;
  while (target.ends_with('.')) target.pop_back();
  // Tells the secure service by its name: "_caldavs._tcp" contains "s._tcp", "_caldav._tcp" does
  // not. A service named otherwise would need another test.
  const bool secure = service.find("s._tcp") != std::string::npos;
  if (!secure || normalize_origin("https://" + target) != normalize_origin("https://" + host)) {
    logging::warn(kLogTarget, "[DAV] SRV {} 응답 {}:{} 은 base 호스트({})·https 가 아니어서 사용하지 않는다 (scheme={})",
                  service, target, found->second, host, scheme);
    co_return std::optional<std::string>{};
  }
  // The service's TXT record may name its context path; the well-known address otherwise.
  auto named = co_await account::autodiscover::lookup_txt_path(account::autodiscover::process_endpoints(), service, host);
  // The prefix "_caldav" fits the secure and the plain calendar service alike; whatever else is
  // passed gets the CardDAV path.
  const std::string path = named ? *named
                                 : service.starts_with("_caldav") ? std::string("/.well-known/caldav")
                                                                  : std::string("/.well-known/carddav");
  std::string url = "https://" + target;
  // A target "host" with port 8443 and path "/dav" ends as host:8443/dav over https; port 443 is
  // left out.
  if (found->second != 443) url += ":" + std::to_string(found->second);
  co_return url + path;
}

// For log lines only: it tells a missing value from an empty one, None against Some("").
std::string debug_opt(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

}  // namespace

// The single place here where clients are constructed, used by both connect functions. base and
// user are strings next to each other, so swapping them would still compile.
struct LadderAccess {
  template <typename Client>
  static Client make(DavAuth auth, std::string base, std::string user, WebDavHandle handle,
                     std::shared_ptr<const DavTransport> transport) {
    return Client(std::move(auth), std::move(base), std::move(user), std::move(handle), std::move(transport));
  }
};

// Built once, on first use, and thread-safe as a function-local static. All callers share the one
// object, which is const to them; its DNS step is set before it is handed out.
std::shared_ptr<const DavTransport> program_transport() {
  static const auto transport = [] {
    auto t = std::make_shared<DavTransport>();
    t->context_url = program_context_url;
    return t;
  }();
  return transport;
}

namespace {

// The calendar properties every collection read asks for (the ctag unless `ctag` is false), and `more` after them.
std::string calendar_propfind_body(std::string_view more, bool ctag = true) {
  // more is pasted in as it stands, so it has to be well-formed XML that uses the prefixes
  // declared here (d, c, ic, cs) and ends with a line break.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
         "xmlns:ic=\"http://apple.com/ns/ical/\" xmlns:cs=\"http://calendarserver.org/ns/\">\n"
         "  <d:prop>\n"
         "    <d:displayname/>\n"
         "    <ic:calendar-color/>\n"
         "    <c:supported-calendar-component-set/>\n"
         "    <d:resourcetype/>\n"
         "    <d:owner/>\n" +
         std::string(ctag ? "    <cs:getctag/>\n" : "") +
         "    <d:current-user-privilege-set/>\n" +
         std::string(more) +
         "  </d:prop>\n"
         "</d:propfind>";
}

}  // namespace

// Asks for the ctag but not for an ETag, unlike the listing body in its Listed form.
std::string calendar_properties_body() { return calendar_propfind_body(""); }

std::string calendar_listing_body(CollectionVersions versions) {
  // Omitted leaves out both version properties, the ctag and the ETag. Any other value asks for
  // both.
  if (versions == CollectionVersions::Omitted) return calendar_propfind_body("", false);
  return calendar_propfind_body("    <d:getetag/>\n");
}

std::string addressbook_properties_body() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<d:propfind xmlns:d=\"DAV:\" xmlns:cs=\"http://calendarserver.org/ns/\">\n"
         "  <d:prop>\n"
         "    <d:displayname/>\n"
         "    <d:resourcetype/>\n"
         "    <cs:getctag/>\n"
         "  </d:prop>\n"
         "</d:propfind>";
}

std::string calendar_query_body(const std::vector<std::string>& components) {
  // Without components, the bare VCALENDAR filter matches every calendar object. With {"VEVENT"}
  // the filter holds a nested comp-filter for VEVENT, and each further name adds one beside it.
  std::string filter = "<c:comp-filter name=\"VCALENDAR\"/>";
  if (!components.empty()) {
    filter = "<c:comp-filter name=\"VCALENDAR\">";
    // Names are escaped because they land inside an attribute; a quote in one would otherwise end
    // the attribute and break the request.
    for (const auto& c : components) filter += "<c:comp-filter name=\"" + escape_xml_attr(c) + "\"/>";
    filter += "</c:comp-filter>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
         "  <d:prop><d:getetag/><c:calendar-data/></d:prop>\n"
         "  <c:filter>" +
         filter +
         "</c:filter>\n"
         "</c:calendar-query>";
}

// Returns the raw answer text for the caller to parse. No value stands for every kind of failure,
// from a connection that could not be set up to an HTTP error, with the cause only in the log.
asio::awaitable<std::optional<std::string>> propfind_collection_props(const DavConnection& connection,
                                                                      std::string url, std::string_view email,
                                                                      const DavAuth& auth, std::string depth,
                                                                      std::string body) {
  if (connection.setup_error) {
    logging::warn(kLogTarget, "[DAV] PROPFIND 실패 {}: {}", url, *connection.setup_error);
    co_return std::nullopt;
  }
  // Only a body that breaks off while being read earns the second attempt. A request that got no
  // answer, or one answered outside 2xx, ends the function at once.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    logging::debug(kLogTarget, "[DAV] PROPFIND depth={} {}", depth, url);
    const auto started = connection.time().now();
    // Built anew in each round because the request is moved into apply_auth; url, depth and body
    // are copied so that the second round still has them.
    platform::http::Request request;
    request.method = "PROPFIND";
    request.url = url;
    request.headers = {{"Depth", depth}, {"Content-Type", "application/xml; charset=utf-8"}};
    request.body = body;
    auto answer = co_await connection.send(apply_auth(std::move(request), email, auth));
    if (!answer) {
      logging::warn(kLogTarget, "[DAV] PROPFIND 실패 {}: {}", url, answer.error().text);
      co_return std::nullopt;
    }
    auto summary = [&](std::string_view name) {
      auto v = platform::http::find_header(answer->headers(), name);
      return v ? std::string(*v) : std::string("-");
    };
    // The body is read before the status is looked at, so a body that cannot be read leads to a
    // second attempt even under an error status.
    auto text = co_await answer->read_all(kMultistatusAnswerLimit);
    if (!text) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(connection.time().now() - started);
      logging::warn(kLogTarget,
                    "[DAV] PROPFIND 본문 읽기 실패 {} (HTTP {}): attempt={}/{} te={} cl={} conn={} received={}B "
                    "elapsed={}ms cause={}",
                    url, errors::status_text(answer->status()), attempt, 2, summary("transfer-encoding"),
                    summary("content-length"), summary("connection"), 0, elapsed.count(), text.error().text);
      // After the second attempt this leaves the loop, and the return behind it gives no value.
      continue;
    }
    if (answer->status() < 200 || answer->status() > 299) {
      logging::warn(kLogTarget, "[DAV] PROPFIND HTTP {}: {}", errors::status_text(answer->status()), url);
      co_return std::nullopt;
    }
    if (attempt == 2) logging::info(kLogTarget, "[DAV] PROPFIND 본문 읽기 재시도 성공 {} (body {}B)", url, text->size());
    logging::debug(kLogTarget, "[DAV] PROPFIND depth={} {} → HTTP {} body {}B", depth, url,
                   errors::status_text(answer->status()), text->size());
    // Bytes that are not valid UTF-8 are replaced rather than refused, so one badly encoded name
    // does not cost the whole listing.
    co_return utf8_lossy(*text);
  }
  co_return std::nullopt;
}

// Keeps the ways of failing apart: no_answer with status 0 when nothing came back, unreadable when
// the body or its XML could not be read, refused for a complete answer outside 2xx. form_refused
// relies on this difference. No time limit is set here; a caller that needs one wraps the call, as
// DavCardDavClient::get_resources does.
asio::awaitable<std::expected<std::vector<DavResource>, DavReadFailure>> send_report(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url, std::string body,
    std::string data_element, std::string depth) {
  using Kind = DavReadFailure::Kind;
  if (connection.setup_error) co_return std::unexpected(DavReadFailure{Kind::no_answer, 0, *connection.setup_error});
  platform::http::Request request;
  request.method = "REPORT";
  request.url = url;
  request.headers = {{"Depth", depth}, {"Content-Type", "application/xml; charset=utf-8"}};
  request.body = std::move(body);
  auto answer = co_await connection.send(apply_auth(std::move(request), email, auth));
  if (!answer)
    co_return std::unexpected(DavReadFailure{Kind::no_answer, 0, "error.network.request_failed: " + answer.error().text});
  const int status = answer->status();
  // Read before the status test, so an error status whose body breaks off counts as unreadable and
  // not as refused. A card query is then not repeated in the other form.
  auto text = co_await answer->read_all(kMultistatusAnswerLimit);
  if (!text) {
    co_return std::unexpected(
        DavReadFailure{Kind::unreadable, status, "error.network.response_parse_failed: " + text.error().text});
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        DavReadFailure{Kind::refused, status, "error.network.request_failed: REPORT HTTP " + errors::status_text(status)});
  }
  auto parsed = parse_report_resources(utf8_lossy(*text), data_element);
  if (!parsed) co_return std::unexpected(DavReadFailure{Kind::unreadable, status, std::move(parsed.error())});
  co_return std::move(*parsed);
}

// The same read for callers that do not need the kind of failure: the typed failure is turned into
// a plain DavFailure.
asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> send_report_and_parse(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url, std::string body,
    std::string data_element, std::string depth) {
  auto sent = co_await send_report(connection, email, auth, std::move(url), std::move(body), std::move(data_element),
                                   std::move(depth));
  if (!sent) co_return std::unexpected(sent.error().failure());
  co_return std::move(*sent);
}

// ---- CalDAV ----

namespace {

// Keys under which homes are remembered. entry_point and list_known_homes must use the same one
// for a protocol, or homes stored by a listing would not be found at the next connect.
constexpr std::string_view kCalDavHomes = "caldav";
constexpr std::string_view kCardDavHomes = "carddav";

// The entry point that answered last time, while its homes are known; the ladder otherwise.
asio::awaitable<std::expected<WebDavHandle, errors::DavFailure>> entry_point(const LadderSpec& spec, std::string_view kind,
                                                                      const DavTransport& transport,
                                                                      const std::string& base_url,
                                                                      const std::string& username,
                                                                      const DavAuth& auth) {
  std::string kind_text(kind);
  auto known = co_await recall_homes(std::move(kind_text), base_url, username, transport.time().now());
  // No request is made on this way, so a changed password or a moved server shows only at the
  // first real request. The handle takes bound_url unchanged, because list_known_homes compares
  // the two to see whether the kept homes belong to this handle.
  if (known) co_return WebDavHandle{known->bound_url, username, auth, transport.discovery(), std::nullopt};
  auto handle = co_await run_ladder(spec, transport, base_url, username, auth);
  co_return handle;
}

}  // namespace

asio::awaitable<std::expected<DavCalDavClient, errors::DavFailure>> DavCalDavClient::connect(
    std::string base_url, std::string username, DavAuth auth, std::shared_ptr<const DavTransport> transport) {
  // base_url, username and auth go in by reference and are moved into the client only after this
  // await. transport is dereferenced without a test, so it must not be null.
  auto handle = co_await entry_point(kCalDavLadder, kCalDavHomes, *transport, base_url, username, auth);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return LadderAccess::make<DavCalDavClient>(std::move(auth), std::move(base_url), std::move(username),
                                                std::move(*handle), std::move(transport));
}

namespace {

// What the principal names: its home-set URLs and, where asked, its scheduling boxes.
struct PrincipalSets {
  std::vector<std::string> homes;
  // The boxes of all asked properties in one flat list; which property named a box is not kept.
  std::vector<std::string> boxes;
};

// The principal and its home-set URLs (with the hrefs of `box_properties` in the same request), with the keyed
// texts of both steps.
asio::awaitable<std::expected<PrincipalSets, errors::DavFailure>> principal_sets(
    const WebDavHandle& webdav, rt::Clock& clock, std::string_view principal_label, std::string_view home_label,
    std::string_view ns, std::string_view property, std::vector<std::string_view> box_properties = {}) {
  // The entry point named the principal when the connection found it (after a restart, nothing else is known).
  DavStep<std::optional<std::string>> find =
      [&webdav]() -> asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> {
    if (webdav.principal) co_return webdav.principal;
    auto asked = co_await webdav.current_user_principal();
    co_return asked;
  };
  auto principal = co_await with_dav_timeout(principal_label, find, clock);
  if (!principal) {
    // A timeout already has its keyed text. Putting request_failed in front would hide that key,
    // so it passes as it is.
    if (principal.error().timed_out) co_return std::unexpected(principal.error());
    co_return std::unexpected(errors::led_by("error.network.request_failed: ", std::move(principal.error())));
  }
  if (!*principal) co_return std::unexpected(errors::no_answer("error.network.response_parse_failed: principal URL not found"));
  const std::string principal_url = **principal;
  // The home-set property must come first, since the answer is read by position. For calendars the
  // request asks calendar-home-set, schedule-inbox-URL and schedule-outbox-URL: index 0 becomes
  // the homes, 1 and 2 the boxes.
  std::vector<std::string_view> asked{property};
  asked.insert(asked.end(), box_properties.begin(), box_properties.end());
  DavStep<std::vector<std::vector<std::string>>> homes_step = [&] {
    return webdav.principal_properties(principal_url, ns, asked);
  };
  auto named = co_await with_dav_timeout(home_label, homes_step, clock);
  if (!named) {
    if (named.error().timed_out) co_return std::unexpected(named.error());
    co_return std::unexpected(errors::led_by("error.network.request_failed: ", std::move(named.error())));
  }
  PrincipalSets out;
  out.homes = std::move(named->front());
  for (std::size_t i = 1; i < named->size(); ++i)
    for (auto& box : (*named)[i]) out.boxes.push_back(std::move(box));
  co_return out;
}

// Quotes the start of a server's answer for a log line, with quotes, backslashes and line breaks
// escaped so it stays on one line. chars counts characters, not bytes: the text a"b with chars 2
// gives "a\"" and leaves out the b.
std::string quoted_head(std::string_view text, std::size_t chars) {
  std::string out = "\"";
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size() && n < chars; ++n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length of a UTF-8 sequence is read from its first byte: 0xED, the lead of many Hangul
    // syllables, has the upper bits 1110 and so takes 3 bytes. Cutting by whole sequences keeps
    // the log text from ending in half a character.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    // A sequence cut off at the end of the text is shortened to what is left, so i never passes
    // the end.
    len = std::min(len, text.size() - i);
    const auto piece = text.substr(i, len);
    if (piece == "\"" || piece == "\\") {
      out += '\\';
      out += piece;
    } else if (piece == "\n") {
      out += "\\n";
    } else if (piece == "\r") {
      out += "\\r";
    } else {
      out += piece;
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace

asio::awaitable<std::expected<std::string, errors::DavFailure>> DavCalDavClient::find_home_set() const {
  auto named = co_await principal_sets(webdav_, transport_->time(), "caldav principal", "caldav home-set", kCalDavNs,
                                       "calendar-home-set");
  if (!named) co_return std::unexpected(std::move(named.error()));
  if (named->homes.empty()) {
    co_return std::unexpected(errors::no_answer("error.network.response_parse_failed: no home URL in calendar-home-set"));
  }
  // A principal may name several homes; this answers the path of the first. Discovery goes through
  // all of them.
  co_return url_path(named->homes.front());
}

// Asks the server even when the handle already carries a principal, and passes a failure on
// without the key that principal_sets would add.
asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> DavCalDavClient::find_current_user_principal()
    const {
  DavStep<std::optional<std::string>> find = [this] { return webdav_.current_user_principal(); };
  auto principal = co_await with_dav_timeout("caldav principal", find, transport_->time());
  co_return principal;
}

namespace {

// The principal's steps of one kind of home: its ladder, the step labels, the home-set property, and the
// properties naming collections of the home that are not the user's (asked in the same request).
struct HomeSteps {
  const LadderSpec& ladder;
  std::string_view kind, principal_label, home_label, ns, property;
  // Asked in the same namespace as property, as one request carries them all.
  std::vector<std::string_view> box_properties;
};
// The scheduling inbox and outbox can lie inside the calendar home, so they are asked for here and
// left out of the listing later. Address books have no such boxes and leave the list empty.
const HomeSteps kCalDavSteps{kCalDavLadder, kCalDavHomes, "caldav principal", "caldav home-set", kCalDavNs,
                             "calendar-home-set", {"schedule-inbox-URL", "schedule-outbox-URL"}};
const HomeSteps kCardDavSteps{kCardDavLadder, kCardDavHomes, "carddav principal", "carddav home-set", kCardDavNs,
                              "addressbook-home-set", {}};

// Who asks: the account's user, its authentication, and where its requests go.
struct Asker {
  // References only: an Asker lives on the stack of a discover function and must not outlast the
  // client whose members it points to.
  const DavTransport& transport;
  const std::string& base_url;
  const std::string& username;
  const DavAuth& auth;
};

// The listing of the homes found last time, while it answers from where it was asked; otherwise discovery runs
// again (the entry points when the kept ones failed, then the principal and its homes), and a listing of the homes
// found that was not redirected keeps them for the next pass. `Listed` carries `redirected`; `list` lists the homes
// it is given through the handle it is given.
template <typename Listed>
asio::awaitable<std::expected<Listed, errors::DavFailure>> list_known_homes(
    const HomeSteps& steps, const Asker& asker, const WebDavHandle& webdav,
    std::function<asio::awaitable<std::expected<Listed, errors::DavFailure>>(const WebDavHandle&, PrincipalSets)>
        list) {
  auto& clock = asker.transport.time();
  const std::string kind(steps.kind);
  auto known = co_await recall_homes(kind, asker.base_url, asker.username, clock.now());
  // Owns the handle of a second ladder run. asking points into it below, so it has to live until
  // the function ends.
  std::optional<WebDavHandle> found_again;
  // The kept homes are tried only if they were found from the address this handle uses. With
  // another address the function goes straight to the principal.
  if (known && known->bound_url == webdav.url) {
    PrincipalSets kept{known->homes, known->boxes};
    auto listed = co_await list(webdav, std::move(kept));
    // A redirected listing is not trusted even though it succeeded: the homes have moved, and
    // asking the old ones would be redirected on every pass.
    if (listed && !listed->redirected) co_return listed;
    logging::info(kLogTarget, "[DAV] 저장된 home 목록 실패·이동 — 디스커버리 다시 ({}): {}", steps.kind,
                  listed ? std::string("redirected") : listed.error().text);
    // Forgotten before the ladder runs, so that if the ladder fails the next connect does not
    // start from the same stale entry point.
    co_await forget_homes(kind, asker.base_url, asker.username);
    // The kept entry point may be what moved: the ladder finds where the service answers now.
    auto ladder = co_await run_ladder(steps.ladder, asker.transport, asker.base_url, asker.username, asker.auth);
    if (!ladder) co_return std::unexpected(std::move(ladder.error()));
    found_again = std::move(*ladder);
  }
  const WebDavHandle* asking = found_again ? &*found_again : &webdav;
  auto named = co_await principal_sets(*asking, clock, steps.principal_label, steps.home_label, steps.ns,
                                       steps.property, steps.box_properties);
  if (!named) co_return std::unexpected(std::move(named.error()));
  // A copy goes to list, because the homes and boxes in named are still needed to remember them
  // afterwards.
  PrincipalSets to_list = *named;
  auto listed = co_await list(*asking, std::move(to_list));
  // All three conditions guard what is kept: a failed or redirected listing would bring the same
  // trouble back next time, and an empty list of homes would make later passes list nothing and
  // call it success.
  if (listed && !listed->redirected && !named->homes.empty()) {
    // Stores the address actually asked. After a second ladder run this is the new one, which the
    // next entry_point turns into its handle.
    KnownHomes found{asking->url, named->homes, clock.now(), named->boxes};
    co_await remember_homes(kind, asker.base_url, asker.username, std::move(found));
  }
  co_return listed;
}

struct ListedHomes {
  DiscoverListing listing;
  // Set as soon as one home was redirected; the whole set is then not kept.
  bool redirected = false;
};

// One Depth-1 listing of each calendar home: the calendars, their properties and (if asked) their versions.
asio::awaitable<std::expected<ListedHomes, errors::DavFailure>> list_calendar_homes(const WebDavHandle& webdav,
                                                                             rt::Clock& clock,
                                                                             const std::string& base_url,
                                                                             PrincipalSets named,
                                                                             CollectionVersions versions) {
  const std::vector<std::string>& homes = named.homes;
  std::unordered_set<std::string> boxes;
  // Boxes and listed hrefs both pass through url_path and decoded_path, so a full URL and a bare
  // path, or two spellings of the escapes, can still match.
  for (const auto& box : named.boxes) boxes.insert(decoded_path(url_path(box)));
  const auto is_box = [&boxes](std::string_view href) { return boxes.contains(decoded_path(url_path(href))); };
  ListedHomes out;
  DiscoverListing& listing = out.listing;
  std::unordered_set<std::string> listed;
  // Both flags start true and one home can turn them false for good, so they speak for all homes
  // together.
  bool every_home_had_props = true;
  bool every_home_answered = true;
  for (const auto& home : homes) {
    const auto path = url_path(home);
    const auto full = resolve_full_url(base_url, path);
    // One listing of the home gives the calendars, their properties and ETags.
    DavStep<CollectionListing> search = [&] {
      return webdav.list_collections(path, kCalDavNs, "calendar", calendar_listing_body(versions));
    };
    // One home that fails ends the whole listing. Going on with the others would give a short list
    // that looks like a complete one.
    auto listed_home = co_await with_dav_timeout("caldav find-calendars", search, clock);
    if (!listed_home) {
      if (listed_home.error().timed_out) co_return std::unexpected(listed_home.error());
      co_return std::unexpected(errors::led_by("error.network.request_failed: ", std::move(listed_home.error())));
    }
    out.redirected = out.redirected || listed_home->redirected;
    const std::string& body = listed_home->multistatus;
    // A listing the reader refuses lists nothing: taken as an empty home it would pass for a server without
    // calendars, and the pass would answer success for a sync that read nothing.
    if (auto refused = refusal_of(sanitize_xml_text(body).first))
      co_return std::unexpected(
          errors::no_answer("error.network.response_parse_failed: calendar home listing " + path + ": " + *refused));
    const auto props = parse_multistatus_properties(body);
    if (props.empty()) {
      logging::warn(kLogTarget,
                    "[CalDAV] home-set PROPFIND 파싱 0건 — HTTP 성공했으나 컬렉션 속성을 얻지 못했다. 이 상태로 "
                    "진행하면 calendar_type/shared 가 기본값으로 대체된다. url={} body={}B 앞부분={}",
                    full, body.size(), quoted_head(body, 400));
    }
    logging::debug(kLogTarget, "[CalDAV] home-set PROPFIND: {} — {} 캘린더 속성 조회됨", path, props.size());
    if (props.empty()) every_home_had_props = false;
    // A Depth-1 listing normally holds the home itself as well. If no entry has the home's own
    // path, the answer does not count as one about this home, and homes_answered ends false.
    bool home_named = false;
    for (const auto& [href, _] : props) {
      // A scheduling box is left out as though the home did not hold it: one stored as a calendar before goes.
      if (is_box(href)) continue;
      // Every href with properties is recorded, the home and collections that are no calendars
      // included. The set spans all homes, so an href shown by two of them is recorded once.
      if (listed.insert(href).second) listing.listed_hrefs.push_back(href);
      home_named = home_named || decoded_path(href) == decoded_path(path);
    }
    if (!home_named) every_home_answered = false;
    const auto& found = listed_home->found;
    if (found.size() > props.size()) {
      logging::warn(kLogTarget,
                    "[CalDAV] home-set PROPFIND 속성 부족: 발견 컬렉션 {}개 vs 속성 {}개 (home={}) — 부족분 {}건은 "
                    "type·공유 플래그를 알 수 없음으로 두어 기존 값을 보존한다",
                    found.size(), props.size(), path, found.size() - props.size());
    }
    for (const auto& collection : found) {
      if (is_box(collection.href)) {
        logging::debug(kLogTarget, "[CalDAV] 스케줄링 inbox/outbox 제외: href={}", collection.href);
        continue;
      }
      DavCollection record;
      record.href = collection.href;
      record.etag = collection.etag;
      const auto match = props.find(collection.href);
      // Without a match props_known stays false and the flags keep their defaults, so a reader
      // must test props_known before taking shared = false as the server's word.
      if (match != props.end()) {
        const auto& p = match->second;
        record.props_known = true;
        record.color = p.color;
        record.displayname = p.displayname;
        record.calendar_type = p.calendar_type;
        if (p.owner) record.owner_email = parse_owner_email(*p.owner);
        // The two marks are independent: a type list of collection, calendar and shared-owner sets
        // shared_owner and leaves shared false. The owner mark is accepted in both spellings.
        for (const auto& type : p.resourcetype) {
          if (type == "shared") record.shared = true;
          if (type == "shared-owner" || type == "sharedOwner") record.shared_owner = true;
        }
        record.read_only = read_only_from_privileges(p.privileges);
      }
      // Comes after the match, because the name is worked out from the display name, where there
      // is one, and the href.
      record.name = resolve_collection_name(record.displayname, record.href);
      logging::debug(kLogTarget,
                     "[CalDAV] 캘린더: href={}, displayname={}, name={}, color={}, type={}, shared={}, "
                     "shared_owner={}, owner_email={}, read_only={}",
                     record.href, debug_opt(record.displayname), record.name, debug_opt(record.color),
                     record.calendar_type.value_or("<unknown>"), record.shared, record.shared_owner,
                     debug_opt(record.owner_email),
                     record.read_only ? (*record.read_only ? "Some(true)" : "Some(false)") : "None");
      listing.calendars.push_back(std::move(record));
    }
  }
  logging::debug(kLogTarget, "[CalDAV] {} 캘린더 발견", listing.calendars.size());
  // Without the test for empty homes, an account with no home would count as completely listed,
  // since the loop never ran to turn the flags false.
  listing.props_complete = !homes.empty() && every_home_had_props;
  listing.homes_answered = !homes.empty() && every_home_answered;
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<DiscoverListing, errors::DavFailure>> DavCalDavClient::discover_calendars_with_listing(
    CollectionVersions versions) const {
  auto& clock = transport_->time();
  // The lambda is no coroutine itself: it hands on the awaitable of list_calendar_homes, which
  // keeps references to the handle, the clock and base_url_. All of them outlive the await below.
  std::function<asio::awaitable<std::expected<ListedHomes, errors::DavFailure>>(const WebDavHandle&, PrincipalSets)>
      list = [this, &clock, versions](const WebDavHandle& webdav, PrincipalSets named) {
        return list_calendar_homes(webdav, clock, base_url_, std::move(named), versions);
      };
  const Asker asker{*transport_, base_url_, username_, auth_};
  auto listed = co_await list_known_homes(kCalDavSteps, asker, webdav_, list);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return std::move(listed->listing);
}

// Gives up the listed hrefs and the completeness flags. A caller that wants to remove calendars
// missing from the list needs discover_calendars_with_listing.
asio::awaitable<std::expected<std::vector<DavCollection>, errors::DavFailure>> DavCalDavClient::discover_calendars() const {
  auto listing = co_await discover_calendars_with_listing();
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return std::move(listing->calendars);
}

asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> DavCalDavClient::get_resources(
    std::string href, std::vector<std::string> components) const {
  // The components choose which objects are matched; an empty list reads them all. Depth 1 covers
  // the collection's direct members.
  auto read = co_await send_report_and_parse(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href),
                                             calendar_query_body(components), "calendar-data", "1");
  co_return read;
}

asio::awaitable<std::expected<MemberListing, errors::DavFailure>> DavCalDavClient::list_members(
    std::string href, std::optional<std::string> token) const {
  // The client:: qualifier is needed: inside the class the plain name finds this member function
  // and hides the free one.
  auto listed = co_await client::list_members(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href),
                                              href, "calendar", std::move(token), history_);
  co_return listed;
}

asio::awaitable<std::expected<MemberListing, errors::DavFailure>> DavCalDavClient::list_members_by_propfind(std::string href) const {
  auto listed = co_await client::list_members_by_propfind(*transport_->requests, username_, auth_,
                                                          resolve_full_url(base_url_, href), href);
  co_return listed;
}

asio::awaitable<FirstToken> DavCalDavClient::first_token(std::string href) const {
  auto asked = co_await ask_first_token(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href), href);
  co_return asked;
}

asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> DavCalDavClient::multiget(
    std::string href, std::vector<std::string> members) const {
  // Takes the full URL for the request but the member hrefs as given. Calendar data is asked for
  // in no particular version, so there is no second try as for cards.
  auto read = co_await multiget_members(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href),
                                        "calendar", "calendar-data", std::move(members));
  co_return read;
}

asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> DavCalDavClient::collection_version(
    std::string href) const {
  // href is captured by value, so the step owns its text however long it runs.
  DavStep<std::optional<std::string>> read = [this, href] { return webdav_.collection_version(href, kCalDavNs, "calendar"); };
  auto version = co_await with_dav_timeout("dav collection version", read, transport_->time());
  co_return version;
}

// ---- CardDAV ----

namespace {

// Some servers answer a query of depth 1 for the collection itself too, without address data: it is no card, and a
// card without its data would keep the pull from removing what the server no longer has.
using Resources = std::expected<std::vector<DavResource>, errors::DavFailure>;

Resources members_only(Resources read, std::string_view collection_href) {
  if (!read) return read;
  // The collection is recognised by its decoded path, so a differently escaped spelling of its own
  // href still matches.
  const std::string own = decoded_path(collection_href);
  // Both conditions are needed. A member without data stays in the list, so the caller can see
  // that it was not read, and an entry that does have data is not dropped for its path.
  std::erase_if(*read, [&](const DavResource& r) { return !r.data && decoded_path(r.href) == own; });
  return read;
}

// Cards are asked for as vCard 4.0. A server that converts between versions answers an ask without one in 3.0,
// which drops what only 4.0 writes (a number as a tel: URI, PREF, a date in its basic form), and an edit would
// then write the card back in 3.0; asked for 4.0 it hands every card whole. A server that keeps one form hands
// each card as it is stored, whatever is asked.
constexpr std::string_view kCardDataAttributes = R"( content-type="text/vcard" version="4.0")";

// A server that cannot hand the asked form may refuse the whole request for it: it is asked again without one.
bool form_refused_status(int status) { return status == 400 || status == 403 || status == 406 || status == 415; }

using ResourceReads = std::expected<std::vector<DavResource>, DavReadFailure>;

// Limited to complete answers with one of the four statuses. A timeout, a broken body, a 401 or a
// 500 has nothing to do with the asked form, and repeating the request would only double the load.
bool form_refused(const ResourceReads& read) {
  return !read && read.error().kind == DavReadFailure::Kind::refused && form_refused_status(read.error().status);
}

// Drops the kind of failure once form_refused has been decided; after this the two cases can no
// longer be told apart by kind.
Resources as_failure(ResourceReads read) {
  if (!read) return std::unexpected(read.error().failure());
  return std::move(*read);
}

// attributes is pasted right behind the element name, so it must start with a space or be empty.
// The filter asks for cards that have an FN property, which vCard requires, and so is meant to
// match all regular cards.
std::string card_query_body(std::string_view attributes) {
  return "<CARD:addressbook-query xmlns:D=\"DAV:\" xmlns:CARD=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/>"
         "<CARD:address-data" + std::string(attributes) +
         "/></D:prop><CARD:filter><CARD:prop-filter name=\"FN\"/></CARD:filter></CARD:addressbook-query>";
}

// The query must carry a filter; one without tests matches every card.
std::string unfiltered_card_query_body(std::string_view attributes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<card:addressbook-query xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\">\n"
         "  <d:prop><d:getetag/><card:address-data" + std::string(attributes) + "/></d:prop>\n"
         "  <card:filter test=\"anyof\"/>\n"
         "</card:addressbook-query>";
}

}  // namespace

asio::awaitable<std::expected<DavCardDavClient, errors::DavFailure>> DavCardDavClient::connect(
    std::string base_url, std::string username, DavAuth auth, std::shared_ptr<const DavTransport> transport) {
  // The same way as for calendars, but with the CardDAV ladder and its own key for remembered
  // homes, so the two protocols of one account do not share an entry point.
  auto handle = co_await entry_point(kCardDavLadder, kCardDavHomes, *transport, base_url, username, auth);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return LadderAccess::make<DavCardDavClient>(std::move(auth), std::move(base_url), std::move(username),
                                                 std::move(*handle), std::move(transport));
}

asio::awaitable<std::expected<std::vector<DavResource>, DavReadFailure>> DavCardDavClient::get_resources(
    std::string href) const {
  // One query with its typed failure, bounded by the step's limit.
  const auto query = [this, href](std::string body)
      -> asio::awaitable<std::expected<std::vector<DavResource>, DavReadFailure>> {
    auto report = send_report(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href),
                              std::move(body), "address-data", "1");
    // rt::with_timeout is used directly because with_dav_timeout carries a DavFailure, and the
    // kind would be lost. The limit holds for each query: a refused form and its repeat may take
    // up to 240 s together.
    auto timed = co_await rt::with_timeout(std::move(report), kStepLimit, transport_->time());
    if (!timed) {
      co_return std::unexpected(DavReadFailure{DavReadFailure::Kind::timeout, 0,
                                               fmt::format("error.network.dav_timeout: carddav get_resources ({}s)", 120)});
    }
    co_return std::move(*timed);
  };
  auto read = co_await query(card_query_body(kCardDataAttributes));
  if (form_refused(read)) {
    logging::info(kLogTarget, "[CardDAV] vCard 4.0 요청 거절 — 형식 지정 없이 재요청 {}: {}", href, read.error().text);
    auto plain = co_await query(card_query_body(""));
    // The second answer replaces the first even when it failed too, so the caller sees the failure
    // of the plain request.
    read = std::move(plain);
  }
  if (!read) co_return std::unexpected(std::move(read.error()));
  // read holds a value here, so members_only returns one as well and kept can be dereferenced
  // without a test.
  auto kept = members_only(Resources(std::move(*read)), href);
  co_return std::move(*kept);
}

asio::awaitable<std::expected<MemberListing, errors::DavFailure>> DavCardDavClient::list_members(
    std::string href, std::optional<std::string> token) const {
  auto listed = co_await client::list_members(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href),
                                              href, "addressbook", std::move(token), history_);
  co_return listed;
}

asio::awaitable<std::expected<MemberListing, errors::DavFailure>> DavCardDavClient::list_members_by_propfind(std::string href) const {
  auto listed = co_await client::list_members_by_propfind(*transport_->requests, username_, auth_,
                                                          resolve_full_url(base_url_, href), href);
  co_return listed;
}

asio::awaitable<FirstToken> DavCardDavClient::first_token(std::string href) const {
  auto asked = co_await ask_first_token(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href), href);
  co_return asked;
}

asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> DavCardDavClient::multiget(
    std::string href, std::vector<std::string> members) const {
  // members is passed as a copy, since a refusal needs the same list again. The repeat moves it.
  auto read = co_await multiget_member_reads(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href),
                                             "addressbook", "address-data", members, kCardDataAttributes);
  if (form_refused(read)) {
    logging::info(kLogTarget, "[CardDAV] vCard 4.0 multiget 거절 — 형식 지정 없이 재요청 {}: {}", href, read.error().text);
    read = co_await multiget_member_reads(*transport_->requests, username_, auth_, resolve_full_url(base_url_, href),
                                          "addressbook", "address-data", std::move(members));
  }
  // The kind is needed for the test above and is dropped only here.
  co_return as_failure(std::move(read));
}

asio::awaitable<std::expected<std::optional<std::string>, errors::DavFailure>> DavCardDavClient::collection_version(
    std::string href) const {
  DavStep<std::optional<std::string>> read = [this, href] { return webdav_.collection_version(href, kCardDavNs, "addressbook"); };
  auto version = co_await with_dav_timeout("dav collection version", read, transport_->time());
  co_return version;
}

asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> fetch_carddav_resources_sanitized(
    const DavCardDavClient& client, std::string href) {
  // Differs from get_resources in its query, which has no test on FN, so a card lacking that
  // property is returned too. Failures come back as a plain DavFailure, and the collection's own
  // entry is removed at the end.
  auto read = co_await send_report(*client.transport_->requests, client.username_, client.auth_,
                                   resolve_full_url(client.base_url_, href),
                                   unfiltered_card_query_body(kCardDataAttributes), "address-data", "1");
  if (form_refused(read)) {
    read = co_await send_report(*client.transport_->requests, client.username_, client.auth_,
                                resolve_full_url(client.base_url_, href), unfiltered_card_query_body(""), "address-data",
                                "1");
  }
  co_return members_only(as_failure(std::move(read)), href);
}

namespace {

struct ListedBooks {
  std::vector<DavCollection> books;
  bool redirected = false;
};

// One listing of each address-book home: the books and their names.
asio::awaitable<std::expected<ListedBooks, errors::DavFailure>> list_book_homes(const WebDavHandle& webdav, rt::Clock& clock,
                                                                         std::vector<std::string> homes,
                                                                         CollectionVersions versions) {
  // Simpler than the calendar listing: nothing is filtered as a box, and no completeness flags are
  // kept. A failure on one home still ends the whole listing, so a short list is not taken for a
  // full one.
  ListedBooks out;
  for (const auto& home : homes) {
    const auto path = url_path(home);
    DavStep<CollectionListing> search = [&] {
      return webdav.list_collections(home, kCardDavNs, "addressbook",
                                     discovery::addressbook_listing_body(versions == CollectionVersions::Listed));
    };
    auto listed = co_await with_dav_timeout("carddav find-addressbooks", search, clock);
    if (!listed) {
      if (listed.error().timed_out) co_return std::unexpected(listed.error());
      co_return std::unexpected(errors::led_by("error.network.request_failed: ", std::move(listed.error())));
    }
    out.redirected = out.redirected || listed->redirected;
    const auto props = parse_multistatus_properties(listed->multistatus);
    logging::debug(kLogTarget, "[CardDAV] home-set PROPFIND: {} — {} 주소록 속성 조회됨", path, props.size());
    for (const auto& collection : listed->found) {
      DavCollection record;
      record.href = collection.href;
      record.etag = collection.etag;
      // Set even when the properties hold no entry for the book. The display name is then empty
      // and the name is worked out with the href alone.
      record.props_known = true;
      const auto match = props.find(collection.href);
      if (match != props.end()) record.displayname = match->second.displayname;
      record.name = resolve_collection_name(record.displayname, record.href);
      logging::debug(kLogTarget, "[CardDAV] 주소록: name={} display_name={} url={}", record.name,
                     debug_opt(record.displayname), record.href);
      out.books.push_back(std::move(record));
    }
  }
  logging::debug(kLogTarget, "[CardDAV] {} 주소록 발견", out.books.size());
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<DavCollection>, errors::DavFailure>> DavCardDavClient::discover_address_books(
    CollectionVersions versions) const {
  auto& clock = transport_->time();
  std::function<asio::awaitable<std::expected<ListedBooks, errors::DavFailure>>(const WebDavHandle&, PrincipalSets)>
      list = [&clock, versions](const WebDavHandle& webdav, PrincipalSets named) {
        // Only the homes are passed on; the CardDAV steps ask for no boxes, so that list is empty.
        // versions is captured by value, because the lambda may run twice, for the kept homes and
        // again for the ones found anew.
        return list_book_homes(webdav, clock, std::move(named.homes), versions);
      };
  const Asker asker{*transport_, base_url_, username_, auth_};
  auto listed = co_await list_known_homes(kCardDavSteps, asker, webdav_, list);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return std::move(listed->books);
}

}  // namespace brimlet::caldav::client
