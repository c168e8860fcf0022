#pragma once
// Older mail of a Gmail account, one page per call: the search "before:" a boundary, walked page by page with the
// position kept in the account's settings, each message saved through the guarded save. Never waits for the
// account's mail lock: while a regular pass holds it the call answers at once that a sync is in progress.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "sync/gmail_provider/provider.h"
#include "sync/imap_provider/older.h"

namespace brimlet::sync::gmail_provider {

using FetchOlderResult = imap_provider::older::FetchOlderResult;

inline constexpr std::uint32_t kBackfillPageSize = 100;

// `folder_id` is the folder the request is for; it is marked fully fetched when nothing older remains.
asio::awaitable<std::expected<FetchOlderResult, SyncError>> fetch_older_messages_with_cancel(
    GmailApiSyncProvider& provider, std::string account_id, std::string folder_id);

}  // namespace brimlet::sync::gmail_provider
