/*
 * Turns a list or a search into the messages a bulk action applies to. Both resolvers build a
 * statement whose columns carry the same aliases, run it through run_targets, and let
 * row_to_search_target read each row by those names. For conversations, the statement first
 * defines a `reps` table of conversation and folder pairs, and thread_targets_select supplies the
 * part that expands it into messages. A scope or query that resolves to nothing gives an empty
 * result, while database failures come back as errors.
 */
#include "mail/search/targets.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "db/sqlite.h"
#include "json_input/refusal.h"
#include "mail/search/pending_bodies.h"
#include "mail/search/query.h"
#include "mail/storage/conversation_page.h"
#include "mail/storage/list_scope.h"

namespace brimlet::mail::search {
namespace {

// Expects the folders table under the alias rf. With a LEFT JOIN that finds no folder both
// COALESCE calls fall back, and the test gives 0.
constexpr std::string_view kLocalFolderTest =
    "CASE WHEN LOWER(COALESCE(rf.folder_type, '')) IN ('drafts', 'outbox') OR COALESCE(rf.is_local, 0) = 1 THEN 1 "
    "ELSE 0 END";

int column_index(const db::Statement& row, std::string_view name) {
  for (int c = 0; c < row.column_count(); ++c)
    if (row.column_name(c) == name) return c;
  return -1;
}

std::optional<std::string> optional_text(const db::Statement& row, std::string_view name) {
  int c = column_index(row, name);
  if (c < 0) return std::nullopt;
  return row.column_optional_text(c);
}

// With first_per_message set, the first row of a message wins and later ones are dropped, so the
// statement's ORDER BY decides which folder a message is reported with.
std::expected<std::vector<SearchTarget>, db::DbError> run_targets(db::Connection& conn, const std::string& sql,
                                                                  const std::vector<storage::list_query::Bind>& binds,
                                                                  bool first_per_message) {
  storage::list_query::RowsStmt stmt{sql, binds};
  auto prepared = stmt.prepare(conn, -1);
  if (!prepared) return std::unexpected(db::DbError::from_sqlite(1, prepared.error()));
  std::vector<SearchTarget> out;
  std::set<std::string> seen;
  while (true) {
    auto row = prepared->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto target = row_to_search_target(*prepared);
    if (first_per_message && !seen.insert(target.message_id).second) continue;
    out.push_back(std::move(target));
  }
  return out;
}

}  // namespace

// Takes either a two-element array, [list, thread], or an object with both keys; other keys in the
// object are ignored. The checks have no return of their own, so the reads after them rely on
// refuse not coming back.
void from_json(const nlohmann::json& in, ListScopeRequest& out) {
  auto refuse = [](const std::string& what) { json_input::refuse_record(what); };
  if (in.is_array()) {
    if (in.size() != 2) refuse("scope must hold two elements");
    out.list = in[0].get<models::ListMessagesRequest>();
    out.thread = in[1].get<bool>();
    return;
  }
  if (!in.is_object()) refuse("scope must be an object");
  if (!in.contains("list")) refuse("missing field `list`");
  if (!in.contains("thread")) refuse("missing field `thread`");
  out.list = in.at("list").get<models::ListMessagesRequest>();
  out.thread = in.at("thread").get<bool>();
}

// Columns are found by alias, not position, so a renamed alias in one of the statements here would
// go unnoticed: text turns empty or absent, and the local flag turns false.
SearchTarget row_to_search_target(const db::Statement& row) {
  SearchTarget t;
  t.message_id = optional_text(row, "message_id").value_or("");
  t.account_id = optional_text(row, "account_id").value_or("");
  t.thread_id = optional_text(row, "thread_id").value_or("");
  t.folder_id = optional_text(row, "folder_id");
  t.from_addr = optional_text(row, "from_addr");
  int local = column_index(row, "rep_folder_local");
  t.rep_folder_local = local >= 0 && row.is_integer(local) && row.column_int(local) != 0;
  return t;
}

// The text is only the tail of a statement and must follow a WITH that defines reps. Without
// whole_thread, a conversation of 5 messages with 3 in its row's folder gives those 3, and a null
// rep_folder matches none. With it, the folder no longer limits the messages directly; the
// visibility clause, given trash as the hidden type, decides.
std::string thread_targets_select(bool whole_thread) {
  static const std::vector<models::HiddenThreadType> kTrash{models::HiddenThreadType::trash};
  std::string visible =
      whole_thread ? storage::thread_visible_clause("m", "reps.rep_folder", kTrash)
                   : "EXISTS (SELECT 1 FROM message_bridge mbt WHERE mbt.message_id = m.id AND mbt.folder_id = "
                     "reps.rep_folder)";
  // A message reached from two conversation rows keeps the row of the lowest folder id.
  return fmt::format(
      "SELECT m.id AS message_id, m.account_id, m.thread_id, reps.rep_folder AS folder_id, m.from_addr, {0} AS "
      "rep_folder_local FROM reps JOIN messages m ON m.account_id = reps.account_id AND m.thread_id = reps.thread_id "
      "LEFT JOIN folders rf ON rf.id = reps.rep_folder WHERE m.is_deleted = 0 AND {1} ORDER BY m.account_id, m.id, "
      "reps.rep_folder",
      kLocalFolderTest, visible);
}

asio::awaitable<std::expected<std::vector<SearchTarget>, error::IpcError>> resolve_list_targets(
    db::pool::PoolHandle pool, models::ListMessagesRequest request, bool thread, bool whole_thread) {
  using Out = std::expected<std::vector<SearchTarget>, error::IpcError>;
  auto conn = co_await storage::begin_read(pool);
  if (!conn) co_return std::unexpected(conn.error());
  auto stmt = storage::list_scope_keys_sql(conn->get(), request, thread);
  if (!stmt) co_return std::unexpected(stmt.error());
  // No statement means the scope covers nothing, which is an empty answer and not an error.
  if (!*stmt) co_return Out{};
  std::string sql;
  if (thread && !whole_thread && storage::lists_every_thread_of_one_folder(request)) {
    // Every thread of the folder is listed, so the targets are the folder's own messages: read from its rows at
    // once instead of from each thread's messages.
    sql = fmt::format(
        "SELECT m.id AS message_id, m.account_id, m.thread_id, mb.folder_id AS folder_id, m.from_addr, {} AS "
        "rep_folder_local FROM message_bridge mb JOIN messages m ON m.id = mb.message_id LEFT JOIN folders rf ON "
        "rf.id = mb.folder_id WHERE mb.folder_id = ? AND m.is_deleted = 0 ORDER BY m.account_id, m.id",
        kLocalFolderTest);
    auto targets = run_targets(conn->get(), sql, {{storage::list_query::Bind::Text{request.folder_id}}}, true);
    if (!targets) co_return std::unexpected(storage::internal_from_text(targets.error().text()));
    co_return std::move(*targets);
  }
  if (thread)
    sql = fmt::format("WITH reps AS (SELECT r.account_id, r.thread_id, r.folder_id AS rep_folder FROM ({}) r) {}",
                      (*stmt)->sql, thread_targets_select(whole_thread));
  else
    // The first row per message is kept; by folder id when a message was listed twice.
    sql = fmt::format(
        "SELECT r.id AS message_id, r.account_id, r.thread_id, r.folder_id AS folder_id, r.from_addr, {} AS "
        "rep_folder_local FROM ({}) r LEFT JOIN folders rf ON rf.id = r.folder_id ORDER BY r.id, r.folder_id",
        kLocalFolderTest, (*stmt)->sql);
  // Only the inner statement's binds are passed, so the SQL wrapped around it must not bring in a
  // placeholder of its own.
  auto targets = run_targets(conn->get(), sql, (*stmt)->binds, true);
  if (!targets) co_return std::unexpected(storage::internal_from_text(targets.error().text()));
  co_return std::move(*targets);
}

asio::awaitable<std::expected<std::vector<SearchTarget>, std::string>> resolve_search_targets(
    db::pool::PoolHandle pool, SearchScopeInput input, bool whole_thread) {
  using Out = std::expected<std::vector<SearchTarget>, std::string>;
  auto scope = SearchScopeSql::resolve(input.scope, input.folder_id);
  if (!scope) co_return Out{};
  auto fts = FtsFragments::resolve(input.query, input.filters, scope->has_folder, input.server_match_ids);
  if (!fts) co_return Out{};
  // Has to come before the search statement runs, and is awaited before a connection is acquired,
  // so this coroutine holds none while it waits.
  co_await index_pending_before_search(pool);
  auto filter = build_filter_clause(input.filters, scope->has_folder);
  // A single-folder scope binds its id as the folder of each conversation; otherwise an expression
  // picks the folder, with binds of its own.
  std::string rep = scope->single_folder_id ? "?" : primary_folder_expr(*scope);
  std::string sql = fmt::format("{},\nreps AS (\n  SELECT r.account_id, r.thread_id, {} AS rep_folder\n  FROM ranked r "
                                "WHERE r.rn = 1\n)\n{}",
                                search_match_ctes(*scope, *fts, filter.text), rep, thread_targets_select(whole_thread));
  // Placeholders are filled by position, so the values are added in the order their text appears:
  // match, scope and filter inside the shared CTEs, then the folder expression in reps. Moving a
  // fragment in the SQL means moving its add call too.
  std::vector<storage::list_query::Bind> binds;
  auto add = [&](const std::vector<std::string>& values) {
    for (const auto& v : values) binds.push_back({storage::list_query::Bind::Text{v}});
  };
  add(fts->binds);
  add(scope->binds);
  add(filter.binds);
  if (scope->single_folder_id) add({*scope->single_folder_id});
  else add(scope->primary_folder_binds);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("error.mail.search_failed: " + conn.error().text());
  auto targets = run_targets(conn->get(), sql, binds, false);
  if (!targets) co_return std::unexpected("error.mail.search_failed: " + targets.error().text());
  co_return std::move(*targets);
}

}  // namespace brimlet::mail::search
