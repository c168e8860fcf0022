/*
 * Resolves the account's outbox folder, then runs the shared message list query on that folder
 * over a pooled connection.
 */
#include "mail/outbox/outbox_list.h"

#include "mail/storage/folders.h"
#include "mail/storage/message_lists.h"

namespace brimlet::mail::outbox {

asio::awaitable<std::expected<std::vector<storage::Message>, std::string>> list_outbox(db::pool::PoolHandle pool,
                                                                                      std::string account_id) {
  auto folder = co_await storage::get_folder_id_by_type(pool, account_id, "outbox");
  if (!folder) co_return std::unexpected(folder.error());
  // The lookup itself succeeded but found no folder: that is an empty list, not an error, and no
  // connection is taken for the query.
  if (!*folder) co_return std::vector<storage::Message>{};
  storage::list_query::ListQuery query;
  auto stmt = storage::list_messages_stmt(**folder, {}, std::nullopt, query);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("error.database.query_failed: " + conn.error().text());
  auto rows = storage::fetch_messages(conn->get(), stmt, kOutboxListLimit);
  co_return rows;
}

}  // namespace brimlet::mail::outbox
