#pragma once
// What the IDLE loop needs from subsystems that are not part of the IMAP client: the mail synchronisation (open a
// session with the account's settings, fetch and save headers, move the cursor, fetch bodies, apply flags,
// reconcile, resynchronise), the folder locks of the sync orchestration, the operation queue, the outbox and the
// new-mail notices. One interface, so that the loop reaches all of them through one object: the program's IMAP
// synchronisation installs its own at start (sync/imap_provider). A test that runs the loop without the program
// starts from unbuilt_neighbours(), whose synchronisation steps answer with a failure.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/idle/cycle.h"
#include "mail/idle/types.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/session.h"
#include "mail/notification/arrivals.h"
#include "sync/sync_error.h"
#include "mail/storage/records.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/mutex.h"

namespace brimlet::mail::idle {

using sync::provider::SyncError;

// One new-mail candidate as the notifications take it; the loop only collects and forwards these.
using ArrivalCandidate = mail::notification::ArrivalCandidate;

struct SaveHeadersOutcome {
  std::vector<SavedRow> saved;
  std::size_t saved_count = 0;
  std::optional<std::int64_t> highest_uid;
  // The new-mail candidates of the rows newly inserted, as the save described them.
  std::vector<ArrivalCandidate> arrivals;
};

struct ReconcileReport {
  std::size_t stale_removed = 0;
  std::size_t missing_added = 0;
};

class IdleNeighbours {
 public:
  virtual ~IdleNeighbours() = default;

  // ---- mail synchronisation --------------------------------------------------------------------------------------
  // Connect-with-retry without a token: a session logged in with the account's settings and credential.
  virtual asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> connect(db::pool::PoolHandle pool,
                                                                                      std::string account_id) = 0;
  virtual bool is_auth_failure_message(std::string_view text) const;
  // The folder synchronisation of the whole INBOX, on a session of its own.
  virtual asio::awaitable<std::expected<void, SyncError>> sync_folder(db::pool::PoolHandle pool,
                                                                      std::string account_id, std::string folder_id,
                                                                      rt::CancellationToken cancel) = 0;
  virtual asio::awaitable<std::expected<std::vector<imap_client::ImapMessage>, std::string>> fetch_headers(
      imap_client::ImapSession& session, db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
      std::string uid_range, std::string caller, rt::CancellationToken cancel) = 0;
  virtual asio::awaitable<SaveHeadersOutcome> save_fetched_headers(
      db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
      const std::vector<imap_client::ImapMessage>& headers, std::int64_t reference_cursor) = 0;
  virtual asio::awaitable<std::expected<void, SyncError>> commit_cursor_after_save(
      db::pool::PoolHandle pool, std::string folder_id, const SaveHeadersOutcome& outcome,
      rt::CancellationToken cancel) = 0;
  virtual std::vector<ArrivalCandidate> arrival_candidates(const SaveHeadersOutcome& saved,
                                                           const std::string& account_id,
                                                           std::int64_t reference_cursor) = 0;
  // (bodies fetched and saved, session unusable)
  virtual asio::awaitable<std::pair<std::size_t, bool>> fetch_bodies_for(
      imap_client::ImapSession& session, db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
      std::optional<std::uint32_t> uid_validity, std::vector<SavedRow> targets,
      std::map<std::uint32_t, std::uint32_t> sizes, rt::CancellationToken cancel) = 0;
  virtual asio::awaitable<std::expected<std::size_t, std::string>> apply_flag_updates(
      db::pool::PoolHandle pool, std::string folder_id, std::vector<imap_client::FlagRecord> flags) = 0;
  // (bridges changed, highest MODSEQ seen)
  virtual asio::awaitable<std::expected<std::pair<std::size_t, std::uint64_t>, std::string>>
  apply_flag_updates_condstore(db::pool::PoolHandle pool, std::string folder_id,
                               std::vector<imap_client::ChangedFlagRecord> changes, std::uint64_t stored_modseq) = 0;
  // Nothing when it skipped the work.
  virtual asio::awaitable<std::expected<std::optional<ReconcileReport>, SyncError>> reconcile_inbox_window(
      imap_client::ImapSession& session, db::pool::PoolHandle pool, std::string account_id, storage::Folder inbox,
      rt::CancellationToken cancel) = 0;

  // ---- sync orchestration ----------------------------------------------------------------------------------------
  virtual std::shared_ptr<rt::Mutex> folder_sync_lock(const std::string& account_id,
                                                      const std::string& folder_id) = 0;

  // ---- operation queue, outbox, notices (all fire and forget) ---------------------------------------------------
  virtual void kick_op_queue(db::pool::PoolHandle pool, const std::string& account_id) = 0;
  virtual void retry_unreachable_sends(db::pool::PoolHandle pool, const std::string& account_id,
                                       const platform::AppHandle& app) = 0;
  virtual asio::awaitable<void> publish_arrivals(db::pool::PoolHandle pool, platform::AppHandle app,
                                                 std::string account_id, std::string inbox_id,
                                                 std::vector<ArrivalCandidate> candidates,
                                                 rt::CancellationToken cancel) = 0;
};

// The neighbours of a loop run without the program's synchronisation: sessions come from the installed IMAP
// session connector (imap_pool/connector.h); the synchronisation steps answer with a failure.
std::shared_ptr<IdleNeighbours> unbuilt_neighbours();

// The process-wide neighbours the IDLE tasks use: those the IMAP synchronisation installed at start, or
// unbuilt_neighbours() in a process that installed none.
std::shared_ptr<IdleNeighbours> installed_neighbours();
void install_neighbours(std::shared_ptr<IdleNeighbours> neighbours);

}  // namespace brimlet::mail::idle
