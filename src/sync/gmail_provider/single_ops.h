#pragma once
// One message fetched while a user waits: its raw bytes (attachments, export, redownload) and its parsed body for
// the reader, each under one renewal after a refused token. Nothing is stored here.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "sync/gmail_provider/provider.h"
#include "sync/imap_provider/foreground.h"

namespace brimlet::sync::gmail_provider {

// A 404 is a protocol error beginning "gmail.not_found: "; undecodable raw text is a protocol error.
asio::awaitable<std::expected<std::string, SyncError>> fetch_message_raw(GmailApiSyncProvider& provider,
                                                                         std::string account_id, std::string gmail_id);
// The raw bytes parsed, with a fresh body id and the current time.
asio::awaitable<std::expected<imap_provider::FetchBodyResult, SyncError>> fetch_message_body(
    GmailApiSyncProvider& provider, std::string account_id, std::string gmail_id);

}  // namespace brimlet::sync::gmail_provider
