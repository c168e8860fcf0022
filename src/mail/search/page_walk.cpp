#include "mail/search/page_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

#include "mail/search/member_narrowing.h"
#include "mail/storage/list_query.h"

namespace brimlet::mail::search {
namespace {

// Reading messages in page order costs about (page rows / match fraction) row tests; collecting costs about one
// ranked row per match. Both meet near sqrt(k x messages) matches.
constexpr double kWalkFactor = 64.0;
constexpr std::int64_t kMinWalkMatches = 500;

std::expected<bool, db::DbError> large_match_set(db::Connection& conn, const FtsFragments& fts) {
  if (!fts.member) return true;  // filters alone: every message of the scope is a candidate
  if (!fts.match_expression) return fts.server_ids == 0;  // short terms cannot be counted through the index
  auto rows = db::query_int(conn, "SELECT COALESCE(MAX(rowid), 0) FROM messages_fts_content");
  if (!rows) return std::unexpected(rows.error());
  const auto enough = std::max<std::int64_t>(
      kMinWalkMatches, static_cast<std::int64_t>(std::sqrt(kWalkFactor * static_cast<double>(rows->value_or(0)))));
  auto counted = db::query_int(conn, "SELECT COUNT(*) FROM (SELECT 1 FROM messages_fts WHERE messages_fts MATCH ? LIMIT ?)",
                               *fts.match_expression, enough);
  if (!counted) return std::unexpected(counted.error());
  return counted->value_or(0) + static_cast<std::int64_t>(fts.server_ids) >= enough;
}

void bind_all(db::Statement& stmt, int& index, const std::vector<std::string>& values) {
  for (const auto& v : values) stmt.bind(index++, v);
}

std::string row_tests(const SearchScopeSql& scope, const FtsFragments& fts, const FilterClause& filter) {
  const std::string member = fts.member ? " AND " + *fts.member : std::string();
  return fmt::format("{}{}{}{}", scope.account_clause, scope.exclusion, filter.text, member);
}

}  // namespace

std::string walk_page_sql(const SearchScopeSql& scope, const FtsFragments& fts, const FilterClause& filter,
                          bool has_cursor) {
  std::string sql = fmt::format(
      "SELECT m.account_id, m.thread_id FROM messages m INDEXED BY idx_messages_search_order {} WHERE {}",
      cross_joined(scope.join), row_tests(scope, fts, filter));
  if (has_cursor)
    sql += " AND COALESCE(m.date, '') <= ? AND (COALESCE(m.date, '') < ? OR (COALESCE(m.date, '') = ? AND "
           "(m.account_id < ? OR (m.account_id = ? AND m.thread_id < ?))))";
  return sql + " ORDER BY COALESCE(m.date, '') DESC, m.account_id DESC, m.thread_id DESC";
}

std::string folder_walk_sql(const SearchScopeSql& scope, const FtsFragments& fts, const FilterClause& filter,
                            bool has_cursor) {
  // The scope's join names the folder as its first bind; here the folder's own bridge rows lead, in list order.
  std::string sql = fmt::format(
      "SELECT m.account_id, m.thread_id, COALESCE(mb.date, '') FROM message_bridge mb INDEXED BY idx_bridge_sort "
      "CROSS JOIN messages m ON m.id = mb.message_id WHERE mb.folder_id = ? AND {}",
      row_tests(scope, fts, filter));
  if (has_cursor) sql += " AND COALESCE(mb.date, '') <= ?";
  return sql + " ORDER BY COALESCE(mb.date, '') DESC, mb.message_id DESC";
}

FilterClause walked_threads_clause(const std::vector<ThreadKey>& threads) {
  std::vector<std::string> ids, keys;
  for (const auto& t : threads) {
    ids.push_back(t.thread);
    keys.push_back(t.account + '\x01' + t.thread);
  }
  FilterClause out;
  out.text = fmt::format(" AND m.thread_id {0} AND m.account_id || char(1) || m.thread_id {0}",
                         storage::list_query::kIdListIn);
  out.binds = {storage::list_query::json_id_array(ids), storage::list_query::json_id_array(keys)};
  return out;
}

std::expected<std::optional<std::vector<ThreadKey>>, db::DbError> walk_page_threads(
    db::Connection& conn, const SearchScopeSql& scope, FtsFragments& fts, const FilterClause& filter,
    const std::optional<SearchCursor>& cursor, std::int64_t limit) {
  using Out = std::optional<std::vector<ThreadKey>>;
  // Within a role across accounts, or limited to named folders, the scope is a small part of the messages: reading
  // every message in date order would test mostly rows outside it. One folder is read through its own rows.
  const bool one_folder = scope.single_folder_id.has_value();
  if ((scope.has_folder && !one_folder) || filter.text.find("mb.folder_id") != std::string::npos) return Out{};
  auto large = large_match_set(conn, fts);
  if (!large) return std::unexpected(large.error());
  if (!*large) return Out{};
  if (auto narrowed = narrow_member_test(conn, fts); !narrowed) return std::unexpected(narrowed.error());

  const std::string tests = row_tests(scope, fts, filter);
  auto walk = conn.prepare(one_folder ? folder_walk_sql(scope, fts, filter, cursor.has_value())
                                      : walk_page_sql(scope, fts, filter, cursor.has_value()));
  if (!walk) return std::unexpected(walk.error());
  int index = 1;
  bind_all(*walk, index, scope.binds);
  bind_all(*walk, index, filter.binds);
  if (fts.member) bind_all(*walk, index, fts.member_binds);
  if (cursor && one_folder) bind_all(*walk, index, {cursor->date});
  else if (cursor)
    bind_all(*walk, index, {cursor->date, cursor->date, cursor->date, cursor->account, cursor->account, cursor->thread});

  // Past a cursor, a conversation met again at an older message belongs to an earlier page when one of its
  // matching messages stands at or above the cursor.
  std::optional<db::Statement> earlier;
  if (cursor) {
    auto prepared = conn.prepare(fmt::format(
        "SELECT EXISTS (SELECT 1 FROM messages m INDEXED BY idx_messages_thread {} WHERE {} AND m.thread_id = ? AND "
        "m.account_id = ? AND (COALESCE(m.date, '') > ? OR (COALESCE(m.date, '') = ? AND (m.account_id > ? OR "
        "(m.account_id = ? AND m.thread_id >= ?)))))",
        scope.join, tests));
    if (!prepared) return std::unexpected(prepared.error());
    earlier = std::move(*prepared);
  }

  using Key = std::pair<std::string, std::string>;  // account, thread
  auto shown_earlier = [&](const Key& key) -> std::expected<bool, db::DbError> {
    if (!earlier) return false;
    (void)earlier->reset();
    int at = 1;
    bind_all(*earlier, at, scope.binds);
    bind_all(*earlier, at, filter.binds);
    if (fts.member) bind_all(*earlier, at, fts.member_binds);
    bind_all(*earlier, at, {key.second, key.first, cursor->date, cursor->date, cursor->account, cursor->account,
                            cursor->thread});
    auto found = earlier->step();
    if (!found) return std::unexpected(found.error());
    return *found && earlier->column_int(0) != 0;
  };

  std::vector<ThreadKey> out;
  std::set<Key> seen;
  if (!one_folder) {
    while (static_cast<std::int64_t>(out.size()) < limit) {
      auto row = walk->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto key = std::make_pair(walk->column_text(0), walk->column_text(1));
      if (!seen.insert(key).second) continue;
      auto before = shown_earlier(key);
      if (!before) return std::unexpected(before.error());
      if (*before) continue;
      out.push_back(ThreadKey{std::move(key.first), std::move(key.second)});
    }
    return Out{std::move(out)};
  }

  // A folder's rows come newest first, but equal dates in message order: the conversations first met at one date
  // are put in page order (account, then conversation, both descending) once that date has been read whole.
  std::vector<Key> run;
  std::string run_date;
  auto close_run = [&] {
    std::sort(run.begin(), run.end(), std::greater<>());
    for (auto& key : run) out.push_back(ThreadKey{std::move(key.first), std::move(key.second)});
    run.clear();
  };
  while (true) {
    auto row = walk->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto date = walk->column_text(2);
    if (date != run_date) {
      close_run();
      if (static_cast<std::int64_t>(out.size()) >= limit) break;
      run_date = std::move(date);
    }
    auto key = std::make_pair(walk->column_text(0), walk->column_text(1));
    if (!seen.insert(key).second) continue;
    auto before = shown_earlier(key);
    if (!before) return std::unexpected(before.error());
    if (!*before) run.push_back(std::move(key));
  }
  close_run();
  if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
  return Out{std::move(out)};
}

}  // namespace brimlet::mail::search
