#pragma once
// The server draft of a message that has been sent (or has definitively failed) must go, or the user sees the
// message twice: an IMAP copy in the Drafts folder, or a Gmail draft. A server message is deleted only under the
// folder's stored UIDVALIDITY, and a local membership is removed only while the folder generation and UID it was
// based on still stand. Every operation may run any number of times for the same message.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/send_transport/send_transport.h"
#include "platform/app_handle.h"

namespace brimlet::mail::imap_client {
class ImapSession;
}

namespace brimlet::mail::outbox {

// SELECT, compare UIDVALIDITY ("error.mail.uidvalidity_mismatch: expected=.. got=.." and nothing else sent when
// it differs or either is unknown), then UID STORE +FLAGS (\Deleted) and UID EXPUNGE of that one UID.
asio::awaitable<std::expected<void, std::string>> expunge_drafts_uid(imap_client::ImapSession& session,
                                                                     std::optional<std::int64_t> expected_uid_validity,
                                                                     std::string mailbox, std::uint32_t uid);

// True when a Drafts membership was removed.
asio::awaitable<std::expected<bool, std::string>> cleanup_sent_draft_on_server(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string message_id);

asio::awaitable<std::expected<void, std::string>> cleanup_sent_gmail_draft(db::pool::PoolHandle pool,
                                                                           std::string account_id,
                                                                           std::string message_id);

void spawn_sent_draft_cleanup(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                              std::string account_id, std::string message_id);
void spawn_failed_send_draft_cleanup(db::pool::PoolHandle pool, std::string message_id);

// How a Gmail draft is deleted (with its one re-authentication retry). Until the Gmail client is installed it
// answers service_disabled, so the id stays on the row for a later sweep.
using GmailDraftDeleter = std::function<asio::awaitable<std::expected<void, send_transport::GmailSendError>>(
    db::pool::PoolHandle pool, std::string account_id, std::string draft_id)>;
void install_gmail_draft_deleter(GmailDraftDeleter deleter);
// The installed deleter; empty until one is installed.
GmailDraftDeleter installed_gmail_draft_deleter();

}  // namespace brimlet::mail::outbox
