#pragma once
// What a move of an event or todo waits for and does before it moves the server resource: its turn in the
// resource's write order (within the move's deadline), and a push of an unsent local edit to the old location, so
// the server copy that moves is the one the user sees. The decision of each step is a pure function over the
// item's push state, the outcome of the flush push and the time left.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "caldav/push_queue.h"
#include "calendar/sync/repush.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/move_flush_step.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

// The previous holder's outcome once the turn came; NETWORK "error.network.timeout" when it did not come before the
// deadline, or when the previous holder already moved the resource away (that outcome is kept for the next one).
asio::awaitable<Checked<caldav::push_queue::PrevOutcome>> wait_push_turn(std::chrono::steady_clock::time_point deadline,
                                                                         caldav::push_queue::PushTicket& ticket,
                                                                         std::string label);

struct MoveFlushHooks {
  // Reads the item's push state now; a pending record is kept for `push`.
  std::function<asio::awaitable<std::expected<MovePushStateKind, std::string>>()> read;
  // Pushes the kept pending record to the old location.
  std::function<asio::awaitable<brimlet::calendar::sync::PushOutcome>()> push;
  // Whether the kept pending record stood in "failed_transient" before.
  std::function<bool()> was_failed_transient;
};
inline constexpr std::chrono::milliseconds kMoveFlushPoll{250};
asio::awaitable<Checked<void>> push_before_move(MoveFlushHooks hooks, std::chrono::nanoseconds budget,
                                                std::optional<platform::AppHandle> app, std::string kind);

// A failed flush push tells the web UI as the pass tells it (`told_again`): an edit the refusal ends is never lost unsaid.
void notify_pre_move_push_failure(const std::optional<platform::AppHandle>& app,
                                  const std::optional<brimlet::calendar::sync::PushOutcome>& outcome,
                                  bool was_failed_transient, std::string_view kind);

}  // namespace brimlet::commands::calendar
