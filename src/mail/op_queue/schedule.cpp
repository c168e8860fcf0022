#include "mail/op_queue/schedule.h"

#include "mail/op_queue/gmail_executor.h"
#include "mail/op_queue/imap_executor.h"
#include "rt/runtime.h"
#include "sync/locks.h"

namespace brimlet::mail::op_queue {

void kick(db::pool::PoolHandle pool, std::string account_id, bool is_gmail) {
  auto where = rt::process_runtime().executor();
  auto token = sync::locks::account_cancel_token(account_id);
  if (is_gmail) kick_executor(where, std::move(pool), std::move(account_id), GmailExecutor::real(), std::move(token));
  else kick_executor(where, std::move(pool), std::move(account_id), ImapExecutor{}, std::move(token));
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
  if (report.applied) handlers::emit_op_queue_applied(account_id);
  co_return report;
}

}  // namespace brimlet::mail::op_queue
