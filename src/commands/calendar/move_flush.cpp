/*
 * A move first waits here for its turn on the resource, then settles any unsent edit before the
 * server copy is touched. The flush is a loop: read the item's state, let next_move_flush_step
 * decide from that state, the last push result and the time left, then proceed, refuse, pause or
 * push. After a pause or a push the state is read again, so an edit made meanwhile is noticed.
 */
#include "commands/calendar/move_flush.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "calendar/sync/push_failure.h"
#include "logging/log.h"
#include "rt/timeout.h"

namespace brimlet::commands::calendar {
namespace {

using brimlet::calendar::sync::emit_calendar_sync_failed;

constexpr std::string_view kMoveFlushLog = "brimlet_desktop_lib::commands::calendar::move";
namespace mpq = caldav::push_queue;
using brimlet::calendar::sync::PushOutcome;

// Wraps the wait in a coroutine that with_timeout can bound. It holds only a pointer, so the
// caller's ticket has to outlive the wait.
asio::awaitable<mpq::PrevOutcome> ticket_turn(mpq::PushTicket* ticket) {
  auto previous = co_await ticket->wait();
  co_return previous;
}

// Failed is taken with std::get after the other two are ruled out; a further alternative in the
// variant would make that throw.
FlushPushResult result_of(const PushOutcome& outcome) {
  if (std::holds_alternative<PushOutcome::Pushed>(outcome.value)) return FlushPushResult::pushed;
  if (std::holds_alternative<PushOutcome::Skipped>(outcome.value)) return FlushPushResult::skipped;
  const auto& failed = std::get<PushOutcome::Failed>(outcome.value);
  return failed.conflict ? FlushPushResult::conflict : FlushPushResult::failed;
}

}  // namespace

asio::awaitable<Checked<mpq::PrevOutcome>> wait_push_turn(std::chrono::steady_clock::time_point deadline,
                                                          mpq::PushTicket& ticket, std::string label) {
  const auto now = std::chrono::steady_clock::now();
  // A deadline already past gives a wait of zero and not a negative one.
  const auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  auto timed = co_await rt::with_timeout(ticket_turn(&ticket), left);
  if (!timed) {
    logging::warn(kMoveFlushLog, "[{}] 앞 쓰기가 {} 안에 끝나지 않아 이동 거절", label, "10s");
    co_return std::unexpected(IpcError::network("error.network.timeout"));
  }
  if (std::holds_alternative<mpq::Moved>(*timed)) {
    logging::warn(kMoveFlushLog, "[{}] 앞 쓰기가 이미 이동함 — 이동 거절", label);
    // The outcome is passed on, so each later waiter in the queue learns that the resource has
    // left and does not write to its old place.
    ticket.set_outcome(mpq::Moved{});
    co_return std::unexpected(IpcError::network("error.network.timeout"));
  }
  co_return std::move(*timed);
}

asio::awaitable<Checked<void>> push_before_move(MoveFlushHooks hooks, std::chrono::nanoseconds budget,
                                                std::optional<platform::AppHandle> app, std::string kind) {
  if (budget < std::chrono::nanoseconds::zero()) budget = std::chrono::nanoseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  FlushPushResult after = FlushPushResult::none;
  std::string failure;
  while (true) {
    auto state = co_await hooks.read();
    if (!state) co_return std::unexpected(IpcError::internal(state.error()));
    // Time is looked at only between steps: a push under way is not cut short when the budget runs
    // out.
    const bool past = std::chrono::steady_clock::now() >= deadline;
    const auto step = next_move_flush_step(*state, after, past);
    if (step.kind == MoveFlushStep::Kind::proceed) {
      if (after == FlushPushResult::conflict)
        logging::warn(kMoveFlushLog, "[move] 선행 push 412 — server-wins 확정 후 서버 본을 이동");
      co_return Checked<void>{};
    }
    if (step.kind == MoveFlushStep::Kind::refuse) {
      if (step.error == "error.network.timeout") {
        logging::warn(kMoveFlushLog, "[move] 진행 중 PUT 이 {}ms 안에 끝나지 않아 이동 거절",
                      std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
      } else if (step.error.empty()) {
        // An empty error key means the text of the last failed push is the reason to give.
        logging::warn(kMoveFlushLog, "[move] 선행 push 실패 — 이동 거절(로컬 보존): {}", failure);
        co_return std::unexpected(IpcError::network(failure));
      } else if (after == FlushPushResult::conflict) {
        logging::warn(kMoveFlushLog, "[move] 선행 push 412 뒤 재편집이 남아 이동 거절(다음 재-push 가 정리)");
      }
      co_return std::unexpected(IpcError::network(std::string(step.error)));
    }
    if (step.kind == MoveFlushStep::Kind::wait) {
      // The pause keeps the loop from spinning on the database; at 250 ms, a budget of one second
      // allows about four waits.
      asio::steady_timer pause(co_await asio::this_coro::executor, kMoveFlushPoll);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    auto outcome = co_await hooks.push();
    // The failure is told before the next step is chosen, so it is out even if that step refuses
    // the move.
    notify_pre_move_push_failure(app, outcome, hooks.was_failed_transient(), kind);
    after = result_of(outcome);
    if (const auto* failed = std::get_if<PushOutcome::Failed>(&outcome.value)) failure = failed->error;
  }
}

void notify_pre_move_push_failure(const std::optional<platform::AppHandle>& app,
                                  const std::optional<PushOutcome>& outcome, bool was_failed_transient,
                                  std::string_view kind) {
  if (!outcome) return;
  const auto* failed = std::get_if<PushOutcome::Failed>(&outcome->value);
  if (!failed) return;
  // told_again gets the state from before this push, which keeps a repeated transient failure
  // distinct from a first one.
  if (!brimlet::calendar::sync::told_again(was_failed_transient, *failed)) return;
  if (app) emit_calendar_sync_failed(*app, failed->resource_id, kind, "update", failed->failure());
}

}  // namespace brimlet::commands::calendar
