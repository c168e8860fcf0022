#pragma once
// The INBOX rows the IDLE loop reads, the badge recount with its change event, and the emptying of a session's
// unsolicited queue between fetches.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/imap_client/session.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::mail::idle {

// Error: "uid_validity 조회 실패: " + the database error.
asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> get_db_uid_validity(
    db::pool::PoolHandle pool, std::string account_id);

// Error: "INBOX 조회 실패: " + the database error, or + "no row" when the account has no INBOX.
asio::awaitable<std::expected<std::string, std::string>> get_inbox_id(db::pool::PoolHandle pool,
                                                                      std::string account_id);

// Recounts the folder's badge (its failure ignored), then emits "db:mail_changed" with "phase": "mailbox_synced"
// and the folder id unless cancelled or without an app handle. False when cancelled.
asio::awaitable<bool> refresh_badges_and_emit(db::pool::PoolHandle pool, std::string account_id,
                                              std::string folder_id, rt::CancellationToken cancel,
                                              const platform::AppHandle* app);

// Empties the session's unsolicited queue without waiting; true when it held EXISTS or EXPUNGE.
bool drain_mailbox_changes(imap_client::ImapSession& session);

}  // namespace brimlet::mail::idle
