#pragma once
// How a search page finds its conversations. A small match set is collected whole and ranked; a large one (a common
// term, a term too short for the index, filters alone) is met in page order instead: messages are read newest
// first through their date index (within one folder, through the folder's own rows), each tested for scope, filters
// and match, until the page has its conversations.
// The page statement then ranks only those conversations, so both plans give the same rows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "mail/search/query.h"

namespace brimlet::mail::search {

// The (date, account, thread) key of the previous page's last conversation.
struct SearchCursor {
  std::string date, account, thread;
};

struct ThreadKey {
  std::string account, thread;
};

// The page's conversations in page order, or none when collecting the whole match set is the cheaper plan. A walk
// may first narrow the match's member test (an equal test, cheaper): the page statement then uses it as left.
std::expected<std::optional<std::vector<ThreadKey>>, db::DbError> walk_page_threads(
    db::Connection& conn, const SearchScopeSql& scope, FtsFragments& fts, const FilterClause& filter,
    const std::optional<SearchCursor>& cursor, std::int64_t limit);

// The walk: messages of the scope that pass the filters and match, newest first (binds: the scope's, the filter's,
// the match's, then the cursor's date three times, its account twice and its thread).
std::string walk_page_sql(const SearchScopeSql& scope, const FtsFragments& fts, const FilterClause& filter,
                          bool has_cursor);

// The walk of one folder: its bridge rows newest first, each message tested as above, with its date (binds: the
// scope's, the filter's, the match's, then the cursor's date once).
std::string folder_walk_sql(const SearchScopeSql& scope, const FtsFragments& fts, const FilterClause& filter,
                            bool has_cursor);

// The condition and binds that keep the page statement's matched messages to the walked conversations.
FilterClause walked_threads_clause(const std::vector<ThreadKey>& threads);

inline constexpr std::string_view kWalkedMessagesHint = "INDEXED BY idx_messages_thread";

}  // namespace brimlet::mail::search
