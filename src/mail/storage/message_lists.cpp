/*
 * Builds the SQL and binds for flat message lists and their counts, and reads the resulting rows
 * into records. A single query for one folder's page is the base: it serves the plain folder list
 * directly, and the two merged lists repeat it per folder in a UNION ALL, then sort and cut the
 * combined rows again. Folder-specific state such as read, flagged and deleted comes from the
 * bridge row (mb), while the message itself is m. Placeholders are positional, so every builder
 * binds in the order in which its text names them, once for each repeated branch.
 */
#include "mail/storage/message_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ascii/ascii.h"
#include "db/sqlite.h"

namespace brimlet::mail::storage {
namespace {

using list_query::ListFilter;
using list_query::ListQuery;
using list_query::RowsStmt;

// Parsed scopes hand out views of these words, which stay valid because they are literals.
constexpr std::array<std::string_view, 6> kRoles{"inbox", "sent", "drafts", "trash", "junk", "archive"};
// Compared with the lower-cased folder type and pasted into SQL between single quotes, so an entry
// has to be in lower case and free of quotes.
constexpr std::array<std::string_view, 12> kExcludedTypes{
    "archive", "junk", "sent", "trash", "drafts", "outbox", "category_social", "category_promotions",
    "category_updates", "category_forums", "all_mail", "important"};

// A fixed ASCII set, independent of the locale, that accepts any char value without the cast
// std::isspace would need.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The retained ids of the query go once where the flat filters put their placeholder.
void bind_query_retained(RowsStmt& stmt, const ListQuery& query) {
  // The condition has to match the one under which the filter text contains a placeholder; if the
  // two differ, the binds after it move by one.
  if (query.has(ListFilter::unread) && !query.retain_ids.empty()) stmt.id_list(query.retain_ids);
}

// The cursor clause of list_messages_sql and its seek bound.
void bind_cursor(RowsStmt& stmt, const std::optional<list_query::PageCursor>& cursor) {
  // The key goes in a second time for the seek clause, which folder_page_sql appends right after
  // the cursor clause.
  stmt.cursor(cursor);
  if (cursor) stmt.text(cursor->key);
}

// Two parts give "SELECT * FROM (X) UNION ALL SELECT * FROM (X)". The wrapping is needed because
// SQLite does not accept ORDER BY or LIMIT directly on a member of a compound select. Each copy
// repeats the placeholders of X and needs its own binds. Zero parts give an empty text, which is
// no valid subquery, so callers must pass at least one folder.
std::string union_of(std::string_view inner, std::size_t parts) {
  std::string out;
  for (std::size_t i = 0; i < parts; ++i) {
    if (i) out += " UNION ALL ";
    out += fmt::format("SELECT * FROM ({})", inner);
  }
  return out;
}

}  // namespace

std::optional<VirtualMailboxKind> parse_virtual_folder_id(std::string_view folder_id) {
  if (folder_id == "virtual:unread") return VirtualMailboxKind::unread;
  if (folder_id == "virtual:flagged") return VirtualMailboxKind::flagged;
  return std::nullopt;
}

// Narrows the view from both ends and copies only for the lower-casing: " Sent\t" becomes "sent",
// and a text of blanks only becomes empty.
std::string normalize_role(std::string_view role) {
  while (!role.empty() && is_space(role.front())) role.remove_prefix(1);
  while (!role.empty() && is_space(role.back())) role.remove_suffix(1);
  return ascii::lower(role);
}

std::optional<MergedFolderScope> parse_merged_folder_scope(std::string_view folder_id) {
  // Tested on the raw id, so a virtual id with a blank in front matches neither this nor a role
  // word and gives nothing.
  if (auto kind = parse_virtual_folder_id(folder_id))
    return MergedFolderScope{MergedFolderScope::Kind::virtual_mailbox, *kind, {}};
  auto normalized = normalize_role(folder_id);
  for (auto role : kRoles)
    if (normalized == role) return MergedFolderScope{MergedFolderScope::Kind::role, VirtualMailboxKind::unread, role};
  return std::nullopt;
}

// Both tests read the bridge row, so one message can match in one folder and not in another. The
// text relies on the alias mb.
std::string_view kind_predicate(VirtualMailboxKind kind) noexcept {
  return kind == VirtualMailboxKind::unread ? "mb.is_read = 0" : "mb.is_flagged = 1";
}

std::string excluded_folder_types_sql() {
  std::string list;
  // The separator depends on whether the list is still empty, which gives "'archive', 'junk',
  // ...".
  for (auto type : kExcludedTypes) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", type);
  // The NULL test is needed because NULL NOT IN (...) is NULL in SQL and would drop folders
  // without a type. The surrounding query must name the folders table f.
  return fmt::format("(f.folder_type IS NULL OR LOWER(f.folder_type) NOT IN ({}))", list);
}

namespace {

// One folder's page rows in page order, with the given columns; `bridge_index` forces the bridge's index when the
// caller's condition makes that index sound.
std::string folder_page_sql(std::string_view columns, std::string_view bridge_index, std::string_view extra_clause,
                            bool has_cursor, const ListQuery& query) {
  // Both clauses carry placeholders, and their order here is the one bind_cursor follows.
  auto cursor = has_cursor ? list_query::cursor_clause(query.direction, query.key, list_query::BRIDGE_SORT_COLUMNS) +
                                 list_query::seek_clause(query.direction, query.key, list_query::BRIDGE_SORT_COLUMNS)
                           : std::string();
  // Placeholders come in this order: folder, extra clause, filters, cursor, limit. INDEXED BY is
  // strict in SQLite: if the named index cannot serve the query, preparing it fails instead of
  // falling back to another plan.
  return fmt::format(
      "SELECT {0} FROM messages m JOIN message_bridge mb{1} ON mb.message_id = m.id WHERE mb.folder_id = ?{2}{3}{4} "
      "{5} LIMIT ?",
      columns, bridge_index.empty() ? std::string() : fmt::format(" INDEXED BY {}", bridge_index), extra_clause,
      list_query::filter_clause_flat(query), cursor,
      list_query::order_by(query.direction, query.key, list_query::BRIDGE_SORT_COLUMNS));
}

}  // namespace

// Passes no index name, which leaves the choice to the planner.
std::string list_messages_sql(std::string_view extra_clause, bool has_cursor, const ListQuery& query) {
  return folder_page_sql(fmt::format("m.*, {}", kBridgeRowColumns), "", extra_clause, has_cursor, query);
}

namespace {

// Every bridge row has its message (the foreign key is enforced on every connection and cascades deletions), so a
// count joins the message table, a random lookup per counted row, only for the filters and retained ids that read it.
bool count_reads_message_columns(const ListQuery& query) {
  // Only the unread filter is known to need the bridge alone. Any other filter, including one
  // added later, counts as reading the message, so the join is there when its clause names m.
  auto reads_message_columns = [](ListFilter f) { return f != ListFilter::unread; };
  return !query.retain_ids.empty() || std::any_of(query.filters.begin(), query.filters.end(), reads_message_columns);
}

std::string category_clause(std::span<const std::int64_t> categories) {
  // An empty list means no restriction, so it must give no clause at all; an IN over an empty list
  // would match nothing. Two categories give " AND m.gmail_category IN (?, ?)".
  if (categories.empty()) return {};
  std::string marks;
  for (std::size_t i = 0; i < categories.size(); ++i) marks += i ? ", ?" : "?";
  return fmt::format(" AND m.gmail_category IN ({})", marks);
}

}  // namespace

RowsStmt count_messages_stmt(const std::string& folder_id, std::span<const std::int64_t> categories,
                             const ListQuery& query) {
  // The category clause names m, so categories force the join even when the filters do not.
  const bool reads_message = !categories.empty() || count_reads_message_columns(query);
  RowsStmt stmt{fmt::format("SELECT COUNT(*) FROM message_bridge mb{} WHERE mb.folder_id = ?{}{}",
                            reads_message ? " JOIN messages m ON m.id = mb.message_id" : "",
                            category_clause(categories), list_query::filter_clause_flat(query)),
                {}};
  // Folder, categories, then the ids of the unread filter; a count has neither cursor nor limit.
  stmt.text(folder_id);
  for (auto category : categories) stmt.integer(category);
  bind_query_retained(stmt, query);
  return stmt;
}

RowsStmt list_messages_stmt(const std::string& folder_id, std::span<const std::int64_t> categories,
                            const std::optional<list_query::PageCursor>& cursor, const ListQuery& query) {
  // The categories are the extra clause, which stands between the folder and the filters, and the
  // binds below keep that order.
  RowsStmt stmt{list_messages_sql(category_clause(categories), cursor.has_value(), query), {}};
  stmt.text(folder_id);
  for (auto category : categories) stmt.integer(category);
  bind_query_retained(stmt, query);
  bind_cursor(stmt, cursor);
  stmt.limit();
  return stmt;
}

namespace unified {

// Each branch is cut to the page size before the merge. That loses nothing, since a row among the
// first 50 overall is also among the first 50 of its folder. With 3 folders and a limit of 50, at
// most 150 rows are sorted to give 50. Copies of a message in several folders all stay in the
// list.
RowsStmt list_messages_merged_by_date_stmt(std::span<const std::string> folder_ids,
                                           const std::optional<list_query::PageCursor>& cursor,
                                           const ListQuery& query) {
  auto inner = list_messages_sql("", cursor.has_value(), query);
  RowsStmt stmt{fmt::format("SELECT * FROM ({0}) {1} LIMIT ?", union_of(inner, folder_ids.size()),
                            list_query::order_by(query.direction, query.key, list_query::MERGED_SORT_COLUMNS)),
                {}};
  for (const auto& folder : folder_ids) {
    stmt.text(folder);
    bind_query_retained(stmt, query);
    bind_cursor(stmt, cursor);
    stmt.limit();
  }
  // The limit of the merged result, after those of the branches.
  stmt.limit();
  return stmt;
}

std::expected<std::vector<std::string>, std::string> resolve_role_folder_ids(db::Connection& conn,
                                                                             std::span<const std::string> account_ids,
                                                                             std::string_view role) {
  // Without accounts there is nothing to look up, so the database is not asked.
  if (account_ids.empty()) return std::vector<std::string>{};
  auto ids = db::query_texts(conn,
                             fmt::format("SELECT id FROM folders WHERE account_id {} AND LOWER(folder_type) = ? "
                                         "ORDER BY id",
                                         list_query::kIdListIn),
                             list_query::json_id_array(account_ids), normalize_role(role));
  // The error leaves as plain text; the caller wraps it in its own error type.
  if (!ids) return std::unexpected(ids.error().text());
  return std::move(*ids);
}

}  // namespace unified

namespace virtual_mailbox {

RowsStmt list_virtual_messages_by_date_stmt(std::span<const std::string> folder_ids, VirtualMailboxKind kind,
                                            const std::optional<list_query::PageCursor>& cursor,
                                            std::span<const std::string> retained_ids, const ListQuery& query) {
  auto retained = retained_ids.empty() ? std::string() : fmt::format(" OR mb.message_id {}", list_query::kIdListIn);
  // The retained ids are an alternative to the kind test and the filters together, while the
  // deletion test stays outside: a retained message that is deleted in a folder is not listed from
  // it.
  auto extra = fmt::format(" AND mb.is_deleted = 0 AND (({0}{1}){2})", kind_predicate(kind),
                           list_query::filter_clause_flat(query), retained);
  // The filters are already part of the extra clause. Left in the query, they would be added a
  // second time outside the OR, drop the retained rows and bring a placeholder that gets no bind.
  ListQuery unfiltered = query;
  unfiltered.filters.clear();
  // Without retained ids a flagged branch asks for exactly the rows of the flagged index, in its order.
  auto bridge_index =
      kind == VirtualMailboxKind::flagged && retained_ids.empty() ? "idx_bridge_flagged_sort" : std::string_view();
  // Each folder gives only the keys of its first rows: which row stands for a message and which messages make the
  // page are decided on those, and only the page's own rows are read whole.
  auto inner = folder_page_sql("m.id AS id, m.date AS date, mb.folder_id AS folder_id", bridge_index, extra,
                               cursor.has_value(), unfiltered);
  // Only date and id are filled in, as this set serves the date order alone.
  static constexpr list_query::SortColumns kPageKeys{"p.date", "p.id", "", "", ""};
  // Works from the inside out: the union gives candidate keys, the ranking keeps one folder per
  // message, the LIMIT cuts the page, and the joins then fetch the full rows. A message in folder
  // "a" of another type and in inbox "b" ranks 1 and 0, so "b" wins despite its later id. Ranking
  // comes before the page limit so that duplicates do not use up places on the page. The last
  // ORDER BY is needed because a join does not promise to keep the order of its input.
  RowsStmt stmt{
      fmt::format("SELECT m.*, {0}, p.rn AS rn FROM ( SELECT * FROM ( SELECT k.*, ROW_NUMBER() OVER ( PARTITION BY "
                  "k.id ORDER BY (SELECT CASE WHEN LOWER(f.folder_type) = 'inbox' THEN 0 WHEN LOWER(f.folder_type) = "
                  "'all_mail' THEN 2 ELSE 1 END FROM folders f WHERE f.id = k.folder_id) ASC, k.folder_id ASC ) AS rn "
                  "FROM ({1}) k ) WHERE rn = 1 {2} LIMIT ? ) p JOIN messages m ON m.id = p.id JOIN message_bridge mb "
                  "ON mb.message_id = p.id AND mb.folder_id = p.folder_id {3}",
                  kBridgeRowColumns, union_of(inner, folder_ids.size()),
                  list_query::order_by(query.direction, list_query::ListSortKey::date, list_query::MERGED_SORT_COLUMNS),
                  list_query::order_by(query.direction, list_query::ListSortKey::date, kPageKeys)),
      {}};
  // One round per union branch, in the order of its text: folder, the ids of the unread filter,
  // retained ids, cursor, branch limit.
  for (const auto& folder : folder_ids) {
    stmt.text(folder);
    bind_query_retained(stmt, query);
    if (!retained_ids.empty()) stmt.id_list(retained_ids);
    bind_cursor(stmt, cursor);
    stmt.limit();
  }
  stmt.limit();
  return stmt;
}

RowsStmt count_virtual_messages_stmt(std::span<const std::string> account_ids, VirtualMailboxKind kind,
                                     const ListQuery& query) {
  // Flagged rows are a small part of a mailbox and the partial index holds exactly the undeleted ones, so the count
  // walks that index whatever the planner's statistics say (without them it reads every row of each folder); the
  // condition below repeats the index's own, which is what makes the forced index sound.
  const bool flagged = kind == VirtualMailboxKind::flagged;
  const bool reads_message = count_reads_message_columns(query);
  // DISTINCT counts a message once even when several included folders hold it, so no folder has to
  // be preferred as in the listing. The placeholders are the accounts, then the ids of the unread
  // filter.
  RowsStmt stmt{fmt::format("SELECT COUNT(DISTINCT mb.message_id) AS cnt FROM message_bridge mb{0}{1} JOIN folders f "
                            "ON f.id = mb.folder_id WHERE f.account_id {2} AND {3} AND mb.is_deleted = 0 AND {4}{5}",
                            flagged ? " INDEXED BY idx_bridge_flagged_sort" : "",
                            reads_message ? " JOIN messages m ON m.id = mb.message_id" : "", list_query::kIdListIn,
                            excluded_folder_types_sql(), kind_predicate(kind), list_query::filter_clause_flat(query)),
                {}};
  stmt.id_list(account_ids);
  bind_query_retained(stmt, query);
  return stmt;
}

std::expected<std::int64_t, std::string> count_virtual_messages(db::Connection& conn, const std::string& account_id,
                                                                VirtualMailboxKind kind) {
  const std::string accounts[] = {account_id};
  // Runs with an empty query, so no filter applies. The statement has no LIMIT, and -1 stands for
  // none.
  auto counted = count_virtual_messages_stmt(accounts, kind, ListQuery{}).fetch_all_in(conn, -1);
  if (!counted) return std::unexpected(counted.error());
  if (counted->rows.empty()) return 0;
  // A missing row or a value that is not an integer counts as 0, while a database failure is
  // returned as an error.
  auto* n = std::get_if<std::int64_t>(&counted->rows.front().front());
  return n ? *n : 0;
}

}  // namespace virtual_mailbox

// An error on any step discards the rows read so far, so the caller gets the complete result or
// none of it.
std::expected<std::vector<Message>, std::string> fetch_messages(db::Connection& conn, const RowsStmt& stmt,
                                                                std::int64_t limit) {
  auto prepared = stmt.prepare(conn, limit);
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<Message> out;
  while (true) {
    auto step = prepared->step();
    if (!step) return std::unexpected(step.error().text());
    if (!*step) break;
    // The record is built before the next step, because the prepared statement exposes only its
    // current row.
    out.push_back(row_to_message_with_bridge_flags(*prepared));
  }
  return out;
}

}  // namespace brimlet::mail::storage
