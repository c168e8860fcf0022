/*
 * Asks a CalDAV server when one attendee is busy and returns the periods, or an error string that
 * starts with an error.network key. fetch_free_busy builds the URL and the XML body with the two
 * public helpers, adds the credentials, sends a REPORT and reads the whole answer before it judges
 * the status. Nothing is kept between calls.
 */
#include "caldav/client/free_busy.h"

#include <fmt/format.h>

#include "caldav/client/log_target.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/errors.h"
#include "caldav/ical/text_input.h"
#include "logging/log.h"

namespace brimlet::caldav::client {
namespace {

constexpr std::size_t kFreeBusyAnswerLimit = 4 * 1024 * 1024;

// Bytes that may stand in a URL path segment stay as they are and the rest become "%" and two hex
// digits, so a "/" or "?" in the address cannot end the segment: "a/b@x" gives "a%2Fb@x".
std::string free_busy_segment(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An address of dots alone has its dots encoded too, since a bare ".." segment is read as a step
  // up the path: ".." gives "%2E%2E". An empty address gives an empty segment.
  bool only_dots = !address.empty();
  for (const char c : address) only_dots = only_dots && c == '.';
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F.
  for (const unsigned char c : address) {
    const bool keep = !only_dots && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                     c == '-' || c == '.' || c == '_' || c == '~' || c == '@' || c == '!' || c == '$' ||
                                     c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
                                     c == ',' || c == ';' || c == '=' || c == ':');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string free_busy_url(std::string_view base_url, std::string_view address) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/dav/calendars/user/" + free_busy_segment(address) + "/";
}

std::string build_free_busy_body(calendar::tz::Instant start, calendar::tz::Instant end) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<C:free-busy-query xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
      "  <C:time-range start=\"{}\" end=\"{}\"/>\n"
      "</C:free-busy-query>",
      ical::format_compact_utc(start), ical::format_compact_utc(end));
}

// `connection` and `credentials` are held by reference and must outlive the awaited call; the
// address is the coroutine's own copy.
asio::awaitable<std::expected<std::vector<ical::FreeBusyPeriod>, std::string>> fetch_free_busy(
    const DavConnection& connection, const DavCredentials& credentials, std::string address,
    calendar::tz::Instant start, calendar::tz::Instant end) {
  const std::string url = free_busy_url(credentials.base_url, address);
  logging::debug(kLogTarget, "[CalDAV free-busy-query] url={} attendee={} range={}/{}", url, address,
                 ical::format_compact_utc(start), ical::format_compact_utc(end));
  platform::http::Request request;
  request.method = "REPORT";
  request.url = url;
  request.headers = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}};
  request.body = build_free_busy_body(start, end);
  request = apply_auth(std::move(request), credentials.email, credentials.auth);
  if (connection.setup_error) co_return std::unexpected("error.network.request_failed: " + *connection.setup_error);
  auto answer = co_await connection.send(std::move(request));
  if (!answer) co_return std::unexpected("error.network.request_failed: " + answer.error().text);
  const int status = answer->status();
  // The body is read before the status is looked at, so a broken read is reported as
  // response_parse_failed even when the status was an error.
  auto body = co_await answer->read_all(kFreeBusyAnswerLimit);
  if (!body) co_return std::unexpected("error.network.response_parse_failed: " + body.error().text);
  if (status < 200 || status > 299)
    co_return std::unexpected("error.network.request_failed: free-busy-query HTTP " + errors::status_text(status));
  logging::trace(kLogTarget, "[CalDAV free-busy-query] response body=\n{}", *body);
  if (!ical::has_vfreebusy(*body))
    co_return std::unexpected(fmt::format("error.network.response_parse_failed: free-busy-query HTTP {} without VFREEBUSY",
                                          status));
  co_return ical::parse_vfreebusy(*body);
}

}  // namespace brimlet::caldav::client
