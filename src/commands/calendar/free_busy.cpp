// Attendees' busy times for the event editor: one free-busy-query per address on the account's own server, at
// most eight at once, answered in the order asked. An attendee whose lookup failed is marked unknown, never free.
#include <nlohmann/json.hpp>

#include <deque>

#include "caldav/client/credentials.h"
#include "ascii/ascii.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/free_busy.h"
#include "calendar/storage/mappers.h"
#include "calendar/sync/pass.h"
#include "commands/calendar/free_busy.h"
#include "config/rfc3339.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kFreeBusyCmdLog = "brimlet_desktop_lib::commands::calendar::free_busy";
using FreeBusyLookup = std::expected<std::vector<caldav::ical::FreeBusyPeriod>, std::string>;

// Each lookup runs as its own spawned task, so it takes its address by value and shares ownership
// of the connection and credentials. References into the caller's frame could dangle if the caller
// ended first.
asio::awaitable<FreeBusyLookup> free_busy_lookup(std::shared_ptr<const caldav::client::DavConnection> connection,
                                                  std::shared_ptr<const caldav::client::DavCredentials> creds,
                                                  std::string address, brimlet::calendar::tz::Instant start,
                                                  brimlet::calendar::tz::Instant end) {
  auto periods = co_await caldav::client::fetch_free_busy(*connection, *creds, std::move(address), start, end);
  co_return periods;
}

}  // namespace

std::string_view fbtype_text(std::string_view type) {
  // Upper-casing first makes the match ignore case: "busy-tentative" gives "busy_tentative". Plain
  // "BUSY" has no branch of its own and reaches the last return.
  const std::string upper = ascii::upper(type);
  if (upper == "FREE") return "free";
  if (upper == "BUSY-UNAVAILABLE") return "busy_unavailable";
  if (upper == "BUSY-TENTATIVE") return "busy_tentative";
  return "busy";
}

// Validates the account and the range, opens the connection, then runs the lookups through a
// sliding window. Errors up to the connection fail the whole request; after that, a failing lookup
// only marks its own attendee.
asio::awaitable<Checked<nlohmann::ordered_json>> fetch_free_busy(
    db::pool::PoolHandle pool, brimlet::calendar::requests::FetchFreeBusyRequestDto request) {
  logging::debug(kFreeBusyCmdLog, "[IPC] caldav_fetch_free_busy: account_id={} emails={} range={}..{}",
                 request.account_id, request.emails.size(), request.range_start, request.range_end);
  auto known = co_await ensure_account_known(pool, request.account_id);
  if (!known) co_return std::unexpected(std::move(known.error()));
  // Answered before the range is parsed, so a request without addresses gets an empty array even
  // if its range is malformed.
  if (request.emails.empty()) co_return nlohmann::ordered_json::array();
  const auto start = config::rfc3339::parse_bounded(request.range_start);
  if (!start)
    co_return std::unexpected(IpcError::validation_with_detail("error.validation.invalid_range_start",
                                                               "not an RFC 3339 date-time: " + request.range_start));
  const auto end = config::rfc3339::parse_bounded(request.range_end);
  if (!end)
    co_return std::unexpected(IpcError::validation_with_detail("error.validation.invalid_range_end",
                                                               "not an RFC 3339 date-time: " + request.range_end));
  // Start must be strictly earlier: 09:00 to 09:00 is refused just like a reversed range.
  if (!(*start < *end)) co_return std::unexpected(IpcError::validation("error.validation.range_end_before_start"));
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, request.account_id,
                                                                caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  auto transport = brimlet::calendar::sync::current_transport();
  auto client = co_await caldav::client::DavCalDavClient::connect(creds->base_url, creds->email, creds->auth, transport);
  if (!client) co_return std::unexpected(IpcError::network(client.error().text));
  // Both ends are cut down to whole seconds, so 09:00:00.900 becomes 09:00:00.
  const auto from = std::chrono::floor<std::chrono::seconds>(*start);
  const auto to = std::chrono::floor<std::chrono::seconds>(*end);
  // One immutable copy serves all the tasks, and the last one holding it frees it.
  auto shared_creds = std::make_shared<const caldav::client::DavCredentials>(*creds);

  // A window of at most eight lookups in flight; each finished head makes room for the next address.
  constexpr std::size_t kInFlight = 8;
  // Handles are queued in request order, the oldest at the front. Joining from the front is what
  // lets results be paired with addresses by index.
  std::deque<rt::TaskHandle<FreeBusyLookup>> running;
  std::size_t next = 0;
  // Call it only while `next` is below the number of addresses, since it indexes the list
  // unchecked.
  auto start_next = [&] {
    running.push_back(rt::spawn(free_busy_lookup(transport->requests, shared_creds, request.emails[next], from, to)));
    ++next;
  };
  while (next < request.emails.size() && running.size() < kInFlight) start_next();

  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::size_t total = 0, unknown = 0;
  // On entering round i the queue holds the lookups for addresses i up to next - 1, so its front
  // belongs to address i and it is never empty. With ten addresses, 0 to 7 start before the loop,
  // joining 0 starts 8, joining 1 starts 9, and the remaining rounds only drain the queue.
  for (std::size_t i = 0; i < request.emails.size(); ++i) {
    auto handle = std::move(running.front());
    running.pop_front();
    auto joined = co_await handle.join();
    // Refilled before the result is looked at, so a failed lookup frees its slot just like a
    // successful one. A slow head delays the next start even if later lookups are done, which
    // keeps the limit without extra bookkeeping.
    if (next < request.emails.size()) start_next();
    nlohmann::ordered_json entry{{"email", request.emails[i]}, {"intervals", nlohmann::ordered_json::array()},
                                 {"unknown", false}};
    // Two layers can fail: the outer one is the task itself, the inner one the lookup's own
    // answer. Both leave the intervals empty with `unknown` true, so the editor can tell this from
    // an attendee who has no busy periods.
    if (!joined) {
      logging::error(kFreeBusyCmdLog, "[IPC] caldav_fetch_free_busy: attendee={} join error: {} — unknown 처리",
                     request.emails[i], joined.error().what());
      entry["unknown"] = true;
    } else if (!*joined) {
      logging::warn(kFreeBusyCmdLog, "[IPC] caldav_fetch_free_busy: attendee={} 실패 — unknown 표시: {}",
                    request.emails[i], joined->error());
      entry["unknown"] = true;
    } else {
      for (const auto& period : **joined) {
        entry["intervals"].push_back(nlohmann::ordered_json{{"start", brimlet::calendar::storage::format_utc_z(period.start)},
                                                            {"end", brimlet::calendar::storage::format_utc_z(period.end)},
                                                            {"fbtype", fbtype_text(period.type)}});
        ++total;
      }
    }
    // The counters serve only the closing log line; the answer carries the flag per attendee.
    if (entry["unknown"].get<bool>()) ++unknown;
    out.push_back(std::move(entry));
  }
  logging::info(kFreeBusyCmdLog, "[IPC] caldav_fetch_free_busy: 완료 — attendees={} intervals={} unknown={}",
                out.size(), total, unknown);
  co_return out;
}

}  // namespace brimlet::commands::calendar
