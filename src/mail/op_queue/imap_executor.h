#pragma once
// The executor of IMAP accounts. It keeps no state: every call receives the pool and the account or session.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mail/op_queue/executor.h"
#include "mail/op_queue/imap_session.h"
#include "rt/semaphore.h"

namespace brimlet::mail::op_queue {

namespace handlers {
// Undoes the local effect of a dropped operation; false keeps it queued so that a later drain tries again.
asio::awaitable<bool> compensate(db::pool::PoolHandle pool, const PendingOp& op);
}  // namespace handlers

class ImapExecutor {
 public:
  using Permit = rt::SemaphorePermit;
  using Session = QueueSession;

  asio::awaitable<std::expected<Session, PrepareError>> prepare_session(db::pool::PoolHandle pool,
                                                                        std::string account_id, std::string folder_id);
  // One of the account's mutation permits, or nothing when the token fired first.
  asio::awaitable<std::optional<Permit>> acquire_permit(std::string account_id, rt::CancellationToken token);
  asio::awaitable<std::expected<void, PrepareError>> reselect_source(Session& session, db::pool::PoolHandle pool,
                                                                     std::string folder_id, std::string full_path);
  asio::awaitable<Outcome> execute(const PendingOp& op, db::pool::PoolHandle pool, Session& session,
                                   std::string folder_id);
  asio::awaitable<bool> compensate(db::pool::PoolHandle pool, const PendingOp& op);
  asio::awaitable<void> release(Session session, std::string account_id, bool reusable);
  asio::awaitable<std::expected<std::uint64_t, Outcome>> flags_sync(db::pool::PoolHandle pool, std::string account_id,
                                                                     rt::CancellationToken token);
  std::optional<std::uint32_t> selected_uid_validity(const Session& session) const {
    return session.selected_uid_validity;
  }
};

}  // namespace brimlet::mail::op_queue
