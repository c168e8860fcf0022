/*
 * Builds the SQL and the bind values for one page of a folder's conversation list, one row per
 * thread. An inner query, page, picks the rows through folder condition, cursor, extra condition
 * and filters, and stops at the limit; the outer query then computes counts and marks for those
 * rows alone. conversation_page_sql and conversation_page_stmt are two halves of one contract:
 * they must get the same query and agree on the cursor, since placeholders are matched by
 * position.
 */
#include "mail/storage/conversation_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace brimlet::mail::storage {
namespace {

using list_query::ListFilter;
using list_query::ListQuery;

constexpr std::string_view kPageColumns =
    "folder_id, latest_message_id, uid, account_id, thread_id, subject, from_addr, from_name, to_addr, cc_addr, "
    "latest_date, preview, size, sync_status, body_fetched, message_count, unread_count, has_flagged, "
    "has_attachment, is_draft, has_high_priority, invite_type";

// Whether message t of a thread counts in the row p: always when the listed folder is the trash,
// otherwise only if t lies in some folder that is not trash. A folder without a type counts as not
// trash, hence the NULL test.
constexpr std::string_view kTrashRule =
    "((SELECT LOWER(cf.folder_type) FROM folders cf WHERE cf.id = p.folder_id) = 'trash' OR EXISTS (SELECT 1 FROM "
    "message_bridge mb3 JOIN folders f3 ON f3.id = mb3.folder_id WHERE mb3.message_id = t.id AND (f3.folder_type IS "
    "NULL OR LOWER(f3.folder_type) != 'trash')))";

// These conditions sit inside the page query, before its LIMIT, so a page is filled with matching
// threads instead of being thinned out afterwards. Several filters must all hold.
std::string conversation_filters(const ListQuery& query) {
  static constexpr std::string_view kAddressColumns[] = {"conv.to_addr", "conv.cc_addr"};
  std::string out;
  for (auto filter : query.filters) {
    switch (filter) {
      case ListFilter::unread:
        // With retain_ids, a thread that holds one of those messages stays listed even at
        // unread_count 0. This branch adds a placeholder, which conversation_page_stmt fills under
        // the same condition.
        if (query.retain_ids.empty())
          out += " AND conv.unread_count > 0";
        else
          out += fmt::format(
              " AND (conv.unread_count > 0 OR conv.thread_id IN (SELECT rm.thread_id FROM messages rm WHERE rm.id {}))",
              list_query::kIdListIn);
        break;
      case ListFilter::to_me: out += list_query::to_me_clause("conv.account_id", kAddressColumns); break;
      case ListFilter::importance: out += " AND conv.has_high_priority = 1"; break;
      case ListFilter::attachment: out += " AND conv.has_attachment = 1"; break;
    }
  }
  return out;
}

// One row per (folder, thread): the thread's newest message in the folder, by date, then created_at, then id (the
// order the `conversation` view leaves open past created_at is fixed here). The rows are the folder's bridge rows
// in the order of idx_bridge_sort, kept when no newer message of the thread lies in the same folder, so a page
// walks the folder's index from its cursor and stops when the page is full instead of ranking the whole folder.
// The thread marks the filters read are computed as the view computes them, for the rows a filter looks at only.
constexpr std::string_view kViewTrashRule =
    "((SELECT LOWER(f.folder_type) FROM folders f WHERE f.id = mb.folder_id) = 'trash' OR EXISTS (SELECT 1 FROM "
    "message_bridge b2 JOIN folders f2 ON f2.id = b2.folder_id WHERE b2.message_id = t.id AND (f2.folder_type IS NULL "
    "OR LOWER(f2.folder_type) != 'trash')))";

// A missing date ranks as oldest, and "IS" lets two missing dates tie so that created_at and id
// decide: with both equal, id "b" beats "a". unread_count looks at the listed folder only, while
// the attachment and priority marks look at the thread across the account's folders. CROSS JOIN
// makes SQLite start from the thread's messages rather than from the folder.
std::string conversation_rows() {
  return fmt::format(
      "(SELECT mb.folder_id AS folder_id, m.account_id AS account_id, m.thread_id AS thread_id, mb.message_id AS "
      "latest_message_id, mb.uid AS uid, mb.date AS latest_date, m.from_name AS from_name, m.from_addr AS from_addr, "
      "m.size AS size, m.to_addr AS to_addr, m.cc_addr AS cc_addr, (SELECT COUNT(*) FROM messages t CROSS JOIN "
      "message_bridge b ON b.message_id = t.id AND b.folder_id = mb.folder_id WHERE t.thread_id = m.thread_id AND "
      "b.is_read = 0) AS unread_count, (SELECT COALESCE(MAX(t.has_attachments), 0) FROM messages t WHERE t.thread_id "
      "= m.thread_id AND t.account_id = m.account_id AND {0}) AS has_attachment, (SELECT COUNT(*) > 0 FROM messages t "
      "WHERE t.thread_id = m.thread_id AND t.account_id = m.account_id AND t.priority = 'high' AND {0}) AS "
      "has_high_priority FROM message_bridge mb JOIN messages m ON m.id = mb.message_id WHERE NOT EXISTS (SELECT 1 "
      "FROM messages t CROSS JOIN message_bridge tb ON tb.message_id = t.id AND tb.folder_id = mb.folder_id WHERE "
      "t.thread_id = m.thread_id AND t.id != m.id AND (t.date > m.date OR (t.date IS NOT NULL AND m.date IS NULL) OR "
      "(t.date IS m.date AND (t.created_at > m.created_at OR (t.created_at = m.created_at AND t.id > m.id))))))",
      kViewTrashRule);
}

// Under date order a second, redundant bound on the key lets the walk seek to the cursor instead of reading the
// folder's index from its start.
bool seeks(bool has_cursor, const ListQuery& query) { return has_cursor && query.key == list_query::ListSortKey::date; }

}  // namespace

// SQL that is true when the message is in the listed folder itself, or is in some folder and none
// of its folders is of a hidden type. With trash hidden, a message in both archive and trash shows
// when either of those is listed, but not from the inbox.
std::string thread_visible_clause(std::string_view alias, std::string_view folder_expr,
                                  std::span<const list_query::HiddenThreadType> hidden) {
  auto in_folder = fmt::format(
      "EXISTS (SELECT 1 FROM message_bridge vb WHERE vb.message_id = {0}.id AND vb.folder_id = {1})", alias,
      folder_expr);
  auto any_folder = fmt::format("EXISTS (SELECT 1 FROM message_bridge vb WHERE vb.message_id = {0}.id)", alias);
  std::vector<std::string_view> words;
  for (auto type : hidden) words.push_back(models::folder_type_word(type));
  // Sorted and without duplicates, so the same set of types gives the same SQL text in whatever
  // order it arrives.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.empty()) return fmt::format("({0} OR {1})", in_folder, any_folder);
  std::string list;
  for (auto word : words) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", word);
  return fmt::format(
      "({0} OR ({1} AND NOT EXISTS (SELECT 1 FROM message_bridge vb JOIN folders vf ON vf.id = vb.folder_id WHERE "
      "vb.message_id = {2}.id AND LOWER(vf.folder_type) IN ({3}))))",
      in_folder, any_folder, alias, list);
}

// An absent set and an empty one differ: absent falls back to the trash rule, while an empty set
// hides no folder type but still leaves out deleted messages. The text refers to t and p, so it
// fits only where both aliases are in scope.
std::string conversation_counting_rule(const ListQuery& query) {
  if (!query.hidden_thread_types) return std::string(kTrashRule);
  return fmt::format("(t.is_deleted = 0 AND {})", thread_visible_clause("t", "p.folder_id", *query.hidden_thread_types));
}

std::string conversation_page_sql(std::string_view folder_condition, std::string_view extra_condition,
                                  bool has_cursor, const ListQuery& query) {
  auto cursor =
      has_cursor ? list_query::cursor_clause(query.direction, query.key, list_query::CONVERSATION_SORT_COLUMNS)
                 : std::string();
  auto order = list_query::order_by(query.direction, query.key, list_query::CONVERSATION_SORT_COLUMNS);
  // Adds a second placeholder for the cursor's key; conversation_page_stmt tests the same seeks()
  // to bind it.
  if (seeks(has_cursor, query))
    cursor += list_query::seek_clause(query.direction, query.key, list_query::CONVERSATION_SORT_COLUMNS);
  // The order of the parts here is the order of the binds: folders, cursor, extra condition,
  // filters, limit.
  auto page_condition = fmt::format("WHERE {0}{1}{2}{3} {4} LIMIT ?", folder_condition, cursor, extra_condition,
                                    conversation_filters(query), order);
  auto rule = conversation_counting_rule(query);
  // message_count and the attachment and priority marks follow the counting rule across folders,
  // whereas unread_count and is_draft stay within the listed folder. has_flagged depends on the
  // provider: for Gmail any flagged message of the thread in this folder is enough, for others
  // only the newest message's own flag counts.
  auto row_select = fmt::format(
      "SELECT p.folder_id AS folder_id, p.latest_message_id AS latest_message_id, p.uid AS uid, p.account_id AS "
      "account_id, p.thread_id AS thread_id, m.subject AS subject, m.from_addr AS from_addr, m.from_name AS "
      "from_name, m.to_addr AS to_addr, m.cc_addr AS cc_addr, m.date AS latest_date, m.preview AS preview, m.size AS "
      "size, m.sync_status AS sync_status, m.body_fetched AS body_fetched, m.invite_type AS invite_type, "
      "m.is_deleted AS latest_is_deleted, (SELECT COUNT(*) FROM messages t WHERE t.thread_id = m.thread_id AND "
      "t.account_id = m.account_id AND {0} ) AS message_count, (SELECT SUM(CASE WHEN mb2.is_read = 0 THEN 1 ELSE 0 "
      "END) FROM messages m2 CROSS JOIN message_bridge mb2 ON mb2.message_id = m2.id AND mb2.folder_id = p.folder_id "
      "WHERE m2.thread_id = m.thread_id) AS unread_count, CASE WHEN (SELECT a.provider FROM accounts a WHERE a.id = "
      "m.account_id) = 'gmail' THEN (SELECT MAX(mb2.is_flagged) FROM messages m2 CROSS JOIN message_bridge mb2 ON "
      "mb2.message_id = m2.id AND mb2.folder_id = p.folder_id WHERE m2.thread_id = m.thread_id) ELSE (SELECT "
      "rb.is_flagged FROM message_bridge rb WHERE rb.message_id = p.latest_message_id AND rb.folder_id = p.folder_id) "
      "END AS has_flagged, (SELECT MAX(mb2.is_draft) FROM messages m2 CROSS JOIN message_bridge mb2 ON "
      "mb2.message_id = m2.id AND mb2.folder_id = p.folder_id WHERE m2.thread_id = m.thread_id) AS is_draft, (SELECT "
      "MAX(t.has_attachments) FROM messages t WHERE t.thread_id = m.thread_id AND t.account_id = m.account_id AND {0} "
      ") AS has_attachment, (SELECT MAX(CASE WHEN t.priority = 'high' THEN 1 ELSE 0 END) FROM messages t WHERE "
      "t.thread_id = m.thread_id AND t.account_id = m.account_id AND {0} ) AS has_high_priority FROM page p JOIN "
      "messages m ON m.id = p.latest_message_id",
      rule);
  // Callers that need only the keys skip the join and the per-thread subqueries of the full row.
  if (query.keys_only)
    return fmt::format(
        "WITH page AS (SELECT conv.folder_id, conv.account_id, conv.thread_id, conv.latest_message_id, conv.uid FROM "
        "{1} conv {0}) SELECT folder_id, account_id, thread_id, latest_message_id FROM page",
        page_condition, conversation_rows());
  // The order is applied twice: inside, to choose which rows fill the page, and outside, because
  // SQL does not promise that the rows keep it through the outer query. latest_is_deleted comes
  // after the columns of kPageColumns.
  return fmt::format(
      "WITH page AS (SELECT conv.folder_id, conv.account_id, conv.thread_id, conv.latest_message_id, conv.uid FROM "
      "{4} conv {0}) SELECT {1}, latest_is_deleted FROM ({2}) {3}",
      page_condition, kPageColumns, row_select, order, conversation_rows());
}

// Binds values in the order their placeholders appear in conversation_page_sql. For two folders, a
// date cursor and one category that is both folders, the cursor, its key again, the category, any
// retained ids, then the limit. The categories belong to the caller's extra condition, which must
// hold one placeholder for each.
list_query::RowsStmt conversation_page_stmt(std::string sql, std::span<const std::string> folder_values,
                                            const std::optional<list_query::PageCursor>& cursor,
                                            std::span<const std::int64_t> categories, const ListQuery& query) {
  list_query::RowsStmt stmt{std::move(sql), {}};
  for (const auto& folder : folder_values) stmt.text(folder);
  stmt.cursor(cursor);
  if (cursor && seeks(true, query)) stmt.text(cursor->key);
  for (auto category : categories) stmt.integer(category);
  if (query.has(ListFilter::unread) && !query.retain_ids.empty()) stmt.id_list(query.retain_ids);
  stmt.limit();
  return stmt;
}

}  // namespace brimlet::mail::storage
