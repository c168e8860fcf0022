#pragma once
// An edit of a Google event: saved as a dirty row with the columns only Google events have, and sent by the
// account's Google calendar push, never as a resource of its own.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "calendar/models.h"
#include "calendar/requests.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

struct GmailRecurrence {
  std::optional<std::string> rrule, exdate, rdate;
  // The request took the rule away from a series: its exceptions go with it.
  bool removed = false;
};

// A rule given as null clears the stored one with its EXDATE and RDATE lists; a rule not given keeps the stored
// one; the request's EXDATE list replaces the stored one whenever the recurrence stays.
GmailRecurrence resolve_gmail_recurrence(const brimlet::calendar::requests::UpdateEventRequest& request,
                                         const brimlet::calendar::models::Event& stored);

asio::awaitable<Checked<void>> update_event_gmail(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                  std::string account_id,
                                                  brimlet::calendar::requests::UpdateEventRequest request);

}  // namespace brimlet::commands::calendar
