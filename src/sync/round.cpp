/*
 * Carries out one synchronisation round of an account: re-sending, mail, then the calendar,
 * contact and task domains. run_sync checks the profile, run_mail_sync_inner picks the Gmail or
 * the IMAP path, and classify_mail_round decides from the result whether the other domains still
 * run. The IMAP path holds the account's mail lock from before the queue drain to the end of its
 * housekeeping. One cancellation token, fetched at the start, is passed through the whole round.
 * Failures travel as keyed texts, which the classification inspects again, so their wording
 * affects control flow.
 */
#include "sync/round.h"
#include "sync/background.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "db/sqlite.h"
#include "db/stats.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/sent_converge.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/active_folder.h"
#include "sync/imap_seam.h"
#include "sync/locks.h"
#include "sync/metadata_backfill.h"
#include "sync/neighbours.h"
#include "sync/pim_round.h"
#include "sync/worker_pool.h"

namespace brimlet::sync::scheduler {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::scheduler";
constexpr std::string_view kAccountStopped = "sync.cancelled: account stopped";
using account::manager::SyncDomain;
using provider::SyncError;

// For the log only. The size test is true once something follows the opening bracket, so two
// folders give ["INBOX", "Sent"] and none gives [].
std::string folder_names(const std::vector<mail::storage::Folder>& folders) {
  std::string out = "[";
  for (const auto& f : folders) {
    if (out.size() > 1) out += ", ";
    out += "\"" + f.name + "\"";
  }
  return out + "]";
}

// What runs only after a clean folder phase; none of its failures changes the round's result.
asio::awaitable<void> imap_housekeeping(const RoundContext& ctx, const rt::CancellationToken& token) {
  const auto& n = neighbours::get();
  const auto& id = ctx.account_id;
  // The folder pass has just ended without an authentication error, which is taken as proof that
  // the credentials work.
  co_await on_auth_recovered(ctx.pool, id, ctx.app, ctx.idle);

  if (ctx.app) {
    auto own = co_await n.has_own_server_identity(ctx.pool, id);
    if (!own) {
      logging::debug(kTarget, "[Scheduler] account={} 발신 신원 확인 생략: {}", id, own.error());
    } else if (*own) {
      // The lambda captures nothing and takes its data as parameters, which live in the coroutine
      // frame. Captures would be lost, because the lambda object is gone before the detached
      // coroutine finishes.
      rt::spawn_detached(
          background_executor(),
          [](db::pool::PoolHandle pool, std::string account_id) -> asio::awaitable<void> {
            auto refreshed = co_await neighbours::get().zeph_send_as_refresh(pool, account_id);
            (void)refreshed;
          }(ctx.pool, id),
          "send-as refresh");
    }
  }

  auto drafts = co_await n.list_pending_push_drafts(ctx.pool, id);
  std::vector<std::string> pending;
  // A failed lookup leaves the list empty, so only the draft push is skipped and the steps after
  // it still run.
  if (!drafts) {
    logging::warn(kTarget, "[imap-draft][retry] 대상 조회 실패 — 이번 sweep 생략 account={}: {}", id, drafts.error());
  } else {
    pending = std::move(*drafts);
  }
  if (!pending.empty()) {
    auto due = co_await n.filter_auto_pushable_drafts(ctx.pool, pending);
    if (!due) {
      logging::warn(kTarget, "[imap-draft][retry] 대상 조회 실패 — 이번 sweep 생략 account={}: {}", id, due.error());
    } else {
      // Drafts are pushed one at a time, and a failed push does not stop the ones after it.
      for (const auto& message_id : *due) {
        auto pushed = co_await n.push_imap_draft(ctx.pool, id, message_id);
        if (!pushed) logging::warn(kTarget, "[imap-draft][retry] msg={}: {}", message_id, pushed.error());
      }
    }
  }

  std::vector<std::string> sent_drafts;
  {
    // The surrounding block returns the connection to the pool before the loop below, which awaits
    // a cleanup call for each message. The query finds messages already sent, or failed in
    // sending, that still have a UID in a drafts folder. DISTINCT keeps a message with several
    // such rows from being cleaned up twice. A failed acquire is turned into a failed query, so
    // both end in the same warning.
    auto conn = co_await ctx.pool->acquire();
    auto rows = conn ? db::query_texts(conn->get(),
                                       "SELECT DISTINCT m.id FROM messages m JOIN message_bridge mb ON mb.message_id = "
                                       "m.id JOIN folders f ON f.id = mb.folder_id WHERE m.account_id = ? AND "
                                       "m.sync_status IN ('sent', 'send_failed') AND m.sync_status != 'synced' AND "
                                       "f.folder_type = 'drafts' AND mb.uid IS NOT NULL",
                                       id)
                     : db::DbResult<std::vector<std::string>>(std::unexpected(conn.error()));
    if (!rows) {
      logging::warn(kTarget, "[imap-draft][retry-cleanup] 대상 조회 실패 — 이번 sweep 생략 account={}: {}", id,
                    rows.error().text());
    } else {
      sent_drafts = std::move(*rows);
    }
  }
  for (const auto& message_id : sent_drafts) {
    auto cleaned = co_await n.cleanup_sent_draft_on_server(ctx.pool, id, message_id);
    if (!cleaned) logging::warn(kTarget, "[imap-draft][retry-cleanup] msg={}: {}", message_id, cleaned.error());
  }

  auto converged = co_await mail::storage::converge_imap_sent_to_synced(ctx.pool, id, now_rfc3339());
  if (!converged) {
    logging::warn(kTarget, "[imap-sent][converge] 실패 — 다음 sweep 재시도 account={}: {}", id, converged.error());
  } else if (*converged > 0) {
    logging::debug(kTarget, "[imap-sent][converge] sent→synced {}건 account={}", *converged, id);
  }

  if (ctx.bg_bodies && ctx.app) co_await ctx.bg_bodies->launch(ctx.app, ctx.pool, id, true);
  co_await metadata_backfill::start_if_enabled(ctx.app, id, ctx.pool);
  (void)token;
}

// auth_failed is set only when a folder reported an authentication error. The caller's variable
// must outlive the call, which it does because run_sync awaits it.
asio::awaitable<RoundResult> imap_mail_part(const RoundContext& ctx, rt::CancellationToken token, bool& auth_failed) {
  const auto& id = ctx.account_id;
  auto& clock = *ctx.clock;
  auto lock = locks::domain_sync_lock(id, locks::kMail);
  const auto started = clock.now();
  // The guard lives until this coroutine ends, so a second round for the same account waits here
  // until the housekeeping is done too.
  auto held = co_await lock->lock();
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
  // The cast drops fractions: a wait of 29.9 s counts as 29 and stays silent.
  if (waited >= 30) logging::warn(kTarget, "[Sync] account lock 대기 {}s account={}", waited, id);

  // The wait for the lock does not watch the token, so the account may have been stopped while
  // this round was queued.
  if (token.is_cancelled()) co_return std::unexpected(std::string(kAccountStopped));
  auto drained = co_await neighbours::get().op_queue_drain(ctx.pool, id, token);
  // A failed drain does not end the round; mail is still fetched.
  if (!drained) logging::debug(kTarget, "[Scheduler] account={} op queue drain: {}", id, drained.error());

  auto catalogue = co_await imap::seams().sync_folders(ctx.pool, id, token);
  if (!catalogue) co_return std::unexpected("error.sync.imap_sync_failed: folders: " + catalogue.error().text());

  auto pool = worker_pool::SyncWorkerPool::for_account(ctx.pool, id, clock);
  const auto active = active_folder::get(id);
  auto plan = active_folder::plan_folder_order(*catalogue, active);
  logging::debug(kTarget, "[WorkerPool] 폴더 순서 account_id={} active={} active_priority={} first={} rest={}", id,
                 active.value_or("None"), plan.active_priority, folder_names(plan.first), folder_names(plan.rest));

  std::vector<worker_pool::FolderSyncResult> results;
  // These folders go one by one before the parallel pass. They use the counter of the same pool,
  // so both passes share it.
  for (const auto& folder : plan.first) {
    auto result = co_await worker_pool::sync_folder_with_backoff(ctx.pool, id, folder, pool.counter(), token, nullptr,
                                                                 clock);
    // Announces an active folder that received mail at once, without waiting for the remaining
    // folders. The result is moved into the list only afterwards, because the event still reads
    // its folder id.
    if (!result.error && !token.is_cancelled() && plan.active_priority && result.synced_count > 0 && ctx.app) {
      platform::emit_scoped_on_handle_with(*ctx.app, "mail", id,
                                           {{"phase", "mailbox_synced"}, {"folder_id", result.folder_id}});
    }
    results.push_back(std::move(result));
  }
  if (!plan.rest.empty()) {
    auto rest = co_await pool.sync_folders_parallel(id, std::move(plan.rest), token);
    // An error here means the parallel pass as a whole failed. The failure of a single folder
    // comes back inside its result and is counted below.
    if (!rest) co_return std::unexpected("error.sync.imap_sync_failed: messages: " + rest.error().text());
    for (auto& r : *rest) results.push_back(std::move(r));
  }
  std::uint64_t total = 0;
  for (const auto& r : results) total += r.synced_count;
  // Checked before the folder errors are examined, so a stop during the pass is reported as a
  // cancellation and not as a series of failed folders.
  if (token.is_cancelled()) co_return std::unexpected(std::string(kAccountStopped));

  std::size_t failed = 0;
  // Points into results, which must not grow or be reordered from here on. The first
  // authentication error is kept for the returned text.
  const worker_pool::FolderSyncResult* auth = nullptr;
  for (const auto& r : results) {
    if (!r.error) continue;
    ++failed;
    logging::warn(kTarget, "[Scheduler] account={} 폴더 '{}' 동기화 실패 (배치 계속): {}", id, r.folder_name, *r.error);
    if (!auth && provider::is_auth_text(*r.error)) auth = &r;
  }
  // Failed folders without an authentication error do not fail the round. With 5 folders and 1
  // such failure the log says 4/5, housekeeping runs and the total is returned, including whatever
  // the failed folder reported as synced.
  if (failed > 0) {
    logging::warn(kTarget, "[Scheduler] account={} 동기화 부분 실패: {}/{}개 폴더 성공, {}건 메일", id,
                  results.size() - failed, results.size(), total);
  } else {
    logging::info(kTarget, "[Scheduler] account={} 동기화 완료: {}개 폴더, {}건 메일", id, results.size(), total);
  }
  if (auth) {
    auth_failed = true;
    logging::warn(kTarget, "[Scheduler] account={} 인증 실패 — PIM sync 생략", id);
    co_return std::unexpected("error.sync.imap_sync_failed: messages: " + *auth->error);
  }
  co_await imap_housekeeping(ctx, token);
  co_return static_cast<std::int64_t>(total);
}

// Takes no lock here, unlike the IMAP path. An error from the synchroniser ends the part before
// the recovery, send-as and backfill steps.
asio::awaitable<RoundResult> gmail_mail_part(const RoundContext& ctx, rt::CancellationToken token) {
  const auto& n = neighbours::get();
  const auto& id = ctx.account_id;
  auto drained = co_await n.op_queue_drain(ctx.pool, id, token);
  if (!drained) logging::debug(kTarget, "[Scheduler] account={} op queue drain: {}", id, drained.error());
  auto synced = co_await n.gmail_sync_account(ctx.pool, ctx.app, id, token);
  if (!synced) co_return std::unexpected(gmail_sync_error_string(synced.error()));
  logging::info(kTarget, "[Scheduler] account={} gmail sync: {}", id, synced->message);
  co_await on_auth_recovered(ctx.pool, id, ctx.app, ctx.idle);
  auto refreshed = co_await n.gmail_send_as_refresh(ctx.pool, ctx.app, id);
  (void)refreshed;
  co_await metadata_backfill::start_if_enabled(ctx.app, id, ctx.pool);
  co_return static_cast<std::int64_t>(synced->messages_synced);
}

}  // namespace

std::string now_rfc3339() { return mail::storage::now_text(); }

// The order of the tests is the rule: a stop outranks an authentication error, which outranks any
// other failure. An authentication text with cancelled_now set gives Cancelled, and so does a
// round that succeeded just before the stop. The flag and the text are alternatives, so Gmail,
// which never sets the flag, is still recognised by its text.
MailRoundClass classify_mail_round(const std::optional<std::string>& failure, bool auth_failed, bool cancelled_now) {
  if (cancelled_now || (failure && provider::is_cancelled_text(*failure))) return MailRoundClass::Cancelled;
  if (auth_failed || (failure && provider::is_auth_text(*failure))) return MailRoundClass::AuthFailure;
  if (failure) return MailRoundClass::Failure;
  return MailRoundClass::Success;
}

MailRoundClass classify_mail_round(const RoundResult& result, bool auth_failed, bool cancelled_now) {
  return classify_mail_round(result ? std::nullopt : std::optional<std::string>(result.error()), auth_failed,
                             cancelled_now);
}

// The original text is kept behind the new key because classify_mail_round later searches it. An
// error "x" without the marker becomes "error.sync.imap_sync_failed: gmail: x".
std::string gmail_sync_error_string(const SyncError& error) {
  const auto text = error.text();
  const std::string key = text.find("gmail.service_disabled:") != std::string::npos ? "error.gmail.service_disabled"
                                                                                     : "error.sync.imap_sync_failed";
  return key + ": gmail: " + text;
}

// Called after each mail part that got through, not only after an earlier failure, so it has to be
// harmless when repeated: a running IDLE task is left alone.
asio::awaitable<void> on_auth_recovered(db::pool::PoolHandle pool, std::string account_id,
                                        std::optional<platform::AppHandle> app,
                                        std::shared_ptr<mail::idle::IdleManager> idle) {
  if (app) (void)app->emit_all("oauth_reauth_resolved", nlohmann::json(account_id));
  if (!idle || !app) co_return;
  const bool running = co_await idle->has_task(account_id);
  if (running) co_return;
  const auto exit = co_await idle->recorded_exit(account_id);
  // A server without IDLE would end a new task the same way, so that exit is final here; other
  // recorded exits lead to a new start.
  if (exit == mail::idle::IdleExit::Unsupported) co_return;
  const auto started = co_await idle->start(std::move(pool), *app, account_id);
  if (started == mail::idle::IdleStartOutcome::Started) {
    logging::info(kTarget, "[auth-recovery] account={} 인증 회복 확인 — IDLE 재시작 (인증 실패로 종료된 push 복구)",
                  account_id);
  }
}

asio::awaitable<RoundResult> run_mail_sync_inner(const RoundContext& ctx, std::optional<std::string> provider,
                                                 rt::CancellationToken token, bool& auth_failed) {
  // An account without a profile has no provider text, compares unequal and takes the IMAP path.
  if (provider == "gmail") {
    auto result = co_await gmail_mail_part(ctx, std::move(token));
    co_return result;
  }
  auto result = co_await imap_mail_part(ctx, std::move(token), auth_failed);
  co_return result;
}

// The context is taken by value, and its members are lent by reference to the coroutines awaited
// below, so it must stay in this frame until they are done.
asio::awaitable<RoundResult> run_sync(RoundContext ctx) {
  const auto& id = ctx.account_id;
  auto token = locks::account_cancel_token(id);
  // Re-sending comes before the mail switch is read, so it also happens for accounts whose mail is
  // off.
  if (!token.is_cancelled()) {
    auto resent = co_await neighbours::get().retry_unreachable_sends(ctx.pool, ctx.app, id);
    if (!resent) logging::debug(kTarget, "[Scheduler] account={} 재전송 생략: {}", id, resent.error());
  }
  auto profile = co_await account::manager::get_sync_profile(ctx.pool, id);
  // Only a profile that was found can close the gate. With mail off the other domains still run,
  // and the round counts as a success with 0 messages.
  if (profile && !(profile->enabled(SyncDomain::Mail) && profile->allowed(SyncDomain::Mail))) {
    logging::debug(kTarget, "[Scheduler] account={} 메일 sync 생략 — {}", id, profile->skip_reason(SyncDomain::Mail));
    auto pim = co_await run_pim_sync(ctx.pool, id, ctx.app, token);
    pim.log_summary(id, "Scheduler mail-off");
    co_return 0;
  }
  bool auth_failed = false;
  std::optional<std::string> provider_text;
  if (profile) provider_text = profile->provider;
  auto result = co_await run_mail_sync_inner(ctx, provider_text, token, auth_failed);
  const auto cls = classify_mail_round(result, auth_failed, token.is_cancelled());
  // An ordinary mail failure says nothing about the other domains, so they go ahead. After a stop
  // or an authentication failure they are left out.
  if (cls == MailRoundClass::Success || cls == MailRoundClass::Failure) {
    if (!result) logging::info(kTarget, "[Scheduler] account={} 메일 sync 실패({}) — PIM fan-out 은 계속", id, result.error());
    auto pim = co_await run_pim_sync(ctx.pool, id, ctx.app, token);
    pim.log_summary(id, "Scheduler");
  }
  // Whatever the provider saved or purged (a UIDVALIDITY change empties a folder) in this round.
  auto executor = co_await asio::this_coro::executor;
  db::stats::refresh_in_background(executor, ctx.pool);
  // The mail result is returned unchanged: failures in the other domains reach the log but not the
  // caller.
  co_return result;
}

asio::awaitable<void> run_sync_and_emit(std::string label, RoundContext ctx) {
  // The app and the id are copied first because the context is moved into run_sync, and both are
  // needed afterwards.
  auto app = ctx.app;
  const auto id = ctx.account_id;
  auto result = co_await run_sync(std::move(ctx));
  if (result) {
    logging::info(kTarget, "{} 초기 sync 완료 account={} 신규메시지={}", label, id, *result);
  } else {
    logging::warn(kTarget, "{} 초기 sync 실패 (주기 sync 가 재시도): account={} err={}", label, id, result.error());
  }
  // Sent after failures too, with phase "partial", so a listener always learns that the first
  // synchronisation has ended.
  if (app) platform::emit_scoped_on_handle_with(*app, "mail", id, {{"phase", result ? "complete" : "partial"}});
}

}  // namespace brimlet::sync::scheduler
