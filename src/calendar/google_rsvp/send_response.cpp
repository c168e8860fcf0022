#include "calendar/google_rsvp/send_response.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::calendar::google_rsvp {
namespace {

constexpr std::string_view kSendLog = "brimlet_desktop_lib::calendar::google_rsvp";
using gmail::GmailError;
using Outcome = std::expected<SendOutcome, GmailError>;

std::atomic<rt::Clock*> rsvp_wait_clock{nullptr};

gmail::retry::RateRetry rsvp_rate_retry(std::string label) {
  gmail::retry::RateRetry how;
  how.tag = "GCal";
  how.label = std::move(label);
  how.clock = rsvp_wait_clock.load();
  return how;
}

}  // namespace

asio::awaitable<Outcome> send_response(const gmail::calendar::client::GoogleCalendarClient& client,
                                       std::string calendar_id, std::string event_id, std::string own_address,
                                       std::string response_status, std::optional<std::string> comment) {
  for (int pass = 1;; ++pass) {
    auto read = [&]() { return client.get_event_raw(calendar_id, event_id); };
    auto current = co_await gmail::retry::retry_rate_limited_with(rsvp_rate_retry("events.get(rsvp)"), read);
    if (!current) co_return std::unexpected(std::move(current.error()));
    auto body = answered_attendees_body(*current, own_address, response_status, comment);
    if (!body) co_return SendOutcome{body.error()};
    const auto if_match = if_match_of(*current);
    const std::string json = body->dump();
    auto write = [&]() {
      return client.patch_event_response(calendar_id, event_id, json, if_match, {{"sendUpdates", "all"}});
    };
    auto patched = co_await gmail::retry::retry_rate_limited_with(rsvp_rate_retry("events.patch(rsvp)"), write);
    if (!patched && patched.error().kind() == GmailError::Kind::http && patched.error().status() == 412 && pass < 2) {
      logging::info(kSendLog, "[GCal RSVP] If-Match 412 — 서버 최신 사본으로 한 번 더 응답: event_id={}", event_id);
      continue;
    }
    if (!patched) co_return std::unexpected(std::move(patched.error()));
    co_return SendOutcome{std::move(*patched)};
  }
}

namespace testing {
void set_rate_wait_clock(rt::Clock* clock) { rsvp_wait_clock.store(clock); }
}  // namespace testing

}  // namespace brimlet::calendar::google_rsvp
