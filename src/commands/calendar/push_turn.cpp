/*
 * Waits for the previous writer of a resource to finish, up to a deadline, and picks the outcome
 * an attendee answer passes on. Outcomes travel along the ticket queue: a waiter reads its
 * predecessor's and hands one to the writer after it.
 */
#include "commands/calendar/push_turn.h"

#include <variant>

#include "logging/log.h"
#include "rt/timeout.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kTurnLog = "brimlet_desktop_lib::commands::calendar::push_turn";
namespace pq = caldav::push_queue;

}  // namespace

asio::awaitable<std::expected<pq::PrevOutcome, error::IpcError>> wait_push_turn(pq::PushTicket& ticket,
                                                                               rt::Clock::time_point deadline,
                                                                               std::string label, rt::Clock& clock) {
  const auto now = clock.now();
  // A deadline already passed gives a zero limit, not a negative one: with the deadline at 5 s and
  // the clock at 8 s the limit is 0 s.
  const auto limit = deadline > now ? deadline - now : rt::Clock::duration::zero();
  auto waited = co_await rt::with_timeout(ticket.wait(), limit, clock);
  if (!waited) {
    logging::warn(kTurnLog, "[{}] 이전 쓰기가 제때 끝나지 않음 — key={}", label, ticket.key());
    co_return std::unexpected(error::IpcError::network("error.network.timeout"));
  }
  if (std::holds_alternative<pq::Moved>(*waited)) {
    logging::warn(kTurnLog, "[{}] 이전 holder 가 리소스를 다른 캘린더로 옮김 — key={}", label, ticket.key());
    ticket.set_outcome(pq::Moved{});
    co_return std::unexpected(error::IpcError::network("error.network.timeout"));
  }
  co_return std::move(*waited);
}

// A Pushed without an ETag falls through to KeepStored, as does Moved.
pq::PrevOutcome rsvp_handoff(const pq::PrevOutcome& previous) {
  if (const auto* pushed = std::get_if<pq::Pushed>(&previous); pushed != nullptr && pushed->etag)
    return pq::Pushed{pushed->etag};
  return pq::KeepStored{};
}

}  // namespace brimlet::commands::calendar
