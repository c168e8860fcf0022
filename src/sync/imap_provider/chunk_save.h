#pragma once
// Header chunks fetched one after another while the chunk before is being saved by a task of its own on the
// runtime's threads, so that the server prepares the next answer while the store writes the last one. Saves stay
// in UID order and one at a time, and no chunk is fetched more than one ahead of the save in flight: a stop, a
// failure or a kill leaves at most the chunk in flight unsaved.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/session.h"
#include "mail/storage/records.h"
#include "rt/cancellation.h"
#include "sync/imap_provider/header_save.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider::chunk_save {

using provider::SyncError;
using SaveResult = std::expected<headers::SaveHeadersOutcome, SyncError>;

struct ChunkSave {
  headers::HeaderSaveOptions options;
  // Each chunk then fails when it saved nothing but failures, and raises the folder's cursor once committed.
  bool commit_cursor = false;
};

// The save of one fetched chunk. It owns everything it uses, so it can outlive a caller that unwound.
asio::awaitable<SaveResult> save_chunk(db::pool::PoolHandle pool, std::string account_id,
                                       mail::storage::Folder folder, std::vector<headers::ImapMessage> messages,
                                       ChunkSave how, std::optional<rt::CancellationToken> token);

// Given each chunk's save result in UID order; false stops the run (nothing later is saved).
using OnSaved = std::function<bool(SaveResult&)>;

// Fetches `chunks` in order (with the desync recovery, as `caller`) and saves each one while the next is fetched.
// Returns once no save is in flight: the first fetch failure or cancellation, else success (also when `on_saved`
// stopped the run; the caller keeps its own reason).
asio::awaitable<std::expected<void, SyncError>> fetch_ahead_and_save(
    db::pool::PoolHandle pool, std::string account_id, mail::storage::Folder folder,
    mail::imap_client::ImapSession& session, std::vector<std::vector<std::uint32_t>> chunks, std::string caller,
    ChunkSave how, std::optional<rt::CancellationToken> token, const OnSaved& on_saved);

}  // namespace brimlet::sync::imap_provider::chunk_save
