#pragma once
// The attendees of an event the user writes become addresses the compose window suggests, like the recipients
// of sent mail: the account's own address, rooms, resources and repeats left out.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/models.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

using LearnedAddress = std::pair<std::string, std::optional<std::string>>;

// In the request's order, the first spelling of each address kept.
std::vector<LearnedAddress> attendees_to_learn(const std::vector<brimlet::calendar::models::EventAttendee>& attendees,
                                               const std::optional<std::string>& own_address);

asio::awaitable<std::optional<std::string>> account_self_email_for_attendee_learning(db::pool::PoolHandle pool,
                                                                                     std::string account_id);
// Returns at once; the suggestion store is written in the background, and the web UI told only when it stored some.
void spawn_collect_event_attendees(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                   std::string account_id,
                                   const std::vector<brimlet::calendar::models::EventAttendee>& attendees,
                                   std::optional<std::string> own_address);

}  // namespace brimlet::commands::calendar
