#pragma once
// The durable half of the queue: rows of `mail_pending_ops`, inserted inside the caller's transaction, and the
// single statements with which the drain leases, marks and removes them. Also the flag-push queries over the
// membership table that the drain needs.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/op_queue/types.h"

namespace brimlet::mail::op_queue {

template <typename T>
using QueueResult = asio::awaitable<std::expected<T, std::string>>;

// Seconds a lease lasts. A lease protects a row from a second drain of the same run; one left by a run that ended
// is freed at the next start (free_leases_of_ended_runs).
inline constexpr int kLeaseSeconds = 300;

struct EnqueueError {
  struct ProviderMismatch {
    bool account_is_gmail = false;
    OpKind kind = OpKind::Move;
  };
  struct AccountMissing {};
  struct Db {
    std::string text;
  };
  std::variant<ProviderMismatch, AccountMissing, Db> variant;

  std::string text() const;
};

// Runs on the caller's open transaction; neither commits nor kicks.
std::expected<std::int64_t, EnqueueError> enqueue_in_tx(db::Connection& conn, const std::string& account_id,
                                                         const NewOp& op);

// Decodes rows of the pending-op select; rows of an unknown kind are left out (and stay in the table). A failed
// step ends the list and, when `error` is given, is reported there.
std::vector<PendingOp> pending_from_rows(db::Statement& stmt, std::string* error = nullptr);

// Every row of the account, leased or not, in id order.
QueueResult<std::vector<PendingOp>> list_pending(db::pool::PoolHandle pool, std::string account_id);
// True when the lease was taken; false when someone else holds a live one or the row is gone.
QueueResult<bool> lease(db::pool::PoolHandle pool, std::int64_t op_id);
// Only one run of the program opens the store at a time, so at start-up, before any drain, every lease still held
// was taken by a run that has ended (killed mid-upload, say): such rows are free at once rather than five minutes
// later. Answers the number of rows freed.
QueueResult<std::int64_t> free_leases_of_ended_runs(db::pool::PoolHandle pool);
QueueResult<void> delete_op(db::pool::PoolHandle pool, std::int64_t op_id);
// A failure the connection caused: never counted as a rejection.
QueueResult<void> mark_transport(db::pool::PoolHandle pool, std::int64_t op_id, std::string error);
QueueResult<void> mark_append_transport(db::pool::PoolHandle pool, std::int64_t op_id, std::string payload,
                                        std::string error, AppendRetryMeta meta);
// The new attempt count; a row that is gone is an error.
QueueResult<std::int64_t> mark_rejected(db::pool::PoolHandle pool, std::int64_t op_id, std::string error);

// Local ids of messages whose upload into the folder is still queued.
std::expected<std::set<std::string>, std::string> pending_trash_append_ids(db::Connection& conn,
                                                                          const std::string& account_id,
                                                                          const std::string& folder_id);
QueueResult<std::set<std::string>> pending_trash_append_ids(db::pool::PoolHandle pool, std::string account_id,
                                                           std::string folder_id);

struct DirtyBridge {
  std::string message_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  bool is_read = false;
  bool is_flagged = false;
  std::optional<std::int64_t> uid_validity;
  bool operator==(const DirtyBridge&) const = default;
};

QueueResult<std::vector<DirtyBridge>> list_dirty_imap_bridges(db::pool::PoolHandle pool, std::string account_id);
// Clears the dirty marks of the message's memberships that still hold the pushed values.
QueueResult<bool> clear_gmail_flags_dirty_cas(db::pool::PoolHandle pool, std::string message_id, bool is_read,
                                              bool is_flagged);

}  // namespace brimlet::mail::op_queue
