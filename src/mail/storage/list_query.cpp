/*
 * Builds the SQL text of list pages and runs it. A request becomes a ListQuery and perhaps a
 * PageCursor; the fragment builders turn these into text with question marks, and RowsStmt
 * collects the values for them. Text and binds are joined by position alone, so binds must be
 * pushed in the order in which their fragments stand in the SQL. Sort order, cursor and seek
 * clauses take their key from the same key_expr, which keeps page boundaries in line with the
 * order of the rows.
 */
#include "mail/storage/list_query.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::mail::storage::list_query {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";

// The cursor key arrives as text and must be brought to the form of the sort key. SQLite ranks
// every integer below every text, so without the cast a computed size would count as less than
// '2048' whatever its value. LOWER matches the folding in the sender key.
std::string key_bind_expr(ListSortKey key) {
  switch (key) {
    case ListSortKey::date: return "?";
    case ListSortKey::from: return "LOWER(?)";
    case ListSortKey::size: return "CAST(? AS INTEGER)";
  }
  return "?";
}

// Gives NULL for a missing, non-text or empty part, so that a surrounding COALESCE moves on to the
// next choice.
std::string first_address_part(std::string_view column, std::string_view path) {
  return fmt::format("NULLIF(CASE WHEN json_type({0}, '{1}') = 'text' THEN json_extract({0}, '{1}') END, '')", column,
                     path);
}

}  // namespace

// Without a sort the defaults stand: date, newest first. The request's retain_ids are not taken
// over here, so that list is empty until a caller fills it.
ListQuery ListQuery::from(const ListMessagesRequest& request) {
  ListQuery query;
  if (request.filters) query.filters = *request.filters;
  query.before_sort_key = request.before_sort_key;
  query.hidden_thread_types = request.hidden_thread_types;
  if (request.sort) {
    query.direction = request.sort->direction;
    query.key = request.sort->key;
  }
  return query;
}

bool ListQuery::has(ListFilter filter) const {
  return std::find(filters.begin(), filters.end(), filter) != filters.end();
}

std::optional<PageCursor> page_cursor(const ListMessagesRequest& request) {
  if (!request.before_message_id) return std::nullopt;
  auto key = request.sort ? request.sort->key : ListSortKey::date;
  // Each sort key has its own cursor field. A size sort that comes with only before_date yields no
  // cursor, which means the first page.
  const auto& value = key == ListSortKey::date ? request.before_date : request.before_sort_key;
  if (!value) return std::nullopt;
  return PageCursor{*value, *request.before_message_id};
}

RowsStmt& RowsStmt::text(std::string value) {
  // A new Bind starts as Text because that is the variant's first alternative; if the order of
  // alternatives changed, this get would throw.
  std::get<Bind::Text>(binds.emplace_back().value).value = std::move(value);
  return *this;
}

RowsStmt& RowsStmt::integer(std::int64_t value) {
  binds.emplace_back().value.emplace<Bind::Int>(Bind::Int{value});
  return *this;
}

// Stores a marker instead of a number, so one built statement can be run with different limits.
RowsStmt& RowsStmt::limit() {
  binds.emplace_back().value.emplace<Bind::Limit>();
  return *this;
}

// Matches the three placeholders of cursor_clause. Without a cursor nothing is pushed, so the
// clause must then be left out of the SQL as well. A seek_clause needs its own text() bind, at its
// place in the order.
RowsStmt& RowsStmt::cursor(const std::optional<PageCursor>& cursor) {
  if (!cursor) return *this;
  text(cursor->key);
  text(cursor->key);
  return text(cursor->id);
}

RowsStmt& RowsStmt::id_list(std::span<const std::string> ids) { return text(json_id_array(ids)); }

std::expected<db::Statement, std::string> RowsStmt::prepare(db::Connection& conn, std::int64_t limit) const {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error().text());
  // SQLite numbers parameters from 1, and each bind takes one number, in the order pushed.
  int index = 1;
  for (const auto& bind : binds) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, Bind::Text>)
            stmt->bind(index, value.value);
          else if constexpr (std::is_same_v<T, Bind::Int>)
            stmt->bind(index, value.value);
          else
            stmt->bind(index, limit);
        },
        bind.value);
    ++index;
  }
  return std::move(*stmt);
}

std::expected<Rows, std::string> RowsStmt::fetch_all_in(db::Connection& conn, std::int64_t limit) const {
  auto stmt = prepare(conn, limit);
  if (!stmt) return std::unexpected(stmt.error());
  Rows out;
  for (int c = 0; c < stmt->column_count(); ++c) out.columns.push_back(stmt->column_name(c));
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error().text());
    if (!*step) break;
    std::vector<Value> row;
    row.reserve(out.columns.size());
    for (int c = 0; c < static_cast<int>(out.columns.size()); ++c) {
      // NULL is kept as monostate, so a reader can tell it from an empty string or zero.
      if (stmt->is_null(c))
        row.emplace_back(std::monostate{});
      else if (stmt->is_integer(c))
        row.emplace_back(stmt->column_int(c));
      else
        row.emplace_back(stmt->column_text(c));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The coroutine uses this object after it resumes, so the statement must outlive the await. Only
// the wait for a connection suspends; the rows are then read in one go.
asio::awaitable<std::expected<Rows, std::string>> RowsStmt::fetch_all(db::pool::PoolHandle pool,
                                                                      std::int64_t limit) const {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  co_return fetch_all_in(conn->get(), limit);
}

std::string json_id_array(std::span<const std::string> ids) {
  // Made an array explicitly so that no ids give "[]", which matches no row, and not "null".
  nlohmann::json array = nlohmann::json::array();
  for (const auto& id : ids) array.push_back(id);
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view direction_word(ListSortDirection direction) noexcept {
  return direction == ListSortDirection::asc ? "ASC" : "DESC";
}

// COALESCE keeps the key from being NULL. A comparison with NULL is never true, so a row with such
// a key would be dropped by the cursor clause and vanish from later pages.
std::string key_expr(ListSortKey key, const SortColumns& columns) {
  switch (key) {
    case ListSortKey::date: return fmt::format("COALESCE({0}, '')", columns.date);
    case ListSortKey::size:
      if (!columns.size_key.empty()) return std::string(columns.size_key);
      return fmt::format("COALESCE({0}, 0)", columns.size);
    case ListSortKey::from: {
      if (!columns.from_key.empty()) return std::string(columns.from_key);
      auto name = first_address_part(columns.from_addr, "$[0].name");
      auto email = first_address_part(columns.from_addr, "$[0].email");
      // json_valid is tested first because json_type raises an error on malformed JSON. An array
      // gives its first entry's name, else its email; other content is used as raw text. With an
      // empty from_name and a first entry named "Ann", the key is "ann".
      auto address = fmt::format(
          "CASE WHEN json_valid({0}) THEN CASE WHEN json_type({0}) = 'array' THEN COALESCE({1}, {2}, '') ELSE {0} END "
          "ELSE {0} END",
          columns.from_addr, name, email);
      return fmt::format("LOWER(COALESCE(NULLIF({0}, ''), {1}, ''))", columns.from_name, address);
    }
  }
  return {};
}

std::string order_by(ListSortDirection direction, ListSortKey key, const SortColumns& columns) {
  // The id breaks ties between equal keys and runs in the same direction, as cursor_clause
  // expects.
  return fmt::format("ORDER BY {0} {1}, {2} {1}", key_expr(key, columns), direction_word(direction), columns.id);
}

std::string cursor_clause(ListSortDirection direction, ListSortKey key, const SortColumns& columns) {
  auto op = direction == ListSortDirection::asc ? ">" : "<";
  // Continues strictly after the cursor row. Descending from key 500 and id "m7", it takes keys
  // below 500, and of those equal to 500 the ids below "m7". The key placeholder appears twice,
  // then the id.
  return fmt::format(" AND ({0} {1} {2} OR ({0} = {2} AND {3} {1} ?))", key_expr(key, columns), op,
                     key_bind_expr(key), columns.id);
}

std::string seek_clause(ListSortDirection direction, ListSortKey key, const SortColumns& columns) {
  // The comparison includes equality, since rows that share the cursor's key may still belong to
  // the next page.
  return fmt::format(" AND {} {} {}", key_expr(key, columns), direction == ListSortDirection::asc ? ">=" : "<=",
                     key_bind_expr(key));
}

std::string filter_clause_flat(const ListQuery& query) {
  std::string out;
  static constexpr std::string_view kAddressColumns[] = {"m.to_addr", "m.cc_addr", "m.bcc_addr"};
  for (auto filter : query.filters) {
    switch (filter) {
      case ListFilter::unread:
        if (query.retain_ids.empty())
          out += " AND mb.is_read = 0";
        else
          out += fmt::format(" AND (mb.is_read = 0 OR m.id {})", kIdListIn);
        break;
      case ListFilter::to_me: out += to_me_clause("m.account_id", kAddressColumns); break;
      case ListFilter::importance: out += " AND m.priority = 'high'"; break;
      case ListFilter::attachment: out += " AND m.has_attachments = 1"; break;
    }
  }
  return out;
}

std::string to_me_predicate(std::string_view account_column, std::span<const std::string_view> address_columns) {
  std::string joined;
  for (auto column : address_columns) {
    if (!joined.empty()) joined += " OR ";
    // Searches the stored JSON text for the whole quoted address: json_quote adds both quotes, so
    // "ann" is not found inside "joann". The pattern has no space after the colon and so relies on
    // compact JSON. Both sides are lowercased, and a NULL column counts as empty.
    joined += fmt::format(R"(instr(LOWER(COALESCE({0}, '')), '"email":' || json_quote(LOWER(acc.email))) > 0)", column);
  }
  // At least one address column is needed, as empty parentheses would not be valid SQL.
  return fmt::format("EXISTS (SELECT 1 FROM accounts acc WHERE acc.id = {0} AND ({1}))", account_column, joined);
}

std::string to_me_clause(std::string_view account_column, std::span<const std::string_view> address_columns) {
  return " AND " + to_me_predicate(account_column, address_columns);
}

std::int64_t clamp_per_page(std::int64_t per_page, std::string_view command) {
  // For example, -1 and 0 become 1, and 5000 becomes 1000; a warning is logged only when the value
  // changed.
  auto clamped = std::clamp<std::int64_t>(per_page, 1, kMaxPerPage);
  if (clamped != per_page)
    logging::warn(kTarget, "[IPC {}] per_page {} out of range — clamped to {}", command, per_page, clamped);
  return clamped;
}

}  // namespace brimlet::mail::storage::list_query
