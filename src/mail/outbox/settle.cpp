/*
 * Brings local state into line once a server has accepted a message. For SMTP,
 * settle_accepted_smtp writes the record together with the queued Sent copy, then
 * finish_sent_success refreshes badges, sees to a copy that was not queued, and starts detached
 * follow-up tasks. Gmail sends enter at finish_gmail_sent, with their record already written. When
 * a record fails, the finalizer repeats the record, not the send, until it succeeds or the row has
 * left "sending". Follow-up hooks and the step observer sit in process-wide slots, each guarded by
 * its own mutex.
 */
#include "mail/outbox/settle.h"

#include <mutex>

#include "logging/log.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/mutations.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/schedule.h"
#include "mail/op_queue/store.h"
#include "mail/op_queue/types.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/gmail_record.h"
#include "mail/outbox/sent_copy.h"
#include "mail/storage/folders.h"
#include "mail/storage/sync_state.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/imap_provider/provider.h"
#include "sync/imap_provider/sessions.h"
#include "sync/locks.h"

namespace brimlet::mail::outbox {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

// A function-local static is created on first use, so a hook can be installed during start-up
// whatever the order in which other statics are initialised.
std::mutex& followups_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference; callers must hold followups_mutex while they use it.
SentFollowUps& followups_slot() {
  static SentFollowUps f;
  return f;
}
// Returns a copy, so a hook is called with the lock already released. A slow or suspended hook
// then blocks nobody, and one that installs another hook does not deadlock.
SentFollowUps followups() {
  std::lock_guard lock(followups_mutex());
  return followups_slot();
}

std::mutex& step_observer_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& step_observer_slot() {
  static std::function<void(std::string_view)> f;
  return f;
}
// Copies the observer under the lock and calls it outside. Without an observer a step costs one
// lock and nothing more.
void reached(std::string_view step) {
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard lock(step_observer_mutex());
    observer = step_observer_slot();
  }
  if (observer) observer(step);
}

// copy_queued is true only when the upload was committed with the record; it keeps
// finish_sent_success from queueing the same copy twice.
struct RecordedSend {
  SentFolderTarget target;
  bool copy_queued = false;
};

// The record with the server Sent copy queued in its own transaction: the target and whether the copy went with
// it when recorded, none when the row left "sending", a failure text when nothing was written.
asio::awaitable<std::expected<std::optional<RecordedSend>, std::string>> record_with_sent_copy(
    db::pool::PoolHandle pool, const std::string& account_id, const std::string& message_id,
    const std::string& rfc_message_id, const std::optional<smtp_client::SharedBytes>& raw,
    std::optional<SentFolderTarget> sent_folder, std::shared_ptr<SentCopyRider> prepared) {
  // A rider is bound to its folder when it is built, so without a folder any rider passed in is
  // dropped and a new one is made for the folder found here. Failing to find one returns before
  // anything is written.
  if (!sent_folder) {
    prepared.reset();
    auto resolved = co_await resolve_sent_folder(pool, account_id);
    if (!resolved) co_return std::unexpected(resolved.error());
    sent_folder = std::move(*resolved);
  }
  // The constructor writes the file, so this has to precede the record, which opens the
  // transaction.
  if (!prepared) prepared = std::make_shared<SentCopyRider>(account_id, message_id, rfc_message_id, raw, *sent_folder);
  reached("copy written");
  SentCopyRider& copy = *prepared;
  // Captures by reference; the rider stays alive because prepared, held in this coroutine's frame,
  // outlasts the awaited record.
  RecordRider ride = [&copy](db::Connection& conn) { copy.ride(conn); };
  auto recorded = co_await try_record_sent_smtp(pool, account_id, message_id, rfc_message_id, sent_folder, ride);
  if (!recorded) {
    // Nothing was committed, whatever ride reported, so the file stays with the rider and is
    // deleted when the last handle goes.
    copy.queued_with(false);
    co_return std::unexpected(recorded.error());
  }
  if (!*recorded) {
    // The row had left "sending", so no copy is queued for it. An empty result inside a successful
    // one tells this apart from a failure worth repeating.
    copy.queued_with(false);
    co_return std::optional<RecordedSend>();
  }
  reached("recorded");
  // Asked only after the record committed; from a true answer on, the queue owns the file and the
  // rider must leave it alone.
  const bool queued = copy.queued_with(true);
  co_return std::optional<RecordedSend>(RecordedSend{std::move(**recorded), queued});
}

// Record once more for the finalizer: the target when recorded, none when the row left "sending".
asio::awaitable<std::expected<bool, std::string>> record_again(db::pool::PoolHandle pool, const std::string& account_id,
                                                              const std::string& message_id,
                                                              const AcceptedSend& accepted,
                                                              const compose::ComposeRequest& request, const OptApp& app) {
  if (const auto* smtp = std::get_if<AcceptedSmtp>(&accepted)) {
    // Passes neither folder nor rider, so each attempt resolves the folder and writes the file
    // anew. A failed attempt has already removed its own file.
    auto recorded = co_await record_with_sent_copy(pool, account_id, message_id, smtp->rfc_message_id, smtp->raw,
                                                   std::nullopt, nullptr);
    if (!recorded) co_return std::unexpected(recorded.error());
    if (!*recorded) co_return false;
    // The same follow-ups as after a first record that succeeds, so a delayed record ends in the
    // same state.
    co_await finish_sent_success(pool, account_id, message_id, smtp->rfc_message_id, smtp->raw,
                                 std::move((*recorded)->target), request, app, (*recorded)->copy_queued);
    co_return true;
  }
  // std::get throws if the variant holds another type, so a further kind of accepted send needs
  // its own branch before this one.
  const auto& gmail = std::get<AcceptedGmail>(accepted);
  auto recorded =
      co_await try_record_sent_gmail(pool, account_id, message_id, gmail.remote_id, gmail.from_addr, gmail.from_name);
  if (!recorded) co_return std::unexpected(recorded.error());
  if (!*recorded) co_return false;
  co_await finish_gmail_sent(pool, account_id, message_id, request, app);
  co_return true;
}

}  // namespace

// Replaces the current observer; an empty function turns observation off.
void install_settle_step_observer(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(step_observer_mutex());
  step_observer_slot() = std::move(observer);
}

// Replaces every hook at once, including those set by the single-hook installers, so it has to run
// before them if their hooks are to stay.
void install_sent_followups(SentFollowUps f) {
  std::lock_guard lock(followups_mutex());
  followups_slot() = std::move(f);
}

// Sets this one hook and leaves the others as they are.
void install_collect_recipients(decltype(SentFollowUps::collect_recipients) collect) {
  std::lock_guard lock(followups_mutex());
  followups_slot().collect_recipients = std::move(collect);
}

SentFollowUps installed_sent_followups() { return followups(); }

void install_gmail_history_sync(decltype(SentFollowUps::gmail_history_sync) sync) {
  std::lock_guard lock(followups_mutex());
  followups_slot().gmail_history_sync = std::move(sync);
}

// Returns nothing, because the caller reports success either way: the message is with the server,
// and what fails here is repeated or logged.
asio::awaitable<void> settle_accepted_smtp(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                           std::string rfc_message_id, std::optional<smtp_client::SharedBytes> raw,
                                           const compose::ComposeRequest& request, OptApp app,
                                           std::optional<SentFolderTarget> sent_folder,
                                           std::shared_ptr<SentCopyRider> prepared_copy) {
  auto recorded = co_await record_with_sent_copy(pool, account_id, message_id, rfc_message_id, raw,
                                                 std::move(sent_folder), std::move(prepared_copy));
  if (!recorded) {
    logging::error(kTarget,
                   "[Outbox] sent 전이 실패 — 행은 sending 으로 Outbox 에 남음, 메일은 실제로 발송됨, finalizer 가 "
                   "재시도 msg_id={}: {}",
                   message_id, recorded.error());
    // The bytes are still there to be moved, since record_with_sent_copy takes them by reference.
    // The finalizer gets its own request and bytes, as it outlives this call.
    spawn_sent_finalizer(pool, account_id, message_id, AcceptedSmtp{rfc_message_id, std::move(raw)}, request,
                         std::move(app));
    co_return;
  }
  // No badge, copy or clean-up work follows: whoever moved the row out of "sending" has settled
  // its state.
  if (!*recorded) {
    logging::warn(kTarget, "[Outbox] 수락 뒤 기록 — 행이 이미 sending 이 아니라 생략 msg_id={}", message_id);
    co_return;
  }
  co_await finish_sent_success(pool, account_id, message_id, rfc_message_id, std::move(raw),
                               std::move((*recorded)->target), request, std::move(app), (*recorded)->copy_queued);
}

// Ends when the record is written or the row has left "sending"; the number of attempts has no
// limit. Until then the row stays in "sending", which the claim refuses, so the accepted message
// is not sent again meanwhile.
asio::awaitable<void> retry_sent_record(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                        AcceptedSend accepted, compose::ComposeRequest request, OptApp app,
                                        rt::Clock& clock) {
  using namespace std::chrono_literals;
  static constexpr std::chrono::seconds kDelays[] = {1s, 5s, 30s};
  std::size_t counter = 0;
  while (true) {
    // The wait comes before the attempt, as one has just failed. Counter 0 waits 1 s, 1 waits 5 s,
    // and from 2 on the index is held at 2, so each further wait is 30 s.
    co_await clock.sleep_for(kDelays[std::min<std::size_t>(counter, 2)]);
    ++counter;
    auto recorded = co_await record_again(pool, account_id, message_id, accepted, request, app);
    if (!recorded) {
      logging::warn(kTarget, "[Outbox] finalizer 기록 재시도 실패 #{} msg_id={}: {}", counter, message_id,
                    recorded.error());
      continue;
    }
    // Only an error is retried; a row that is no longer "sending" will not return to it through
    // this task.
    if (!*recorded) {
      logging::warn(kTarget, "[Outbox] finalizer — 행이 이미 sending 이 아니라 종료 msg_id={}", message_id);
      co_return;
    }
    logging::info(kTarget, "[Outbox] finalizer 지연 기록 완료 msg_id={} attempt={}", message_id, counter);
    // The send returned before this late record, so views are told of the changed row here.
    // Without an app handle there is nobody to tell.
    if (app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json::object());
    co_return;
  }
}

// A null clock means the system clock. A clock passed in is kept by reference and must outlive the
// detached task; all other arguments are moved into the task.
void spawn_sent_finalizer(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                          AcceptedSend accepted, compose::ComposeRequest request, OptApp app, rt::Clock* clock) {
  rt::Clock& c = clock ? *clock : rt::system_clock();
  rt::spawn_detached(retry_sent_record(std::move(pool), std::move(account_id), std::move(message_id),
                                       std::move(accepted), std::move(request), std::move(app), c),
                     "sent finalizer");
}

// Its failures are logged and go no further, since a stale count must not hold back the steps
// after it.
asio::awaitable<void> refresh_outbox_badge(db::pool::PoolHandle pool, std::string account_id, std::string message_id) {
  auto outbox = co_await storage::get_folder_id_by_type(pool, account_id, "outbox");
  if (!outbox) {
    logging::warn(kTarget, "[Outbox] Outbox 폴더 조회 실패 msg_id={}: {}", message_id, outbox.error());
    co_return;
  }
  // No Outbox folder means there is no badge to recount.
  if (!*outbox) co_return;
  auto recount = co_await storage::sync_state::refresh_folder_badges(pool, **outbox);
  if (!recount) logging::warn(kTarget, "[Outbox] Outbox 배지 갱신 실패 folder={}: {}", **outbox, recount.error());
}

// Runs after the row is recorded as sent, so no failure here changes the outcome. The Sent copy is
// handed over in one of three ways: already queued with the record, queued now in a transaction of
// its own, or, as a last resort, appended once directly to a server folder.
asio::awaitable<void> finish_sent_success(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                          std::string rfc_message_id, std::optional<smtp_client::SharedBytes> raw,
                                          SentFolderTarget sent, const compose::ComposeRequest& request, OptApp app,
                                          bool copy_queued) {
  logging::info(kTarget, "[Outbox] 발송 성공 msg_id={}", message_id);
  // Both badges need a recount, because the record moved one message from the Outbox to the Sent
  // folder.
  auto recount = co_await storage::sync_state::refresh_folder_badges(pool, sent.folder_id);
  if (!recount) logging::warn(kTarget, "[Sent APPEND] Sent 배지 갱신 실패 folder={}: {}", sent.folder_id, recount.error());
  co_await refresh_outbox_badge(pool, account_id, message_id);

  // The upload is already committed, so waking the queue is enough; writing a second entry would
  // upload the message twice.
  if (copy_queued) {
    op_queue::kick(pool, account_id, false);
  } else if (!raw) {
    logging::warn(kTarget, "[Sent APPEND] Sent 사본 없음 — 서버 APPEND 생략 msg_id={}", message_id);
  } else {
    // Reached when the rider could not write its file or could not enqueue it; both are tried
    // again here, apart from the record.
    auto blob = op_queue::write_blob(raw->view());
    // A local Sent folder has no counterpart on the server yet, so a direct append would have no
    // mailbox to go to. The copy can then only wait in the queue, and without a file it is given
    // up.
    if (!blob && sent.is_local) {
      logging::warn(kTarget, "[Sent APPEND] 원문 blob 저장 실패 — 서버 Sent 폴더 미확정이라 즉시 APPEND 불가 msg_id={}: {}",
                    message_id, blob.error());
    } else if (!blob) {
      logging::warn(kTarget, "[Sent APPEND] 원문 blob 저장 실패 — 즉시 APPEND 1회로 폴백 msg_id={}: {}", message_id,
                    blob.error());
      // A single attempt without a queue entry behind it: if it fails, this task does not repeat
      // it.
      spawn_sent_folder_append(pool, account_id, message_id, sent.folder_id, sent.full_path, rfc_message_id, *raw);
    } else {
      op_queue::AppendSentPayload payload{message_id, sent.folder_id, sent.full_path, rfc_message_id, *blob, {}};
      // Collects the text of whichever step fails first, begin, enqueue or commit, so that one
      // pair of branches below deals with all three.
      std::optional<std::string> failure;
      // An immediate transaction takes SQLite's write lock at its start, so a competing writer
      // shows here and not halfway through.
      auto tx = co_await db::pool::begin_immediate(pool);
      if (!tx) {
        failure = tx.error().text();
      } else {
        auto queued = op_queue::enqueue_in_tx(tx->conn(), account_id, op_queue::NewOp::append_sent(payload));
        if (!queued) {
          failure = queued.error().text();
        } else if (auto committed = tx->commit(); !committed) {
          failure = committed.error().text();
        }
      }
      if (failure && sent.is_local) {
        logging::warn(kTarget, "[Sent APPEND] op 적재 실패 — 서버 Sent 폴더 미확정이라 즉시 APPEND 불가 msg_id={}: {}",
                      message_id, *failure);
        // No committed queue row names the file, so nobody else would remove it.
        op_queue::handlers::remove_blob(*blob);
      } else if (failure) {
        logging::warn(kTarget, "[Sent APPEND] op 적재 실패 — 즉시 APPEND 1회로 폴백 msg_id={}: {}", message_id, *failure);
        op_queue::handlers::remove_blob(*blob);
        // Works from the bytes in memory, which is why the file could be deleted just before.
        spawn_sent_folder_append(pool, account_id, message_id, sent.folder_id, sent.full_path, rfc_message_id, *raw);
      } else {
        // The queue is woken after the commit; before it, a worker on another connection would not
        // see the new entry.
        op_queue::kick(pool, account_id, false);
      }
    }
  }
  reached("copy handed over");
  // The follow-ups from here on are detached, so the caller does not wait for the network work
  // they do.
  spawn_sent_draft_cleanup(app, pool, account_id, message_id);
  spawn_collect_sent_recipients(pool, account_id, request, app);
  // A local target means the copy is still waiting for a server folder, and the resync may be what
  // finds one.
  spawn_sent_folder_resync(pool, account_id, app, sent.is_local);
}

// Appends one copy to the server's Sent folder, then writes its UID to the local row. Errors end
// in the log, and the session goes back to the pool on every path after checkout.
asio::awaitable<void> sent_folder_append(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                         std::string sent_folder_id, std::string sent_folder_path,
                                         std::string rfc_message_id, smtp_client::SharedBytes raw) {
  // Taken before the session and held until the coroutine ends, so this append counts against the
  // account's mutation sessions while it runs.
  auto permit = co_await sync::imap_provider::acquire_mutation_session_permit(account_id);
  auto session = co_await imap_pool::checkout(pool, account_id);
  if (!session) {
    logging::warn(kTarget, "[Sent APPEND] IMAP 연결 실패 msg={}: {}", message_id, session.error().text());
    co_return;
  }
  // Turned false by any failed command, so release can tell the pool not to treat the connection
  // as usable.
  bool healthy = true;
  std::optional<std::uint32_t> uid;
  // Searching by Message-ID first prevents a duplicate when the server filed a copy by itself or
  // an earlier append went through.
  auto existing = co_await imap_client::uid_by_message_id(*session, sent_folder_path, rfc_message_id);
  if (!existing) {
    logging::warn(kTarget, "[Sent APPEND] 사본 조회가 세션을 오염 — 다음 sweep 이 재시도 msg={}", message_id);
    healthy = false;
  } else if (*existing) {
    logging::info(kTarget, "[Sent APPEND] 서버에 사본이 이미 있어 APPEND 생략 msg={} uid={}", message_id, **existing);
    uid = *existing;
  } else {
    // The user's own message should not show up as unread.
    std::vector<std::string> flags{"\\Seen"};
    auto appended = co_await imap_client::append_message(*session, sent_folder_path, std::move(flags),
                                                         std::string(raw.view()));
    if (!appended) {
      logging::warn(kTarget, "[Sent APPEND] APPEND 실패 msg={}: {}", message_id, appended.error());
      healthy = false;
    } else {
      // The append does not give the UID here, so the message is looked up again. It may not be
      // found yet; uid then stays empty and the function ends after the release.
      auto found = co_await imap_client::uid_by_message_id(*session, sent_folder_path, rfc_message_id);
      if (!found) {
        logging::warn(kTarget, "[Sent APPEND] UID 조회 실패 msg={}: {}", message_id, found.error());
        healthy = false;
      } else {
        uid = *found;
      }
    }
  }
  // Given back before the database work, so no IMAP session is held while waiting for a
  // connection.
  imap_pool::release(std::move(*session), account_id, healthy);
  if (!uid) co_return;
  auto conn = co_await pool->acquire();
  std::expected<std::int64_t, std::string> written = std::unexpected(std::string());
  if (!conn) {
    written = std::unexpected(conn.error().text());
  } else {
    // Limited to this message in this folder, so links of the same message to other folders keep
    // their UIDs.
    auto done = db::execute(conn->get(), "UPDATE message_bridge SET uid = ? WHERE message_id = ? AND folder_id = ?",
                            static_cast<std::int64_t>(*uid), message_id, sent_folder_id);
    if (done) written = *done; else written = std::unexpected(done.error().text());
  }
  if (!written)
    logging::warn(kTarget, "[Sent APPEND] bridge uid 반영 실패 msg={}: {}", message_id, written.error());
  else
    logging::info(kTarget, "[Sent APPEND] 완료 msg={} uid={}", message_id, *uid);
}

void spawn_sent_folder_append(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                              std::string sent_folder_id, std::string sent_folder_path, std::string rfc_message_id,
                              smtp_client::SharedBytes raw) {
  rt::spawn_detached(sent_folder_append(std::move(pool), std::move(account_id), std::move(message_id),
                                        std::move(sent_folder_id), std::move(sent_folder_path),
                                        std::move(rfc_message_id), std::move(raw)),
                     "sent folder append");
}

// Copies the addresses out before the task starts, because the request is a reference and may be
// gone by the time the detached task runs.
void spawn_collect_sent_recipients(db::pool::PoolHandle pool, std::string account_id,
                                   const compose::ComposeRequest& request, OptApp app) {
  std::vector<std::pair<std::string, std::optional<std::string>>> recipients;
  // To, Cc and Bcc go into one list in that order; an address named twice is passed on twice.
  auto add = [&](const std::vector<compose::AddrEntry>& list) {
    for (const auto& a : list) recipients.emplace_back(a.email, a.name);
  };
  add(request.to_addr);
  if (request.cc_addr) add(*request.cc_addr);
  if (request.bcc_addr) add(*request.bcc_addr);
  // The lambda captures nothing and takes all it needs as parameters. A coroutine's parameters
  // live in its frame, whereas captures would die with the closure while the task is still
  // suspended.
  auto task = [](db::pool::PoolHandle pool, std::string account_id,
                 std::vector<std::pair<std::string, std::optional<std::string>>> recipients,
                 OptApp app) -> asio::awaitable<void> {
    // Read when the task runs, so a hook installed after the send but before this point is still
    // used.
    auto f = followups();
    if (!f.collect_recipients) {
      logging::info(kTarget, "[Outbox] 수신자 추천 저장소 없음 — {}명 기록 생략 account={}", recipients.size(),
                    account_id);
      co_return;
    }
    const bool stored = co_await f.collect_recipients(pool, account_id, std::move(recipients));
    // Contact views are refreshed only if the hook reports that it stored something.
    if (stored && app) platform::emit_scoped_on_handle_with(*app, "contacts", std::nullopt, nlohmann::json::object());
  };
  rt::spawn_detached(task(std::move(pool), std::move(account_id), std::move(recipients), std::move(app)),
                     "sent recipient collection");
}

// Refreshes the folder list first and the Sent folder's messages second, since the server's Sent
// folder may become known only through the first step.
void spawn_sent_folder_resync(db::pool::PoolHandle pool, std::string account_id, OptApp app, bool copy_waits) {
  // Fetched before the task is spawned, so a cancellation of the account that comes before its
  // first step still reaches it.
  auto token = sync::locks::account_cancel_token(account_id);
  auto task = [](db::pool::PoolHandle pool, std::string account_id, OptApp app, rt::CancellationToken token,
                 bool copy_waits) -> asio::awaitable<void> {
    sync::imap_provider::ImapSyncProvider provider(pool, token);
    auto folders = co_await provider.sync_folders(account_id);
    if (!folders) co_return;
    std::optional<std::string> sent;
    for (const auto& f : *folders)
      if (f.folder_type == "sent" && !f.is_local) {
        sent = f.id;
        break;
      }
    if (!sent) co_return;
    // A copy queued for the local Sent folder goes to this one now, not at the next round.
    if (copy_waits) op_queue::kick(pool, account_id, false);
    auto synced = co_await provider.sync_messages(account_id, *sent);
    if (!synced) {
      // Cancellation is an expected end, so it is logged below warning level; the event further
      // down is skipped in both cases.
      if (synced.error().kind == sync::provider::SyncError::Kind::Cancelled)
        logging::debug(kTarget, "[outbox] Sent 폴더 sync 취소 account={}", account_id);
      else
        logging::warn(kTarget, "[outbox] Sent 폴더 sync 실패 — 다음 주기 sync 에서 보정 account={}: {}", account_id,
                      synced.error().text());
      co_return;
    }
    // The event follows a completed sync, so a view that reloads on it finds the new messages in
    // the database.
    if (!app) co_return;
    nlohmann::ordered_json payload;
    payload["account_id"] = account_id;
    payload["folder_id"] = *sent;
    payload["phase"] = "mailbox_synced";
    (void)app->emit_all("db:mail_changed", payload);
  };
  rt::spawn_detached(task(std::move(pool), std::move(account_id), std::move(app), std::move(token), copy_waits),
                     "sent folder resync");
}

// Queues no Sent copy, because Gmail files messages sent through its API by itself; the history
// sync is what brings that copy here. Badge and draft clean-up are awaited, while the network
// follow-up is detached.
asio::awaitable<void> finish_gmail_sent(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                        const compose::ComposeRequest& request, OptApp app) {
  co_await refresh_outbox_badge(pool, account_id, message_id);
  auto cleaned = co_await cleanup_sent_gmail_draft(pool, account_id, message_id);
  // A leftover draft does not make the send fail; the remaining follow-ups run all the same.
  if (!cleaned) logging::warn(kTarget, "[draft-push] 발송 후 Gmail draft 삭제 실패 — sweep 이 재시도 msg={}: {}", message_id, cleaned.error());
  spawn_collect_sent_recipients(pool, account_id, request, app);
  auto token = sync::locks::account_cancel_token(account_id);
  auto task = [](db::pool::PoolHandle pool, std::string account_id, OptApp app,
                 rt::CancellationToken token) -> asio::awaitable<void> {
    // Awaited before the history sync, so the queue has had its turn first. The result is ignored,
    // and a failed drain does not hold the sync back.
    auto drained = co_await op_queue::drain(pool, account_id, true, token);
    (void)drained;
    auto f = followups();
    // Without an installed hook the task ends after the drain, and no event is sent, as no new
    // data has arrived.
    if (!f.gmail_history_sync) {
      logging::warn(kTarget, "[Gmail] 발송 후 history sync 실패 (다음 주기 sync 에서 보정): Gmail sync unavailable");
      co_return;
    }
    auto synced = co_await f.gmail_history_sync(pool, account_id, app);
    if (!synced) {
      logging::warn(kTarget, "[Gmail] 발송 후 history sync 실패 (다음 주기 sync 에서 보정): {}", synced.error());
      co_return;
    }
    if (app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json{{"phase", "mailbox_synced"}});
  };
  rt::spawn_detached(task(std::move(pool), std::move(account_id), std::move(app), std::move(token)),
                     "gmail send follow-up");
}

}  // namespace brimlet::mail::outbox
