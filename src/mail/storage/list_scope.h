#pragma once
// The one place that turns a list request into a row statement: one folder, a unified role folder or a virtual
// mailbox, in message or conversation form, as a page or as a whole scope (no cursor; the caller binds -1).
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/conversations.h"
#include "mail/storage/list_query.h"
#include "mail/storage/records.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::mail::storage {

// Union branches stay within this many folders; wider lists use one statement over the joined folders.
inline constexpr std::size_t kMaxUnionFolders = 64;
inline constexpr std::size_t kMaxHostParameters = 32766;

// Nothing when the scope has no folder (an empty list). Runs its folder-set read on `conn`: callers that also run
// the statement keep both inside one read transaction.
std::expected<std::optional<list_query::RowsStmt>, error::IpcError> list_scope_rows_sql(
    db::Connection& conn, const models::ListMessagesRequest& request, bool thread, bool whole_scope);

// The whole scope for counts and targets: in conversation form only each row's folder_id, account_id, thread_id
// and latest_message_id, in list order; in message form the whole-scope rows.
std::expected<std::optional<list_query::RowsStmt>, error::IpcError> list_scope_keys_sql(
    db::Connection& conn, const models::ListMessagesRequest& request, bool thread);

// Whether the request's conversation form lists every thread that has a message in its one plain folder, one row
// each: no virtual mailbox, no account list, no filter and no category.
bool lists_every_thread_of_one_folder(const models::ListMessagesRequest& request);

// The row count of a whole scope: a dedicated count for one folder in message form, else the whole-scope
// statement counted. Nothing when the scope has no folder.
std::expected<std::optional<list_query::RowsStmt>, error::IpcError> list_scope_count_sql(
    db::Connection& conn, const models::ListMessagesRequest& request, bool thread);

// A database text as an INTERNAL error, split into key and detail.
error::IpcError internal_from_text(std::string text);

// Opens a read transaction on one pooled connection, so that a result made of several statements sees one
// snapshot; rolled back (nothing was written) when dropped.
asio::awaitable<std::expected<db::pool::PooledConnection, error::IpcError>> begin_read(db::pool::PoolHandle pool);

// One page: statement and rows from one snapshot, in list order; the limit is the page size. Conversations come
// with their first subject and senders, read in the same snapshot.
asio::awaitable<std::expected<std::vector<Message>, error::IpcError>> list_messages_for_request(
    db::pool::PoolHandle pool, models::ListMessagesRequest request, std::int64_t limit);
asio::awaitable<std::expected<std::vector<models::Conversation>, error::IpcError>> list_conversations_for_request(
    db::pool::PoolHandle pool, models::ListMessagesRequest request, std::int64_t limit);

}  // namespace brimlet::mail::storage
