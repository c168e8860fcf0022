#pragma once
// The Gmail calls the queue makes, behind one interface so that the executor never talks HTTP itself. Until the
// program installs its implementation, every call answers as unreachable, so a Gmail pass stops without
// counting, compensating or finishing anything.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "gmail/error.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::mail::op_queue {

using gmail::GmailError;

struct GmailSession {};

class GmailApi {
 public:
  virtual ~GmailApi() = default;
  virtual asio::awaitable<std::expected<GmailSession, GmailError>> client(db::pool::PoolHandle pool,
                                                                          std::string account_id) = 0;
  virtual asio::awaitable<std::expected<void, GmailError>> modify(db::pool::PoolHandle pool, std::string account_id,
                                                                  std::string id, std::vector<std::string> add,
                                                                  std::vector<std::string> remove) = 0;
  virtual asio::awaitable<std::expected<void, GmailError>> batch_modify(db::pool::PoolHandle pool,
                                                                        std::string account_id,
                                                                        std::vector<std::string> ids,
                                                                        std::vector<std::string> add,
                                                                        std::vector<std::string> remove) = 0;
  virtual asio::awaitable<std::expected<void, GmailError>> batch_delete(db::pool::PoolHandle pool,
                                                                        std::string account_id,
                                                                        std::vector<std::string> ids) = 0;
  // (ids not brought in line, whether anything local changed)
  virtual asio::awaitable<std::expected<std::pair<std::uint64_t, bool>, sync::provider::SyncError>> reapply(
      db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> ids,
      std::optional<rt::CancellationToken> cancel) = 0;
  virtual asio::awaitable<std::expected<std::vector<std::string>, GmailError>> label_ids(db::pool::PoolHandle pool,
                                                                                        std::string account_id,
                                                                                        std::string id) = 0;
};

// Every call fails with the network kind "gmail client not available".
std::shared_ptr<GmailApi> unavailable_gmail_api();
// The program's Gmail calls, installed at start (the synchroniser lives above the queue); nullptr puts the
// unavailable default back.
void install_gmail_api(std::shared_ptr<GmailApi> api);
std::shared_ptr<GmailApi> installed_gmail_api();

}  // namespace brimlet::mail::op_queue
