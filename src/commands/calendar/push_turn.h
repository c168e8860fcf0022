#pragma once
// Waiting for one's turn in a server resource's write order, with a deadline, and what an attendee answer hands on
// to the next writer of the resource.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "caldav/push_queue.h"
#include "error/ipc_error.h"
#include "rt/clock.h"

namespace brimlet::commands::calendar {

// The predecessor's outcome once its turn ended. NETWORK "error.network.timeout" when the deadline passes first,
// and when the predecessor moved the resource away (the ticket then hands "moved" on as well).
asio::awaitable<std::expected<caldav::push_queue::PrevOutcome, error::IpcError>> wait_push_turn(
    caldav::push_queue::PushTicket& ticket, rt::Clock::time_point deadline, std::string label, rt::Clock& clock);

// An answer does not hand on the ETag of its own write (it may have been a recovered one): a known ETag of the
// predecessor passes through, anything else tells the next writer to use its own stored ETag.
caldav::push_queue::PrevOutcome rsvp_handoff(const caldav::push_queue::PrevOutcome& previous);

}  // namespace brimlet::commands::calendar
