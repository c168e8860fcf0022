/*
 * Connects the operation queue to IMAP: most methods forward to the session, handler and pool
 * functions, and execute chooses the handler by operation kind. flags_sync does more on its own,
 * pushing locally changed flags folder by folder, with a permit and a session taken for each
 * folder and given back before the next. permit_or_cancel serves both acquire_permit and
 * flags_sync, so waiting for a permit ends on cancellation in either case.
 */
#include "mail/op_queue/imap_executor.h"

#include <map>

#include "logging/log.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/op_queue/imap_append.h"
#include "mail/op_queue/imap_flags.h"
#include "mail/op_queue/imap_ops.h"
#include "mail/op_queue/store.h"
#include "rt/select.h"
#include "sync/imap_provider/sessions.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// Waits for a mutation permit and for cancellation at the same time. An empty result means the
// token was cancelled.
asio::awaitable<std::optional<rt::SemaphorePermit>> permit_or_cancel(std::string account_id,
                                                                     rt::CancellationToken token) {
  std::optional<rt::SemaphorePermit> permit;
  // take must stay a named local: a coroutine lambda reads its captures from the closure object,
  // which therefore has to outlive the wait. permit is captured by reference and lives in this
  // frame for the same reason.
  auto take = [&permit, account_id]() -> asio::awaitable<void> {
    auto taken = co_await sync::imap_provider::acquire_mutation_session_permit(account_id);
    permit = std::move(taken);
  };
  auto waiting = take();
  auto cancelled = token.cancelled();
  auto woke = co_await rt::select(std::move(waiting), std::move(cancelled));
  (void)woke;
  // The token decides, not which side woke first. If both became ready together, the permit is
  // dropped with this frame and cancellation wins.
  if (token.is_cancelled()) co_return std::nullopt;
  co_return std::move(permit);
}

}  // namespace

asio::awaitable<std::expected<QueueSession, PrepareError>> ImapExecutor::prepare_session(db::pool::PoolHandle pool,
                                                                                         std::string account_id,
                                                                                         std::string folder_id) {
  auto prepared = co_await session::prepare_session(std::move(pool), std::move(account_id), std::move(folder_id));
  co_return prepared;
}

asio::awaitable<std::optional<rt::SemaphorePermit>> ImapExecutor::acquire_permit(std::string account_id,
                                                                                 rt::CancellationToken token) {
  auto permit = co_await permit_or_cancel(std::move(account_id), std::move(token));
  co_return permit;
}

asio::awaitable<std::expected<void, PrepareError>> ImapExecutor::reselect_source(QueueSession& qs,
                                                                                 db::pool::PoolHandle pool,
                                                                                 std::string folder_id,
                                                                                 std::string full_path) {
  auto selected = co_await session::select_guarded(qs, std::move(pool), std::move(folder_id), std::move(full_path));
  // Only success or the error is passed on; what select_guarded returns on success is dropped, as
  // its effect is on the session.
  if (!selected) co_return std::unexpected(selected.error());
  co_return std::expected<void, PrepareError>{};
}

// The folder id argument is unnamed because the handlers take what they need from the operation
// itself.
asio::awaitable<Outcome> ImapExecutor::execute(const PendingOp& op, db::pool::PoolHandle pool, QueueSession& qs,
                                               std::string) {
  switch (op.op_kind) {
    case OpKind::Move: {
      Outcome moved = co_await handlers::execute_move(op, pool, qs);
      co_return moved;
    }
    case OpKind::Expunge: {
      Outcome expunged = co_await handlers::execute_expunge(op, pool, qs);
      co_return expunged;
    }
    case OpKind::AppendSent: {
      Outcome appended = co_await handlers::execute_append_at(op, pool, qs);
      co_return appended;
    }
    default:
      // Kinds without a handler are rejected, not reported as a transport failure, so they do not
      // look like a connection problem.
      co_return Outcome::rejected("imap executor 가 다루지 않는 kind: " + std::string(op_kind_text(op.op_kind)));
  }
}

asio::awaitable<bool> ImapExecutor::compensate(db::pool::PoolHandle pool, const PendingOp& op) {
  const bool done = co_await handlers::compensate(std::move(pool), op);
  co_return done;
}

// Takes the session by value, since ownership moves to the pool and the caller must not use it
// afterwards.
asio::awaitable<void> ImapExecutor::release(QueueSession qs, std::string account_id, bool reusable) {
  imap_pool::release(std::move(qs.session), account_id, reusable);
  co_return;
}

// Returns how many rows the server now agrees with, summed over the folders. When the run ends
// early the error replaces the sum, but what was already settled in earlier folders stays in the
// database.
asio::awaitable<std::expected<std::uint64_t, Outcome>> ImapExecutor::flags_sync(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 rt::CancellationToken token) {
  auto dirty = co_await list_dirty_imap_bridges(pool, account_id);
  if (!dirty) co_return std::unexpected(Outcome::rejected(dirty.error()));
  if (dirty->empty()) co_return std::uint64_t{0};
  std::map<std::string, std::vector<DirtyBridge>> by_folder;
  // Grouping lets one SELECT serve all dirty rows of a folder. The folder id is read as the key
  // before the row is moved, and the vector keeps its length, so dirty->size() below is still the
  // full count.
  for (auto& row : *dirty) by_folder[row.folder_id].push_back(std::move(row));
  logging::info(kTarget, "[OpQueue] flags_sync account={} folders={} bridges={}", account_id, by_folder.size(),
                dirty->size());
  std::uint64_t total = 0;
  for (auto& [folder_id, rows] : by_folder) {
    if (token.is_cancelled()) co_return std::unexpected(Outcome::transport("cancelled"));
    // The permit is declared before the session and lives for one loop pass, so it is held until
    // the session is back in the pool, and it is not kept across folders.
    auto permit = co_await permit_or_cancel(account_id, token);
    if (!permit) co_return std::unexpected(Outcome::transport("cancelled"));
    auto prepared = co_await session::prepare_session(pool, account_id, folder_id);
    if (!prepared) {
      const PrepareError& error = prepared.error();
      // A missing or refused folder concerns that folder alone: its rows stay dirty and the loop
      // goes on. Other preparation errors end the whole run as transport.
      if (std::holds_alternative<PrepareError::FolderMissing>(error.v)) continue;
      if (std::holds_alternative<PrepareError::SelectRejected>(error.v)) {
        logging::warn(kTarget, "[OpQueue] flags_sync SELECT 거절 folder={}: {}", folder_id, error.text());
        continue;
      }
      co_return std::unexpected(Outcome::transport(error.text()));
    }
    auto pushed = co_await handlers::push_folder_flags(*prepared, pool, account_id, folder_id, std::move(rows), token);
    total += pushed.applied;
    // Any error, even a refused STORE on a working connection, hands the session back as not
    // reusable. The release comes before the checks below so that an early return cannot skip it.
    imap_pool::release(std::move(prepared->session), account_id, !pushed.error);
    if (pushed.error) {
      Outcome failed = classify::classify_imap_err(*pushed.error);
      // Only a transport failure stops the remaining folders; other errors were logged or left
      // rows dirty, and the next folder is still tried.
      if (failed.kind == Outcome::Kind::Transport) co_return std::unexpected(failed);
    }
  }
  co_return total;
}

}  // namespace brimlet::mail::op_queue
