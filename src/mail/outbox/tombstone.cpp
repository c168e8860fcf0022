/*
 * Removes the draft's search text, then its folder memberships, then flags the message row, and
 * last recounts the folders it was in. Failures of the search and recount steps are only logged,
 * while a database error in between ends the coroutine with an error text and skips the steps
 * after it.
 */
#include "mail/outbox/tombstone.h"

#include "logging/log.h"
#include "mail/search/index.h"
#include "mail/storage/common.h"
#include "mail/storage/sync_state.h"

namespace brimlet::mail::outbox {

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
}

asio::awaitable<std::expected<void, std::string>> tombstone_gmail_draft(db::pool::PoolHandle pool,
                                                                        std::string message_id) {
  auto fts = co_await search::delete_fts_content(pool, message_id);
  if (!fts) logging::error(kTarget, "[Outbox] tombstone FTS 삭제 실패 msg={} err={}", message_id, fts.error());
  std::vector<std::string> folders;
  {
    // This scope ends the connection's life before the recount loop, which passes the pool on
    // again.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected("error.mail.outbox_failed: tombstone folder lookup " + conn.error().text());
    // Read before the DELETE below, because afterwards no membership is left to tell which folders
    // need a recount.
    auto ids = db::query_texts(conn->get(), "SELECT folder_id FROM message_bridge WHERE message_id = ?", message_id);
    if (!ids) co_return std::unexpected("error.mail.outbox_failed: tombstone folder lookup " + ids.error().text());
    folders = std::move(*ids);
    auto bridges = db::execute(conn->get(), "DELETE FROM message_bridge WHERE message_id = ?", message_id);
    if (!bridges) co_return std::unexpected("error.mail.outbox_failed: tombstone bridge " + bridges.error().text());
    // An id without a row changes nothing here and still ends in success, as the row count is not
    // checked.
    auto row = db::execute(conn->get(),
                           "UPDATE messages SET is_deleted=1, is_draft=0, sync_status='draft', updated_at=? WHERE id=?",
                           storage::now_text(), message_id);
    if (!row) co_return std::unexpected("error.mail.outbox_failed: tombstone " + row.error().text());
  }
  for (const auto& folder : folders) {
    auto recount = co_await storage::sync_state::refresh_folder_badges(pool, folder);
    if (!recount) logging::warn(kTarget, "[Outbox] tombstone 뒤 카운트 갱신 실패 folder={} err={}", folder, recount.error());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::mail::outbox
