/*
 * Answers the user's requests to synchronise an account or one folder. A request first checks the
 * account and whether mail is on, then goes to Gmail or IMAP. The IMAP account round runs as its
 * own task holding the "mail" lock and records its progress in a RoundTally; the command waits for
 * it up to a limit and then answers from the tally while the round goes on. Errors from lower
 * layers become IpcError answers here, and the same steps send the page its events and start the
 * follow-up work.
 */
#include "sync/manual_sync.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "account/manager.h"
#include "account/onboarding.h"
#include "account/sync_profile.h"
#include "config/environment.h"
#include "logging/log.h"
#include "mail/storage/folders.h"
#include "platform/change_events.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/active_folder.h"
#include "sync/imap_provider/classify.h"
#include "sync/imap_seam.h"
#include "sync/locks.h"
#include "sync/metadata_backfill.h"
#include "sync/neighbours.h"
#include "sync/pim_round.h"
#include "sync/round.h"
#include "sync/scheduler.h"
#include "sync/worker_pool.h"

namespace brimlet::sync::manual {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::sync_cmd";
using account::manager::SyncDomain;
using error::IpcError;
using provider::SyncError;

IpcError account_stopped() { return IpcError::from_keyed(SyncError::account_stopped().text()); }

// Without an app handle nothing is sent, and the work around the call goes on unchanged. The other
// event helpers here follow the same rule.
void emit_mail(const std::optional<platform::AppHandle>& app, const std::string& id, nlohmann::ordered_json extra) {
  if (app) platform::emit_scoped_on_handle_with(*app, "mail", id, std::move(extra));
}

void emit_reauth(const std::optional<platform::AppHandle>& app, const std::string& id) {
  if (app) (void)app->emit_all("oauth_reauth_required", nlohmann::json(id));
}

// Only explains a cancellation in the log: an account whose onboarding is not confirmed yet also
// looks stopped. The caller's answer does not depend on it.
asio::awaitable<void> log_cancelled_reason(db::pool::PoolHandle pool, std::string id) {
  const bool pending = co_await account::onboarding::is_onboarding_pending(pool, id);
  if (pending) {
    logging::warn(kTarget,
                  "[IPC sync] account_id={} 온보딩 확정 대기 중이라 sync 가 정지 상태다 — 재인증이 아니라 온보딩 "
                  "스텝②(동기화 앱 선택) 확정이 필요하다.",
                  id);
  }
}

void spawn_pim(const Services& s, const std::string& id, std::string reason, const rt::CancellationToken& token) {
  scheduler::spawn_pim_sync(s.pool, s.app, id, std::move(reason), token);
}

// The PIM sync does not depend on the mail round, so it is started even when mail failed, but only
// if the scheduler classes the round as a Failure. The token's state is part of that decision.
void spawn_pim_on_mail_failure(const Services& s, const std::string& id, const std::string& failure,
                               const rt::CancellationToken& token) {
  if (scheduler::classify_mail_round(std::optional<std::string>(failure), false, token.is_cancelled()) ==
      scheduler::MailRoundClass::Failure) {
    spawn_pim(s, id, "IPC sync (mail failed)", token);
  }
}

asio::awaitable<std::string> mail_skip_reason(db::pool::PoolHandle pool, std::string id) {
  auto profile = co_await account::manager::get_sync_profile(pool, id);
  // When the profile cannot be loaded, a fixed text stands in; the result is used for the log line
  // only.
  co_return profile ? std::string(profile->skip_reason(SyncDomain::Mail)) : std::string("사용자 토글 off");
}

asio::awaitable<void> drain_queue(const Services& s, const std::string& id, const rt::CancellationToken& token) {
  auto drained = co_await neighbours::get().op_queue_drain(s.pool, id, token);
  // A failed drain is logged and swallowed, so callers continue with their synchronisation.
  if (!drained) logging::debug(kTarget, "[IPC sync] account_id={} op queue drain: {}", id, drained.error());
}

// A Gmail round's failure in the program's words: a Gmail account has no IMAP, and what Gmail answered (or the
// parser made of it) stays in the log. The page is told as a scheduled round tells it: the account's status turns
// to "error" and its mail view is marked partial. A stopped account and a failing store keep their own answers.
IpcError gmail_failure(const Services& s, const std::string& id, const SyncError& failure) {
  logging::warn(kTarget, "[IPC sync] Gmail 동기화 실패 account_id={}: {}", id, failure.text());
  // Called for every kind because it also sends the re-authentication event on an Auth failure;
  // its answer is then replaced below for the kinds that need Gmail wording.
  IpcError answer = classify_folder_sync_error(s.app, id, "gmail", failure);
  switch (failure.kind) {
    case SyncError::Kind::Cancelled:
    // These two return before the status and mail events, so the account is not shown in error for
    // them.
    case SyncError::Kind::Storage: return answer;
    case SyncError::Kind::Auth: answer = IpcError::auth("error.sync.gmail_auth_failed"); break;
    case SyncError::Kind::Connection:
      answer = IpcError::network_with_detail("error.sync.gmail_sync_failed", "Gmail could not be reached");
      break;
    case SyncError::Kind::Protocol:
      // A disabled Gmail service keeps its own key, which tells the user more than the general
      // failure.
      if (answer.message != "error.gmail.service_disabled")
        answer = IpcError::network_with_detail("error.sync.gmail_sync_failed", "Gmail's answer could not be read");
      break;
  }
  // The status carries the final answer's message, so the page sees the same key in the event and
  // in the command's answer.
  scheduler::emit_sync_status(s.app, id, scheduler::SyncStatusKind::Error, std::nullopt, answer.message);
  emit_mail(s.app, id, {{"phase", "partial"}});
  return answer;
}

asio::awaitable<Answer> gmail_sync_account(const Services& s, std::string id, rt::CancellationToken token) {
  // Queued local operations are sent before the mailbox is read, as in the IMAP round.
  co_await drain_queue(s, id, token);
  auto synced = co_await neighbours::get().gmail_sync_account(s.pool, s.app, id, token);
  if (!synced) {
    const auto text = synced.error().text();
    if (provider::is_cancelled_text(text)) co_await log_cancelled_reason(s.pool, id);
    // The prefix gives the failure the same keyed form as the IMAP failures that are passed to the
    // classification.
    spawn_pim_on_mail_failure(s, id, "error.sync.imap_sync_failed: gmail: " + text, token);
    co_return std::unexpected(gmail_failure(s, id, synced.error()));
  }
  // An empty object: a finished Gmail sync sends the mail event without a phase.
  if (s.app) platform::emit_scoped_on_handle_with(*s.app, "mail", id, nlohmann::json::object());
  co_await scheduler::on_auth_recovered(s.pool, id, s.app, s.idle);
  co_await metadata_backfill::start_if_enabled(s.app, id, s.pool);
  spawn_pim(s, id, "IPC gmail sync", token);
  co_return SyncStatus{synced->success, synced->mailboxes_synced, synced->messages_synced, synced->message};
}

// ["INBOX", "Archive"], as the log and the answer name folders.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  // The size is above 1 once a name follows the bracket, which decides whether a comma is needed.
  // An empty list gives "[]".
  for (const auto& name : names) out += (out.size() > 1 ? ", \"" : "\"") + name + "\"";
  return out + "]";
}

std::string names_of(const std::vector<mail::storage::Folder>& folders) {
  std::vector<std::string> names;
  for (const auto& f : folders) names.push_back(f.name);
  return quoted_names(names);
}

// What the account's round has come to so far. The round fills it; the command reads it when its limit passes first.
struct RoundTally {
  // Guards the fields below. The round may run on another executor than the command, so both sides
  // lock before they touch them.
  std::mutex mutex;
  std::optional<std::size_t> catalogue_size;  // once the folders are listed
  // Folders in the plan, the denominator of the progress text; the answers report catalogue_size
  // as the mailbox count.
  std::size_t planned = 0;
  std::uint64_t total = 0;
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  bool auth_failed = false;
  std::optional<std::string> first_failure;
  std::optional<std::string> first_auth_failure;
  std::vector<std::string> failed_names;

  void note_catalogue(std::size_t size, std::size_t folders) {
    std::lock_guard lock(mutex);
    catalogue_size = size;
    planned = folders;
  }
  void note_success(std::uint64_t count) {
    std::lock_guard lock(mutex);
    total += count;
    ++succeeded;
  }
  // Keeps the first failure and the first authentication failure separately, because the
  // authentication one is preferred when the whole round fails.
  void note_failure(const std::string& folder_name, const std::string& text) {
    std::lock_guard lock(mutex);
    ++failed;
    failed_names.push_back(folder_name);
    if (!first_failure) first_failure = text;
    if (provider::is_auth_text(text)) {
      auth_failed = true;
      if (!first_auth_failure) first_auth_failure = text;
    }
  }
};

// 12 and 30 give "sync complete: 12 folders, 30 messages".
std::string complete_message(std::size_t folders, std::uint64_t total) {
  return "sync complete: " + std::to_string(folders) + " folders, " + std::to_string(total) + " messages";
}


// The account's round from the queued operations on, under the held "mail" lock, which the round owns: when the
// command answers at its limit first, the round runs on and releases the lock when it ends, so that no second
// synchronisation of the account starts beside it.
asio::awaitable<Answer> account_round(Services s, std::string id, rt::CancellationToken token,
                                      std::optional<std::string> active, std::shared_ptr<RoundTally> tally,
                                      [[maybe_unused]] rt::MutexGuard held) {
  // The arguments are owned copies, since this coroutine can outlive the command that started it;
  // references into the caller would dangle once the limit has passed.
  co_await drain_queue(s, id, token);
  auto catalogue = co_await imap::seams().sync_folders(s.pool, id, token);
  if (!catalogue) {
    const auto text = catalogue.error().text();
    if (provider::is_cancelled_text(text)) co_await log_cancelled_reason(s.pool, id);
    // Without a catalogue there is no folder to work on, so the round ends here, but the PIM sync
    // may still be started.
    spawn_pim_on_mail_failure(s, id, "error.sync.imap_sync_failed: folders: " + text, token);
    co_return std::unexpected(classify_folder_sync_error(s.app, id, "folders", catalogue.error()));
  }
  const bool has_drafts = std::any_of(catalogue->begin(), catalogue->end(),
                                      [](const auto& f) { return f.folder_type && *f.folder_type == "drafts"; });
  // Guarantees a drafts folder for accounts whose server lists none. If creating it fails, the
  // error is logged and the folders are synchronised all the same.
  if (!has_drafts) {
    logging::warn(kTarget, "[Drafts 부재] account={} — 로컬 fallback 생성", id);
    auto ensured = co_await mail::storage::ensure_local_folder(s.pool, id, "drafts", "임시 보관함");
    if (!ensured) logging::error(kTarget, "[Drafts fallback 실패] account={}, err={}", id, ensured.error());
  }
  // Sent before any folder is synchronised, so the page can show the folder list while messages
  // are still coming in.
  emit_mail(s.app, id, {{"phase", "mailboxes"}});
  // Splits the folders into those handled first, one after another, and the rest, which go to the
  // worker pool together.
  auto plan = active_folder::plan_folder_order(*catalogue, active);
  logging::debug(kTarget,
                 "[IPC sync_account_progressive] 폴더 순서 account_id={} active={} active_priority={} first={} rest={}",
                 id, active.value_or("None"), plan.active_priority, names_of(plan.first), names_of(plan.rest));
  const std::size_t catalogue_size = catalogue->size();
  // From here an answer at the limit can give real numbers; before it, the tally has no catalogue
  // size and the answer says that the folders are being listed.
  tally->note_catalogue(catalogue_size, plan.first.size() + plan.rest.size());

  for (const auto& folder : plan.first) {
    // One folder's failure is recorded and the loop goes on, so it does not keep the other folders
    // from being synchronised.
    auto result = co_await worker_pool::sync_folder_isolated(s.pool, id, folder, token);
    if (result) {
      tally->note_success(*result);
      emit_mail(s.app, id, {{"phase", "mailbox_synced"}, {"folder_id", folder.id}});
    } else {
      tally->note_failure(folder.name, result.error());
      logging::error(kTarget, "우선 폴더({}) 동기화 실패: {}", folder.name, result.error());
    }
  }
  // No worker pool is made when the plan put every folder in the first group.
  if (!plan.rest.empty()) {
    auto pool = worker_pool::SyncWorkerPool::for_account(s.pool, id);
    auto results = co_await pool.sync_folders_parallel(id, std::move(plan.rest), token);
    if (results) {
      for (const auto& r : *results) {
        // Each result carries its own error; one call can therefore add both successes and
        // failures to the tally.
        if (!r.error) {
          tally->note_success(r.synced_count);
          continue;
        }
        tally->note_failure(r.folder_name, *r.error);
        logging::error(kTarget, "폴더 {} 동기화 실패: {}", r.folder_name, *r.error);
      }
    }
  }
  // A stopped account is answered as stopped even if folders succeeded, and neither the completion
  // event nor the follow-up work below happens.
  if (token.is_cancelled()) co_return std::unexpected(account_stopped());

  // Copied out under the lock, because the steps below suspend and a std::mutex must not stay
  // locked across a co_await.
  std::uint64_t total = 0;
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  bool auth_failed = false;
  std::optional<std::string> first_failure;
  std::optional<std::string> first_auth_failure;
  std::vector<std::string> failed_names;
  {
    std::lock_guard lock(tally->mutex);
    total = tally->total;
    succeeded = tally->succeeded;
    failed = tally->failed;
    auth_failed = tally->auth_failed;
    first_failure = tally->first_failure;
    first_auth_failure = tally->first_auth_failure;
    failed_names = tally->failed_names;
  }

  // Every folder failed: the command fails as the catalogue failure would, with one re-authentication request.
  if (succeeded == 0 && first_failure) {
    // If the first folder failed on its connection and the second on its login, the login failure
    // is reported, since it is the one the user can act on.
    const auto text = first_auth_failure ? *first_auth_failure : *first_failure;
    // The completion event goes out on failure too, so a page that saw the "mailboxes" phase also
    // sees its end.
    emit_mail(s.app, id, {{"phase", "complete"}});
    spawn_pim_on_mail_failure(s, id, "error.sync.imap_sync_failed: folders: " + text, token);
    // The tally holds only text, so the kind is recovered from it to pick the right answer; for an
    // authentication failure this call also sends the event.
    auto failure = classify_folder_sync_error(s.app, id, "folders", parse_sync_error_text(text));
    failure.detail = failure.detail.value_or("") + " (failed folders: " + quoted_names(failed_names) + ")";
    co_return std::unexpected(std::move(failure));
  }

  // Some folders succeeded but at least one login was refused: the user is asked to sign in again,
  // and the account must not be marked as recovered.
  if (auth_failed) {
    logging::warn(kTarget, "[IPC sync_account_progressive] 메시지 sync 인증 실패 — 재인증 필요 이벤트 발행 account_id={}", id);
    emit_reauth(s.app, id);
  } else {
    co_await scheduler::on_auth_recovered(s.pool, id, s.app, s.idle);
  }
  emit_mail(s.app, id, {{"phase", "complete"}});
  // No failure text is passed, because at least one folder succeeded or there was none to do. The
  // PIM sync starts for both Success and Failure; any other class starts none.
  const auto cls = scheduler::classify_mail_round(std::optional<std::string>(), auth_failed, token.is_cancelled());
  if (cls == scheduler::MailRoundClass::Success || cls == scheduler::MailRoundClass::Failure)
    spawn_pim(s, id, "IPC sync", token);
  if (s.bg_bodies) co_await s.bg_bodies->launch(s.app, s.pool, id, false);
  // Skipped after an authentication failure, unlike the background bodies above.
  if (!auth_failed) co_await metadata_backfill::start_if_enabled(s.app, id, s.pool);
  // A folder that failed or was stopped makes the whole answer a failure that names it: the web UI must not show a
  // finished sync while some folders were left behind (why is in the log).
  std::string message = complete_message(catalogue_size, total);
  // With "Archive" failed the text ends in '; failed folders: ["Archive"]'.
  if (failed > 0) message += "; failed folders: " + quoted_names(failed_names);
  // The mailbox count is the size of the whole catalogue, including folders that failed; only the
  // success flag and the message tell them apart.
  co_return SyncStatus{failed == 0, catalogue_size, total, std::move(message)};
}

// The IMAP part under the held "mail" lock.
asio::awaitable<Answer> progressive_imap(const Services& s, const std::string& id, const rt::CancellationToken& token,
                                         const std::optional<std::string>& active, rt::MutexGuard held) {
  // Checked before the task is started. Returning here destroys held and so frees the "mail" lock.
  if (token.is_cancelled()) {
    co_await log_cancelled_reason(s.pool, id);
    co_return std::unexpected(account_stopped());
  }
  // Shared ownership, because either side may finish last: the round after the limit, or the
  // command after the round.
  auto tally = std::make_shared<RoundTally>();
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The process executor is preferred over the caller's, so the round does not depend on the
  // executor that the command happens to run on.
  if (rt::has_process_runtime()) executor = rt::process_executor();
  // The lock guard moves into the round here. From now on the lock is released when the round ends
  // and not when this function returns.
  auto round = rt::spawn(executor, account_round(s, id, token, active, tally, std::move(held)));
  const auto limit = progressive_limit();
  auto waited = co_await round.join_for(limit);
  if (waited) {
    auto joined = std::move(*waited);
    if (joined) co_return std::move(*joined);
    // The round ended without an Answer of its own; the task's error text is wrapped in the keyed
    // form that the other failures use.
    co_return std::unexpected(IpcError::from_keyed(std::string("error.sync.imap_sync_failed: folders: ") +
                                                   joined.error().what()));
  }
  // The limit passed first: the answer is what the folders have come to so far; the round runs on in the
  // background and finishes (events, background bodies) when its folders end.
  std::lock_guard lock(tally->mutex);
  // The cast drops fractions: a limit of 1500 ms is shown as "1s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  logging::warn(kTarget,
                "[IPC sync_account_progressive] {}s 한도 초과 — 진행 상태로 응답 (성공 {} / 실패 {} / 전체 {}) account_id={}",
                seconds, tally->succeeded, tally->failed, tally->planned, id);
  const std::string running = "sync still running after " + std::to_string(seconds) + "s: ";
  if (!tally->catalogue_size) {
    co_return SyncStatus{false, 0, 0, running + "listing the folders"};
  }
  // With 4 succeeded, 1 failed, 10 planned and 37 messages the text ends in "5 of 10 folders done
  // (1 failed), 37 messages". Success is false because the sync has not finished, even if nothing
  // failed.
  co_return SyncStatus{false, *tally->catalogue_size, tally->total,
                       running + std::to_string(tally->succeeded + tally->failed) + " of " +
                           std::to_string(tally->planned) + " folders done (" + std::to_string(tally->failed) +
                           " failed), " + std::to_string(tally->total) + " messages"};
}

}  // namespace

nlohmann::ordered_json sync_status_json(const SyncStatus& s) {
  // ordered_json keeps the keys in the order in which they are set below.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["success"] = s.success;
  j["mailboxes_synced"] = s.mailboxes_synced;
  j["messages_synced"] = s.messages_synced;
  j["message"] = s.message;
  return j;
}

namespace {
std::chrono::milliseconds limit_from_environment() {
  const auto value = config::integer_from_environment("BRIMLET_SYNC_ANSWER_LIMIT_MS", 1);
  // An absent value leaves the built-in limit in force.
  return value ? std::chrono::milliseconds(*value) : kProgressiveAnswerLimit;
}

std::atomic<std::int64_t>& limit_ms() {
  // The environment is read once, on first use; a later change of the variable has no effect,
  // while set_progressive_limit replaces the value at any time.
  static std::atomic<std::int64_t> value{limit_from_environment().count()};
  return value;
}
}  // namespace

std::chrono::milliseconds progressive_limit() { return std::chrono::milliseconds(limit_ms().load()); }
void set_progressive_limit(std::chrono::milliseconds limit) { limit_ms().store(limit.count()); }

// Both skips report success with zero counts: nothing went wrong, and the message alone tells why
// nothing was done.
SyncStatus mail_sync_disabled_status() { return {true, 0, 0, "mail sync disabled for this account"}; }
SyncStatus mail_sync_in_progress_status() { return {true, 0, 0, "mail sync already in progress"}; }

// Takes an error text apart into its kind and message, for callers that received only the text.
SyncError parse_sync_error_text(std::string_view text) {
  for (auto kind : {SyncError::Kind::Connection, SyncError::Kind::Auth, SyncError::Kind::Protocol,
                    SyncError::Kind::Storage, SyncError::Kind::Cancelled}) {
    const std::string prefix = "sync." + std::string(provider::kind_name(kind)) + ": ";
    // Only the prefix is cut off, so the message can be matched again in
    // classify_folder_sync_error.
    if (text.starts_with(prefix)) return SyncError{kind, std::string(text.substr(prefix.size()))};
  }
  // Text without a known prefix is kept whole as a Protocol error, so no detail is lost.
  return SyncError::protocol(std::string(text));
}

// Picks the answer for a failed synchronisation and, for an Auth failure, also sends the
// re-authentication event; call it once per failure to ask the user once. context names the step
// and goes into the detail.
IpcError classify_folder_sync_error(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                                    std::string_view context, const SyncError& error) {
  const auto text = error.text();
  // The conditions look at the bare message, while the answers carry the full text.
  const auto& m = error.message;
  if (error.kind == SyncError::Kind::Connection) {
    // Decides whether the connection itself failed. For Gmail only the two message prefixes count,
    // apart from the platform's connect error; for IMAP the transport check counts, except when
    // the message says the server is busy. A Connection error that matches none of these falls
    // through to the keyed answer at the end.
    const bool network =
        m.find("error.platform.network.connect_failed") != std::string::npos ||
        (context != "gmail" && imap_provider::is_transport_failure_message(m) &&
         m.find("error.network.imap_busy") == std::string::npos) ||
        (context == "gmail" && (m.starts_with("connect: ") || m.starts_with("token_refresh: ")));
    if (network) return IpcError::network_with_detail("error.network.connection_failed", std::string(context) + ": " + text);
  }
  if (error.kind == SyncError::Kind::Auth) {
    logging::warn(kTarget, "[IPC sync] 인증 실패 — 재인증 필요 이벤트 발행 account_id={}", account_id);
    emit_reauth(app, account_id);
    return IpcError::auth_with_detail("error.sync.imap_sync_failed", std::string(context) + ": " + text);
  }
  const std::string key = text.find("gmail.service_disabled:") != std::string::npos ? "error.gmail.service_disabled"
                                                                                     : "error.sync.imap_sync_failed";
  // For context "folders" the result reads "error.sync.imap_sync_failed: folders: " followed by
  // the error text.
  return IpcError::from_keyed(key + ": " + std::string(context) + ": " + text);
}

// The caller named an account that is not there: refused before any round or pull starts for it, which would
// otherwise fail deep in the store on the server settings it lacks.
asio::awaitable<std::optional<IpcError>> refusal_of_account(const Services& s, const std::string& id) {
  auto account = co_await account::manager::get_account(s.pool, id);
  if (!account) co_return account.error();
  co_return std::nullopt;
}

asio::awaitable<Answer> sync_account_progressive(Services s, std::string id) {
  logging::info(kTarget, "[IPC sync_account_progressive] account_id={}", id);
  auto refused = co_await refusal_of_account(s, id);
  if (refused) co_return std::unexpected(std::move(*refused));
  // Taken once and used throughout, so a token renewed during the command does not revive this
  // request.
  auto token = locks::account_cancel_token(id);
  const auto active = active_folder::get(id);
  const auto& n = neighbours::get();
  // The settings pull and the resending of mail are best effort: their failures are logged, and
  // the synchronisation goes on.
  auto pulled = co_await n.settings_run_pull(id);
  if (!pulled) logging::warn(kTarget, "[IPC] sync_account_progressive: settings pull 실패 (계속 진행): {}", pulled.error());
  const bool swept = co_await n.settings_sweep_for_main(s.pool, "IPC sync");
  (void)swept;
  auto resent = co_await n.retry_unreachable_sends(s.pool, s.app, id);
  if (!resent) logging::debug(kTarget, "[IPC sync_account_progressive] 재전송 생략: {}", resent.error());

  // Mail being off does not end the account's other work: the PIM sync is still started before the
  // answer.
  const bool mail_on = co_await account::manager::is_mail_sync_enabled(s.pool, id);
  if (!mail_on) {
    const auto reason = co_await mail_skip_reason(s.pool, id);
    logging::info(kTarget, "[IPC sync_account_progressive] 메일 sync 생략 — {} account_id={}", reason, id);
    spawn_pim(s, id, "IPC sync (mail off)", token);
    co_return mail_sync_disabled_status();
  }
  const bool gmail = co_await account::manager::is_gmail_account(s.pool, id);
  if (gmail) {
    auto answer = co_await gmail_sync_account(s, id, token);
    co_return answer;
  }
  auto lock = locks::domain_sync_lock(id, locks::kMail);
  // Does not wait. When another round holds the lock, the request is answered at once as already
  // in progress, and that round sends the events.
  auto held = lock->try_lock();
  if (!held) {
    logging::info(kTarget,
                  "[IPC sync_account_progressive] 메일 sync 생략 — 계정 sync 진행 중(holder 가 완료 emit·PIM·BgBody "
                  "담당) account_id={}",
                  id);
    co_return mail_sync_in_progress_status();
  }
  auto answer = co_await progressive_imap(s, id, token, active, std::move(held));
  co_return answer;
}

asio::awaitable<Answer> sync_folder(Services s, std::string id, std::string folder_id) {
  logging::info(kTarget, "[IPC sync_folder] account_id={} folder_id={}", id, folder_id);
  auto refused = co_await refusal_of_account(s, id);
  if (refused) co_return std::unexpected(std::move(*refused));
  auto token = locks::account_cancel_token(id);
  const bool mail_on = co_await account::manager::is_mail_sync_enabled(s.pool, id);
  if (!mail_on) {
    const auto reason = co_await mail_skip_reason(s.pool, id);
    logging::info(kTarget, "[IPC sync_folder] 메일 sync 생략 — {} account_id={}", reason, id);
    // Unlike the account command, a request for one folder starts no PIM sync when mail is off.
    co_return mail_sync_disabled_status();
  }
  const bool gmail = co_await account::manager::is_gmail_account(s.pool, id);
  // Decided before the folder is looked up, so for a Gmail account folder_id is only logged.
  if (gmail) {
    logging::info(kTarget, "[IPC sync_folder] Gmail 계정 — 라벨 단위 sync 가 없어 계정 단위로 위임 account_id={}", id);
    auto answer = co_await gmail_sync_account(s, id, token);
    co_return answer;
  }
  auto folder = co_await mail::storage::get_folder(s.pool, folder_id);
  if (!folder) co_return std::unexpected(IpcError::from_keyed(folder.error()));
  // Two layers: the outer error is a failing store, an empty optional is an unknown id.
  if (!*folder) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  if ((*folder)->account_id != id) {
    logging::warn(kTarget, "[IPC sync_folder] 폴더-계정 불일치 folder_id={} folder.account={} 요청={}", folder_id,
                  (*folder)->account_id, id);
    // The same answer as for an unknown folder, so the caller does not learn that the id exists
    // under another account; the log has the difference.
    co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  }
  // A local folder, such as the drafts folder made by the account round, has no counterpart on the
  // server.
  if ((*folder)->is_local) {
    logging::info(kTarget, "[IPC sync_folder] 로컬 전용 폴더 — no-op folder_id={}", folder_id);
    co_return SyncStatus{true, 0, 0, "local-only folder: nothing to sync"};
  }
  if (token.is_cancelled()) {
    co_await log_cancelled_reason(s.pool, id);
    co_return std::unexpected(account_stopped());
  }
  co_await drain_queue(s, id, token);
  const auto name = (*folder)->name;
  auto result = co_await worker_pool::sync_folder_isolated(s.pool, id, **folder, token);
  if (result) {
    // A stop that arrived while the folder was being synchronised takes precedence over its
    // result, and no event is sent.
    if (token.is_cancelled()) co_return std::unexpected(account_stopped());
    co_await scheduler::on_auth_recovered(s.pool, id, s.app, s.idle);
    emit_mail(s.app, id, {{"phase", "mailbox_synced"}, {"folder_id", folder_id}});
    if (s.bg_bodies) co_await s.bg_bodies->launch(s.app, s.pool, id, false);
    co_return SyncStatus{true, 1, *result, "folder sync complete: " + std::to_string(*result) + " messages"};
  }
  const auto& t = result.error();
  // Cancellation is tested first, so a stopped account is reported as such and does not raise a
  // request to sign in again.
  if (provider::is_cancelled_text(t)) {
    co_await log_cancelled_reason(s.pool, id);
    co_return std::unexpected(IpcError::from_keyed(t));
  }
  if (provider::is_auth_text(t)) {
    logging::warn(kTarget, "[IPC sync_folder] 인증 실패 — 재인증 필요 이벤트 발행 account_id={}", id);
    emit_reauth(s.app, id);
    co_return std::unexpected(IpcError::auth_with_detail("error.sync.imap_sync_failed", "folder " + name + ": " + t));
  }
  logging::error(kTarget, "[IPC sync_folder] 폴더 {} 동기화 실패: {}", name, t);
  // Everything else gets the general key with the full error text, which keeps the cause visible
  // to the caller.
  co_return std::unexpected(IpcError::from_keyed("error.sync.imap_sync_failed: folder: " + t));
}

}  // namespace brimlet::sync::manual
