#pragma once
// The folder generation guard: the UIDs a fetch is about to use name the stored messages only while the server's
// UIDVALIDITY equals the one stored for the folder. The clean-up of a new generation is the folder pass's job.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider::reconcile {

using provider::SyncError;

inline constexpr std::string_view kUidValidityChanged = "error.sync.uidvalidity_changed: ";

// The stored UIDVALIDITY; nothing for a missing row or a NULL value.
asio::awaitable<std::expected<std::optional<std::int64_t>, SyncError>> db_folder_generation(
    db::pool::PoolHandle pool, std::string folder_id);

// Success only when both values are known and equal; otherwise Protocol "error.sync.uidvalidity_changed: " +
// the folder name.
asio::awaitable<std::expected<void, SyncError>> abort_fetch_on_uidvalidity_change(
    std::optional<std::uint32_t> server_uid_validity, db::pool::PoolHandle pool, std::string folder_id,
    std::string folder_name);

}  // namespace brimlet::sync::imap_provider::reconcile

#include <set>
#include <vector>

#include "mail/imap_client/session.h"
#include "mail/storage/records.h"
#include "rt/cancellation.h"

namespace brimlet::sync::imap_provider::reconcile {

inline constexpr std::int64_t kInboxWindow = 2'000;
inline constexpr std::size_t kReconcileChunk = 500;

struct ReconcileOutcome {
  std::optional<std::uint32_t> lowest_server_uid;
  std::uint64_t saved = 0;
  std::int64_t removed = 0;
  std::size_t server_total = 0;
};

// The comparison: local UIDs at or above the lower bound that the server lacks (local order), and server UIDs the
// store lacks and no queued operation accounts for (ascending). Both inputs may be unsorted; linear after sorting.
// `selected_uid_next`, the UIDNEXT of the SELECT the search ran under: local UIDs at or above it are never stale.
// Another session gave them after this session's view was taken (the queue's upload or move, whose UID is written
// at once), and a server answers a search from that view until it reports the new mail, so their absence from
// the answer proves nothing; a later pass judges them.
struct UidDiff {
  std::vector<std::int64_t> stale;
  std::vector<std::uint32_t> missing;
};
UidDiff diff_uid_sets(const std::vector<std::int64_t>& local, const std::vector<std::uint32_t>& server,
                      std::int64_t lower_bound, const std::set<std::int64_t>& pending,
                      std::optional<std::int64_t> selected_uid_next = std::nullopt);

// The lowest UID the INBOX comparison covers: the lowest local UID, raised to the oldest synced UID, raised to
// UIDNEXT - 2000; at least 1.
std::int64_t inbox_window_lower_bound(std::int64_t lowest_local, std::int64_t oldest_synced,
                                      std::optional<std::int64_t> uid_next);

// Leaves missing UIDs above the cursor to the next incremental fetch: a message delivered between the range
// fetch and the search is new mail, not a repair.
std::vector<std::uint32_t> drop_above_cursor(std::vector<std::uint32_t> missing, std::int64_t cursor);

asio::awaitable<std::expected<std::set<std::int64_t>, SyncError>> pending_source_uids_before_search(
    db::pool::PoolHandle pool, const mail::storage::Folder& folder);
asio::awaitable<std::expected<std::vector<std::int64_t>, SyncError>> local_uids_before_search(
    db::pool::PoolHandle pool, const mail::storage::Folder& folder);

// `cursor`: when given, missing UIDs above it are left to the next incremental fetch. `selected_uid_next`: as for
// `diff_uid_sets`.
asio::awaitable<std::expected<ReconcileOutcome, SyncError>> reconcile_uid_sets(
    db::pool::PoolHandle pool, std::string account_id, mail::imap_client::ImapSession& session,
    mail::storage::Folder folder, std::vector<std::int64_t> local, std::vector<std::uint32_t> server,
    std::int64_t lower_bound, std::set<std::int64_t> pending, std::optional<rt::CancellationToken> token,
    std::optional<std::int64_t> cursor = std::nullopt, std::optional<std::int64_t> selected_uid_next = std::nullopt);

// The windowed comparison of an incremental folder (the INBOX and, unlike before, every other incremental
// folder). Nothing when the folder holds no UID or the empty-answer guard held.
asio::awaitable<std::expected<std::optional<ReconcileOutcome>, SyncError>> reconcile_folder_window(
    db::pool::PoolHandle pool, std::string account_id, mail::imap_client::ImapSession& session,
    mail::storage::Folder folder, std::uint32_t exists, std::optional<rt::CancellationToken> token,
    std::optional<std::int64_t> cursor = std::nullopt, std::optional<std::int64_t> selected_uid_next = std::nullopt);

}  // namespace brimlet::sync::imap_provider::reconcile
