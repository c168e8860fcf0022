#include "mail/idle/neighbours.h"

#include <mutex>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "mail/idle/types.h"
#include "mail/imap_pool/connector.h"
#include "mail/op_queue/schedule.h"
#include "sync/locks.h"

namespace brimlet::mail::idle {

bool IdleNeighbours::is_auth_failure_message(std::string_view text) const {
  const std::string lower = ascii::lower(text);
  for (std::string_view needle : {"인증 실패", "authenticationfailed", "authentication failed",
                                  "authentication failure", "invalid credentials", "invalid_grant", "login failed"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kNotBuilt = "not available in this build";

class UnbuiltNeighbours final : public IdleNeighbours {
 public:
  asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> connect(db::pool::PoolHandle pool,
                                                                              std::string account_id) override {
    co_return co_await imap_pool::connect_imap_with_retry_cancellable(std::move(pool), std::move(account_id));
  }

  asio::awaitable<std::expected<void, SyncError>> sync_folder(db::pool::PoolHandle, std::string, std::string,
                                                              rt::CancellationToken) override {
    co_return std::unexpected(SyncError::protocol("folder synchronisation " + std::string(kNotBuilt)));
  }

  // The header fetch itself exists: the list fetch with its BODYSTRUCTURE enrichment.
  asio::awaitable<std::expected<std::vector<imap_client::ImapMessage>, std::string>> fetch_headers(
      imap_client::ImapSession& session, db::pool::PoolHandle, std::string, std::string, std::string uid_range,
      std::string, rt::CancellationToken cancel) override {
    auto responses = co_await imap_client::run_list_header_fetch(session, uid_range, &cancel, false);
    if (!responses) co_return std::unexpected(std::move(responses.error()));
    co_return co_await imap_client::enrich_header_fetches(session, std::move(*responses), &cancel, false);
  }

  asio::awaitable<SaveHeadersOutcome> save_fetched_headers(db::pool::PoolHandle, std::string account_id, std::string,
                                                           const std::vector<imap_client::ImapMessage>& headers,
                                                           std::int64_t) override {
    if (!headers.empty()) {
      logging::warn(kIdleTarget, "[IDLE] header save {}: {} headers not saved account={}", kNotBuilt,
                    headers.size(), account_id);
    }
    co_return SaveHeadersOutcome{};
  }

  asio::awaitable<std::expected<void, SyncError>> commit_cursor_after_save(db::pool::PoolHandle, std::string,
                                                                           const SaveHeadersOutcome& outcome,
                                                                           rt::CancellationToken) override {
    if (outcome.saved_count == 0) co_return std::expected<void, SyncError>{};  // nothing to advance
    co_return std::unexpected(SyncError::storage("cursor commit " + std::string(kNotBuilt)));
  }

  std::vector<ArrivalCandidate> arrival_candidates(const SaveHeadersOutcome& saved, const std::string&,
                                                   std::int64_t reference_cursor) override {
    if (reference_cursor <= 0) return {};  // the first fill of an empty INBOX announces nothing
    return saved.arrivals;
  }

  asio::awaitable<std::pair<std::size_t, bool>> fetch_bodies_for(imap_client::ImapSession&, db::pool::PoolHandle,
                                                                 std::string, std::string,
                                                                 std::optional<std::uint32_t>, std::vector<SavedRow>,
                                                                 std::map<std::uint32_t, std::uint32_t>,
                                                                 rt::CancellationToken) override {
    co_return std::pair<std::size_t, bool>{0, false};
  }

  asio::awaitable<std::expected<std::size_t, std::string>> apply_flag_updates(
      db::pool::PoolHandle, std::string, std::vector<imap_client::FlagRecord>) override {
    co_return std::unexpected("flag sync " + std::string(kNotBuilt));
  }

  asio::awaitable<std::expected<std::pair<std::size_t, std::uint64_t>, std::string>> apply_flag_updates_condstore(
      db::pool::PoolHandle, std::string, std::vector<imap_client::ChangedFlagRecord>, std::uint64_t) override {
    co_return std::unexpected("flag sync " + std::string(kNotBuilt));
  }

  asio::awaitable<std::expected<std::optional<ReconcileReport>, SyncError>> reconcile_inbox_window(
      imap_client::ImapSession&, db::pool::PoolHandle, std::string, storage::Folder, rt::CancellationToken) override {
    co_return std::optional<ReconcileReport>{};  // skipped: nothing compared, nothing changed
  }

  std::shared_ptr<rt::Mutex> folder_sync_lock(const std::string& account_id, const std::string& folder_id) override {
    return sync::locks::folder_sync_lock(account_id, folder_id);
  }

  // IDLE runs for IMAP accounts only.
  void kick_op_queue(db::pool::PoolHandle pool, const std::string& account_id) override {
    mail::op_queue::kick(std::move(pool), account_id, false);
  }
  void retry_unreachable_sends(db::pool::PoolHandle, const std::string&, const platform::AppHandle&) override {}
  asio::awaitable<void> publish_arrivals(db::pool::PoolHandle, platform::AppHandle, std::string, std::string,
                                         std::vector<ArrivalCandidate>, rt::CancellationToken) override {
    co_return;
  }
};

std::mutex g_installed_mutex;
std::shared_ptr<IdleNeighbours> g_installed;

}  // namespace

std::shared_ptr<IdleNeighbours> unbuilt_neighbours() { return std::make_shared<UnbuiltNeighbours>(); }

std::shared_ptr<IdleNeighbours> installed_neighbours() {
  std::lock_guard lock(g_installed_mutex);
  if (!g_installed) g_installed = unbuilt_neighbours();
  return g_installed;
}

void install_neighbours(std::shared_ptr<IdleNeighbours> neighbours) {
  std::lock_guard lock(g_installed_mutex);
  g_installed = std::move(neighbours);
}

}  // namespace brimlet::mail::idle
