/*
 * Moves append_sent operations waiting on a local Sent folder to the account's server Sent folder,
 * together with the message_bridge rows of their messages. A plain read first decides whether
 * there is anything to do; the list is then read again and rewritten inside one immediate
 * transaction, so the copies move together or not at all. Folder badges are recounted after the
 * commit, and a failure there is only logged.
 */
#include "mail/op_queue/sent_rehome.h"

#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/sync_state.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// Run twice: first just to see whether any row comes back, then inside the transaction, because
// the queue may have changed in between.
constexpr std::string_view kWaitingCopies =
    "SELECT o.id, o.folder_id, COALESCE(o.message_id, '') FROM mail_pending_ops o JOIN folders f ON f.id = o.folder_id "
    "WHERE o.account_id = ? AND o.op_kind = 'append_sent' AND f.is_local = 1 AND f.folder_type = 'sent' ORDER BY o.id";

struct Waiting {
  std::int64_t op_id;
  std::string local_folder_id;
  std::string message_id;
};

// A count of 0 means that nothing was written, either for want of a server Sent folder or because
// nothing waits any more. local_folders names the folders whose badges need a recount.
struct Moved {
  std::string server_folder_id;
  std::vector<std::string> local_folders;
  std::int64_t count = 0;
};

db::DbResult<Moved> move_on(db::Connection& conn, const std::string& account_id) {
  Moved out;
  // With several server Sent folders the one created first wins, and the id breaks ties, so
  // repeated runs choose the same folder.
  auto server = conn.prepare(
      "SELECT id, full_path FROM folders WHERE account_id = ? AND folder_type = 'sent' AND is_local = 0 "
      "ORDER BY created_at, id LIMIT 1");
  if (!server) return std::unexpected(server.error());
  server->bind_all(account_id);
  auto found = server->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return out;
  out.server_folder_id = server->column_text(0);
  const std::string server_path = server->column_text(1);
  // The id and path are copied out by now; dropping the statement ends its read before the writes
  // begin.
  server = {};

  // The rows are gathered in full before the first UPDATE, which changes the very folder_id the
  // query joins on; SQLite does not define what an open cursor sees of such changes.
  std::vector<Waiting> waiting;
  auto listed = conn.prepare(kWaitingCopies);
  if (!listed) return std::unexpected(listed.error());
  listed->bind_all(account_id);
  for (;;) {
    auto row = listed->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    waiting.push_back({listed->column_int(0), listed->column_text(1), listed->column_text(2)});
  }
  listed = {};

  for (const auto& w : waiting) {
    // The folder id stands in the row and again in the payload, so both change in one statement,
    // along with the path and the UIDVALIDITY. A payload that is not valid JSON makes json_set
    // fail, and the function returns before any commit.
    auto op = db::execute(conn,
                          "UPDATE mail_pending_ops SET folder_id = ?1, payload = json_set(payload, '$.sent_folder_id', "
                          "?1, '$.mailbox_path', ?2), source_uid_validity = (SELECT uid_validity FROM folders WHERE "
                          "id = ?1) WHERE id = ?3",
                          out.server_folder_id, server_path, w.op_id);
    if (!op) return std::unexpected(op.error());
    // The membership follows its copy; one the server folder already holds leaves the local one to go.
    auto member = db::execute(conn,
                              "UPDATE OR IGNORE message_bridge SET folder_id = ? WHERE message_id = ? AND folder_id = ?",
                              out.server_folder_id, w.message_id, w.local_folder_id);
    if (!member) return std::unexpected(member.error());
    // After a successful move this matches nothing; it removes the local row just when the UPDATE
    // was ignored. Run first, it would lose the membership.
    auto left = db::execute(conn, "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ?", w.message_id,
                            w.local_folder_id);
    if (!left) return std::unexpected(left.error());
    // Compares with the last entry only: folders A, A, B give A, B, while A, B, A keeps both A's,
    // which merely costs a second recount.
    if (out.local_folders.empty() || out.local_folders.back() != w.local_folder_id)
      out.local_folders.push_back(w.local_folder_id);
    ++out.count;
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::int64_t, std::string>> rehome_waiting_sent_copies(db::pool::PoolHandle pool,
                                                                                    std::string account_id) {
  // Most drains find nothing waiting: they look without taking the write lock.
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto waiting = db::query_texts(conn->get(), kWaitingCopies, account_id);
    if (!waiting) co_return std::unexpected(waiting.error().text());
    if (waiting->empty()) co_return std::int64_t{0};
  }
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  // A plain function, not a coroutine, so the transaction is not held across a suspension while
  // the rows are rewritten.
  auto moved = move_on(tx->conn(), account_id);
  if (!moved) co_return std::unexpected(moved.error().text());
  if (moved->count == 0) co_return std::int64_t{0};
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  logging::info(kTarget, "[Sent APPEND] 로컬 Sent 에서 대기하던 사본 {}건을 서버 Sent 폴더로 이관 account={} folder={}",
                moved->count, account_id, moved->server_folder_id);
  // The recounts go through the pool and not the transaction's connection, so they have to follow
  // the commit to see the moved rows.
  for (const auto& folder : moved->local_folders) {
    auto recount = co_await storage::sync_state::refresh_folder_badges(pool, folder);
    if (!recount) logging::warn(kTarget, "[Sent APPEND] 로컬 Sent 배지 갱신 실패 folder={}: {}", folder, recount.error());
  }
  auto recount = co_await storage::sync_state::refresh_folder_badges(pool, moved->server_folder_id);
  if (!recount)
    logging::warn(kTarget, "[Sent APPEND] Sent 배지 갱신 실패 folder={}: {}", moved->server_folder_id, recount.error());
  co_return moved->count;
}

}  // namespace brimlet::mail::op_queue
