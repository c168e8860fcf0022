#pragma once
// The executor of Gmail accounts: label changes and deletions through the Gmail API, bounded rate-limit waits, and
// convergence on the server's state (re-reading the messages) where Gmail refuses a change.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/op_queue/executor.h"
#include "mail/op_queue/gmail_api.h"
#include "platform/app_handle.h"

namespace brimlet::mail::op_queue {

Outcome classify_gmail_err(const GmailError& error, OpKind kind);

inline constexpr int kGmailRateRetries = 5;
inline constexpr std::chrono::seconds kGmailLongestRetryAfter{16};
inline constexpr int kGmailPerIdFailureRun = 24;
inline constexpr std::size_t kGmailIdsPerBatch = 1000;
inline constexpr int kGmailFlagAttemptBudget = 200;

class GmailExecutor {
 public:
  struct Permit {};
  using Session = GmailSession;
  using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // The random stretch of a base wait, a factor in [1, 1.5].
  using Stretch = std::function<double()>;

  std::shared_ptr<GmailApi> api;
  std::optional<platform::AppHandle> app;
  std::chrono::milliseconds per_id_time_limit{60'000};
  std::optional<rt::CancellationToken> cancel;
  Sleep sleep;
  Now now;
  Stretch stretch;

  // The production executor: the Gmail API seam and the queue's application handle when it has been set.
  static GmailExecutor real();

  asio::awaitable<std::expected<Session, PrepareError>> prepare_session(db::pool::PoolHandle pool,
                                                                        std::string account_id, std::string folder_id);
  asio::awaitable<std::optional<Permit>> acquire_permit(std::string account_id, rt::CancellationToken token);
  asio::awaitable<std::expected<void, PrepareError>> reselect_source(Session& session, db::pool::PoolHandle pool,
                                                                     std::string folder_id, std::string full_path);
  asio::awaitable<Outcome> execute(const PendingOp& op, db::pool::PoolHandle pool, Session& session,
                                   std::string folder_id);
  asio::awaitable<bool> compensate(db::pool::PoolHandle pool, const PendingOp& op);
  asio::awaitable<void> release(Session session, std::string account_id, bool reusable);
  asio::awaitable<std::expected<std::uint64_t, Outcome>> flags_sync(db::pool::PoolHandle pool, std::string account_id,
                                                                     rt::CancellationToken token);
  std::optional<std::uint32_t> selected_uid_validity(const Session&) const { return std::nullopt; }

  // Repeats a rate-limited call after bounded waits; `before_attempt` may refuse an attempt (a budget).
  using Call = std::function<asio::awaitable<std::expected<void, GmailError>>()>;
  asio::awaitable<std::expected<void, GmailError>> with_rate_backoff(Call call);
  asio::awaitable<bool> reapply_and_emit(db::pool::PoolHandle pool, std::string account_id,
                                         std::vector<std::string> ids);

 private:
  asio::awaitable<Outcome> execute_labels(const PendingOp& op, db::pool::PoolHandle pool);
  asio::awaitable<Outcome> fallback_per_id(const PendingOp& op, db::pool::PoolHandle pool, const GmailModifyPayload& p,
                                           const std::vector<std::string>& ids, const GmailError& error);
  asio::awaitable<Outcome> execute_delete(const PendingOp& op, db::pool::PoolHandle pool);
  void emit_reapply(const std::string& account_id);
  std::chrono::steady_clock::time_point current_time();
};

}  // namespace brimlet::mail::op_queue
