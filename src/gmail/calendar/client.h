#pragma once
// The Google Calendar v3 client of one account: one request per call, the bearer token on each, a 60 s limit
// each, ids percent-encoded into the path and query values form-encoded. No retry and no paging here: callers
// wrap calls in the rate-limited retry and follow "nextPageToken" themselves. The token is never logged.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gmail/calendar/models.h"
#include "gmail/client.h"
#include "gmail/error.h"
#include "gmail/url.h"
#include "rt/cancellation.h"

namespace brimlet::gmail::calendar::client {

inline constexpr std::string_view kDefaultCalendarBase = "https://www.googleapis.com/calendar/v3";
inline constexpr std::chrono::seconds kGoogleRequestLimit{60};

// The program's connection to the Calendar API: BRIMLET_GOOGLE_CALENDAR_URL when set, else the default base.
// A base or HTTP client that cannot be set up makes every call a local error (nothing is ever sent without
// its time limit).
std::shared_ptr<const GmailConnection> calendar_connection();
// A Google API connection: the base from `base_env` if set (checked), else `default_base`; a transport with the
// 60 s limit, or a setup error when none can be made (logged under `log_target`).
std::shared_ptr<const GmailConnection> build_google_api_connection(const char* base_env, std::string_view default_base,
                                                                  std::string_view log_target, std::string_view log_tag);
// One request over such a connection: never sent when the connection could not be set up; the bearer token and the
// 60 s limit added; a failed exchange as the error the caller classifies (connect failures apart).
asio::awaitable<std::expected<platform::http::Response, GmailError>> send_google_api(
    const GmailConnection& connection, const std::string& access_token, platform::http::Request request);

enum class SendUpdates { all, none };
std::string_view send_updates_text(SendUpdates s);

// A write not yet sent or authorised.
struct PreparedWrite {
  std::string method, url;
  url::Query query;
  std::optional<std::string> body;
  std::optional<std::string> if_match;
  bool empty_body = false;  // Content-Length: 0
};

class GoogleCalendarClient {
 public:
  explicit GoogleCalendarClient(std::string access_token,
                                std::shared_ptr<const GmailConnection> connection = calendar_connection());
  GoogleCalendarClient with_cancel(rt::CancellationToken token) const;
  const std::optional<rt::CancellationToken>& cancel_token() const noexcept { return cancel_; }
  const std::string& base() const noexcept { return connection_->base; }

  asio::awaitable<std::expected<models::GEvent, GmailError>> get_event(std::string calendar_id,
                                                                      std::string event_id) const;
  // The event as the server keeps it, every member kept (an answer edits the server's copy, not a mapped one).
  asio::awaitable<std::expected<nlohmann::json, GmailError>> get_event_raw(std::string calendar_id,
                                                                          std::string event_id) const;
  asio::awaitable<std::expected<models::GEvent, GmailError>> patch_event_response(std::string calendar_id,
                                                                                 std::string event_id, std::string json,
                                                                                 std::optional<std::string> if_match,
                                                                                 url::Query query) const;
  asio::awaitable<std::expected<models::GEventList, GmailError>> list_events(
      std::string calendar_id, std::optional<std::string> sync_token, std::optional<std::string> time_min,
      std::optional<std::string> page_token) const;
  // The same page's answer as text, for a caller that decodes it itself (event_list_answer).
  asio::awaitable<std::expected<std::string, GmailError>> list_events_text(
      std::string calendar_id, std::optional<std::string> sync_token, std::optional<std::string> time_min,
      std::optional<std::string> page_token) const;
  asio::awaitable<std::expected<models::GEventList, GmailError>> list_instances(
      std::string calendar_id, std::string event_id, std::optional<std::string> original_start,
      std::optional<std::string> page_token) const;
  asio::awaitable<std::expected<models::GEventList, GmailError>> list_events_by_ical_uid(std::string calendar_id,
                                                                                        std::string uid) const;
  asio::awaitable<std::expected<models::CalendarListResponse, GmailError>> calendar_list(
      std::optional<std::string> page_token) const;

  asio::awaitable<std::expected<models::GEvent, GmailError>> insert_event(std::string calendar_id, std::string json,
                                                                         SendUpdates send) const;
  PreparedWrite patch_request(std::string_view calendar_id, std::string_view event_id, std::string json,
                              std::optional<std::string> if_match, url::Query query) const;
  asio::awaitable<std::expected<models::GEvent, GmailError>> patch_event(std::string calendar_id,
                                                                        std::string event_id, std::string json,
                                                                        std::optional<std::string> if_match,
                                                                        SendUpdates send) const;
  asio::awaitable<std::expected<models::GEvent, GmailError>> write_json(PreparedWrite write) const;
  asio::awaitable<std::expected<void, GmailError>> delete_event(std::string calendar_id, std::string event_id,
                                                                std::optional<std::string> if_match,
                                                                SendUpdates send) const;
  asio::awaitable<std::expected<models::GEvent, GmailError>> move_event(std::string calendar_id,
                                                                       std::string event_id,
                                                                       std::string destination) const;

 private:
  std::string events_url(std::string_view calendar_id) const;
  asio::awaitable<std::expected<std::string, GmailError>> read_text(std::string url, url::Query query) const;
  asio::awaitable<std::expected<platform::http::Response, GmailError>> send(platform::http::Request request) const;

  std::string access_token_;
  std::shared_ptr<const GmailConnection> connection_;
  std::optional<rt::CancellationToken> cancel_;
};

// The error of a refused read: 401 auth, 403/429 rate limit or service disabled, 404 not found, 410 gone with
// the first 300 characters of the body, else the status with the body.
GmailError classify_calendar_read(int status, std::string_view body, std::string_view url);
// Writes and deletes: 401 auth with `auth_text`, 403/429 as reads, everything else the status with the body.
GmailError classify_calendar_write(int status, std::string_view body, std::string_view auth_text);
// A deletion's 2xx answer (Calendar, Tasks): empty or an empty JSON object; anything else is a parse failure.
std::expected<void, GmailError> check_empty_write_answer(std::string_view body, std::string_view api);
// An events listing's answer decoded as list_events decodes it: a body that does not decode is a parse error.
std::expected<models::GEventList, GmailError> event_list_answer(std::string_view body);

}  // namespace brimlet::gmail::calendar::client
