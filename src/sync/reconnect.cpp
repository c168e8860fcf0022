/*
 * Walks through all accounts once after a reconnection and gives each the catch-up that fits its
 * state. fan_out asks the scheduler first, then deals with the account's IDLE connection, and
 * falls back to a queue kick and a re-send when no schedule answered. The scheduler's answer for
 * the main account is remembered through the loop, since it decides afterwards whether settings
 * are swept. Accounts are handled one after another, and the failures the calls report are logged
 * without ending the loop.
 */
#include "sync/reconnect.h"
#include "sync/background.h"

#include <fmt/format.h>

#include "account/main_resolver.h"
#include "account/manager.h"
#include "logging/log.h"
#include "rt/task.h"
#include "sync/neighbours.h"

namespace brimlet::sync::reconnect {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::reconnect";

// Runs detached and may outlive fan_out, so it owns its handle, app and id.
asio::awaitable<void> retry_sends(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string id) {
  auto resent = co_await neighbours::get().retry_unreachable_sends(std::move(pool), std::move(app), id);
  if (!resent) logging::debug(kTarget, "[reconnect] account={} 재전송 생략: {}", id, resent.error());
}

}  // namespace

std::string ReconnectReport::text() const {
  return fmt::format(
      "accounts={} triggered={} rerun_queued={} push_only={} idle(reconnected={} restarted={} skipped={}) "
      "settings_swept={}",
      accounts, triggered, rerun_queued, push_only, idle_reconnected, idle_restarted, idle_skipped, settings_swept);
}

asio::awaitable<std::optional<ReconnectReport>> fan_out(FanOutContext ctx) {
  auto accounts = co_await account::manager::list_accounts(ctx.pool);
  if (!accounts) {
    logging::warn(kTarget, "[reconnect] 계정 조회 실패 — fan-out 생략: {}", accounts.error().message);
    co_return std::nullopt;
  }
  std::optional<std::string> main;
  auto found = co_await account::main_resolver::current_main(ctx.pool);
  if (!found) {
    // The rest of the fan-out does not need the main account. With main left empty no answer is
    // noted for it, and the sweep below is skipped.
    logging::warn(kTarget, "[reconnect] main 계정 조회 실패 — settings sweep 판정 생략: {}", found.error().message);
  } else {
    main = *found;
  }
  const auto& n = neighbours::get();
  ReconnectReport report;
  report.accounts = accounts->size();
  std::optional<scheduler::TriggerOutcome> main_answer;
  for (const auto& account : *accounts) {
    const auto& id = account.id;
    // Also the answer when the context has no scheduler, so every account then takes the fallback
    // path.
    auto answer = scheduler::TriggerOutcome::NoSchedule;
    if (ctx.scheduler) {
      const auto triggered = co_await ctx.scheduler->trigger_now(id);
      answer = triggered;
    }
    switch (answer) {
      case scheduler::TriggerOutcome::Triggered: ++report.triggered; break;
      case scheduler::TriggerOutcome::RerunQueued: ++report.rerun_queued; break;
      case scheduler::TriggerOutcome::NoSchedule: ++report.push_only; break;
    }
    if (main && *main == id) main_answer = answer;

    const bool gmail = account.provider == "gmail";
    // Each account adds to exactly one of the three idle counters, so with 3 accounts they sum to
    // 3. Gmail accounts count as skipped, as does every account when there is no IDLE manager.
    if (gmail || !ctx.idle) {
      ++report.idle_skipped;
    } else {
      const auto decision = co_await ctx.idle->reconnect_or_restart_decision(id);
      using Kind = mail::idle::ReconnectDecision::Kind;
      if (decision.kind == Kind::Signalled) {
        ++report.idle_reconnected;
      } else if (decision.kind == Kind::Skip) {
        logging::debug(kTarget, "[reconnect] IDLE 되살리기 생략 account={} (마지막 종료={})", id,
                       mail::idle::exit_name(decision.skipped_for));
        ++report.idle_skipped;
      } else {
        // Without a start function, or when it reports that no new task started, the account
        // counts as skipped.
        bool started = false;
        if (ctx.start_idle) {
          const bool restarted = co_await ctx.start_idle(id);
          started = restarted;
        }
        ++(started ? report.idle_restarted : report.idle_skipped);
      }
    }

    // Accounts whose schedule answered are left out, because run_sync re-sends and drains the
    // queue in its own round. The kick is awaited, while the re-send is detached so that it does
    // not hold up the next account.
    if (answer == scheduler::TriggerOutcome::NoSchedule) {
      auto kicked = co_await n.op_queue_kick(ctx.pool, ctx.app, id);
      if (!kicked) logging::debug(kTarget, "[reconnect] account={} op queue kick 생략: {}", id, kicked.error());
      rt::spawn_detached(background_executor(), retry_sends(ctx.pool, ctx.app, id), "reconnect re-send");
    }
  }
  // An empty main_answer compares unequal, so nothing is swept when the main account is unknown or
  // not in the list.
  if (main_answer == scheduler::TriggerOutcome::NoSchedule) {
    const bool swept = co_await n.settings_sweep_for_main(ctx.pool, "reconnect");
    report.settings_swept = swept;
  }
  logging::info(kTarget, "[reconnect] fan-out 완료 — {}", report.text());
  co_return report;
}

}  // namespace brimlet::sync::reconnect
