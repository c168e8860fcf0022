/*
 * Lists the members of a DAV collection with their ETags and fetches member data in batches. A
 * listing is asked for by a sync-collection REPORT, a query REPORT or a PROPFIND, all sent through
 * send_for_answer and read by parse_member_listing. list_members chooses the order of these forms
 * from the token and the history mode, and moves from one to the next by the flags in
 * ListingError. ask_first_token makes a single sync request and sorts its outcome, while the
 * multiget functions go through send_report. No state is kept between calls.
 */
#include "caldav/client/member_listing.h"

#include <algorithm>

#include "caldav/client/dav_clients.h"
#include "caldav/client/log_target.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/client/xml_reader.h"
#include "caldav/errors.h"
#include "logging/log.h"

namespace brimlet::caldav::client {
namespace {

// Strips the four characters XML counts as white space. The result is a view into `s` and lives no
// longer than that text.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found" -> 404; 0 when unreadable.
int status_code(std::string_view line) {
  line = trim_space(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int code = 0;
  // Looks at no more than three characters after the first space. In "HTTP/1.1 200 OK" the space
  // is at 8, so 9 to 11 are read and give 200; a non-digit among them makes the whole line
  // unreadable.
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// A listing that failed: `refused` when the server answered with an error status (it does not offer this form, or
// not with this token), so that the next form may be tried; a broken or unreadable answer is not a refusal.
struct ListingError {
  std::string text;
  bool refused = false;
  bool answered = false;  // an answer came (`status`), whatever became of its reading
  int status = 0;

  // The status travels only with a refusal: an answer that came and could not be read is no server's verdict.
  errors::DavFailure failure() && { return {refused ? status : 0, std::move(text)}; }
};

// The status is not judged here, so ask_first_token can still read the body of an error answer.
struct Answered {
  int status = 0;
  std::string text;
};

// One listing request and its whole answer, whatever its status.
asio::awaitable<std::expected<Answered, ListingError>> send_for_answer(const DavConnection& connection,
                                                                      std::string_view email, const DavAuth& auth,
                                                                      std::string method, std::string url,
                                                                      std::string depth, std::string body) {
  // `answered` and `refused` both stay false, so no other listing form is tried over a connection
  // that was never set up.
  if (connection.setup_error) co_return std::unexpected(ListingError{*connection.setup_error});
  platform::http::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"Depth", depth}, {"Content-Type", "application/xml; charset=utf-8"}};
  request.body = std::move(body);
  auto answer = co_await connection.send(apply_auth(std::move(request), email, auth));
  if (!answer) co_return std::unexpected(ListingError{"error.network.request_failed: " + answer.error().text});
  auto text = co_await answer->read_all(kMultistatusAnswerLimit);
  if (!text)
    co_return std::unexpected(
        ListingError{"error.network.response_parse_failed: " + text.error().text, false, true, answer->status()});
  co_return Answered{answer->status(), utf8_lossy(*text)};
}

// Lets 2xx answers through, 207 among them, and turns any other status into a refusal that carries
// the status. That flag is what allows list_members to try its next form.
asio::awaitable<std::expected<std::string, ListingError>> send_listing(const DavConnection& connection,
                                                                      std::string_view email, const DavAuth& auth,
                                                                      std::string method, std::string url,
                                                                      std::string depth, std::string body) {
  auto answered = co_await send_for_answer(connection, email, auth, method, std::move(url), std::move(depth),
                                           std::move(body));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  const int status = answered->status;
  if (status < 200 || status > 299)
    co_return std::unexpected(
        ListingError{"error.network.request_failed: " + method + " HTTP " + errors::status_text(status), true, true,
                     status});
  co_return std::move(answered->text);
}

// parse_member_listing returns this text when the collection's own entry has status 507, and
// list_by_sync compares against it to tell that case from unreadable XML. Both sides must go on
// using the constant.
constexpr std::string_view kCutShort = "error.network.request_failed: member listing cut short (507)";

// The request goes to `url`, while `collection_href` is what the entries are compared with to find
// the collection's own one. Without a token the server is asked for the whole collection.
asio::awaitable<std::expected<MemberListing, ListingError>> list_by_sync(const DavConnection& connection,
                                                                        std::string_view email, const DavAuth& auth,
                                                                        std::string url, std::string collection_href,
                                                                        std::optional<std::string> token) {
  auto text = co_await send_listing(connection, email, auth, "REPORT", url, "1", sync_collection_body(token));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto listing = parse_member_listing(*text, collection_href);
  // A report cut short counts as refused, so another form may be tried; unreadable XML does not.
  // The status stays 0 in both cases, so failure() reports no server status.
  if (!listing) co_return std::unexpected(ListingError{listing.error(), listing.error() == kCutShort});
  // Without a token to start from next time the answer is no sync report: treat it as not offered.
  if (!listing->sync_token)
    co_return std::unexpected(ListingError{"error.network.response_parse_failed: sync report without a sync-token", true});
  // When true, the members are just the changes since the token, removals included, and a member
  // that is absent is unchanged, not gone.
  listing->since_token = token.has_value();
  logging::debug(kLogTarget, "[DAV] sync-collection {} since_token={} → {} 건", url, listing->since_token,
                 listing->members.size());
  co_return listing;
}

asio::awaitable<std::expected<MemberListing, ListingError>> list_by_propfind(const DavConnection& connection,
                                                                            std::string_view email, const DavAuth& auth,
                                                                            std::string url, std::string collection_href) {
  auto text = co_await send_listing(connection, email, auth, "PROPFIND", url, "1", member_etags_propfind_body());
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto listing = parse_member_listing(*text, collection_href);
  // Not marked as refused, even when cut short, so list_members returns this error and tries no
  // further form.
  if (!listing) co_return std::unexpected(ListingError{listing.error()});
  // An answer that does not speak of the collection is no listing of it: taking it as one would find it empty.
  if (!listing->names_collection)
    co_return std::unexpected(ListingError{"error.network.response_parse_failed: PROPFIND answer without the collection"});
  // A PROPFIND lists every member as it is: a token or a removal in it is nothing to build on.
  listing->sync_token.reset();
  std::erase_if(listing->members, [](const CollectionMember& m) { return m.removed; });
  logging::debug(kLogTarget, "[DAV] PROPFIND members {} → {} 건", url, listing->members.size());
  co_return listing;
}

// Every member's ETag by the query of `kind`. Its answer never names the collection, so a listing by it is marked
// for the caller to confirm one that lacks most of what the store holds.
asio::awaitable<std::expected<MemberListing, ListingError>> list_by_query(const DavConnection& connection,
                                                                         std::string_view email, const DavAuth& auth,
                                                                         std::string url, std::string collection_href,
                                                                         std::string_view kind) {
  auto text = co_await send_listing(connection, email, auth, "REPORT", url, "1", member_etags_query_body(kind));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto listing = parse_member_listing(*text, collection_href);
  // `answered` is set so that query_replaceable lets a PROPFIND take over from a query answer that
  // could not be read or was cut short.
  if (!listing) co_return std::unexpected(ListingError{listing.error(), false, true});
  // A query lists members as they are: a token or a removal in it is nothing to build on.
  listing->sync_token.reset();
  std::erase_if(listing->members, [](const CollectionMember& m) { return m.removed; });
  listing->by_query = true;
  logging::debug(kLogTarget, "[DAV] {}-query members {} → {} 건", kind, url, listing->members.size());
  co_return listing;
}

// Whether the PROPFIND may stand in for a failed query (refused, unreadable, cut short): not for a request that got
// no answer (the PROPFIND would meet the same network) nor for a 401, whose credentials must be reloaded first.
bool query_replaceable(const ListingError& error) { return error.answered && error.status != 401; }

}  // namespace

// An empty sync-token element asks for an initial sync, which reports all members. Level 1 keeps
// the report to the collection's direct members, and asking for getetag alone keeps their data out
// of it.
std::string sync_collection_body(const std::optional<std::string>& token) {
  return "<D:sync-collection xmlns:D=\"DAV:\"><D:sync-token>" + escape_xml_text(token.value_or("")) +
         "</D:sync-token><D:sync-level>1</D:sync-level><D:prop><D:getetag/></D:prop></D:sync-collection>";
}

// The resourcetype is asked for so that parse_member_listing can tell a nested collection from a
// member and leave it out.
std::string member_etags_propfind_body() {
  return "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><D:resourcetype/></D:prop></D:propfind>";
}

// Any kind other than "calendar" gets the address book query.
std::string member_etags_query_body(std::string_view kind) {
  // A calendar object always holds a VCALENDAR. A card filter of no tests must be "allof": some servers take the
  // default "anyof" of nothing as matching no card.
  if (kind == "calendar")
    return "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><D:getetag/></D:prop>"
           "<C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter></C:calendar-query>";
  return "<C:addressbook-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/></D:prop>"
         "<C:filter test=\"allof\"/></C:addressbook-query>";
}

// `kind` becomes part of the element name, as in "C:calendar-multiget". `data_attributes` is
// pasted unescaped right after the data element's name, so it must be empty or start with a space
// and be written as XML attributes.
std::string multiget_body(std::string_view kind, const std::vector<std::string>& hrefs,
                          std::string_view data_attributes) {
  const bool calendar = kind == "calendar";
  const std::string ns = calendar ? "urn:ietf:params:xml:ns:caldav" : "urn:ietf:params:xml:ns:carddav";
  const std::string data = calendar ? "C:calendar-data" : "C:address-data";
  std::string body = "<C:" + std::string(kind) + "-multiget xmlns:D=\"DAV:\" xmlns:C=\"" + ns +
                     "\"><D:prop><D:getetag/><" + data + std::string(data_attributes) + "/></D:prop>";
  // Escaped because an href may hold "&", which would otherwise break the XML.
  for (const auto& href : hrefs) body += "<D:href>" + escape_xml_text(href) + "</D:href>";
  return body + "</C:" + std::string(kind) + "-multiget>";
}

// Reads the XML in one pass. Start tags choose where the following text goes, a closing propstat
// decides on its ETag, and a closing response decides whether its entry becomes a member. An XML
// error drops the whole listing, so a caller does not get part of one.
std::expected<MemberListing, std::string> parse_member_listing(std::string_view document,
                                                               std::string_view collection_href) {
  // The collection's href and each entry's href both go through decoded_path before they are
  // compared.
  const auto own = decoded_path(collection_href);
  MemberListing out;
  XmlPullReader reader(document, true);
  struct Entry {
    std::string href, etag;
    int response_status = 0;
    bool collection = false;
  } entry;
  std::string status_text_of_propstat;
  // Names the field the next text belongs to. Any end tag sets it back to none, so white space
  // between elements is dropped.
  enum class Capture { none, href, etag, response_status, propstat_status, token } capture = Capture::none;
  // `href_taken` makes the first href of a response the one that counts. An href inside a propstat
  // belongs to a property value and is passed over.
  bool in_response = false, in_propstat = false, in_resourcetype = false, href_taken = false;
  // The ETag waits here until its propstat closes, because the status that decides whether it
  // counts usually follows the properties.
  std::string propstat_etag;
  for (;;) {
    auto event = reader.next();
    if (event.kind == XmlEvent::Kind::error)
      return std::unexpected("error.network.response_parse_failed: member listing XML: " + event.text);
    if (event.kind == XmlEvent::Kind::eof) break;
    const auto name = local_name(event.name);
    const bool start = event.kind == XmlEvent::Kind::start;
    const bool opens = start || event.kind == XmlEvent::Kind::empty;
    if (opens) {
      if (name == "response") {
        // Starts from a blank entry so that the ETag or status of the previous response cannot
        // carry over.
        entry = Entry{};
        in_response = true;
        href_taken = false;
      } else if (!in_response && name == "sync-token") {
        // Text is captured for a start tag alone. An empty element has no text or end tag of its
        // own, so capturing there would take in whatever text came next. An empty sync-token thus
        // leaves the listing without a token.
        capture = start ? Capture::token : Capture::none;
      } else if (in_response && name == "href" && !href_taken && !in_propstat) {
        capture = start ? Capture::href : Capture::none;
      } else if (in_response && name == "propstat") {
        in_propstat = true;
        propstat_etag.clear();
        status_text_of_propstat.clear();
      } else if (in_propstat && name == "getetag") {
        capture = start ? Capture::etag : Capture::none;
      } else if (in_propstat && name == "resourcetype") {
        // An empty resourcetype has no end tag to clear the flag, so it must not set it.
        in_resourcetype = start;
      } else if (in_resourcetype && name == "collection") {
        entry.collection = true;
      } else if (name == "status" && start) {
        // The same element name serves two levels: inside a propstat it speaks of the properties,
        // outside it of the whole response, which is how a sync report marks a removed member.
        capture = in_propstat ? Capture::propstat_status : Capture::response_status;
      }
      continue;
    }
    if (event.kind == XmlEvent::Kind::text || event.kind == XmlEvent::Kind::cdata) {
      switch (capture) {
        // The href and the ETag are appended because the text of one element can arrive as several
        // text and CDATA events.
        case Capture::href: entry.href += event.text; break;
        case Capture::etag: propstat_etag += event.text; break;
        case Capture::response_status: entry.response_status = status_code(event.text); break;
        case Capture::propstat_status: status_text_of_propstat += event.text; break;
        case Capture::token: out.sync_token = std::string(trim_space(event.text)); break;
        case Capture::none: break;
      }
      continue;
    }
    // An end tag.
    if (capture == Capture::href) href_taken = true;
    capture = Capture::none;
    if (name == "resourcetype") in_resourcetype = false;
    if (name == "propstat" && in_propstat) {
      // An ETag counts only from a propstat the server answered 200 for.
      const int code = status_code(status_text_of_propstat);
      // A status that is missing or unreadable (0) is accepted along with 200 to 299. A propstat
      // with 404 leaves entry.etag as an earlier propstat of the same response set it.
      if ((code == 0 || (code >= 200 && code < 300)) && !propstat_etag.empty()) entry.etag = propstat_etag;
      in_propstat = false;
    }
    if (name == "response" && in_response) {
      in_response = false;
      const std::string href(trim_space(entry.href));
      if (href.empty()) continue;
      const bool own_entry = decoded_path(href) == own;
      out.names_collection = out.names_collection || own_entry;
      // A 507 on the collection itself means the server left members out. Returning what did
      // arrive would make the others look absent, so the listing fails. A 507 on a single member
      // just skips that member further down.
      if (entry.response_status == 507 && own_entry)
        return std::unexpected(std::string(kCutShort));
      // The collection itself, nested collections and hrefs with a trailing "/" are not members.
      if (own_entry || entry.collection || href.ends_with('/')) continue;
      CollectionMember member;
      member.href = href;
      // 404 marks the member as removed and it carries no ETag. The PROPFIND and query listings
      // erase such members afterwards; the sync listing keeps them.
      if (entry.response_status == 404) {
        member.removed = true;
      } else if (entry.response_status != 0 && (entry.response_status < 200 || entry.response_status > 299)) {
        // Another error status says nothing sure about the member, so it is left out instead of
        // being reported as removed.
        continue;
      } else if (!entry.etag.empty()) {
        // A member without a usable ETag is still listed, with member.etag left at its default.
        member.etag = entry.etag;
      }
      out.members.push_back(std::move(member));
    }
  }
  return out;
}

// `connection`, `email`, `auth` and `kind` are references or views, so what they refer to must
// live until the coroutine ends. `url`, `collection_href` and `token` are its own copies.
asio::awaitable<std::expected<MemberListing, errors::DavFailure>> list_members(const DavConnection& connection,
                                                                       std::string_view email, const DavAuth& auth,
                                                                       std::string url, std::string collection_href,
                                                                       std::string_view kind,
                                                                       std::optional<std::string> token,
                                                                       HistoryListing history) {
  // With a token the changes are asked for first, whatever the history mode. A refusal falls
  // through to the full listings below, which start without the token.
  if (token) {
    auto changes = co_await list_by_sync(connection, email, auth, url, collection_href, token);
    if (changes) co_return std::move(*changes);
    // A network failure or an unreadable answer ends the call here, since it does not show that
    // the token is unusable.
    if (!changes.error().refused) co_return std::unexpected(std::move(changes.error()).failure());
    // An expired token, or a server that stopped keeping them: list everything instead.
    logging::info(kLogTarget, "[DAV] sync-collection (토큰) 거절 {} — 전체 목록으로: {}", url, changes.error().text);
  }
  // This mode wants a sync listing or nothing. On a refusal it returns a listing without members
  // and without a token, and that must not be read as an empty collection.
  if (history == HistoryListing::TokenOnly) {
    auto all = co_await list_by_sync(connection, email, auth, url, collection_href, std::nullopt);
    if (all) co_return std::move(*all);
    if (!all.error().refused) co_return std::unexpected(std::move(all.error()).failure());
    logging::info(kLogTarget, "[DAV] sync-collection 미지원/거절 {} — 토큰 없음: {}", url, all.error().text);
    co_return MemberListing{};
  }
  // Tries the query, then a PROPFIND, and a sync without a token last. Neither of the first two
  // returns a token, so a listing from them leaves the history still to be asked for.
  if (history == HistoryListing::Deferred) {
    auto queried = co_await list_by_query(connection, email, auth, url, collection_href, kind);
    if (queried) co_return std::move(*queried);
    // A query answered with 403 goes on to the PROPFIND; a 401, or a request that got no answer,
    // is returned as the error.
    if (!query_replaceable(queried.error())) co_return std::unexpected(std::move(queried.error()).failure());
    logging::info(kLogTarget, "[DAV] {}-query ETag 목록 실패 {} — PROPFIND 로: {}", kind, url, queried.error().text);
    auto listed = co_await list_by_propfind(connection, email, auth, url, collection_href);
    if (listed) co_return std::move(*listed);
    // From the PROPFIND on, an error status alone leads to the next form. An answer that cannot be
    // read, or that does not name the collection, ends the call.
    if (!listed.error().refused) co_return std::unexpected(std::move(listed.error()).failure());
    logging::info(kLogTarget, "[DAV] PROPFIND ETag 목록 거절 {} — sync-collection 으로: {}", url, listed.error().text);
    auto all = co_await list_by_sync(connection, email, auth, url, collection_href, std::nullopt);
    if (!all) co_return std::unexpected(std::move(all.error()).failure());
    co_return std::move(*all);
  }
  // Otherwise the sync report comes first because it also brings a token for the next pass; the
  // PROPFIND that replaces it on a refusal brings none.
  auto all = co_await list_by_sync(connection, email, auth, url, collection_href, std::nullopt);
  if (all) co_return std::move(*all);
  if (!all.error().refused) co_return std::unexpected(std::move(all.error()).failure());
  logging::info(kLogTarget, "[DAV] sync-collection 미지원/거절 {} — PROPFIND ETag 목록으로: {}", url, all.error().text);
  auto listed = co_await list_by_propfind(connection, email, auth, url, collection_href);
  if (!listed) co_return std::unexpected(std::move(listed.error()).failure());
  co_return std::move(*listed);
}

// Sorts an error status into none_kept (no sync tokens to be had), temporary (worth asking again)
// and refused (everything else, such as 401 or 404). The body matters for a 403 alone.
FirstToken::Kind first_token_refusal(int status, std::string_view body) {
  using Kind = FirstToken::Kind;
  // 501 has to be caught here, before the next test takes every status from 500 up as temporary.
  if (status == 405 || status == 501) return Kind::none_kept;
  if (status >= 500 || status == 408 || status == 425 || status == 429) return Kind::temporary;
  if (status != 403) return Kind::refused;
  // The precondition is an element of the DAV: namespace inside the answer's DAV:error, whatever its prefix.
  XmlPullReader reader(body, true);
  // Counts the open elements, so the root is met at depth 0 and its children at depth 1. For an
  // error element holding supported-report, the root sets in_error and raises the depth to 1, and
  // the child then gives none_kept. The same name nested deeper does not count.
  int depth = 0;
  bool in_error = false;
  for (;;) {
    auto event = reader.next();
    // An empty body, one that is not XML, or one that names neither precondition leaves the 403 a
    // plain refusal.
    if (event.kind == XmlEvent::Kind::eof || event.kind == XmlEvent::Kind::error) return Kind::refused;
    const bool opens = event.kind == XmlEvent::Kind::start || event.kind == XmlEvent::Kind::empty;
    if (opens) {
      const bool dav = event.namespace_uri == "DAV:";
      const auto name = local_name(event.name);
      if (depth == 0) in_error = dav && name == "error";
      else if (depth == 1 && in_error && dav && (name == "supported-report" || name == "valid-sync-token"))
        return Kind::none_kept;
      // An empty element has no end tag to lower the depth again, so it must not raise it.
      if (event.kind == XmlEvent::Kind::start) ++depth;
    } else if (event.kind == XmlEvent::Kind::end) {
      --depth;
    }
  }
}

// Makes one sync request without a token and tries no other form. Failures come back inside
// FirstToken as a kind, a status and a text, not as an unexpected value.
asio::awaitable<FirstToken> ask_first_token(const DavConnection& connection, std::string_view email,
                                            const DavAuth& auth, std::string url, std::string collection_href) {
  using Kind = FirstToken::Kind;
  auto answered = co_await send_for_answer(connection, email, auth, "REPORT", url, "1", sync_collection_body(std::nullopt));
  // Covers a request without an answer, where the status is 0, and an answer whose body could not
  // be read, where it is the answer's own.
  if (!answered) co_return FirstToken{Kind::temporary, {}, answered.error().status, std::move(answered.error().text)};
  const int status = answered->status;
  if (status < 200 || status > 299) {
    co_return FirstToken{first_token_refusal(status, answered->text), {}, status,
                         "error.network.request_failed: REPORT HTTP " + errors::status_text(status)};
  }
  auto listing = parse_member_listing(answered->text, collection_href);
  // A report cut short ends up here as well: refused, with the 2xx status of the answer around it.
  if (!listing) co_return FirstToken{Kind::refused, {}, status, std::move(listing.error())};
  if (!listing->sync_token) co_return FirstToken{Kind::none_kept, {}, status, "sync report without a sync-token"};
  logging::debug(kLogTarget, "[DAV] sync-collection {} 첫 토큰 → {} 건", url, listing->members.size());
  // The listing goes along with its token, since the token stands for the state these members
  // describe.
  co_return FirstToken{Kind::token, std::move(*listing), status, {}};
}

// The PROPFIND form alone, with no fallback. The failure carries a status when the server refused,
// and 0 otherwise.
asio::awaitable<std::expected<MemberListing, errors::DavFailure>> list_members_by_propfind(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url,
    std::string collection_href) {
  auto listed = co_await list_by_propfind(connection, email, auth, std::move(url), std::move(collection_href));
  if (!listed) co_return std::unexpected(std::move(listed.error()).failure());
  co_return std::move(*listed);
}

// Sends the batches one after another and joins the results in that order. The first batch that
// fails ends the call, and what earlier batches brought is dropped. With no hrefs nothing is sent
// and the result is empty.
asio::awaitable<std::expected<std::vector<DavResource>, DavReadFailure>> multiget_member_reads(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url,
    std::string_view kind, std::string data_element, std::vector<std::string> hrefs, std::string_view data_attributes) {
  std::vector<DavResource> out;
  for (std::size_t at = 0; at < hrefs.size(); at += kMultigetBatch) {
    // The last batch may be shorter: kMultigetBatch + 1 hrefs make two requests, the second with a
    // single href.
    const auto end = std::min(hrefs.size(), at + kMultigetBatch);
    const std::vector<std::string> batch(hrefs.begin() + static_cast<std::ptrdiff_t>(at),
                                         hrefs.begin() + static_cast<std::ptrdiff_t>(end));
    // `url` and `data_element` are passed without a move because the next batch needs them again.
    auto read = co_await send_report(connection, email, auth, url, multiget_body(kind, batch, data_attributes),
                                     data_element, "1");
    if (!read) co_return std::unexpected(std::move(read.error()));
    for (auto& r : *read) out.push_back(std::move(r));
  }
  co_return out;
}

// The same read as multiget_member_reads, with its failure reduced to the DavFailure that the
// listing functions also return.
asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> multiget_members(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url,
    std::string_view kind, std::string data_element, std::vector<std::string> hrefs, std::string_view data_attributes) {
  auto read = co_await multiget_member_reads(connection, email, auth, std::move(url), kind, std::move(data_element),
                                             std::move(hrefs), data_attributes);
  if (!read) co_return std::unexpected(read.error().failure());
  co_return std::move(*read);
}

}  // namespace brimlet::caldav::client
