#pragma once
// IDLE neighbours for unit tests: every synchronisation step the loop or the fetch asks for is recorded and
// answered with "nothing new"; a connect always fails, so a loop never gets a session.
#include <mutex>
#include <string>
#include <vector>

#include "mail/idle/neighbours.h"
#include "rt/mutex.h"

namespace brimlet::mail::idle {

// Records every synchronisation step the fetch asks for and answers each with "nothing new".
class RecordingNeighbours final : public IdleNeighbours {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> connect(db::pool::PoolHandle,
                                                                              std::string) override {
    note("connect");
    co_return std::unexpected(SyncError{SyncError::Kind::Connection, "not in this test"});
  }
  asio::awaitable<std::expected<void, SyncError>> sync_folder(db::pool::PoolHandle, std::string, std::string,
                                                              rt::CancellationToken) override {
    note("sync_folder");
    co_return std::expected<void, SyncError>{};
  }
  asio::awaitable<std::expected<std::vector<imap_client::ImapMessage>, std::string>> fetch_headers(
      imap_client::ImapSession&, db::pool::PoolHandle, std::string, std::string, std::string range, std::string,
      rt::CancellationToken) override {
    note("fetch_headers " + range);
    co_return std::vector<imap_client::ImapMessage>{};
  }
  asio::awaitable<SaveHeadersOutcome> save_fetched_headers(db::pool::PoolHandle, std::string, std::string,
                                                           const std::vector<imap_client::ImapMessage>&,
                                                           std::int64_t) override {
    note("save_fetched_headers");
    co_return SaveHeadersOutcome{};
  }
  asio::awaitable<std::expected<void, SyncError>> commit_cursor_after_save(db::pool::PoolHandle, std::string,
                                                                           const SaveHeadersOutcome&,
                                                                           rt::CancellationToken) override {
    note("commit_cursor_after_save");
    co_return std::expected<void, SyncError>{};
  }
  std::vector<ArrivalCandidate> arrival_candidates(const SaveHeadersOutcome&, const std::string&,
                                                   std::int64_t) override {
    return {};
  }
  asio::awaitable<std::pair<std::size_t, bool>> fetch_bodies_for(imap_client::ImapSession&, db::pool::PoolHandle,
                                                                 std::string, std::string,
                                                                 std::optional<std::uint32_t>, std::vector<SavedRow>,
                                                                 std::map<std::uint32_t, std::uint32_t>,
                                                                 rt::CancellationToken) override {
    note("fetch_bodies_for");
    co_return std::pair<std::size_t, bool>{0, false};
  }
  asio::awaitable<std::expected<std::size_t, std::string>> apply_flag_updates(
      db::pool::PoolHandle, std::string, std::vector<imap_client::FlagRecord>) override {
    note("apply_flag_updates");
    co_return std::size_t{0};
  }
  asio::awaitable<std::expected<std::pair<std::size_t, std::uint64_t>, std::string>> apply_flag_updates_condstore(
      db::pool::PoolHandle, std::string, std::vector<imap_client::ChangedFlagRecord>, std::uint64_t modseq) override {
    note("apply_flag_updates_condstore");
    co_return std::pair<std::size_t, std::uint64_t>{0, modseq};
  }
  asio::awaitable<std::expected<std::optional<ReconcileReport>, SyncError>> reconcile_inbox_window(
      imap_client::ImapSession&, db::pool::PoolHandle, std::string, storage::Folder, rt::CancellationToken) override {
    note("reconcile_inbox_window");
    co_return std::optional<ReconcileReport>{};
  }
  std::shared_ptr<rt::Mutex> folder_sync_lock(const std::string&, const std::string&) override { return lock_; }
  void kick_op_queue(db::pool::PoolHandle, const std::string&) override { note("kick_op_queue"); }
  void retry_unreachable_sends(db::pool::PoolHandle, const std::string&, const platform::AppHandle&) override {
    note("retry_unreachable_sends");
  }
  asio::awaitable<void> publish_arrivals(db::pool::PoolHandle, platform::AppHandle, std::string, std::string,
                                         std::vector<ArrivalCandidate>, rt::CancellationToken) override {
    note("publish_arrivals");
    co_return;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::shared_ptr<rt::Mutex> lock_ = std::make_shared<rt::Mutex>();
};

}  // namespace brimlet::mail::idle
