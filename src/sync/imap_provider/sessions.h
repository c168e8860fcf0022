#pragma once
// Sessions outside the folder passes: each account may hold at most 2 sessions that change the server (mutation
// permits) and, independently, 2 ad-hoc sessions for on-demand downloads; and sessions handed out with a folder
// already selected and checked against the folder's stored UIDVALIDITY.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/pool.h"
#include "mail/imap_client/session.h"
#include "mail/storage/records.h"
#include "rt/clock.h"
#include "rt/semaphore.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider {

using provider::SyncError;

inline constexpr std::size_t kSessionsPerAccount = 2;
inline constexpr std::chrono::seconds kPermitWait{60};
inline constexpr std::chrono::seconds kSlowPermitWait{5};

// One semaphore per account, created with 2 permits on first request and kept for the process's life.
struct SemaphoreMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<rt::Semaphore>, std::less<>> semaphores;
};
SemaphoreMap& MUTATION_SESSION_SEMAPHORES();
SemaphoreMap& ADHOC_SESSION_SEMAPHORES();
std::shared_ptr<rt::Semaphore> session_semaphore(SemaphoreMap& map, const std::string& account_id);

// Waits without a limit; callers that must stop on cancellation race it against the account's token.
asio::awaitable<rt::SemaphorePermit> acquire_mutation_session_permit(std::string account_id);

struct SelectedSession {
  mail::imap_client::ImapSession session;
  mail::storage::Folder folder;
  rt::SemaphorePermit permit;  // held while the session is in use
  std::optional<std::uint32_t> uid_validity;
};

// A pooled session with the folder selected; fails when the server's UIDVALIDITY is not the stored one (the
// session is then closed). No permit.
asio::awaitable<std::expected<std::pair<mail::imap_client::ImapSession, std::optional<std::uint32_t>>, SyncError>>
checkout_selected(db::pool::PoolHandle pool, std::string account_id, mail::storage::Folder folder);

asio::awaitable<std::expected<SelectedSession, SyncError>> open_selected_with(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::shared_ptr<rt::Semaphore> semaphore,
    rt::Clock& clock = rt::system_clock());
// `clock` times the permit wait.
asio::awaitable<std::expected<SelectedSession, SyncError>> open_adhoc_selected(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, rt::Clock& clock = rt::system_clock());

// True while the session still has the folder selected under `uid_validity`: nothing it sent or received since
// the SELECT changed the selection or reported another UIDVALIDITY.
bool selection_holds(const mail::imap_client::ImapSession& session, const mail::storage::Folder& folder,
                     std::optional<std::uint32_t> uid_validity);

}  // namespace brimlet::sync::imap_provider
