/*
 * Runs the calendar, contact and task synchronisation of one account in sequence and collects what
 * became of each domain. run_pim_sync reads the account's profile, picks the Google or the DAV
 * branch and hands each permitted domain to run_domain, which calls the operation from the
 * neighbour table and writes the result into a shared PimSyncOutcome. The token is checked again
 * between domains, and those not yet entered are then recorded as cancelled. Callers either await
 * the round and log the outcome themselves or use spawn_pim_sync, which does both in the
 * background.
 */
#include "sync/pim_round.h"
#include "sync/background.h"

#include <nlohmann/json.hpp>

#include "account/provisioning.h"
#include "account/sync_profile.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/neighbours.h"
#include "sync/sync_error.h"

namespace brimlet::sync::scheduler {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::scheduler";
using account::manager::SyncDomain;

void emit_scopes(const std::optional<platform::AppHandle>& app, const std::vector<std::string_view>& scopes,
                 std::string_view account_id) {
  // Without an app handle there is no one to notify; the round still does its work and records its
  // outcome.
  if (!app) return;
  for (auto scope : scopes)
    platform::emit_scoped_on_handle_with(*app, scope, std::string(account_id), nlohmann::json::object());
}

// One step of the round. The label is more than log text: run_domain compares it to choose the log
// line and the sync-target step, and it ends up in the outcome lists. A label that run_domain does
// not know gets the contacts line.
struct Domain {
  std::string_view label;
  // A reference into the neighbour table, which is never destroyed, so it stays valid while the
  // operation is suspended.
  const neighbours::DomainOp& op;
  std::vector<std::string_view> scopes;  // emitted on success and on failure, in this order
};

// The reference parameters belong to the frame of run_pim_sync, which awaits this call directly.
// Spawning it as a task of its own would leave them dangling once that frame ends.
asio::awaitable<void> run_domain(db::pool::PoolHandle pool, const std::string& account_id,
                                 const std::optional<platform::AppHandle>& app, const rt::CancellationToken& token,
                                 const Domain& domain, PimSyncOutcome& outcome) {
  auto result = co_await domain.op(pool, account_id, app, token);
  // A failure is recorded and the coroutine returns normally, which is what lets the caller go on
  // to the next domain.
  if (!result) {
    emit_and_record_pim_err(app, outcome, domain.label, domain.scopes, account_id, result.error());
    co_return;
  }
  const auto& c = *result;
  if (domain.label == "google calendar") {
    logging::info(kTarget, "[Scheduler] account={} google calendar sync 완료: 캘린더 {} · 이벤트 {}", account_id,
                  c.collections, c.items);
  } else if (domain.label == "google contacts") {
    logging::info(kTarget, "[Scheduler] account={} google contacts sync 완료: 주소록 {} · 연락처 {}", account_id,
                  c.collections, c.items);
  } else if (domain.label == "google tasks") {
    logging::info(kTarget, "[Scheduler] account={} google tasks sync 완료: 목록 {} · 할일 {}", account_id,
                  c.collections, c.items);
  } else if (domain.label == "calendar") {
    logging::debug(kTarget, "[Scheduler] account={} calendar sync 완료: 캘린더 {} · 이벤트 {} · 할일 {}", account_id,
                   c.collections, c.items, c.todos);
  } else {
    logging::debug(kTarget, "[Scheduler] account={} contacts sync 완료: 주소록 {} · 연락처 {}", account_id,
                   c.collections, c.items);
  }
  emit_scopes(app, domain.scopes, account_id);
  // Only the CalDAV pass carries the label "calendar"; the Google one is "google calendar" and
  // never gets here. The settings event is sent without an account, and the push needs a handle,
  // so without an app neither happens.
  if (domain.label == "calendar" && c.targets_changed && app) {
    platform::emit_scoped_on_handle_with(*app, "settings", std::nullopt, nlohmann::json::object());
    co_await neighbours::get().queue_sync_targets_push(*app, account_id, "scheduler/calendar-sync-targets");
  }
  outcome.succeeded.emplace_back(domain.label);
}

}  // namespace

// The pairs hold the error first and the label second, while the text puts the label first:
// ("timeout", "calendar") and ("refused", "contacts") become "calendar: timeout · contacts:
// refused".
std::string join_failures(const PimSyncOutcome& outcome) {
  std::string out;
  for (const auto& [error, label] : outcome.failed) {
    if (!out.empty()) out += " · ";
    out += label + ": " + error;
  }
  return out;
}

void PimSyncOutcome::log_summary(std::string_view account_id, std::string_view reason) const {
  if (failed.empty()) return;
  const auto joined = join_failures(*this);
  // A cancelled domain is enough to make the failure partial: one failed and one cancelled is a
  // warning, while two failed and nothing else is an error.
  if (!succeeded.empty() || !cancelled.empty()) {
    logging::warn(kTarget, "[{}] account={} PIM sync 부분 실패 — 성공 {} · 취소 {} · 실패 {}: {}", reason, account_id,
                  succeeded.size(), cancelled.size(), failed.size(), joined);
  } else {
    logging::error(kTarget, "[{}] account={} PIM sync 전 도메인 실패 ({}개): {}", reason, account_id, failed.size(),
                   joined);
  }
}

void PimSyncOutcome::record_remaining_cancelled(std::string_view account_id,
                                                const std::vector<std::pair<std::string, bool>>& remaining) {
  for (const auto& [label, would_run] : remaining) {
    // A domain that is switched off or has no server support would not have run anyway, so the
    // stop did not cancel it.
    if (!would_run) continue;
    logging::debug(kTarget, "[Scheduler] account={} {} sync 취소됨 (계정 정지 — 도메인 진입 전)", account_id, label);
    cancelled.push_back(label);
  }
}

void emit_and_record_pim_err(const std::optional<platform::AppHandle>& app, PimSyncOutcome& outcome,
                             std::string_view label, const std::vector<std::string_view>& scopes,
                             std::string_view account_id, const std::string& error) {
  // Cancellation arrives as an ordinary error text, so it has to be recognised before anything is
  // emitted or counted as failed. A stopped account therefore causes neither a reload nor a
  // warning here.
  if (provider::is_cancelled_text(error)) {
    logging::debug(kTarget, "[Scheduler] account={} {} sync 취소됨 (계정 정지)", account_id, label);
    outcome.cancelled.emplace_back(label);
    return;
  }
  // The web UI reloads whatever the domain stored before it failed.
  emit_scopes(app, scopes, account_id);
  logging::warn(kTarget, "[Scheduler] account={} {} sync 실패 (격리, 계속): {}", account_id, label, error);
  outcome.failed.emplace_back(error, std::string(label));
}

asio::awaitable<PimSyncOutcome> run_pim_sync(db::pool::PoolHandle pool, std::string account_id,
                                             std::optional<platform::AppHandle> app, rt::CancellationToken token) {
  PimSyncOutcome outcome;
  // The profile has not been read yet, so it is unknown which domains would have run; the outcome
  // stays empty and log_summary prints nothing for it.
  if (token.is_cancelled()) {
    logging::debug(kTarget, "[Scheduler] account={} PIM fan-out 취소됨 (계정 정지 — 진입 전)", account_id);
    co_return outcome;
  }
  auto profile = co_await account::manager::get_sync_profile(pool, account_id);
  if (!profile) {
    logging::warn(kTarget, "[Scheduler] account={} PIM gate 조회 불가(계정 없음), 생략", account_id);
    co_return outcome;
  }
  // A domain runs only when the account's own switch and the policy both permit it. The three
  // answers are taken once, so a setting changed during the round takes effect in the next one.
  const auto effective = [&](SyncDomain d) { return profile->enabled(d) && profile->allowed(d); };
  const bool calendar = effective(SyncDomain::Calendar);
  const bool contacts = effective(SyncDomain::Contacts);
  const bool tasks = effective(SyncDomain::Tasks);
  const auto& n = neighbours::get();

  if (profile->provider == "gmail") {
    if (calendar) {
      const Domain d{"google calendar", n.google_calendar, {"calendar"}};
      co_await run_domain(pool, account_id, app, token, d, outcome);
    } else {
      logging::debug(kTarget, "[Scheduler] account={} google calendar sync 생략 — {}", account_id,
                     profile->skip_reason(SyncDomain::Calendar));
    }
    // The domain that just ran has already recorded its own result, so only the later ones are
    // listed here. The same holds for each check further down.
    if (token.is_cancelled()) {
      outcome.record_remaining_cancelled(account_id, {{"google contacts", contacts}, {"google tasks", tasks}});
      co_return outcome;
    }
    if (contacts) {
      const Domain d{"google contacts", n.google_contacts, {"contacts"}};
      co_await run_domain(pool, account_id, app, token, d, outcome);
    } else {
      logging::debug(kTarget, "[Scheduler] account={} google contacts sync 생략 — {}", account_id,
                     profile->skip_reason(SyncDomain::Contacts));
    }
    if (token.is_cancelled()) {
      outcome.record_remaining_cancelled(account_id, {{"google tasks", tasks}});
      co_return outcome;
    }
    if (tasks) {
      const Domain d{"google tasks", n.google_tasks, {"todo", "calendar"}};
      co_await run_domain(pool, account_id, app, token, d, outcome);
    } else {
      logging::debug(kTarget, "[Scheduler] account={} google tasks sync 생략 — {}", account_id,
                     profile->skip_reason(SyncDomain::Tasks));
    }
    co_return outcome;
  }

  const auto dav = co_await account::provisioning::dav_capability(pool, profile->email);
  const bool run_calendar = dav.caldav && (calendar || tasks);
  const bool run_contacts = dav.carddav && contacts;
  // The capability lookup may suspend, so the account can have been stopped in the meantime.
  if (token.is_cancelled()) {
    outcome.record_remaining_cancelled(account_id, {{"calendar", run_calendar}, {"contacts", run_contacts}});
    co_return outcome;
  }
  if (run_calendar) {
    const Domain d{"calendar", n.caldav, {"calendar", "todo"}};
    co_await run_domain(pool, account_id, app, token, d, outcome);
  } else if (dav.caldav) {
    logging::debug(kTarget, "[Scheduler] account={} calendar/todo sync 생략 — calendar:{} / todo:{}", account_id,
                   profile->skip_reason(SyncDomain::Calendar), profile->skip_reason(SyncDomain::Tasks));
  } else {
    logging::debug(kTarget, "[Scheduler] account={} calendar/todo sync 생략 — CalDAV capability 없음", account_id);
  }
  if (token.is_cancelled()) {
    outcome.record_remaining_cancelled(account_id, {{"contacts", run_contacts}});
    co_return outcome;
  }
  if (run_contacts) {
    const Domain d{"contacts", n.carddav, {"contacts"}};
    co_await run_domain(pool, account_id, app, token, d, outcome);
  } else if (dav.carddav) {
    logging::debug(kTarget, "[Scheduler] account={} contacts sync 생략 — contact:{}", account_id,
                   profile->skip_reason(SyncDomain::Contacts));
  } else {
    logging::debug(kTarget, "[Scheduler] account={} contacts sync 생략 — CardDAV capability 없음", account_id);
  }
  co_return outcome;
}

namespace {

// The parameters are taken by value because the task outlives its caller. The account id is copied
// into the round, not moved, since the summary still needs it.
asio::awaitable<void> pim_task(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                               std::string account_id, std::string reason, rt::CancellationToken token) {
  auto outcome = co_await run_pim_sync(std::move(pool), account_id, std::move(app), std::move(token));
  outcome.log_summary(account_id, reason);
}

// Joining is how an exception that escaped the task becomes visible; it is logged here and goes no
// further.
asio::awaitable<void> pim_watcher(rt::TaskHandle<void> task, std::string reason) {
  auto joined = co_await task.join();
  if (!joined) logging::error(kTarget, "[{}] PIM fan-out 태스크 panic (무시하고 계속): {}", reason, joined.error().what());
}

}  // namespace

void spawn_pim_sync(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
                    std::string reason, rt::CancellationToken token) {
  // The reason is copied into the task because the watcher on the next line takes the original.
  auto task = rt::spawn(background_executor(), pim_task(std::move(pool), std::move(app), std::move(account_id), reason, std::move(token)));
  rt::spawn_detached(background_executor(), pim_watcher(std::move(task), std::move(reason)), "pim watcher");
}

}  // namespace brimlet::sync::scheduler
