#pragma once
// The process's one pool of idle IMAP sessions, created on first use, and the calls its users make.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/session.h"
#include "mail/imap_pool/pool_service.h"
#include "sync/sync_error.h"

namespace brimlet::mail::imap_pool {

using ImapSession = imap_client::ImapSession;

PoolService<ImapSession>& IMAP_POOL();

asio::awaitable<std::expected<Checkout<ImapSession>, SyncError>> checkout_tracked(db::pool::PoolHandle pool,
                                                                                 std::string account_id);
asio::awaitable<std::expected<ImapSession, SyncError>> checkout(db::pool::PoolHandle pool, std::string account_id);
// checkout with the folder selected: a parked session's NOOP and the SELECT go out together. The SELECT's outcome
// is as select_folder gives it; the caller releases the session as not reusable when it failed.
asio::awaitable<std::expected<std::pair<ImapSession, std::expected<imap_client::MailboxStatus, std::string>>, SyncError>>
checkout_selecting(db::pool::PoolHandle pool, std::string account_id, std::string mailbox);
// reusable = false when the last command poisoned the session or left it in doubt.
void release(ImapSession session, const std::string& account_id, bool reusable);
void close_in_background(std::vector<ImapSession> sessions);
void drain_unsolicited(ImapSession& session);
void drain_idle_sessions(const std::string& account_id);
void close_account(const std::string& account_id);
void reopen_account(const std::string& account_id);

}  // namespace brimlet::mail::imap_pool
