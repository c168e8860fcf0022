#pragma once
// Wires the Gmail account synchronisation into the orchestration's seams at start: the account pass of the mail
// round and the sync commands, and the label discovery of a new account.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "sync/imap_provider/older.h"
#include "sync/sync_error.h"

namespace brimlet::sync::gmail_provider {

// Also the metadata backfill's Gmail batches.
void install_gmail_sync();

// The reader's older-mail command: one older round under the account's cancellation token.
using OlderMailFetch = std::function<asio::awaitable<std::expected<imap_provider::older::FetchOlderResult,
                                                                   provider::SyncError>>(
    db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string account_id, std::string folder_id)>;
OlderMailFetch older_mail_fetch();

}  // namespace brimlet::sync::gmail_provider
