#pragma once
// The query record every list statement is built from, the SQL fragments they share (sort key, order, keyset
// cursor, flat filters, "to me") and the row statement they produce. Builders are pure: text plus ordered binds;
// every value from a request is bound, and only fixed fragments and column names are pasted.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "mail/storage/list_models.h"

namespace brimlet::db {
class Connection;
class Statement;
}  // namespace brimlet::db

namespace brimlet::mail::storage::list_query {

using models::HiddenThreadType;
using models::ListFilter;
using models::ListMessagesRequest;
using models::ListSortDirection;
using models::ListSortKey;

struct ListQuery {
  std::vector<ListFilter> filters;
  std::optional<std::string> before_sort_key;
  std::vector<std::string> retain_ids;
  std::optional<std::vector<HiddenThreadType>> hidden_thread_types;
  ListSortDirection direction = ListSortDirection::desc;
  ListSortKey key = ListSortKey::date;
  // Conversation form only: the statement yields the scope's (folder_id, account_id, thread_id,
  // latest_message_id) rows without their marks, for counts and targets.
  bool keys_only = false;

  static ListQuery from(const ListMessagesRequest& request);
  bool has(ListFilter filter) const;
};

struct SortColumns {
  std::string_view date, id, from_name, from_addr, size;
  // Stored copies of the sender and size keys, when the rows carry them (the bridge does): sorting by them walks
  // their index instead of computing the key of every row.
  std::string_view from_key = {}, size_key = {};
};

inline constexpr SortColumns BRIDGE_SORT_COLUMNS{"mb.date",      "mb.message_id", "m.from_name",  "m.from_addr",
                                                 "m.size",       "mb.sort_from",  "mb.sort_size"};
inline constexpr SortColumns MERGED_SORT_COLUMNS{"date", "id", "from_name", "from_addr", "size"};
inline constexpr SortColumns CONVERSATION_SORT_COLUMNS{"latest_date", "latest_message_id", "from_name", "from_addr",
                                                        "size"};
inline constexpr SortColumns MESSAGE_SORT_COLUMNS{"m.date", "m.id", "m.from_name", "m.from_addr", "m.size"};

// (key value, message id) of the previous page's last row.
struct PageCursor {
  std::string key;
  std::string id;
  bool operator==(const PageCursor&) const = default;
};

// Present only with a message id and the key value of the request's sort key.
std::optional<PageCursor> page_cursor(const ListMessagesRequest& request);

struct Bind {
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Int {
    std::int64_t value;
    bool operator==(const Int&) const = default;
  };
  struct Limit {
    bool operator==(const Limit&) const = default;
  };
  std::variant<Text, Int, Limit> value;
  bool operator==(const Bind&) const = default;
};

// One result value as SQLite gave it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct RowsStmt {
  std::string sql;
  std::vector<Bind> binds;

  RowsStmt& text(std::string value);
  RowsStmt& integer(std::int64_t value);
  RowsStmt& limit();
  // Key, key, id.
  RowsStmt& cursor(const std::optional<PageCursor>& cursor);
  // A list of ids as one JSON array, matched by `IN (SELECT value FROM json_each(?))`: one variable whatever the
  // list's length, so no list can reach SQLite's ceiling on host parameters.
  RowsStmt& id_list(std::span<const std::string> ids);

  // Prepares and binds (every Limit as `limit`); the statement is ready to step.
  std::expected<db::Statement, std::string> prepare(db::Connection& conn, std::int64_t limit) const;
  std::expected<Rows, std::string> fetch_all_in(db::Connection& conn, std::int64_t limit) const;
  asio::awaitable<std::expected<Rows, std::string>> fetch_all(db::pool::PoolHandle pool, std::int64_t limit) const;
};

// "IN (SELECT value FROM json_each(?))": the membership test of an id list bound by RowsStmt::id_list.
inline constexpr std::string_view kIdListIn = "IN (SELECT value FROM json_each(?))";
std::string json_id_array(std::span<const std::string> ids);

std::string_view direction_word(ListSortDirection direction) noexcept;
std::string key_expr(ListSortKey key, const SortColumns& columns);
std::string order_by(ListSortDirection direction, ListSortKey key, const SortColumns& columns);
std::string cursor_clause(ListSortDirection direction, ListSortKey key, const SortColumns& columns);
// " AND key <= ?" (">=" ascending): redundant beside the cursor clause, whose OR an index cannot seek by, so a page
// walk starts at the cursor instead of at the start of the sort index. Binds the cursor key once more.
std::string seek_clause(ListSortDirection direction, ListSortKey key, const SortColumns& columns);
// Flat filters on "m"/"mb"; the retained ids, when the filters hold "unread", are one id-list placeholder.
std::string filter_clause_flat(const ListQuery& query);
std::string to_me_predicate(std::string_view account_column, std::span<const std::string_view> address_columns);
std::string to_me_clause(std::string_view account_column, std::span<const std::string_view> address_columns);

// The page size of a list command: 1..1000. A negative size would otherwise reach LIMIT and list a whole folder in
// one answer; whole scopes use -1 internally and never come through here.
inline constexpr std::int64_t kMaxPerPage = 1000;
std::int64_t clamp_per_page(std::int64_t per_page, std::string_view command);

}  // namespace brimlet::mail::storage::list_query
