#pragma once
// The answer of a stored event of a Google calendar: which Google event is patched for the chosen scope (the
// series, or one occurrence found locally or among the server's instances), the send, and the local row written
// only once Google accepted. Nothing is queued: a failed answer leaves every row as it was.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "caldav/ical/records.h"
#include "calendar/google_rsvp/answer_outcome.h"
#include "calendar/google_rsvp/client_source.h"
#include "calendar/models.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "gmail/calendar/models.h"

namespace brimlet::calendar::google_rsvp {

// One occurrence, named by the RECURRENCE-ID text as the events table keeps it.
struct RsvpThis {
  std::string recurrence_id;
};
struct RsvpAll {};
using RsvpScope = std::variant<RsvpThis, RsvpAll>;
std::string debug_form(const RsvpScope& scope);

// The row answered for the series, and the exception row carrying a one-occurrence answer.
struct RsvpAnswer {
  std::string event_id;
  std::optional<std::string> exception_event_id;
};

asio::awaitable<std::expected<RsvpAnswer, error::IpcError>> respond_event(
    db::pool::PoolHandle pool, ClientSource source, RsvpCallbacks callbacks, std::string account_id,
    std::string event_id, RsvpScope scope, caldav::ical::PartstatValue partstat, std::optional<std::string> comment);

// The undeleted master of the event's series; the event itself when it is no occurrence or has no master.
asio::awaitable<std::expected<models::Event, error::IpcError>> series_row(db::pool::PoolHandle pool,
                                                                          models::Event event);

// The answered Google instance as a new local exception row, the series re-expanded over the account's window;
// the saved row's id, or none when the instance cannot be mapped, saved or read back (left to the next sync).
asio::awaitable<std::optional<std::string>> save_new_exception(db::pool::PoolHandle pool, std::string account_id,
                                                               models::Event answered_from,
                                                               gmail::calendar::models::GEvent patched);

}  // namespace brimlet::calendar::google_rsvp
