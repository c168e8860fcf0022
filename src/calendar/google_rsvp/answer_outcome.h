#pragma once
// The small pieces every Google answer shares: the user's own address, Google's word for the answer, the callbacks
// the command layer hands in, and the errors an answer ends with.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "caldav/ical/records.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "gmail/error.h"

namespace brimlet::calendar::google_rsvp {

// `notify` tells the windows the account's calendar changed; `kick_sync` starts its Google push and pull.
struct RsvpCallbacks {
  std::function<void()> notify;
  std::function<void()> kick_sync;
};

inline constexpr std::string_view kNoGoogleId = "Google event id 없음(서버 미반영 일정)";

// The account's e-mail address; the account read's error unchanged.
asio::awaitable<std::expected<std::string, error::IpcError>> account_email(db::pool::PoolHandle pool,
                                                                           std::string account_id);
// "accepted", "declined" or "tentative".
std::string response_status_of(caldav::ical::PartstatValue partstat);
// NETWORK "error.calendar.rsvp_send_failed" with the error's display text.
error::IpcError send_failed(const gmail::GmailError& error);

}  // namespace brimlet::calendar::google_rsvp
