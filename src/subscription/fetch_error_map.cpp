/*
 * Translates a failed feed download into the error the UI receives. map_fetch_error works in three
 * steps: the failure kind picks a message key and a detail text, a log line is written with the
 * URL reduced for the invalid URL kind, and the kind is looked at again to choose between a
 * validation and a network error. HTTP failures pass through http_status_text, which adds a phrase
 * from a fixed table when there is one.
 */
#include "subscription/fetch_error_map.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace brimlet::subscription::manager {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::subscription::manager";
constexpr const char* kFetchFailed = "error.calendar.subscription_fetch_failed";

// nullptr tells http_status_text to print the bare number, so 418 gives "418".
const char* feed_reason_phrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

}  // namespace

std::string http_status_text(int status) {
  const char* phrase = feed_reason_phrase(status);
  return phrase ? fmt::format("{} {}", status, phrase) : std::to_string(status);
}

error::IpcError map_fetch_error(ics_fetcher::FetchError error) {
  using ics_fetcher::FetchErrorKind;
  // The general key holds unless the URL or its scheme is at fault; the other kinds differ in the
  // detail alone.
  std::string key = kFetchFailed;
  std::string detail;
  switch (error.kind) {
    case FetchErrorKind::InvalidUrl:
      key = "error.calendar.subscription_invalid_url";
      detail = "invalid url: " + error.text;
      break;
    case FetchErrorKind::SchemeUnsupported:
      key = "error.calendar.subscription_scheme_unsupported";
      detail = "scheme not supported: " + error.text;
      break;
    case FetchErrorKind::Dns: detail = "dns resolve failed: " + error.text; break;
    case FetchErrorKind::Http: detail = "http " + http_status_text(error.status); break;
    case FetchErrorKind::ContentType: detail = "content-type rejected: " + error.text; break;
    case FetchErrorKind::TooLarge: detail = fmt::format("size too large: {} bytes", error.bytes); break;
    case FetchErrorKind::Redirect: detail = "redirect blocked: " + error.text; break;
    case FetchErrorKind::Request: detail = "request failed: " + error.text; break;
    case FetchErrorKind::Decompression: detail = "content-encoding not handled: " + error.text; break;
    case FetchErrorKind::Blocked: detail = "address blocked: " + error.text; break;
  }
  // An invalid URL's detail repeats the URL, whose path may hold a private token: the log shows its shape only.
  const std::string logged =
      error.kind == FetchErrorKind::InvalidUrl ? "invalid url: " + ics_fetcher::feed_url_for_log(error.text) : detail;
  // Logging must come before the return below, which moves key and detail away. variant is the
  // enumerator's number, so reordering FetchErrorKind changes what the log shows.
  logging::warn(kTarget, "[subscription/map_fetch_error] variant={} i18n_key={} detail={}",
                static_cast<int>(error.kind), key, logged);
  // An address the user gave that names no feed this program may fetch is their input refused; everything else is
  // what the network or the feed's server answered.
  switch (error.kind) {
    // Blocked is a validation error but keeps the general fetch key, so the key alone does not
    // tell it from a network failure.
    case FetchErrorKind::InvalidUrl:
    case FetchErrorKind::SchemeUnsupported:
    case FetchErrorKind::Blocked: return error::IpcError::validation_with_detail(std::move(key), std::move(detail));
    default: return error::IpcError::network_with_detail(std::move(key), std::move(detail));
  }
}

}  // namespace brimlet::subscription::manager
