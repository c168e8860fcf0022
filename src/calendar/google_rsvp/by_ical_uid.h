#pragma once
// The answer to an invitation known only from its mail: the event is looked up by its iCalendar UID in the
// account's writable event calendars, in their listed order, and answered in the first one that has it (one
// occurrence found among the listed items or the series' instances). The caller's `follow_up` (for the mail
// command, moving the invitation to the trash) runs only after Google accepted the answer.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "caldav/ical/records.h"
#include "calendar/google_rsvp/answer_outcome.h"
#include "calendar/google_rsvp/client_source.h"
#include "calendar/google_rsvp/send_response.h"
#include "calendar/models.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::calendar::google_rsvp {

using FollowUp = std::function<asio::awaitable<std::expected<void, error::IpcError>>()>;

// (local calendar id, Google calendar id).
using Candidate = std::pair<std::string, std::string>;
// The calendars an invitation may live in: event calendars that are writable (the default one always), in order.
std::vector<Candidate> invitation_candidates(const std::vector<models::Calendar>& calendars);

// The item of an iCalUID listing that is answered; none when the listing does not hold it. For one occurrence, the
// series item's id and start zone are handed out so that the caller can ask for the instance.
struct ListingChoice {
  std::optional<std::string> target;
  std::optional<std::string> series_id, series_zone;
};
ListingChoice choose_listed_target(const std::vector<gmail::calendar::models::GEvent>& items,
                                   const std::optional<std::string>& recurrence_id);

// The answered event and the local calendar it was found in.
struct FoundAndAnswered {
  std::string calendar_id;
  gmail::calendar::models::GEvent patched;
};
using UidOutcome = std::variant<FoundAndAnswered, RsvpReject>;
asio::awaitable<std::expected<UidOutcome, gmail::GmailError>> send_by_ical_uid(
    const GoogleCalendarClient& client, std::vector<Candidate> candidates, std::string uid,
    std::optional<std::string> recurrence_id, std::string own_address, std::string response_status,
    std::optional<std::string> comment);

asio::awaitable<std::expected<void, error::IpcError>> respond_by_ical_uid(
    db::pool::PoolHandle pool, ClientSource source, RsvpCallbacks callbacks, std::string account_id, std::string uid,
    std::optional<std::string> recurrence_id, caldav::ical::PartstatValue partstat, std::optional<std::string> comment,
    FollowUp follow_up);

}  // namespace brimlet::calendar::google_rsvp
