#pragma once
// One IMAP folder brought up to date: SELECT, the UIDVALIDITY reset, flag convergence, new headers (by UID range,
// in chunks of 500 with the cursor committed per chunk for a backlog), removals within a UID window, the role
// folders reconciled whole, the folder's status and the bodies of the last three days.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/session.h"
#include "mail/storage/records.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/provider.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider::folder_sync {

using provider::SyncError;

// Above this many new UIDs the new range is listed with UID SEARCH and fetched, saved and committed per chunk.
inline constexpr std::size_t kNewUidChunk = 500;
inline constexpr std::chrono::hours kRecentBodyWindow{72};
// A folder whose UIDVALIDITY changed is cleared and fetched again once; another change within this window (a server
// that reports a new one at every SELECT) stops the folder with kUidValidityUnstable instead of clearing it again.
inline constexpr std::chrono::minutes kUidValidityRepeatWindow{15};
inline constexpr std::string_view kUidValidityUnstable = "error.sync.uidvalidity_unstable: ";

struct PassResult {
  std::uint64_t saved = 0;
  bool session_poisoned = false;
  // Why the pass ended before its work, when a step poisoned the session on the way: the folder is not synchronised,
  // and whoever reports on it counts it as failed.
  std::optional<SyncError> stopped;
};

bool is_inbox(const mail::storage::Folder& folder);
// Sent, junk, drafts, archive and trash are reconciled whole every pass.
bool is_reconcile_policy_folder(const mail::storage::Folder& folder);
// A folder that cannot be selected (\Noselect, \NonExistent): nothing to synchronise.
bool is_unselectable(const mail::storage::Folder& folder);
headers::HeaderSaveOptions incremental_save_options(const mail::storage::Folder& folder, std::int64_t cursor);

// How the new headers of an incremental folder are fetched.
enum class RangePlan : std::uint8_t {
  nothing_new,  // UIDNEXT says no UID above the cursor: no FETCH at all
  one_fetch,    // the range in one FETCH
  listed,       // UID SEARCH of the range, then chunks of 500
};
RangePlan plan_range(std::int64_t cursor, std::optional<std::uint32_t> uid_next);

// CONDSTORE state table: what the flag step does with the stored watermark and the server's HIGHESTMODSEQ.
enum class FlagAction : std::uint8_t { none, store_initial, fetch_changes };
FlagAction flag_action(bool condstore, std::optional<std::int64_t> stored, std::optional<std::uint64_t> server);
std::int64_t cap_modseq(std::uint64_t value);

// A new generation, in one transaction: the folder's server memberships go (unsent local drafts stay without
// UID), messages left in no folder are deleted, and the cursors restart. The memberships removed.
asio::awaitable<std::expected<std::int64_t, std::string>> clear_folder_for_uidvalidity_change(
    db::pool::PoolHandle pool, std::string folder_id, std::uint32_t uid_validity);

asio::awaitable<std::expected<void, SyncError>> commit_flag_watermark(db::pool::PoolHandle pool, std::string folder_id,
                                                                      std::int64_t value,
                                                                      std::optional<rt::CancellationToken> token);

// The number of memberships whose flags changed. Without CONDSTORE the flags of the removal window are fetched
// and applied plainly (local UIDs only), so folders without IDLE converge too.
asio::awaitable<std::expected<std::size_t, SyncError>> converge_folder_flags(
    mail::imap_client::ImapSession& session, db::pool::PoolHandle pool, mail::storage::Folder folder,
    std::optional<rt::CancellationToken> token, mail::imap_client::MailboxStatus status, bool condstore);

// One folder's pass. It runs on the session's strand, where the session's socket reader lives, whichever path
// asked for it (a single-folder sync, a scheduled round's worker, a progressive sync): the commands and the steps
// between them then stay on one thread instead of crossing threads twice per socket operation.
asio::awaitable<std::expected<PassResult, SyncError>> sync_single_folder_with_session(
    std::string account_id, std::optional<rt::CancellationToken> token, mail::imap_client::ImapSession& session,
    const ImapSyncProvider& provider, mail::storage::Folder folder);

}  // namespace brimlet::sync::imap_provider::folder_sync
