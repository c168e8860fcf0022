/*
 * Runs the blob clean-up to its end, reads the account list, then kicks each account's queue,
 * telling kick whether the provider is "gmail". If no connection can be had, nothing is kicked.
 */
#include "mail/op_queue/boot.h"

#include "logging/log.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/schedule.h"

namespace brimlet::mail::op_queue {

asio::awaitable<void> cleanup_then_kick_all(db::pool::PoolHandle pool) {
  co_await cleanup_orphan_blobs(pool);
  std::vector<std::pair<std::string, bool>> accounts;
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn("brimlet_desktop_lib::mail::op_queue", "[OpQueue] 부팅 kick: 계정 조회 실패: {}", conn.error().text());
      co_return;
    }
    auto stmt = conn->get().prepare("SELECT id, provider FROM accounts ORDER BY id");
    if (!stmt) co_return;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      accounts.emplace_back(stmt->column_text(0), stmt->column_text(1) == "gmail");
    }
  }
  // Runs after the block above has released its connection, so none is held here while queues
  // start.
  for (auto& [id, is_gmail] : accounts) kick(pool, id, is_gmail);
}

}  // namespace brimlet::mail::op_queue
