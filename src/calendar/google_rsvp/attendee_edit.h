#pragma once
// What a Google answer changes in the server's copy of the event: only the user's own entry of the attendee list
// (the one Google marks "self", else the first whose address matches in ASCII case) takes the response status and a
// trimmed comment. The organiser does not answer their own meeting.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::calendar::google_rsvp {

enum class RsvpReject { SelfNotInAttendees, Organizer, EventNotFound };

// {"attendees": the copied list with the own entry answered}.
std::expected<nlohmann::json, RsvpReject> answered_attendees_body(const nlohmann::json& event,
                                                                  std::string_view own_address,
                                                                  std::string_view response_status,
                                                                  const std::optional<std::string>& comment);
// The If-Match value of the copy: its "etag" when that is a string.
std::optional<std::string> if_match_of(const nlohmann::json& event);

// VALIDATION "error.calendar.self_not_in_attendees" (detail the address, or "organizer"); NOT_FOUND
// "error.calendar.event_not_found" for an event found nowhere.
error::IpcError reject_to_ipc(RsvpReject reject, std::string_view own_address);

}  // namespace brimlet::calendar::google_rsvp
