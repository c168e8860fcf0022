#pragma once
// The pieces of a local search statement, each with its binds: the searched accounts and folders, the messages
// whose indexed text matches the query, the structured filters, and the WITH part that ranks matched messages per
// conversation. Pure text builders. Id lists bind as one JSON array each.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/search/request.h"

namespace brimlet::mail::search {

// Backslash, "%" and "_" escaped with a backslash, between two "%": for LIKE ... ESCAPE '\'.
std::string like_contains(std::string_view text);

// An address column as the index holds it ("Name <address>, ..."), in SQL: the filters compare against the same
// text the index was built from.
std::string rendered_addresses_sql(std::string_view column);

struct SearchScopeSql {
  std::string account_clause;
  std::vector<std::string> binds;
  std::string_view join;
  std::string_view exclusion;
  std::string_view trash_probe;
  std::vector<std::string> trash_probe_binds;
  std::string_view primary_folder_filter;
  std::vector<std::string> primary_folder_binds;
  std::optional<std::string> single_folder_id;
  bool has_folder = false;

  static std::optional<SearchScopeSql> resolve(const SearchAccountScope& scope,
                                               const std::optional<std::string>& folder_id);
};

struct FtsFragments {
  std::vector<std::string> binds;
  std::optional<std::string> cte;
  std::optional<std::string_view> join;
  // The same matches as a table fts_keys(id, account_id, thread_id, in_searched_folder) read from the index's narrow
  // key rows instead of the content rows and their messages: all a count of conversations needs of a match.
  // in_searched_folder: the message lies in a folder a search without a folder searches. Binds: binds.
  std::optional<std::string> keyed_cte;
  // The same matching as a test of one message row m (binds: member_binds), for plans that reach messages in page
  // order instead of collecting every match first. None when only filters search.
  std::optional<std::string> member;
  std::vector<std::string> member_binds;
  // The index expression of the long terms, when there are any: a plan counts its matches to judge the set's size.
  std::optional<std::string> match_expression;
  // Each three-character piece of the long terms as an index expression of its own, once. A message the terms
  // match holds every piece, so a test of a rare piece turns most messages away before the whole expression is
  // tried. Empty when server matches widen the test beyond the index.
  std::vector<std::string> piece_expressions;
  std::size_t server_ids = 0;

  // None: nothing to search.
  static std::optional<FtsFragments> resolve(std::string_view query, const SearchFilters& filters, bool has_folder,
                                             const std::optional<std::vector<std::string>>& server_match_ids);
};

struct FilterClause {
  std::string text;
  std::vector<std::string> binds;
};

FilterClause build_filter_clause(const SearchFilters& filters, bool has_folder);

// The join text with each JOIN written as CROSS JOIN, which SQLite keeps in the order written.
std::string cross_joined(std::string_view join);

// What a statement over the matched messages m reads, from "FROM" on, with the scope's join. With an index match
// the matches lead and every table after them is joined in the order written: a planner that takes the messages
// (or a folder's rows) for the outer loop runs the whole index query once per row, minutes for a rare term on a
// store whose statistics were taken empty. Without one, the messages lead, with messages_hint after them.
std::string matched_messages_from(const SearchScopeSql& scope, const FtsFragments& fts,
                                  std::string_view messages_hint = {});

// The matched messages and their per-conversation ranks. messages_hint goes after "FROM messages m" (an INDEXED BY
// for a plan that names its conversations).
std::string search_match_ctes(const SearchScopeSql& scope, const FtsFragments& fts, std::string_view filter_clause,
                              std::string_view messages_hint = {});

// The primary folder of a row r of `ranked`; binds: the scope's primary_folder_binds.
std::string primary_folder_expr(const SearchScopeSql& scope);

// "(trash_probe OR EXISTS (a non-trash membership of x))"; binds: the scope's trash_probe_binds.
std::string trash_condition(const SearchScopeSql& scope, std::string_view alias);

}  // namespace brimlet::mail::search
