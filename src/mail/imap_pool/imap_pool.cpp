/*
 * Binds the generic pool service to real IMAP sessions and offers it to the process as free
 * functions. A checkout goes to one shared PoolService, which probes parked sessions and opens new
 * ones through ImapBackend; a new one in turn comes from the installed connector. Pool and
 * connector slot are process-wide, so closing an account affects all callers until it is reopened.
 * A connector has to be installed before the first checkout that finds no usable parked session.
 */
#include "mail/imap_pool/imap_pool.h"

#include <memory>
#include <mutex>
#include <utility>

#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/session_strand.h"
#include "mail/imap_pool/connector.h"
#include "rt/task.h"

namespace brimlet::mail::imap_pool {

namespace {

std::mutex g_connector_mutex;
SessionConnector g_connector;

class ImapBackend final : public SessionBackend<ImapSession> {
 public:
  asio::awaitable<std::expected<ImapSession, SyncError>> connect(db::pool::PoolHandle pool,
                                                                 const std::string& account_id) override {
    co_return co_await connect_imap_with_retry_cancellable(std::move(pool), account_id);
  }
  asio::awaitable<std::expected<void, std::string>> noop(ImapSession& session) override {
    auto strand = session.executor();
    // Asio awaitables start suspended, so nothing is sent yet: the NOOP begins when
    // run_on_session_strand awaits or spawns it. It works on the caller's session by reference,
    // which must stay alive and in place until the answer is in.
    auto probe = imap_client::noop(session);
    auto answered = co_await imap_client::run_on_session_strand(std::move(strand), std::move(probe));
    co_return answered;
  }
  std::size_t discard_unsolicited(ImapSession& session) override { return session.take_unsolicited().size(); }
  asio::awaitable<void> logout(ImapSession& session) override {
    (void)co_await imap_client::logout(std::move(session));
  }
};

}  // namespace

void install_connector(SessionConnector connector) {
  std::lock_guard lock(g_connector_mutex);
  g_connector = std::move(connector);
}

asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> connect_imap_with_retry_cancellable(
    db::pool::PoolHandle pool, std::string account_id) {
  // Copied out under the lock and called after it is released. Holding the mutex across the
  // co_await would block installers for the whole connect, and the coroutine might resume on
  // another thread, which may not unlock it.
  SessionConnector connector;
  {
    std::lock_guard lock(g_connector_mutex);
    connector = g_connector;
  }
  if (!connector) {
    co_return std::unexpected(SyncError::connection("no IMAP session connector installed"));
  }
  co_return co_await connector(std::move(pool), std::move(account_id));
}

PoolService<ImapSession>& IMAP_POOL() {
  // Must be owned by a shared_ptr: the reaper gets its reference from weak_from_this, which would
  // be empty otherwise and end the reaper at once.
  static const std::shared_ptr<PoolService<ImapSession>> pool =
      std::make_shared<PoolService<ImapSession>>(std::make_shared<ImapBackend>(), std::nullopt);
  return *pool;
}

asio::awaitable<std::expected<Checkout<ImapSession>, SyncError>> checkout_tracked(db::pool::PoolHandle pool,
                                                                                 std::string account_id) {
  co_return co_await IMAP_POOL().checkout_tracked(std::move(pool), std::move(account_id));
}

asio::awaitable<std::expected<ImapSession, SyncError>> checkout(db::pool::PoolHandle pool, std::string account_id) {
  co_return co_await IMAP_POOL().checkout(std::move(pool), std::move(account_id));
}

asio::awaitable<std::expected<std::pair<ImapSession, std::expected<imap_client::MailboxStatus, std::string>>, SyncError>>
checkout_selecting(db::pool::PoolHandle pool, std::string account_id, std::string mailbox) {
  using Selected = std::expected<imap_client::MailboxStatus, std::string>;
  using Probed = PoolService<ImapSession>::Probed<Selected>;
  // Both on the session's strand, where its reader lives: no thread hop for the write and the answers.
  auto probe_then = [mailbox](ImapSession& session) -> asio::awaitable<Probed> {
    auto strand = session.executor();
    auto both = co_await imap_client::run_on_session_strand(strand, imap_client::noop_then_select(session, mailbox));
    co_return Probed{std::move(both.noop), std::move(both.select)};
  };
  // For a session opened just now, where the pool sends no NOOP first.
  auto alone = [mailbox](ImapSession& session) -> asio::awaitable<Selected> {
    auto strand = session.executor();
    co_return co_await imap_client::run_on_session_strand(strand, imap_client::select_folder(session, mailbox));
  };
  // Two layers of failure: the outer error means no session could be had, while a failed SELECT
  // still returns the session, with its error in the second element.
  auto checked = co_await IMAP_POOL().checkout_then(std::move(pool), std::move(account_id), probe_then, alone);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::pair{std::move(checked->first.session), std::move(checked->second)};
}

void release(ImapSession session, const std::string& account_id, bool reusable) {
  IMAP_POOL().release(std::move(session), account_id, reusable);
}

void close_in_background(std::vector<ImapSession> sessions) { IMAP_POOL().close_in_background(std::move(sessions)); }

void drain_unsolicited(ImapSession& session) { IMAP_POOL().drain_unsolicited(session); }

void drain_idle_sessions(const std::string& account_id) { IMAP_POOL().drain_idle_sessions(account_id); }

// Unlike drain_idle_sessions, this also marks the account, so sessions still checked out are
// closed on release instead of parked.
void close_account(const std::string& account_id) { IMAP_POOL().close_account(account_id); }

void reopen_account(const std::string& account_id) { IMAP_POOL().reopen_account(account_id); }

}  // namespace brimlet::mail::imap_pool
