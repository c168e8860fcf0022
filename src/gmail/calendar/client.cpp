/*
 * Talks to the Google Calendar API: builds urls and queries, sends requests with a bearer token,
 * and turns answers into decoded values or GmailErrors. Reads go through read_text, which
 * classifies refusals by status, and their text is then decoded. Inserts, patches and moves are
 * put together as a PreparedWrite for write_json, while delete_event makes its own request. They
 * all pass through send, which checks for cancellation before send_google_api adds the token and
 * the time limit. The connection is shared and read-only, and calendar_connection keeps one once
 * its set-up has worked.
 */
#include "gmail/calendar/client.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cstdlib>
#include <mutex>

#include "gmail/body_read.h"
#include "gmail/answer_limits.h"
#include "gmail/calendar/decode.h"
#include "gmail/calendar/text_prefix.h"
#include "gmail/retry.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "platform/http/transport.h"

namespace brimlet::gmail::calendar::client {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr const char* kCalendarClientTarget = "brimlet::gmail::calendar";

bool calendar_success(int status) { return status >= 200 && status <= 299; }

// Keeps query parameters out of error texts; without a '?' find gives npos and the whole url
// stays.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace

// Hands back a connection even when set-up fails: a refused base address or a transport that could
// not be created is recorded in setup_error. The send function is set only once everything has
// worked, so setup_error must be looked at before send is called.
std::shared_ptr<const GmailConnection> build_google_api_connection(const char* base_env, std::string_view default_base,
                                                                  std::string_view log_target, std::string_view log_tag) {
  auto made = std::make_shared<GmailConnection>();
  made->clock = &rt::system_clock();
  const char* env = std::getenv(base_env);
  // An empty variable counts as unset, and whichever address is chosen goes through the same
  // check.
  auto base = url::checked_base(env != nullptr && *env != '\0' ? std::string_view(env) : default_base);
  if (!base) {
    made->setup_error = base.error();
    return made;
  }
  // Paths are appended with their own leading slash, so a base ending in "/v3/" would otherwise
  // give "/v3//calendars".
  made->base = *base;
  while (!made->base.empty() && made->base.back() == '/') made->base.pop_back();
  const auto limit = std::chrono::duration_cast<platform::http::Millis>(kGoogleRequestLimit);
  auto transport = platform::http::HttpTransport::create(platform::http::settings_from_environment(limit, limit));
  if (!transport) {
    // Without its time limit a request could wait for ever: refuse to send rather than fall back.
    made->setup_error = "HTTP client with a 60 s limit could not be set up: " + transport.error();
    logging::error(log_target, "[{}] {}", log_tag, *made->setup_error);
    return made;
  }
  std::shared_ptr<platform::http::HttpTransport> shared = std::move(*transport);
  made->send = [shared](Request request) { return shared->send(std::move(request)); };
  return made;
}

// The lock keeps two first callers from building two connections. One with a setup_error is handed
// out but not kept, so the next call reads the environment and tries again.
std::shared_ptr<const GmailConnection> calendar_connection() {
  static std::mutex mutex;
  static std::shared_ptr<const GmailConnection> built;
  std::lock_guard lock(mutex);
  if (built) return built;
  auto made = build_google_api_connection("BRIMLET_GOOGLE_CALENDAR_URL", kDefaultCalendarBase, kCalendarClientTarget, "GCal");
  if (!made->setup_error) built = made;
  return made;
}

std::string_view send_updates_text(SendUpdates s) { return s == SendUpdates::all ? "all" : "none"; }

// 403 and 429 go on with their body, because Google uses 403 both for exceeded quotas and for
// missing rights, and the status alone does not tell them apart. 404 and 410 have kinds of their
// own here, unlike in classify_calendar_write.
GmailError classify_calendar_read(int status, std::string_view body, std::string_view url) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 401) return GmailError::of(GmailError::Kind::auth, "401 unauthorized: " + without_query(url));
  if (status == 403 || status == 429) return classify_rate_limited_or_http(code, body);
  if (status == 404) return GmailError::of(GmailError::Kind::not_found, "404 not found: " + without_query(url));
  // Google answers 410 to a sync token that is no longer valid, so a caller can tell this kind
  // from a plain 404. The message takes only the start of the body.
  if (status == 410) {
    return GmailError::of(GmailError::Kind::gone,
                          fmt::format("410 gone: {} body={}", without_query(url), first_characters(body, 300)));
  }
  return GmailError::http(code, std::string(body));
}

// Takes nothing, white space or an empty JSON object; anything else is a parse error. A body that
// does parse is named only as "a value", which keeps its content out of the message, and api just
// names the service there.
std::expected<void, GmailError> check_empty_write_answer(std::string_view body, std::string_view api) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  auto parsed = json_input::parse(body);
  if (!parsed || !parsed->is_object() || !parsed->empty()) {
    return std::unexpected(GmailError::of(GmailError::Kind::parse,
                                          fmt::format("{} delete answer is not empty: {}", api,
                                                      parsed ? "a value" : parsed.error())));
  }
  return {};
}

// The caller's auth_text becomes the whole message of a 401, so it shows which sort of write was
// refused. Statuses such as 404 or 412 come out as GmailError::http with their body, and a failed
// If-Match is seen by its 412.
GmailError classify_calendar_write(int status, std::string_view body, std::string_view auth_text) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 401) return GmailError::of(GmailError::Kind::auth, std::string(auth_text));
  if (status == 403 || status == 429) return classify_rate_limited_or_http(code, body);
  return GmailError::http(code, std::string(body));
}

GoogleCalendarClient::GoogleCalendarClient(std::string access_token, std::shared_ptr<const GmailConnection> connection)
    : access_token_(std::move(access_token)), connection_(std::move(connection)) {}

GoogleCalendarClient GoogleCalendarClient::with_cancel(rt::CancellationToken token) const {
  GoogleCalendarClient bound = *this;
  bound.cancel_ = std::move(token);
  return bound;
}

// The id is encoded as one path segment because calendar ids can hold characters such as '#',
// which would otherwise start a fragment and cut the path short.
std::string GoogleCalendarClient::events_url(std::string_view calendar_id) const {
  return connection_->base + "/calendars/" + url::encode_segment(calendar_id) + "/events";
}

// Fails only when set-up failed or no answer came: a 403 or 500 is returned as a Response for the
// caller to classify. The flag given to from_http_error tells a failure to connect from a later
// one, after which the request may have reached Google.
asio::awaitable<std::expected<Response, GmailError>> send_google_api(const GmailConnection& connection,
                                                                     const std::string& access_token, Request request) {
  if (connection.setup_error) co_return std::unexpected(GmailError::local(*connection.setup_error));
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  request.timeout = std::chrono::duration_cast<platform::http::Millis>(kGoogleRequestLimit);
  auto sent = co_await connection.send(std::move(request));
  if (!sent) {
    co_return std::unexpected(GmailError::from_http_error(
        sent.error().kind == platform::http::TransportErrorKind::connect, sent.error().text));
  }
  co_return std::move(*sent);
}

asio::awaitable<std::expected<Response, GmailError>> GoogleCalendarClient::send(Request request) const {
  // Cancellation is looked at once, before the request goes out; the token is not handed on to the
  // transport call.
  auto stopped = retry::cancelled(cancel_);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  auto sent = co_await send_google_api(*connection_, access_token_, std::move(request));
  co_return sent;
}

asio::awaitable<std::expected<std::string, GmailError>> GoogleCalendarClient::read_text(std::string base_url,
                                                                                        url::Query query) const {
  Request request;
  request.url = url::with_query(base_url, query);
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  if (calendar_success(status)) {
    // A body too large or cut short is an answer that cannot be taken, as the People and Tasks reads count it.
    auto body = co_await read_body(*answer, kRecordAnswerLimit);
    if (!body) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, body.error().text));
    co_return std::move(*body);
  }
  std::string body;
  // 401 and 404 are classified without their body, so it is not read. For other refusals an
  // unreadable body counts as empty and the status still decides.
  if (status != 401 && status != 404) {
    auto text = co_await read_body(*answer, kRefusalAnswerLimit);
    if (text) body = std::move(*text);
  }
  // The url without its query is passed on, so sync and page tokens stay out of the error text.
  co_return std::unexpected(classify_calendar_read(status, body, base_url));
}

namespace {
// Passes a read error through unchanged and turns a decoder's text into a parse error. T stands
// only in the return type, so callers must name it.
template <typename T, typename Decode>
std::expected<T, GmailError> calendar_decoded(std::expected<std::string, GmailError> text, Decode decode) {
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = decode(*text);
  if (!value) return std::unexpected(GmailError::of(GmailError::Kind::parse, value.error()));
  return std::move(*value);
}
}  // namespace

asio::awaitable<std::expected<models::GEvent, GmailError>> GoogleCalendarClient::get_event(std::string calendar_id,
                                                                                          std::string event_id) const {
  auto text = co_await read_text(events_url(calendar_id) + "/" + url::encode_segment(event_id), {});
  co_return calendar_decoded<models::GEvent>(std::move(text), decode::event);
}

// Fetches the same url as get_event but stops at the parsed JSON, so the caller gets the value as
// Google sent it and not a GEvent.
asio::awaitable<std::expected<nlohmann::json, GmailError>> GoogleCalendarClient::get_event_raw(
    std::string calendar_id, std::string event_id) const {
  auto text = co_await read_text(events_url(calendar_id) + "/" + url::encode_segment(event_id), {});
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto parsed = json_input::parse(*text);
  if (!parsed) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, "event body " + parsed.error()));
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<models::GEvent, GmailError>> GoogleCalendarClient::patch_event_response(
    std::string calendar_id, std::string event_id, std::string json, std::optional<std::string> if_match,
    url::Query query) const {
  PreparedWrite write = patch_request(calendar_id, event_id, std::move(json), std::move(if_match), std::move(query));
  auto written = co_await write_json(std::move(write));
  co_return written;
}

// Decodes what list_events_text fetched, so a caller can take the two steps apart; list_events
// does both in a row.
std::expected<models::GEventList, GmailError> event_list_answer(std::string_view body) {
  auto value = decode::event_list(body);
  if (!value) return std::unexpected(GmailError::of(GmailError::Kind::parse, value.error()));
  return std::move(*value);
}

asio::awaitable<std::expected<std::string, GmailError>> GoogleCalendarClient::list_events_text(
    std::string calendar_id, std::optional<std::string> sync_token, std::optional<std::string> time_min,
    std::optional<std::string> page_token) const {
  // With singleEvents false a recurring event comes as its series, not as separate occurrences,
  // and showDeleted lets a sync learn of removals. 250 is the most events asked for in one page.
  url::Query query{{"maxResults", "250"}, {"singleEvents", "false"}, {"showDeleted", "true"}};
  // The sync token wins when both are given, as Google refuses timeMin beside it. With neither,
  // the listing has no lower bound in time.
  if (sync_token) query.emplace_back("syncToken", *sync_token);
  else if (time_min) query.emplace_back("timeMin", *time_min);
  if (page_token) query.emplace_back("pageToken", *page_token);
  auto text = co_await read_text(events_url(calendar_id), std::move(query));
  co_return text;
}

asio::awaitable<std::expected<models::GEventList, GmailError>> GoogleCalendarClient::list_events(
    std::string calendar_id, std::optional<std::string> sync_token, std::optional<std::string> time_min,
    std::optional<std::string> page_token) const {
  auto text = co_await list_events_text(std::move(calendar_id), std::move(sync_token), std::move(time_min),
                                        std::move(page_token));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return event_list_answer(*text);
}

// Fetches one page of a series' occurrences, cancelled ones included; original_start narrows it to
// the occurrence first planned for that moment. The caller asks for further pages with page_token.
asio::awaitable<std::expected<models::GEventList, GmailError>> GoogleCalendarClient::list_instances(
    std::string calendar_id, std::string event_id, std::optional<std::string> original_start,
    std::optional<std::string> page_token) const {
  url::Query query{{"maxResults", "250"}, {"showDeleted", "true"}};
  if (original_start) query.emplace_back("originalStart", *original_start);
  if (page_token) query.emplace_back("pageToken", *page_token);
  auto text =
      co_await read_text(events_url(calendar_id) + "/" + url::encode_segment(event_id) + "/instances", std::move(query));
  co_return calendar_decoded<models::GEventList>(std::move(text), decode::event_list);
}

// Takes no page token, so one call gives at most 250 events. The answer is a list because a series
// and its changed occurrences share one iCalUID.
asio::awaitable<std::expected<models::GEventList, GmailError>> GoogleCalendarClient::list_events_by_ical_uid(
    std::string calendar_id, std::string uid) const {
  url::Query query{{"iCalUID", uid}, {"maxResults", "250"}};
  auto text = co_await read_text(events_url(calendar_id), std::move(query));
  co_return calendar_decoded<models::GEventList>(std::move(text), decode::event_list);
}

asio::awaitable<std::expected<models::CalendarListResponse, GmailError>> GoogleCalendarClient::calendar_list(
    std::optional<std::string> page_token) const {
  url::Query query{{"maxResults", "250"}};
  if (page_token) query.emplace_back("pageToken", *page_token);
  auto text = co_await read_text(connection_->base + "/users/me/calendarList", std::move(query));
  co_return calendar_decoded<models::CalendarListResponse>(std::move(text), decode::calendar_list);
}

// Only puts the request together. With if_match the write holds just for that ETag: Google answers
// 412 when the event has changed since.
PreparedWrite GoogleCalendarClient::patch_request(std::string_view calendar_id, std::string_view event_id,
                                                  std::string json, std::optional<std::string> if_match,
                                                  url::Query query) const {
  return PreparedWrite{"PATCH", events_url(calendar_id) + "/" + url::encode_segment(event_id), std::move(query),
                       std::move(json), std::move(if_match)};
}

asio::awaitable<std::expected<models::GEvent, GmailError>> GoogleCalendarClient::write_json(PreparedWrite write) const {
  Request request;
  request.method = write.method;
  request.url = url::with_query(write.url, write.query);
  // A body goes out as JSON and wins over empty_body. The latter sends zero bytes with an explicit
  // length, for a POST that has nothing to say in its body; with neither, no body is set.
  if (write.body) {
    request.body = std::move(*write.body);
    request.headers.push_back({"Content-Type", "application/json"});
  } else if (write.empty_body) {
    request.body = std::string();
    request.headers.push_back({"Content-Length", "0"});
  }
  if (write.if_match) request.headers.push_back({"If-Match", *write.if_match});
  // An insert or a move sent twice is made twice (or answers 404/409 for what did land): the HTTP library resends
  // a request by itself when a reused connection turns out dead before the answer, so these go out once, alone.
  request.fresh_connection = write.method == "POST";
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  // The status is known before the body is read, so an event may take up to 16 MiB and a refusal
  // only 256 KiB.
  const auto body_limit = calendar_success(status) ? kRecordAnswerLimit : kRefusalAnswerLimit;
  auto body = co_await read_body(*answer, body_limit);
  if (calendar_success(status)) {
    // The write was accepted even though its answer could not be read, so this is reported as an
    // HTTP error and not as the parse error that read_text gives.
    if (!body) co_return std::unexpected(GmailError::from_http_error(false, body.error().text));
    co_return calendar_decoded<models::GEvent>(std::move(*body), decode::event);
  }
  co_return std::unexpected(
      classify_calendar_write(status, body ? std::string_view(*body) : std::string_view(), "401 unauthorized (write)"));
}

asio::awaitable<std::expected<models::GEvent, GmailError>> GoogleCalendarClient::insert_event(std::string calendar_id,
                                                                                             std::string json,
                                                                                             SendUpdates updates) const {
  // Without conferenceDataVersion=1 Google ignores conference data in the JSON. There is no
  // If-Match, as no stored event exists yet to compare with.
  PreparedWrite write{"POST", events_url(calendar_id),
                      {{"sendUpdates", std::string(send_updates_text(updates))}, {"conferenceDataVersion", "1"}},
                      std::move(json), std::nullopt};
  auto done = co_await write_json(std::move(write));
  co_return done;
}

asio::awaitable<std::expected<models::GEvent, GmailError>> GoogleCalendarClient::patch_event(
    std::string calendar_id, std::string event_id, std::string json, std::optional<std::string> if_match,
    SendUpdates updates) const {
  // Fields missing from json stay as they are at Google, since PATCH changes only what it is
  // given.
  auto write = patch_request(calendar_id, event_id, std::move(json), std::move(if_match),
                             {{"sendUpdates", std::string(send_updates_text(updates))}, {"conferenceDataVersion", "1"}});
  auto done = co_await write_json(std::move(write));
  co_return done;
}

asio::awaitable<std::expected<models::GEvent, GmailError>> GoogleCalendarClient::move_event(
    std::string calendar_id, std::string event_id, std::string destination) const {
  // Path and query already name both calendars, so no JSON is sent; the last value sets
  // empty_body. Guests get no mail about the move.
  PreparedWrite write{"POST", events_url(calendar_id) + "/" + url::encode_segment(event_id) + "/move",
                      {{"destination", destination}, {"sendUpdates", "none"}}, std::nullopt, std::nullopt, true};
  auto done = co_await write_json(std::move(write));
  co_return done;
}

asio::awaitable<std::expected<void, GmailError>> GoogleCalendarClient::delete_event(std::string calendar_id,
                                                                                    std::string event_id,
                                                                                    std::optional<std::string> if_match,
                                                                                    SendUpdates updates) const {
  Request request;
  request.method = "DELETE";
  request.url = url::with_query(events_url(calendar_id) + "/" + url::encode_segment(event_id),
                                {{"sendUpdates", std::string(send_updates_text(updates))}});
  if (if_match) request.headers.push_back({"If-Match", *if_match});
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  if (calendar_success(status)) {
    // Google answers a deletion with no body; one that is more than an empty object is not that answer.
    auto text = co_await read_body(*answer, kRefusalAnswerLimit);
    if (!text) co_return std::unexpected(GmailError::from_http_error(false, text.error().text));
    co_return check_empty_write_answer(*text, "Calendar");
  }
  // An event that is already gone counts as deleted, so repeating a deletion whose answer was lost
  // still succeeds.
  if (status == 404 || status == 410) co_return std::expected<void, GmailError>{};
  std::string body;
  // If the refusal cannot be read, body stays empty and the status alone decides.
  auto text = co_await read_body(*answer, kRefusalAnswerLimit);
  if (text) body = std::move(*text);
  co_return std::unexpected(classify_calendar_write(status, body, "401 unauthorized (delete)"));
}

}  // namespace brimlet::gmail::calendar::client
