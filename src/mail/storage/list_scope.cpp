/*
 * Turns a list request into one SQL statement with its binds, then runs that statement for a page
 * of messages or conversations. The folder id picks the path: a virtual mailbox is tested first,
 * then a non-empty account list makes it a role merged over accounts, and what remains is one
 * plain folder. Page, whole-scope and count requests share this dispatch, although a count takes
 * shorter statements where it can. Text and binds are built side by side, so each bind call has to
 * follow the order of the placeholders in the SQL. A successful result without a statement means
 * that no folder matched, which the page functions turn into an empty list.
 */
#include "mail/storage/list_scope.h"

#include <fmt/format.h>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/conversation_page.h"
#include "mail/storage/message_lists.h"

namespace brimlet::mail::storage {
namespace {

using list_query::ListQuery;
using list_query::ListSortKey;
using list_query::RowsStmt;
using models::ListMessagesRequest;
using Result = std::expected<std::optional<RowsStmt>, error::IpcError>;

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";

// An absent list and an empty one both come back empty, which the builders read as no category
// condition.
std::vector<std::int64_t> categories_of(const ListMessagesRequest& request) {
  return request.gmail_categories.value_or(std::vector<std::int64_t>{});
}

// Returns a reference into the request, or to a static empty list when there are no retained ids,
// so the request has to outlive the result.
const std::vector<std::string>& retained_of(const ListMessagesRequest& request) {
  static const std::vector<std::string> kNone;
  return request.retain_ids ? *request.retain_ids : kNone;
}

// Each message once: in an inbox when it lies in one, else in its included folder of lowest id (an all-mail
// folder last).
RowsStmt virtual_single_statement(const std::vector<std::string>& accounts, VirtualMailboxKind kind,
                                  const std::optional<list_query::PageCursor>& cursor,
                                  const std::vector<std::string>& retained, const ListQuery& query) {
  // The conditions sit inside the ranked subquery, so only folder copies that meet them compete
  // for rn = 1. If a message is read in the inbox but unread in another included folder, the
  // unread mailbox shows the copy from that other folder.
  std::string sql = fmt::format(
      "SELECT * FROM ( SELECT m.*, {0}, ROW_NUMBER() OVER ( PARTITION BY m.id ORDER BY CASE WHEN LOWER(f.folder_type) "
      "= 'inbox' THEN 0 WHEN LOWER(f.folder_type) = 'all_mail' THEN 2 ELSE 1 END ASC, mb.folder_id ASC ) AS rn FROM "
      "messages m JOIN message_bridge mb ON mb.message_id = m.id JOIN folders f ON f.id = mb.folder_id WHERE "
      "f.account_id {1} AND {2} AND mb.is_deleted = 0 AND (({3}{4})",
      kBridgeRowColumns, list_query::kIdListIn, excluded_folder_types_sql(), kind_predicate(kind),
      list_query::filter_clause_flat(query));
  // This OR goes inside the parentheses around the kind test and the filters, so a retained
  // message is listed even when it fails both. The account, folder type and deletion conditions
  // stay outside and still apply to it.
  if (!retained.empty()) sql += fmt::format(" OR m.id {}", list_query::kIdListIn);
  sql += ")";
  if (cursor) sql += list_query::cursor_clause(query.direction, query.key, list_query::MESSAGE_SORT_COLUMNS);
  sql += " ) WHERE rn = 1 ";
  sql += list_query::order_by(query.direction, query.key, list_query::MERGED_SORT_COLUMNS);
  sql += " LIMIT ?";
  RowsStmt stmt{std::move(sql), {}};
  // Binds follow the text: accounts, the ids used by the unread filter, the retained ids, the
  // cursor, the limit. Leaving one out or swapping two would shift the values after it.
  stmt.id_list(accounts);
  if (query.has(list_query::ListFilter::unread) && !query.retain_ids.empty()) stmt.id_list(query.retain_ids);
  if (!retained.empty()) stmt.id_list(retained);
  stmt.cursor(cursor);
  stmt.limit();
  return stmt;
}

// A non-empty account list wins over the single account id. Having neither is an error and not an
// empty list, and the conversation form is refused before accounts are looked at.
std::expected<std::vector<std::string>, error::IpcError> virtual_accounts(const ListMessagesRequest& request,
                                                                          bool thread) {
  if (thread) return std::unexpected(error::IpcError::validation("error.mail.virtual_mailbox_thread_unsupported"));
  if (request.account_ids && !request.account_ids->empty()) return *request.account_ids;
  if (request.account_id) return std::vector<std::string>{*request.account_id};
  return std::unexpected(error::IpcError::validation("error.mail.virtual_mailbox_requires_account"));
}

Result virtual_scope(db::Connection& conn, const ListMessagesRequest& request, VirtualMailboxKind kind, bool thread,
                     bool whole_scope, const ListQuery& query) {
  auto listed = virtual_accounts(request, thread);
  if (!listed) return std::unexpected(listed.error());
  const auto& accounts = *listed;
  // Without a cursor the statement starts at the first row, which a whole scope needs whatever
  // page position the request carries.
  auto cursor = whole_scope ? std::nullopt : list_query::page_cursor(request);
  const auto& retained = retained_of(request);
  // The per-folder union below orders by date only, so other sort keys go to the single statement,
  // as does a whole scope.
  if (whole_scope || query.key != ListSortKey::date)
    return virtual_single_statement(accounts, kind, cursor, retained, query);

  auto folders = db::query_texts(
      conn,
      fmt::format("SELECT f.id FROM folders f WHERE f.account_id {} AND {} ORDER BY f.id", list_query::kIdListIn,
                  excluded_folder_types_sql()),
      list_query::json_id_array(accounts));
  if (!folders) return std::unexpected(internal_from_text(folders.error().text()));
  // No included folder is a success without a statement. It also keeps the union builder from
  // being called with zero branches.
  if (folders->empty()) return std::optional<RowsStmt>{};
  // Every id list is one variable, so a branch binds its folder, the retained list, the cursor and its limit.
  std::size_t per_branch = 2 + (retained.empty() ? 0 : 1) + (cursor ? 3 : 0);
  // The extra one is the outer limit. With retained ids and a cursor a branch counts 2 + 1 + 3 =
  // 6, so 10 folders give 6 * 10 + 1 = 61. At 64 folders the estimate is 385, so the folder limit
  // is reached long before the parameter limit.
  std::size_t estimate = per_branch * folders->size() + 1;
  if (folders->size() > kMaxUnionFolders || estimate > kMaxHostParameters) {
    logging::warn(kTarget, "[list_virtual_messages] 포함 폴더 {}개 · bind {}개 — 폴더별 합집합 상한 초과, 단일 문장으로 조회",
                  folders->size(), estimate);
    return virtual_single_statement(accounts, kind, cursor, retained, query);
  }
  return virtual_mailbox::list_virtual_messages_by_date_stmt(*folders, kind, cursor, retained, query);
}

// Nothing here removes duplicates: a message that lies in two matching folders gives two rows,
// just as in the UNION ALL form. Only the column is lower-cased in the SQL, so the role has to
// arrive in lower case already.
RowsStmt unified_single_statement(const std::vector<std::string>& accounts, std::string_view role,
                                  const std::optional<list_query::PageCursor>& cursor, const ListQuery& query) {
  std::string sql = fmt::format(
      "SELECT m.*, {0} FROM messages m JOIN message_bridge mb ON mb.message_id = m.id JOIN folders f ON f.id = "
      "mb.folder_id WHERE f.account_id {1} AND LOWER(f.folder_type) = ?{2}",
      kBridgeRowColumns, list_query::kIdListIn, list_query::filter_clause_flat(query));
  if (cursor) sql += list_query::cursor_clause(query.direction, query.key, list_query::MESSAGE_SORT_COLUMNS);
  sql += " " + list_query::order_by(query.direction, query.key, list_query::MESSAGE_SORT_COLUMNS) + " LIMIT ?";
  RowsStmt stmt{std::move(sql), {}};
  // Order of the placeholders: accounts, role, the ids of the unread filter, cursor, limit.
  stmt.id_list(accounts);
  stmt.text(std::string(role));
  if (query.has(list_query::ListFilter::unread) && !query.retain_ids.empty()) stmt.id_list(query.retain_ids);
  stmt.cursor(cursor);
  stmt.limit();
  return stmt;
}

// Dereferences the account list without a test, so the caller must have checked that it is
// present. A whole scope arrives here as an empty cursor.
Result unified_scope(db::Connection& conn, const ListMessagesRequest& request, std::string_view role, bool thread,
                     const std::optional<list_query::PageCursor>& cursor, const ListQuery& query) {
  const auto& accounts = *request.account_ids;
  // Message lists in another order than date need no folder ids, because this statement joins the
  // folders itself.
  if (!thread && query.key != ListSortKey::date) return unified_single_statement(accounts, role, cursor, query);
  auto folders = unified::resolve_role_folder_ids(conn, accounts, role);
  if (!folders) return std::unexpected(internal_from_text(folders.error()));
  if (folders->empty()) return std::optional<RowsStmt>{};
  // All folder ids travel as one JSON array in one bind, so the union's folder limit does not
  // matter for conversations.
  if (thread) {
    auto sql = conversation_page_sql(fmt::format("folder_id {}", list_query::kIdListIn), "", cursor.has_value(), query);
    std::vector<std::string> values{list_query::json_id_array(*folders)};
    return conversation_page_stmt(std::move(sql), values, cursor, {}, query);
  }
  // The union repeats its inner query once per folder; past the limit the joined statement gives
  // the same scope with a text of fixed shape.
  if (folders->size() > kMaxUnionFolders) {
    logging::warn(kTarget, "[list_messages_merged] role 폴더 {}개 — 폴더별 합집합 상한({}) 초과, 단일 문장으로 조회",
                  folders->size(), kMaxUnionFolders);
    return unified_single_statement(accounts, role, cursor, query);
  }
  return unified::list_messages_merged_by_date_stmt(*folders, cursor, query);
}

RowsStmt one_folder_conversations(const ListMessagesRequest& request, const std::optional<list_query::PageCursor>& cursor,
                                  const ListQuery& query) {
  auto categories = categories_of(request);
  std::string extra;
  if (!categories.empty()) {
    std::string marks;
    // One placeholder per category: three categories give "?, ?, ?".
    for (std::size_t i = 0; i < categories.size(); ++i) marks += i ? ", ?" : "?";
    // A conversation passes when at least one of its messages in this same folder has a listed
    // category; a matching message that lies only in another folder does not count. In SQLite,
    // CROSS JOIN fixes the join order, so the thread's messages are read first and then looked up
    // in the bridge.
    extra = fmt::format(
        " AND EXISTS (SELECT 1 FROM messages ct CROSS JOIN message_bridge cb ON cb.message_id = ct.id AND cb.folder_id "
        "= conv.folder_id WHERE ct.thread_id = conv.thread_id AND ct.account_id = conv.account_id AND ct.gmail_category "
        "IN ({}))",
        marks);
  }
  auto sql = conversation_page_sql("conv.folder_id = ?", extra, cursor.has_value(), query);
  std::vector<std::string> values{request.folder_id};
  return conversation_page_stmt(std::move(sql), values, cursor, categories, query);
}

}  // namespace

// A text that splits without a detail part becomes a plain internal error carrying the key alone.
error::IpcError internal_from_text(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  if (keyed.detail) return error::IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail));
  return error::IpcError::internal(std::move(keyed.key));
}

namespace {

Result scope_sql(db::Connection& conn, const ListMessagesRequest& request, bool thread, bool whole_scope,
                 bool keys_only) {
  auto query = ListQuery::from(request);
  // Message form ignores the request for keys only and keeps its full rows.
  query.keys_only = keys_only && thread;
  // This test precedes the account list because a virtual mailbox may carry one too, and its id is
  // not a role word, so it would be refused further down.
  if (auto kind = parse_virtual_folder_id(request.folder_id))
    return virtual_scope(conn, request, *kind, thread, whole_scope, query);
  // Set only after the virtual case, which takes the retained ids from the request itself and
  // places them in a condition of its own.
  query.retain_ids = retained_of(request);
  auto cursor = whole_scope ? std::nullopt : list_query::page_cursor(request);
  if (request.account_ids && !request.account_ids->empty()) {
    // Only the six role words can be merged over accounts. " Inbox " is accepted as "inbox", while
    // an ordinary folder id is an error.
    auto scope = parse_merged_folder_scope(request.folder_id);
    if (!scope || scope->kind != MergedFolderScope::Kind::role)
      return std::unexpected(error::IpcError::validation("error.mail.unified_folder_not_mergeable"));
    return unified_scope(conn, request, scope->role, thread, cursor, query);
  }
  if (thread) return one_folder_conversations(request, cursor, query);
  return list_messages_stmt(request.folder_id, categories_of(request), cursor, query);
}

}  // namespace

Result list_scope_rows_sql(db::Connection& conn, const ListMessagesRequest& request, bool thread, bool whole_scope) {
  return scope_sql(conn, request, thread, whole_scope, false);
}

Result list_scope_keys_sql(db::Connection& conn, const ListMessagesRequest& request, bool thread) {
  return scope_sql(conn, request, thread, true, true);
}

// An absent filter list and an empty one are equal here. Retained ids and the sort key are not
// consulted.
bool lists_every_thread_of_one_folder(const ListMessagesRequest& request) {
  return !parse_virtual_folder_id(request.folder_id) && !(request.account_ids && !request.account_ids->empty()) &&
         (!request.filters || request.filters->empty()) && categories_of(request).empty();
}

std::expected<std::optional<RowsStmt>, error::IpcError> list_scope_count_sql(db::Connection& conn,
                                                                             const ListMessagesRequest& request,
                                                                             bool thread) {
  const bool one_folder = !parse_virtual_folder_id(request.folder_id) &&
                          !(request.account_ids && !request.account_ids->empty());
  if (one_folder && !thread) {
    // Uses the same folder, categories, filters and retained ids as the listing, so that the count
    // agrees with it.
    auto query = ListQuery::from(request);
    query.retain_ids = retained_of(request);
    return count_messages_stmt(request.folder_id, categories_of(request), query);
  }
  // One folder's conversations without a filter are its distinct threads: one row per (folder, thread). The
  // folder rows carry their message's thread, so the count walks the folder's part of their (folder, thread) index
  // in order and never reads a message.
  if (thread && lists_every_thread_of_one_folder(request)) {
    // Five rows with threads a, a, b, c, c count as 3.
    RowsStmt stmt{"SELECT COUNT(DISTINCT mb.thread_id) FROM message_bridge mb WHERE mb.folder_id = ?", {}};
    stmt.text(request.folder_id);
    return stmt;
  }
  // A virtual mailbox lists each message once: its distinct messages, without ranking the folders that hold them.
  // Retained ids are listed whatever their state, so that count keeps the listing's own statement.
  if (auto kind = parse_virtual_folder_id(request.folder_id); kind && retained_of(request).empty()) {
    // Applies the listing's own checks, so a count in conversation form or without an account
    // fails with the same error.
    auto accounts = virtual_accounts(request, thread);
    if (!accounts) return std::unexpected(accounts.error());
    return virtual_mailbox::count_virtual_messages_stmt(*accounts, *kind, ListQuery::from(request));
  }
  // Left for this path are unified scopes, conversations with a filter or category, and virtual
  // mailboxes with retained ids. The wrapper adds no placeholder, so the binds stay valid, and the
  // inner LIMIT still needs its value: -1 means no limit in SQLite.
  auto stmt = list_scope_keys_sql(conn, request, thread);
  if (!stmt || !*stmt) return stmt;
  (*stmt)->sql = "SELECT COUNT(*) FROM (" + (*stmt)->sql + ")";
  return stmt;
}

asio::awaitable<std::expected<db::pool::PooledConnection, error::IpcError>> begin_read(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(internal_from_text(conn.error().text()));
  // A plain BEGIN is deferred in SQLite: the snapshot starts with the first read after it, not
  // here.
  auto begun = (*conn)->exec("BEGIN");
  if (!begun) co_return std::unexpected(internal_from_text(begun.error().text()));
  co_return std::move(*conn);
}

// Pool and request are taken by value because the coroutine suspends while it waits for a
// connection, and references could outlive what they refer to. The connection stays in a local
// until the rows are read, which keeps the folder lookup and the listing in one transaction.
asio::awaitable<std::expected<std::vector<Message>, error::IpcError>> list_messages_for_request(
    db::pool::PoolHandle pool, models::ListMessagesRequest request, std::int64_t limit) {
  auto conn = co_await begin_read(pool);
  if (!conn) co_return std::unexpected(conn.error());
  auto stmt = list_scope_rows_sql(conn->get(), request, false, false);
  if (!stmt) co_return std::unexpected(stmt.error());
  // The outer level of the result holds the error and the inner one the missing statement, hence
  // the two tests and the double dereference below.
  if (!*stmt) co_return std::vector<Message>{};
  auto rows = fetch_messages(conn->get(), **stmt, limit);
  if (!rows) co_return std::unexpected(internal_from_text(rows.error()));
  co_return std::move(*rows);
}

asio::awaitable<std::expected<std::vector<models::Conversation>, error::IpcError>> list_conversations_for_request(
    db::pool::PoolHandle pool, models::ListMessagesRequest request, std::int64_t limit) {
  auto conn = co_await begin_read(pool);
  if (!conn) co_return std::unexpected(conn.error());
  // Same path in conversation form; a virtual mailbox ends here with the validation error from
  // virtual_accounts.
  auto stmt = list_scope_rows_sql(conn->get(), request, true, false);
  if (!stmt) co_return std::unexpected(stmt.error());
  if (!*stmt) co_return std::vector<models::Conversation>{};
  auto rows = fetch_conversations(conn->get(), **stmt, limit);
  if (!rows) co_return std::unexpected(internal_from_text(rows.error()));
  co_return std::move(*rows);
}

}  // namespace brimlet::mail::storage
