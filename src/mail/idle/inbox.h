#pragma once
// The INBOX rows the IDLE loop reads, the badge recount with its change event, and the emptying of a session's
// unsolicited queue between fetches.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/idle/types.h"
#include "mail/imap_client/session.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/notify.h"

namespace brimlet::mail::idle {

// Error: "uid_validity 조회 실패: " + the database error.
asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> get_db_uid_validity(
    db::pool::PoolHandle pool, std::string account_id);

// Error: "INBOX 조회 실패: " + the database error, or + "no row" when the account has no INBOX.
asio::awaitable<std::expected<std::string, std::string>> get_inbox_id(db::pool::PoolHandle pool,
                                                                      std::string account_id);

// Waits until the account has an INBOX row: a new account's first folder listing may still be on its way when its
// IDLE task starts. Each catalogue write (rung on `written`) makes it look again; a reconnect request is taken
// (the task has no session to renew yet) and it looks again too. A row that cannot be read counts as there, so the
// caller goes on as before. False when cancelled.
asio::awaitable<bool> wait_for_inbox_row(db::pool::PoolHandle pool, std::string account_id, rt::CancellationToken cancel,
                                         ReconnectSignal& signal, rt::Notify& written);

// Recounts the folder's badge (its failure ignored), then emits "db:mail_changed" with "phase": "mailbox_synced"
// and the folder id unless cancelled or without an app handle. False when cancelled. With `server_rows` (the
// folder's rows with a server UID when the caller last looked), the total follows the rows this session stored or
// removed since, and `server_rows` takes the new count: the total is the server's, last read at a SELECT.
asio::awaitable<bool> refresh_badges_and_emit(db::pool::PoolHandle pool, std::string account_id,
                                              std::string folder_id, rt::CancellationToken cancel,
                                              const platform::AppHandle* app, std::int64_t* server_rows = nullptr);

// Empties the session's unsolicited queue without waiting; true when it held EXISTS or EXPUNGE.
bool drain_mailbox_changes(imap_client::ImapSession& session);

}  // namespace brimlet::mail::idle
