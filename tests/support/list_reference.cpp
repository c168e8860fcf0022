/*
 * Builds the SQL and bind values that list messages or threads for a request, and runs such a
 * statement into plain rows. The entry point loads the conversation view, turns the request into a
 * Query and an optional Cursor, then takes a branch for virtual folders, several accounts, threads
 * or one folder. Helpers write fragments with `?` marks while separate code adds the values, so
 * text order and bind order must change together. An empty bind stands for the row limit, which
 * fetch fills in. An empty result means that no folder matched, as opposed to an error.
 */
#include "support/list_reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "db/sqlite.h"

namespace brimlet::testing::reference {
namespace {

using mail::models::ListFilter;
using mail::models::ListMessagesRequest;
using mail::models::ListSortDirection;
using mail::models::ListSortKey;

// The same five sort fields under the names that are valid at a given level of a query. Using the
// wrong set gives SQL that names an alias out of scope.
struct Cols {
  const char *date, *id, *from_name, *from_addr, *size;
};
constexpr Cols BRIDGE{"mb.date", "mb.message_id", "m.from_name", "m.from_addr", "m.size"};
// For an outer query over a subselect, where the table aliases are gone and only bare column names
// remain.
constexpr Cols MERGED{"date", "id", "from_name", "from_addr", "size"};
constexpr Cols CONV{"latest_date", "latest_message_id", "from_name", "from_addr", "size"};
constexpr Cols MESSAGE{"m.date", "m.id", "m.from_name", "m.from_addr", "m.size"};

struct Query {
  std::vector<ListFilter> filters;
  // Message ids that stay listed under the unread filter although they have been read. Left empty
  // for virtual folders, which treat such ids separately.
  std::vector<std::string> retain;
  std::optional<std::vector<mail::models::HiddenThreadType>> hidden;
  ListSortDirection dir = ListSortDirection::desc;
  ListSortKey key = ListSortKey::date;
  bool unread() const { return std::find(filters.begin(), filters.end(), ListFilter::unread) != filters.end(); }
};

// The row after which a page starts. The key is text for all sort orders; cursor_clause converts
// it for the comparison.
struct Cursor {
  std::string key, id;
};

std::string marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The expression turns NULL into an empty text or 0. A NULL key would make the cursor comparison
// NULL too, and the row would vanish from later pages.
std::string key_expr(ListSortKey key, const Cols& c) {
  if (key == ListSortKey::date) return fmt::format("COALESCE({0}, '')", c.date);
  if (key == ListSortKey::size) return fmt::format("COALESCE({0}, 0)", c.size);
  // A missing, non-text or empty value becomes NULL, so the COALESCE around it moves on to the
  // next choice.
  auto part = [&](const char* path) {
    return fmt::format("NULLIF(CASE WHEN json_type({0}, '{1}') = 'text' THEN json_extract({0}, '{1}') END, '')",
                       c.from_addr, path);
  };
  // json_valid is tested first because json_type fails on malformed JSON. With no from_name,
  // [{"name":"","email":"Bo"}] sorts as "bo"; text that is not a JSON array sorts as it stands.
  auto addr = fmt::format(
      "CASE WHEN json_valid({0}) THEN CASE WHEN json_type({0}) = 'array' THEN COALESCE({1}, {2}, '') ELSE {0} END "
      "ELSE {0} END",
      c.from_addr, part("$[0].name"), part("$[0].email"));
  return fmt::format("LOWER(COALESCE(NULLIF({0}, ''), {1}, ''))", c.from_name, addr);
}

// The id breaks ties in the same direction as the key. That makes the order total, so paging
// neither repeats nor skips rows with equal keys.
std::string order_by(const Query& q, const Cols& c) {
  return fmt::format("ORDER BY {0} {1}, {2} {1}", key_expr(q.key, c), q.dir == ListSortDirection::asc ? "ASC" : "DESC",
                     c.id);
}

// Uses three marks: the key twice, then the id. Descending from key K and id "m5", it keeps rows
// with a key below K, or with key K and an id below "m5".
std::string cursor_clause(const Query& q, const Cols& c) {
  // The bound text must match what key_expr yields. SQLite ranks any integer below any text, so a
  // size compared with uncast text would pass or fail regardless of its value.
  const char* bind = q.key == ListSortKey::date ? "?" : q.key == ListSortKey::from ? "LOWER(?)" : "CAST(? AS INTEGER)";
  return fmt::format(" AND ({0} {1} {2} OR ({0} = {2} AND {3} {1} ?))", key_expr(q.key, c),
                     q.dir == ListSortDirection::asc ? ">" : "<", bind, c.id);
}

// Looks for "email":"<address>" in the lower-cased JSON text. json_quote adds both quotes, so an
// address that merely contains the account's own does not match. The stored JSON must have no
// space after the colon. The account is an SQL expression, so no bind is needed.
std::string to_me(const char* account, std::vector<const char*> columns) {
  std::string joined;
  for (auto c : columns)
    joined += fmt::format(R"({}instr(LOWER(COALESCE({}, '')), '"email":' || json_quote(LOWER(acc.email))) > 0)",
                          joined.empty() ? "" : " OR ", c);
  return fmt::format(" AND EXISTS (SELECT 1 FROM accounts acc WHERE acc.id = {0} AND ({1}))", account, joined);
}

// Filters are joined by AND. Only the unread filter adds marks, and only when ids are retained;
// add_retain must follow the same condition.
std::string flat_filters(const Query& q) {
  std::string out;
  for (auto f : q.filters) {
    if (f == ListFilter::unread)
      out += q.retain.empty() ? " AND mb.is_read = 0"
                              : fmt::format(" AND (mb.is_read = 0 OR m.id IN ({}))", marks(q.retain.size()));
    if (f == ListFilter::to_me) out += to_me("m.account_id", {"m.to_addr", "m.cc_addr", "m.bcc_addr"});
    if (f == ListFilter::importance) out += " AND m.priority = 'high'";
    if (f == ListFilter::attachment) out += " AND m.has_attachments = 1";
  }
  return out;
}

// Uid, folder and flags come from the bridge row, since a message can sit in several folders with
// a different state in each.
constexpr const char* kSelectRow =
    "SELECT m.*, mb.uid AS uid, mb.folder_id AS folder_id, mb.flags AS bridge_flags, mb.is_read AS mb_is_read, "
    "mb.is_flagged AS mb_is_flagged, mb.is_answered AS mb_is_answered, mb.is_draft AS mb_is_draft, mb.is_deleted AS "
    "mb_is_deleted";

// The NULL test stands apart because NULL NOT IN (...) is NULL, which would shut out folders
// without a type.
constexpr const char* kExcluded =
    "(f.folder_type IS NULL OR LOWER(f.folder_type) NOT IN ('archive', 'junk', 'sent', 'trash', 'drafts', 'outbox', "
    "'category_social', 'category_promotions', 'category_updates', 'category_forums', 'all_mail', 'important'))";

// Binds in order: folder id, those of `extra`, retained ids, cursor, limit.
std::string one_folder_sql(const std::string& extra, bool cursor, const Query& q) {
  return fmt::format("{} FROM messages m JOIN message_bridge mb ON mb.message_id = m.id WHERE mb.folder_id = ?{}{}{} {} "
                     "LIMIT ?",
                     kSelectRow, extra, flat_filters(q), cursor ? cursor_clause(q, BRIDGE) : "", order_by(q, BRIDGE));
}

// Pushes the key twice to fit the marks of cursor_clause; without a cursor neither side adds
// anything.
void add_cursor(Stmt& s, const std::optional<Cursor>& c) {
  if (!c) return;
  s.binds.emplace_back(c->key);
  s.binds.emplace_back(c->key);
  s.binds.emplace_back(c->id);
}
void add_all(Stmt& s, const std::vector<std::string>& ids) {
  for (const auto& id : ids) s.binds.emplace_back(id);
}
void add_retain(Stmt& s, const Query& q) {
  if (q.unread()) add_all(s, q.retain);
}

// Each arm is wrapped in its own SELECT because SQLite accepts no ORDER BY or LIMIT directly on an
// arm of a compound query. The inner text is repeated, so its binds must be repeated n times as
// well.
std::string unions(const std::string& inner, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}SELECT * FROM ({})", i ? " UNION ALL " : "", inner);
  return out;
}

// Folds ASCII letters only: " Inbox\t" becomes "inbox", and text of nothing but white space
// becomes empty.
std::string trim_lower(std::string s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// Collects the first column of each row. A failed prepare or step returns the error text and drops
// the rows read so far.
std::expected<std::vector<std::string>, std::string> texts(db::Connection& conn, const std::string& sql,
                                                           const std::vector<std::string>& binds) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error().text());
  for (std::size_t i = 0; i < binds.size(); ++i) stmt->bind(static_cast<int>(i + 1), binds[i]);
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return out;
    out.push_back(stmt->column_text(0));
  }
}

// A message is visible when it is in the given folder, or when it is in some folder and in none of
// a hidden type. A message without any folder is not visible. A folder with a NULL type does not
// count as hidden.
std::string visible(const char* alias, const char* folder, const std::vector<mail::models::HiddenThreadType>& hidden) {
  auto in_folder = fmt::format(
      "EXISTS (SELECT 1 FROM message_bridge vb WHERE vb.message_id = {0}.id AND vb.folder_id = {1})", alias, folder);
  auto any = fmt::format("EXISTS (SELECT 1 FROM message_bridge vb WHERE vb.message_id = {0}.id)", alias);
  std::vector<std::string> words;
  for (auto h : hidden) words.emplace_back(mail::models::folder_type_word(h));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.empty()) return fmt::format("({0} OR {1})", in_folder, any);
  std::string list;
  // The words go in as literals, not binds, because conversation_sql repeats this condition
  // several times and its bind list has no place for them.
  for (const auto& w : words) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", w);
  return fmt::format(
      "({0} OR ({1} AND NOT EXISTS (SELECT 1 FROM message_bridge vb JOIN folders vf ON vf.id = vb.folder_id WHERE "
      "vb.message_id = {2}.id AND LOWER(vf.folder_type) IN ({3}))))",
      in_folder, any, alias, list);
}

// The shipped `conversation` view with the one order it leaves open fixed: of two messages of a thread with equal
// date and equal created_at, the greater id represents the thread.
std::string view_text;

// The text is read once per process and used for later connections too, so they must all have the
// same view definition. It is stored only at the end; after a failure the next call tries again.
void load_view(db::Connection& conn) {
  if (!view_text.empty()) return;
  auto sql = texts(conn, "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = 'conversation'", {});
  if (!sql || sql->empty()) throw std::runtime_error("no conversation view");
  std::string text = sql->front();
  // Drops the CREATE VIEW heading and keeps the SELECT behind it.
  text = text.substr(text.find(" AS\n") + 4);
  const std::string order = "ORDER BY m.date DESC, m.created_at DESC)";
  auto at = text.find(order);
  if (at == std::string::npos) throw std::runtime_error("conversation view order not found");
  // One less than the length of the matched text puts the addition just before its closing
  // parenthesis.
  text.insert(at + order.size() - 1, ", m.id DESC");
  view_text = "(" + text + ")";
}

// Works in two steps: `page` picks the threads with filters, order and limit on the view, then the
// outer query computes the columns for just those rows.
std::string conversation_sql(const std::string& folder_cond, const std::string& extra, bool cursor, const Query& q) {
  std::string filters;
  for (auto f : q.filters) {
    // Under the unread filter, one retained message keeps its whole thread in the list.
    if (f == ListFilter::unread)
      filters += q.retain.empty()
                     ? " AND conv.unread_count > 0"
                     : fmt::format(" AND (conv.unread_count > 0 OR conv.thread_id IN (SELECT rm.thread_id FROM messages "
                                   "rm WHERE rm.id IN ({})))",
                                   marks(q.retain.size()));
    if (f == ListFilter::to_me) filters += to_me("conv.account_id", {"conv.to_addr", "conv.cc_addr"});
    if (f == ListFilter::importance) filters += " AND conv.has_high_priority = 1";
    if (f == ListFilter::attachment) filters += " AND conv.has_attachment = 1";
  }
  auto order = order_by(q, CONV);
  // Binds in order: folders, cursor, those of `extra`, retained ids, limit. The cursor comes
  // before the extra condition here, unlike in one_folder_sql.
  auto page = fmt::format("WHERE {}{}{}{} {} LIMIT ?", folder_cond, cursor ? cursor_clause(q, CONV) : "", extra,
                          filters, order);
  // Decides which messages of a thread enter the message count, the attachment mark and the
  // priority mark. With hidden types given, these are the undeleted visible ones. Without them, a
  // trash folder counts all, and another folder counts messages that have a copy outside trash.
  std::string rule =
      q.hidden ? fmt::format("(t.is_deleted = 0 AND {})", visible("t", "p.folder_id", *q.hidden))
               : "((SELECT LOWER(cf.folder_type) FROM folders cf WHERE cf.id = p.folder_id) = 'trash' OR EXISTS (SELECT "
                 "1 FROM message_bridge mb3 JOIN folders f3 ON f3.id = mb3.folder_id WHERE mb3.message_id = t.id AND "
                 "(f3.folder_type IS NULL OR LOWER(f3.folder_type) != 'trash')))";
  // The unread count looks only at copies in the page's folder, while the message count spans the
  // account. For the gmail provider a flag on any of the thread's messages in the folder marks the
  // thread; for others only the latest message's flag does.
  auto rows = fmt::format(
      "SELECT p.folder_id AS folder_id, p.latest_message_id AS latest_message_id, p.uid AS uid, p.account_id AS "
      "account_id, p.thread_id AS thread_id, m.subject AS subject, m.from_addr AS from_addr, m.from_name AS from_name, "
      "m.to_addr AS to_addr, m.cc_addr AS cc_addr, m.date AS latest_date, m.preview AS preview, m.size AS size, "
      "m.sync_status AS sync_status, m.body_fetched AS body_fetched, m.invite_type AS invite_type, m.is_deleted AS "
      "latest_is_deleted, (SELECT COUNT(*) FROM messages t WHERE t.thread_id = m.thread_id AND t.account_id = "
      "m.account_id AND {0} ) AS message_count, (SELECT SUM(CASE WHEN mb2.is_read = 0 THEN 1 ELSE 0 END) FROM messages "
      "m2 CROSS JOIN message_bridge mb2 ON mb2.message_id = m2.id AND mb2.folder_id = p.folder_id WHERE m2.thread_id = "
      "m.thread_id) AS unread_count, CASE WHEN (SELECT a.provider FROM accounts a WHERE a.id = m.account_id) = "
      "'gmail' THEN (SELECT MAX(mb2.is_flagged) FROM messages m2 CROSS JOIN message_bridge mb2 ON mb2.message_id = "
      "m2.id AND mb2.folder_id = p.folder_id WHERE m2.thread_id = m.thread_id) ELSE (SELECT rb.is_flagged FROM "
      "message_bridge rb WHERE rb.message_id = p.latest_message_id AND rb.folder_id = p.folder_id) END AS has_flagged, "
      "(SELECT MAX(mb2.is_draft) FROM messages m2 CROSS JOIN message_bridge mb2 ON mb2.message_id = m2.id AND "
      "mb2.folder_id = p.folder_id WHERE m2.thread_id = m.thread_id) AS is_draft, (SELECT MAX(t.has_attachments) FROM "
      "messages t WHERE t.thread_id = m.thread_id AND t.account_id = m.account_id AND {0} ) AS has_attachment, (SELECT "
      "MAX(CASE WHEN t.priority = 'high' THEN 1 ELSE 0 END) FROM messages t WHERE t.thread_id = m.thread_id AND "
      "t.account_id = m.account_id AND {0} ) AS has_high_priority FROM page p JOIN messages m ON m.id = "
      "p.latest_message_id",
      rule);
  // The order is written twice: inside `page` it decides which rows the limit keeps, and outside
  // it sorts the result, since a join promises no order.
  return fmt::format(
      "WITH page AS (SELECT conv.folder_id, conv.account_id, conv.thread_id, conv.latest_message_id, conv.uid FROM "
      "{3} conv {0}) SELECT folder_id, latest_message_id, uid, account_id, thread_id, subject, from_addr, "
      "from_name, to_addr, cc_addr, latest_date, preview, size, sync_status, body_fetched, message_count, "
      "unread_count, has_flagged, has_attachment, is_draft, has_high_priority, invite_type, latest_is_deleted FROM "
      "({1}) {2}",
      page, rows, order, view_text);
}

Stmt conversation_stmt(std::string sql, const std::vector<std::string>& folders, const std::optional<Cursor>& cursor,
                       const std::vector<std::int64_t>& cats, const Query& q) {
  Stmt s{std::move(sql), {}};
  add_all(s, folders);
  add_cursor(s, cursor);
  for (auto c : cats) s.binds.emplace_back(c);
  add_retain(s, q);
  s.binds.emplace_back(std::monostate{});
  return s;
}

// A cursor needs both the id and the key that suits the sort order. If either is missing, the
// listing starts from the top.
std::optional<Cursor> cursor_of(const ListMessagesRequest& r, ListSortKey key) {
  if (!r.before_message_id) return std::nullopt;
  const auto& k = key == ListSortKey::date ? r.before_date : r.before_sort_key;
  if (!k) return std::nullopt;
  return Cursor{*k, *r.before_message_id};
}

}  // namespace

// `whole` ignores the cursor and, for virtual folders, forces the single-statement form. The row
// limit remains a bind in that case too.
std::expected<std::optional<Stmt>, std::string> list_scope_rows_sql(db::Connection& conn,
                                                                    const ListMessagesRequest& r, bool thread,
                                                                    bool whole) {
  using Out = std::expected<std::optional<Stmt>, std::string>;
  try {
    // Runs ahead of the branches, so a database without the view gives an error even for a request
    // that lists plain messages.
    load_view(conn);
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  Query q;
  if (r.filters) q.filters = *r.filters;
  q.hidden = r.hidden_thread_types;
  if (r.sort) {
    q.dir = r.sort->direction;
    q.key = r.sort->key;
  }
  auto cursor = whole ? std::nullopt : cursor_of(r, q.key);
  const std::vector<std::string> retained = r.retain_ids.value_or(std::vector<std::string>{});
  const std::vector<std::int64_t> cats = r.gmail_categories.value_or(std::vector<std::int64_t>{});

  if (r.folder_id == "virtual:unread" || r.folder_id == "virtual:flagged") {
    if (thread) return std::unexpected("error.mail.virtual_mailbox_thread_unsupported");
    std::vector<std::string> accounts;
    // A non-empty account list takes precedence over the single account id.
    if (r.account_ids && !r.account_ids->empty()) accounts = *r.account_ids;
    else if (r.account_id) accounts.push_back(*r.account_id);
    else return std::unexpected("error.mail.virtual_mailbox_requires_account");
    const char* kind = r.folder_id == "virtual:unread" ? "mb.is_read = 0" : "mb.is_flagged = 1";
    std::vector<std::string> folders;
    // The form with one arm per folder is used only for date order; other sort keys go through one
    // joined statement.
    bool single = whole || q.key != ListSortKey::date;
    if (!single) {
      auto found = texts(conn,
                         fmt::format("SELECT f.id FROM folders f WHERE f.account_id IN ({}) AND {} ORDER BY f.id",
                                     marks(accounts.size()), kExcluded),
                         accounts);
      if (!found) return std::unexpected(found.error());
      if (found->empty()) return Out{std::nullopt};
      folders = std::move(*found);
      // Counts the binds of the per-folder form: folder id and limit, retained ids and three for a
      // cursor in each arm, plus the outer limit. Ten folders with five retained ids and a cursor
      // give (2 + 5 + 3) * 10 + 1 = 101.
      auto estimate = (2 + retained.size() + (cursor ? 3 : 0)) * folders.size() + 1;
      single = folders.size() > 64 || estimate > 32766;
    }
    if (single) {
      Stmt s;
      // A message found in several folders is reduced to one row: the inbox copy first, otherwise
      // the lowest folder id within the best rank. Retained ids are joined by OR outside both the
      // kind and the filters, so they pass even when neither holds.
      s.sql = fmt::format(
          "SELECT * FROM ( SELECT m.*, mb.uid AS uid, mb.folder_id AS folder_id, mb.flags AS bridge_flags, mb.is_read AS "
          "mb_is_read, mb.is_flagged AS mb_is_flagged, mb.is_answered AS mb_is_answered, mb.is_draft AS mb_is_draft, "
          "mb.is_deleted AS mb_is_deleted, ROW_NUMBER() OVER ( PARTITION BY m.id ORDER BY CASE WHEN "
          "LOWER(f.folder_type) = 'inbox' THEN 0 WHEN LOWER(f.folder_type) = 'all_mail' THEN 2 ELSE 1 END ASC, "
          "mb.folder_id ASC ) AS rn FROM messages m JOIN message_bridge mb ON mb.message_id = m.id JOIN folders f ON "
          "f.id = mb.folder_id WHERE f.account_id IN ({}) AND {} AND mb.is_deleted = 0 AND (({}{}){}){} ) WHERE rn = 1 "
          "{} LIMIT ?",
          marks(accounts.size()), kExcluded, kind, flat_filters(q),
          retained.empty() ? "" : fmt::format(" OR m.id IN ({})", marks(retained.size())),
          cursor ? cursor_clause(q, MESSAGE) : "", order_by(q, MERGED));
      // Follows the marks in the text: accounts, retained ids, cursor, limit.
      add_all(s, accounts);
      add_all(s, retained);
      add_cursor(s, cursor);
      s.binds.emplace_back(std::monostate{});
      return Out{std::move(s)};
    }
    auto extra = fmt::format(" AND mb.is_deleted = 0 AND (({}{}){})", kind, flat_filters(q),
                             retained.empty() ? "" : fmt::format(" OR mb.message_id IN ({})", marks(retained.size())));
    Query plain = q;
    // The filters are already inside `extra`, where the retained ids can bypass them. Left in the
    // query as well, they would be added by AND and remove those ids again.
    plain.filters.clear();
    Stmt s;
    // Each arm is sorted and limited by itself, then the copies are reduced to one per message and
    // the outer order and limit are applied.
    s.sql = fmt::format(
        "SELECT * FROM ( SELECT u.*, ROW_NUMBER() OVER ( PARTITION BY u.id ORDER BY (SELECT CASE WHEN "
        "LOWER(f.folder_type) = 'inbox' THEN 0 WHEN LOWER(f.folder_type) = 'all_mail' THEN 2 ELSE 1 END FROM folders f "
        "WHERE f.id = u.folder_id) ASC, u.folder_id ASC ) AS rn FROM ({}) u ) WHERE rn = 1 {} LIMIT ?",
        unions(one_folder_sql(extra, cursor.has_value(), plain), folders.size()), order_by(q, MERGED));
    for (const auto& f : folders) {
      s.binds.emplace_back(f);
      add_all(s, retained);
      add_cursor(s, cursor);
      s.binds.emplace_back(std::monostate{});
    }
    s.binds.emplace_back(std::monostate{});
    return Out{std::move(s)};
  }

  // Set only after the virtual branch, so that flat_filters adds no retained marks there.
  q.retain = retained;
  if (r.account_ids && !r.account_ids->empty()) {
    auto role = trim_lower(r.folder_id);
    static const char* kRoles[] = {"inbox", "sent", "drafts", "trash", "junk", "archive"};
    if (std::none_of(std::begin(kRoles), std::end(kRoles), [&](const char* x) { return role == x; }))
      return std::unexpected("error.mail.unified_folder_not_mergeable");
    const auto& accounts = *r.account_ids;
    // One join over all the accounts. The binds run: accounts, role, retained ids, cursor, limit.
    auto single_unified = [&] {
      Stmt s;
      s.sql = fmt::format(
          "{} FROM messages m JOIN message_bridge mb ON mb.message_id = m.id JOIN folders f ON f.id = mb.folder_id "
          "WHERE f.account_id IN ({}) AND LOWER(f.folder_type) = ?{}{} {} LIMIT ?",
          kSelectRow, marks(accounts.size()), flat_filters(q), cursor ? cursor_clause(q, MESSAGE) : "",
          order_by(q, MESSAGE));
      add_all(s, accounts);
      s.binds.emplace_back(role);
      add_retain(s, q);
      add_cursor(s, cursor);
      s.binds.emplace_back(std::monostate{});
      return Out{std::move(s)};
    };
    if (!thread && q.key != ListSortKey::date) return single_unified();
    std::vector<std::string> binds = accounts;
    binds.push_back(role);
    auto folders = texts(conn,
                         fmt::format("SELECT id FROM folders WHERE account_id IN ({}) AND LOWER(folder_type) = ?",
                                     marks(accounts.size())),
                         binds);
    if (!folders) return std::unexpected(folders.error());
    // Leaves before unions() or an IN list would be built for zero folders.
    if (folders->empty()) return Out{std::nullopt};
    if (thread)
      return Out{conversation_stmt(
          conversation_sql(fmt::format("folder_id IN ({})", marks(folders->size())), "", cursor.has_value(), q),
          *folders, cursor, {}, q)};
    if (folders->size() > 64) return single_unified();
    Stmt s;
    // Rows are not reduced by message here: one that sits in two of the folders comes back once
    // for each.
    s.sql = fmt::format("SELECT * FROM ({}) {} LIMIT ?", unions(one_folder_sql("", cursor.has_value(), q), folders->size()),
                        order_by(q, MERGED));
    for (const auto& f : *folders) {
      s.binds.emplace_back(f);
      add_retain(s, q);
      add_cursor(s, cursor);
      s.binds.emplace_back(std::monostate{});
    }
    s.binds.emplace_back(std::monostate{});
    return Out{std::move(s)};
  }

  if (thread) {
    std::string extra;
    if (!cats.empty())
      extra = fmt::format(
          " AND EXISTS (SELECT 1 FROM messages ct CROSS JOIN message_bridge cb ON cb.message_id = ct.id AND "
          "cb.folder_id = conv.folder_id WHERE ct.thread_id = conv.thread_id AND ct.account_id = conv.account_id AND "
          "ct.gmail_category IN ({}))",
          marks(cats.size()));
    return Out{conversation_stmt(conversation_sql("conv.folder_id = ?", extra, cursor.has_value(), q), {r.folder_id},
                                 cursor, cats, q)};
  }
  Stmt s;
  s.sql = one_folder_sql(cats.empty() ? "" : fmt::format(" AND m.gmail_category IN ({})", marks(cats.size())),
                         cursor.has_value(), q);
  s.binds.emplace_back(r.folder_id);
  for (auto c : cats) s.binds.emplace_back(c);
  add_retain(s, q);
  add_cursor(s, cursor);
  s.binds.emplace_back(std::monostate{});
  return Out{std::move(s)};
}

// Each empty bind receives the same limit, so a statement with three folder arms gets it four
// times. SQLite takes a negative limit as none.
std::expected<Rows, std::string> fetch(db::Connection& conn, const Stmt& stmt, std::int64_t limit) {
  auto prepared = conn.prepare(stmt.sql);
  if (!prepared) return std::unexpected(prepared.error().text());
  int index = 1;
  for (const auto& b : stmt.binds) {
    if (auto* t = std::get_if<std::string>(&b)) prepared->bind(index, *t);
    else if (auto* i = std::get_if<std::int64_t>(&b)) prepared->bind(index, *i);
    else prepared->bind(index, limit);
    ++index;
  }
  Rows out;
  // Column names are filled in before the first step, so they are present even when no row
  // follows.
  for (int c = 0; c < prepared->column_count(); ++c) out.columns.push_back(prepared->column_name(c));
  while (true) {
    auto row = prepared->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return out;
    std::vector<Value> values;
    for (int c = 0; c < static_cast<int>(out.columns.size()); ++c) {
      // The kind is chosen for each value, not for each column. Anything neither NULL nor integer
      // is read as text.
      if (prepared->is_null(c)) values.emplace_back(std::monostate{});
      else if (prepared->is_integer(c)) values.emplace_back(prepared->column_int(c));
      else values.emplace_back(prepared->column_text(c));
    }
    out.rows.push_back(std::move(values));
  }
}

}  // namespace brimlet::testing::reference
