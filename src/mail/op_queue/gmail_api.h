#pragma once
// The Gmail calls the queue makes, behind one interface so that the executor never talks HTTP itself. Until the
// Gmail client exists, the production implementation answers every call as unreachable, so a Gmail pass stops
// without counting, compensating or finishing anything.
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
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::mail::op_queue {

// A failed Gmail call, in the kinds the queue tells apart.
struct GmailError {
  enum class Kind { HttpStatus, Network, Local, Auth, RateLimited, NotFound, Gone, Parse, ServiceDisabled, Cancelled };
  Kind kind = Kind::Network;
  int status = 0;        // HttpStatus
  std::string message;   // the body (HttpStatus), "connect: ..."/"transport: ..."/"token_refresh: ..." (Network), or the text

  static GmailError http(int status, std::string body) { return {Kind::HttpStatus, status, std::move(body)}; }
  static GmailError network(std::string reason_and_detail) { return {Kind::Network, 0, std::move(reason_and_detail)}; }
  static GmailError of(Kind kind, std::string text) { return {kind, 0, std::move(text)}; }

  // The text without kind prefix: "<status>: <body>" for a status, else the message.
  std::string payload() const;
  // With its kind prefix ("gmail.http: ", ...); a cancelled error prints its message alone.
  std::string display() const;
  // The server's Retry-After from a "[retry_after=<n>ms]" marker of a rate-limited error.
  std::optional<std::chrono::milliseconds> retry_after() const;
};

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

}  // namespace brimlet::mail::op_queue
