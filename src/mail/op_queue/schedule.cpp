/*
 * Picks the Gmail or the IMAP executor for an account and starts a drain with it, either detached
 * in the background or awaited by the caller. The entry points that know only the account id read
 * its provider first and then join the others. The awaited path emits the applied event itself,
 * while the background task emits its own.
 */
#include "mail/op_queue/schedule.h"

#include "mail/op_queue/gmail_executor.h"
#include "mail/op_queue/imap_executor.h"
#include "rt/runtime.h"
#include "sync/locks.h"

namespace brimlet::mail::op_queue {

void kick(db::pool::PoolHandle pool, std::string account_id, bool is_gmail) {
  auto where = rt::process_runtime().executor();
  // Fetched before the call below, which moves account_id away.
  auto token = sync::locks::account_cancel_token(account_id);
  // The executors are different types and kick_executor is a template, so each needs its own call.
  if (is_gmail) kick_executor(where, std::move(pool), std::move(account_id), GmailExecutor::real(), std::move(token));
  else kick_executor(where, std::move(pool), std::move(account_id), ImapExecutor{}, std::move(token));
}

namespace {
asio::awaitable<std::expected<bool, std::string>> account_is_gmail(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto provider = db::query_texts(conn->get(), "SELECT provider FROM accounts WHERE id = ?", account_id);
  if (!provider) co_return std::unexpected(provider.error().text());
  // Tested before front(), which must not be called on an empty result.
  if (provider->empty()) co_return std::unexpected("op_queue: 계정 없음");
  // Any provider other than "gmail" is served by the IMAP executor.
  co_return provider->front() == "gmail";
}
}  // namespace

asio::awaitable<std::expected<void, std::string>> kick_account(db::pool::PoolHandle pool, std::string account_id) {
  // Passed as copies, because the pool and the id are needed again for the kick.
  auto is_gmail = co_await account_is_gmail(pool, account_id);
  if (!is_gmail) co_return std::unexpected(is_gmail.error());
  kick(std::move(pool), std::move(account_id), *is_gmail);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<DrainReport, std::string>> drain_account(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       rt::CancellationToken token) {
  auto is_gmail = co_await account_is_gmail(pool, account_id);
  if (!is_gmail) co_return std::unexpected(is_gmail.error());
  DrainReport report = co_await drain(std::move(pool), std::move(account_id), *is_gmail, std::move(token));
  co_return report;
}

asio::awaitable<DrainReport> drain(db::pool::PoolHandle pool, std::string account_id, bool is_gmail,
                                   rt::CancellationToken token) {
  DrainReport report;
  if (is_gmail) {
    GmailExecutor executor = GmailExecutor::real();
    report = co_await drain_with(executor, pool, account_id, token);
  } else {
    ImapExecutor executor;
    report = co_await drain_with(executor, pool, account_id, token);
  }
  // Emitted after the pass has ended, so one pass causes at most one event here. The id was not
  // moved into drain_with for this reason.
  if (report.applied) handlers::emit_op_queue_applied(account_id);
  co_return report;
}

}  // namespace brimlet::mail::op_queue
