/*
 * Counts what a bulk action would touch, in two independent ways. The list count runs a statement
 * built by the storage code inside a read it begins itself. The search count checks the folder,
 * resolves scope and query into SQL fragments, brings pending bodies into the index, then runs one
 * interruptible COUNT. In both, a scope that resolves to nothing counts as zero rather than as an
 * error.
 */
#include "mail/search/counts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "db/interrupt.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/search/folder_axis.h"
#include "mail/search/pending_bodies.h"
#include "mail/search/query.h"
#include "mail/storage/list_scope.h"

namespace brimlet::mail::search {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::search";

// Quotes a present value as JSON, so the text "None" in quotes stays distinct from the bare None
// of an absent one.
std::string debug_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v).dump() : "None"; }
std::string debug_list(const std::optional<std::vector<std::string>>& v) {
  return v ? nlohmann::json(*v).dump() : "None";
}

// Puts the key in front of the database's text and lets the shared splitter separate them again,
// so these errors take the same form as other keyed messages.
error::IpcError search_failed(const std::string& text) {
  auto keyed = error::split_keyed_message("error.mail.search_failed: " + text);
  return keyed.detail ? error::IpcError::internal_with_detail(keyed.key, *keyed.detail)
                      : error::IpcError::internal(keyed.key);
}

}  // namespace

// Picks one of three statements, from cheapest to most general: index keys alone, index keys with
// the scope's join, or the full message rows. Conversations are told apart by account and thread
// together, with char(31) between them: without it, account "a1" with thread "2" and account "a"
// with thread "12" would both read "a12" and count once.
std::string count_search_threads_sql(const SearchScopeSql& scope, const FtsFragments& fts,
                                     const SearchFilters& filters, std::string_view filter_clause) {
  // Past the folder list (which tests only the folder rows) every filter reads the message row; without one, a
  // match's account and conversation come from the index's key rows and no message is read at all. The key rows
  // stand in for m: the scope's join, account test and folder list apply to them unchanged. Without a folder and a
  // folder list, the key row also answers the scope's folder test and no folder row is read either. A filter that
  // is blank but still writes a condition (a date of spaces) counts as one: the clause decides, not the request.
  SearchFilters message_filters = filters;
  // The folder list is dropped from this copy only, to learn whether any other filter writes a
  // condition; the caller's filter_clause still contains it.
  message_filters.folder_ids.reset();
  const bool keyed = fts.keyed_cte && build_filter_clause(message_filters, scope.has_folder).text.empty();
  if (keyed && !scope.has_folder && filter_clause.empty())
    return fmt::format(
        "WITH {}\nSELECT COUNT(DISTINCT m.account_id || char(31) || m.thread_id) FROM fts_keys m\nWHERE {} AND "
        "m.in_searched_folder = 1",
        *fts.keyed_cte, scope.account_clause);
  if (keyed)
    return fmt::format(
        "WITH {}\nSELECT COUNT(DISTINCT m.account_id || char(31) || m.thread_id) FROM fts_keys m\n{}\nWHERE {}{}\n{}",
        *fts.keyed_cte, scope.join, scope.account_clause, scope.exclusion, filter_clause);
  return fmt::format("{}SELECT COUNT(DISTINCT m.account_id || char(31) || m.thread_id) FROM {}\nWHERE {}{}\n{}",
                     fts.cte ? "WITH " + *fts.cte + "\n" : "", matched_messages_from(scope, fts),
                     scope.account_clause, scope.exclusion, filter_clause);
}

asio::awaitable<std::expected<std::int64_t, error::IpcError>> count_list_scope(db::pool::PoolHandle pool,
                                                                               ListScopeRequest scope) {
  const auto started = std::chrono::steady_clock::now();
  auto conn = co_await storage::begin_read(pool);
  if (!conn) co_return std::unexpected(conn.error());
  auto stmt = storage::list_scope_count_sql(conn->get(), scope.list, scope.thread);
  if (!stmt) co_return std::unexpected(stmt.error());
  std::int64_t total = 0;
  // Without a statement there is nothing to count and the total stays 0, as it does when the first
  // value is not an integer.
  if (*stmt) {
    auto rows = (*stmt)->fetch_all_in(conn->get(), -1);
    if (!rows) co_return std::unexpected(storage::internal_from_text(rows.error()));
    if (!rows->rows.empty())
      if (auto* n = std::get_if<std::int64_t>(&rows->rows.front().front())) total = *n;
  }
  // The elapsed time and the quoted texts are worked out only when debug logging is on.
  if (logging::enabled(logging::Level::debug, kTarget)) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    logging::debug(kTarget,
                   "[IPC count_list_scope] folder={} thread={} account_id={} account_ids={} filters={} total={} "
                   "elapsed_ms={}",
                   scope.list.folder_id, scope.thread, debug_text(scope.list.account_id),
                   debug_list(scope.list.account_ids), scope.list.filters ? "Some(..)" : "None", total, elapsed);
  }
  co_return total;
}

asio::awaitable<std::expected<std::int64_t, error::IpcError>> count_search_threads(db::pool::PoolHandle pool,
                                                                                   SearchThreadRequest request,
                                                                                   SearchControl control) {
  const auto scope = SearchAccountScope::from(request);
  auto valid = co_await validate_folder_axis(pool, scope, request.folder_id, "count_search_threads");
  if (!valid) co_return std::unexpected(valid.error());
  const SearchFilters filters = request.filters.value_or(SearchFilters{});
  auto scope_sql = SearchScopeSql::resolve(scope, request.folder_id);
  // Returns before any indexing or counting: no resolvable scope, or below no usable query, means
  // no conversation can match.
  if (!scope_sql) co_return 0;
  auto fts = FtsFragments::resolve(request.query, filters, scope_sql->has_folder, request.server_match_ids);
  if (!fts) co_return 0;
  // Awaited before a connection is acquired, so this count holds none while the indexing runs.
  co_await index_pending_before_search(pool);
  auto filter = build_filter_clause(filters, scope_sql->has_folder);
  const std::string sql = count_search_threads_sql(*scope_sql, *fts, filters, filter.text);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(search_failed(conn.error().text()));
  // Set up before prepare and kept until the function returns, so it covers the step that does the
  // counting. Being declared after conn, it is destroyed before the connection is given back, and
  // its check cannot reach a later user's statement.
  db::InterruptWhen stop(conn->get(), control.stop_check());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(search_failed(stmt.error().text()));
  int index = 1;
  // SQLite numbers parameters from 1, and the index runs on across the three lists in the order
  // their text appears in the statement. With one, two and one values, the query takes 1, the
  // scope 2 and 3, the filter 4; changing the order would bind values to the wrong conditions.
  for (const auto* list : {&fts->binds, &scope_sql->binds, &filter.binds})
    for (const auto& b : *list) stmt->bind(index++, b);
  // The whole count happens in this single step, so a stop or a spent budget surfaces here as a
  // search error, never as a partial total.
  auto row = stmt->step();
  if (!row) co_return std::unexpected(search_failed(row.error().text()));
  std::int64_t total = *row ? stmt->column_int(0) : 0;
  logging::debug(kTarget, "[IPC count_search_threads] scope={} folder={} total={}", scope.debug(),
                 debug_text(request.folder_id), total);
  co_return total;
}

}  // namespace brimlet::mail::search
