#pragma once
// After a server accepted a message: record it (or leave the record to a finalizer that retries until it lands
// or the row leaves "sending"), then the work the user does not wait for: badges, the server Sent copy through
// the operation queue (one immediate APPEND when the queue cannot take it), the server draft clean-up, the
// recipient suggestions and the Sent-folder resync. Nothing here turns a delivered message into a failed one.
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "db/pool.h"
#include "mail/compose/request.h"
#include "mail/outbox/record.h"
#include "mail/outbox/sent_copy.h"
#include "mail/smtp_client/client.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::mail::outbox {

struct AcceptedSmtp {
  std::string rfc_message_id;
  std::optional<smtp_client::SharedBytes> raw;
};
struct AcceptedGmail {
  std::string remote_id;
  std::string from_addr;
  std::string from_name;
};
using AcceptedSend = std::variant<AcceptedSmtp, AcceptedGmail>;

using OptApp = std::optional<platform::AppHandle>;

// `prepared_copy`, made for `sent_folder` before the transfer, spares the copy's file write between the server's
// answer and the record.
asio::awaitable<void> settle_accepted_smtp(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                           std::string rfc_message_id, std::optional<smtp_client::SharedBytes> raw,
                                           const compose::ComposeRequest& request, OptApp app,
                                           std::optional<SentFolderTarget> sent_folder = std::nullopt,
                                           std::shared_ptr<SentCopyRider> prepared_copy = nullptr);

// Sleeps 1 s, 5 s, then 30 s between attempts, on `clock` (the system clock when none).
void spawn_sent_finalizer(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                          AcceptedSend accepted, compose::ComposeRequest request, OptApp app,
                          rt::Clock* clock = nullptr);
// The finalizer's loop itself, awaited (what the spawned task runs).
asio::awaitable<void> retry_sent_record(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                        AcceptedSend accepted, compose::ComposeRequest request, OptApp app,
                                        rt::Clock& clock);

// `copy_queued`: the record's own transaction queued the server copy already, so only the queue's kick is left.
asio::awaitable<void> finish_sent_success(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                          std::string rfc_message_id, std::optional<smtp_client::SharedBytes> raw,
                                          SentFolderTarget sent, const compose::ComposeRequest& request, OptApp app,
                                          bool copy_queued = false);
asio::awaitable<void> finish_gmail_sent(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                        const compose::ComposeRequest& request, OptApp app);

asio::awaitable<void> refresh_outbox_badge(db::pool::PoolHandle pool, std::string account_id, std::string message_id);

// The fallback when the queue cannot take the Sent copy: one APPEND now, under a mutation permit, skipped when
// the folder already holds the Message-ID; the UID learnt goes onto the Sent membership.
void spawn_sent_folder_append(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                              std::string sent_folder_id, std::string sent_folder_path, std::string rfc_message_id,
                              smtp_client::SharedBytes raw);
asio::awaitable<void> sent_folder_append(db::pool::PoolHandle pool, std::string account_id, std::string message_id,
                                         std::string sent_folder_id, std::string sent_folder_path,
                                         std::string rfc_message_id, smtp_client::SharedBytes raw);

void spawn_collect_sent_recipients(db::pool::PoolHandle pool, std::string account_id,
                                   const compose::ComposeRequest& request, OptApp app);
void spawn_sent_folder_resync(db::pool::PoolHandle pool, std::string account_id, OptApp app, bool copy_waits = false);

// Steps of settling a delivered message that crash tests stop the process at: "copy written" (the blob is on
// disk, nothing recorded yet), "recorded" (the record and its queued copy committed) and "copy handed over" (the
// queue kicked or the fallback started). Nothing observes them unless a test installs an observer.
void install_settle_step_observer(std::function<void(std::string_view step)> observer);

// Neighbours that other subsystems own: the recipient suggestion store and the Gmail history synchronisation.
// Each default says it is unavailable and does nothing.
struct SentFollowUps {
  // Records (address, name) pairs as sent-to suggestions; false when nothing was stored.
  std::function<asio::awaitable<bool>(db::pool::PoolHandle, std::string account_id,
                                      std::vector<std::pair<std::string, std::optional<std::string>>>)>
      collect_recipients;
  std::function<asio::awaitable<std::expected<void, std::string>>(db::pool::PoolHandle, std::string account_id,
                                                                  OptApp)>
      gmail_history_sync;
};
void install_sent_followups(SentFollowUps followups);
// What is installed now (the event commands learn attendee addresses through the same store).
SentFollowUps installed_sent_followups();
// The Gmail synchroniser's part alone, so that it leaves the suggestion store's as it is.
void install_gmail_history_sync(decltype(SentFollowUps::gmail_history_sync) sync);
// The suggestion store's part alone.
void install_collect_recipients(decltype(SentFollowUps::collect_recipients) collect);

}  // namespace brimlet::mail::outbox
