#pragma once
// Meet conferences of Google events: who organises an event, and the Meet intent of a row turned into the body of
// its push, settled or withdrawn afterwards. Only the organiser may change an event's conference.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "calendar/google_sync/client.h"
#include "calendar/google_sync/store_calls.h"
#include "calendar/models.h"

namespace brimlet::calendar::google_sync {

// The organiser's bare address: trimmed, a leading "mailto:" (any case) removed; none when nothing is left.
std::optional<std::string> organizer_address(const std::optional<std::string>& organizer);
// Whether the account organises the event: the address equals the account e-mail or the Google calendar id.
bool known_meet_organizer(const std::optional<std::string>& organizer, std::string_view account_email,
                          std::string_view google_calendar_id);

// The row's Meet intent as the push read it; every later write of the conference columns is guarded by it.
struct ConferencePlan {
  std::optional<std::string> action, request_id;
};

// Reads the row again: a row edited since `row` was read stops the push. An 'enable' or 'disable' intent amends
// `body` ("conferenceData"), after checking that the account organises the server copy (`google_event_id`) and,
// for 'enable', that the calendar can create Meet conferences; a failed check withdraws the intent.
asio::awaitable<GResult<ConferencePlan>> prepare_conference(db::pool::PoolHandle pool,
                                                            const GoogleCalendarClient& client,
                                                            std::string google_calendar_id,
                                                            std::optional<std::string> google_event_id,
                                                            std::string account_email, const models::Event& row,
                                                            nlohmann::json& body);

// The failure record stored in place of the intent; the row stays dirty, so the rest of the change goes next.
asio::awaitable<GResult<void>> reject_conference_intent(db::pool::PoolHandle pool, const models::Event& row,
                                                        const ConferencePlan& plan);

// A write refused because of its Meet create request withdraws the intent; the error is handed back either way.
asio::awaitable<gmail::GmailError> drop_rejected_conference(gmail::GmailError error, const models::Event& row,
                                                            db::pool::PoolHandle pool, const ConferencePlan& plan,
                                                            bool body_had_create_request);

}  // namespace brimlet::calendar::google_sync
