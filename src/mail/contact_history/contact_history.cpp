/*
 * Builds the SQL for the mail history shared with one contact and runs it in coroutines on pooled
 * connections. Both listings first collect the user's own addresses and normalize the contact's,
 * and return an empty result when either list is empty. Otherwise they join a candidate test and
 * the exact scope test into one WHERE text. Each clause carries its values in the order of its
 * placeholders, so text and values have to be extended together. A database error ends the listing
 * with that error, not with the rows read so far.
 */
#include "mail/contact_history/contact_history.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::contact_history {
namespace {

constexpr std::uint32_t kDefaultPage = 50;
constexpr std::uint32_t kMaxPage = 200;
// Bounds the ids of messages still without a body, whatever limit the request gives for its rows.
constexpr std::int64_t kPendingLimit = 200;

// Date and id only work as a pair: a request with just one of them gets the first page.
bool history_has_cursor(const ContactMailRequest& r) { return r.before_date && r.before_id; }

// The position is a reference so that successive calls continue the numbering where the last one
// stopped.
void bind_history_texts(db::Statement& stmt, int& at, const std::vector<std::string>& values) {
  for (const auto& v : values) stmt.bind(at++, v);
}

}  // namespace

std::vector<std::string> normalize_emails(const std::vector<std::string>& emails) {
  std::vector<std::string> out;
  for (const auto& raw : emails) {
    std::string e = ascii::lower(mime_parser::mail::trim_unicode_ws(raw));
    if (e.empty()) continue;
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

Clause from_or_to_clause(const std::vector<std::string>& addresses) {
  Clause out;
  std::string tests;
  for (const auto& a : addresses) {
    for (const char* column : {"m.from_addr", "m.to_addr"}) {
      if (!tests.empty()) tests += " OR ";
      tests += "instr(LOWER(COALESCE(" + std::string(column) + ", '')), '\"email\":' || json_quote(LOWER(?))) > 0";
      out.values.push_back(a);
    }
  }
  out.sql = "(" + tests + ")";
  return out;
}

// One address of each side must be found, in either column, so a message that a third person sent
// to both also counts.
Clause scope_clause(const std::vector<std::string>& contact, const std::vector<std::string>& mine) {
  auto theirs = from_or_to_clause(contact);
  auto ours = from_or_to_clause(mine);
  Clause out;
  // EXISTS keeps a message that lies in several folders to one row, and one accepted folder is
  // enough: a copy in the archive does not hide one in the inbox. The IS NULL test is needed
  // because NULL NOT IN (...) is not true in SQL, which would drop folders without a type.
  out.sql = theirs.sql + " AND " + ours.sql +
            " AND m.is_deleted = 0 AND m.is_draft = 0 AND EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON "
            "f.id = mb.folder_id WHERE mb.message_id = m.id AND (f.folder_type IS NULL OR f.folder_type NOT IN "
            "('drafts', 'trash', 'junk', 'archive', 'outbox', 'all_mail', 'important')))";
  // The contact's values go first because their placeholders do. One contact address and two of
  // the user's make 2 + 4 = 6 values.
  out.values = std::move(theirs.values);
  out.values.insert(out.values.end(), ours.values.begin(), ours.values.end());
  return out;
}

Clause candidate_clause(const std::vector<std::string>& contact) {
  Clause out;
  out.sql = "m.id IN (SELECT message_id FROM message_addresses WHERE email IN (";
  for (const auto& a : contact) {
    // Each address leaves a trailing comma that the closing '' completes: two addresses give IN
    // (LOWER(?), LOWER(?), '').
    out.sql += "LOWER(?), ";
    out.values.push_back(a);
  }
  out.sql += "''))";  // lists that are not readable JSON: the address test may still find the contact in them
  return out;
}

// The candidates, then the scope: one WHERE text and its values in binding order.
static Clause narrowed_scope(const std::vector<std::string>& contact, const std::vector<std::string>& mine) {
  auto out = candidate_clause(contact);
  auto scope = scope_clause(contact, mine);
  out.sql += " AND " + scope.sql;
  // Each contact address is now bound three times, once for the candidates and twice in the scope.
  out.values.insert(out.values.end(), scope.values.begin(), scope.values.end());
  return out;
}

// A limit of 0 becomes 1 and one of 1000 becomes 200.
std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(kDefaultPage), 1, kMaxPage);
}

asio::awaitable<db::DbResult<std::vector<std::string>>> collect_my_addresses(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto found = db::query_texts(
      conn->get(),
      db::Cached{"SELECT email FROM accounts UNION ALL "
                 "SELECT email FROM gmail_send_as WHERE is_primary = 1 OR verification_status = 'accepted' UNION ALL "
                 "SELECT s.local_part || '@' || substr(a.email, instr(a.email, '@') + 1) FROM send_as_aliases s "
                 "JOIN accounts a ON a.id = s.account_id WHERE a.is_main = 1 AND s.local_part != '' "
                 "AND instr(a.email, '@') > 0"});
  if (!found) co_return std::unexpected(found.error());
  co_return normalize_emails(*found);
}

asio::awaitable<db::DbResult<std::vector<MessageRow>>> list_contact_messages(db::pool::PoolHandle pool,
                                                                             ContactMailRequest request) {
  // This finishes with its own connection before the listing acquires one, so a request does not
  // hold two at once.
  auto mine = co_await collect_my_addresses(pool);
  if (!mine) co_return std::unexpected(mine.error());
  const auto contact = normalize_emails(request.emails);
  if (contact.empty() || mine->empty()) co_return std::vector<MessageRow>{};
  const auto scope = narrowed_scope(contact, *mine);
  // The last column becomes has_inline_only: the message has attachment rows, but none that is
  // both not inline and without a content id. A lone embedded logo gives 1; a logo with an
  // ordinary PDF, or no rows at all, gives 0.
  std::string sql =
      "SELECT m.id, m.account_id, m.thread_id, m.subject, m.from_addr, m.from_name, m.to_addr, m.cc_addr, m.date, "
      "m.preview, m.is_read, m.has_attachments, "
      "(EXISTS (SELECT 1 FROM attachments x WHERE x.message_id = m.id) AND NOT EXISTS (SELECT 1 FROM attachments x "
      "WHERE x.message_id = m.id AND x.is_inline = 0 AND (x.content_id IS NULL OR x.content_id = ''))) "
      "FROM messages m WHERE " + scope.sql;
  // Continues strictly after the cursor row: for date D and id m7 it takes earlier dates, and on D
  // itself ids below m7. Undated messages compare as '' and come last, so a cursor on one carries
  // an empty date.
  if (history_has_cursor(request)) sql += " AND (COALESCE(m.date, '') < ? OR (COALESCE(m.date, '') = ? AND m.id < ?))";
  // The id settles equal dates, so the order is total; the expressions must match those of the
  // cursor test, or pages would skip or repeat rows.
  sql += " ORDER BY COALESCE(m.date, '') DESC, m.id DESC LIMIT ?";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error());
  int at = 1;
  bind_history_texts(*stmt, at, scope.values);
  // The date is bound twice, for its two placeholders, after the scope's values and before the
  // limit.
  if (history_has_cursor(request)) bind_history_texts(*stmt, at, {*request.before_date, *request.before_date, *request.before_id});
  stmt->bind(at++, static_cast<std::int64_t>(page_size(request.limit)));
  std::vector<MessageRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error());
    if (!*row) break;
    const auto& s = *stmt;
    // Columns are read by position, so the SELECT list and the field order of MessageRow have to
    // change together.
    out.push_back(MessageRow{s.column_text(0), s.column_text(1), s.column_text(2), s.column_optional_text(3),
                             s.column_optional_text(4), s.column_optional_text(5), s.column_optional_text(6),
                             s.column_optional_text(7), s.column_optional_text(8), s.column_optional_text(9),
                             s.column_int(10) != 0, s.column_int(11) != 0, s.column_int(12) != 0});
  }
  co_return out;
}

asio::awaitable<db::DbResult<AttachmentsPage>> list_contact_attachments(db::pool::PoolHandle pool,
                                                                        ContactMailRequest request) {
  auto mine = co_await collect_my_addresses(pool);
  if (!mine) co_return std::unexpected(mine.error());
  const auto contact = normalize_emails(request.emails);
  if (contact.empty() || mine->empty()) co_return AttachmentsPage{};
  const auto scope = narrowed_scope(contact, *mine);
  std::string sql =
      "SELECT a.id, m.id, m.account_id, a.filename, a.mime_type, a.size, m.subject, m.date, m.from_name, m.from_addr "
      "FROM messages m JOIN attachments a ON a.message_id = m.id WHERE " + scope.sql +
      " AND a.is_inline = 0 AND (a.content_id IS NULL OR a.content_id = '') AND a.method IS NULL";
  // Here the cursor id is an attachment's, not a message's, so the files of one message can be
  // split between two pages.
  if (history_has_cursor(request)) sql += " AND (COALESCE(m.date, '') < ? OR (COALESCE(m.date, '') = ? AND a.id < ?))";
  sql += " ORDER BY COALESCE(m.date, '') DESC, a.id DESC LIMIT ?";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  AttachmentsPage page;
  {
    // The block ends this statement before the next one is prepared on the same connection.
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return std::unexpected(stmt.error());
    int at = 1;
    bind_history_texts(*stmt, at, scope.values);
    if (history_has_cursor(request)) bind_history_texts(*stmt, at, {*request.before_date, *request.before_date, *request.before_id});
    stmt->bind(at++, static_cast<std::int64_t>(page_size(request.limit)));
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error());
      if (!*row) break;
      const auto& s = *stmt;
      AttachmentRow r{s.column_text(0), s.column_text(1), s.column_text(2), s.column_optional_text(3),
                      s.column_optional_text(4), s.column_optional_int(5), s.column_optional_text(6),
                      s.column_optional_text(7), s.column_optional_text(8), s.column_optional_text(9)};
      page.rows.push_back(std::move(r));
    }
  }
  // Only the first page carries pending ids; later pages leave that list empty.
  if (history_has_cursor(request)) co_return page;
  // The same scope text is used again, so its values are bound again from position 1.
  auto pending = conn->get().prepare("SELECT m.id FROM messages m WHERE " + scope.sql +
                                     " AND m.has_attachments = 1 AND m.body_fetched = 0 "
                                     "ORDER BY COALESCE(m.date, '') DESC, m.id DESC LIMIT ?");
  if (!pending) co_return std::unexpected(pending.error());
  int at = 1;
  bind_history_texts(*pending, at, scope.values);
  pending->bind(at++, kPendingLimit);
  for (;;) {
    auto row = pending->step();
    if (!row) co_return std::unexpected(row.error());
    if (!*row) break;
    page.pending_message_ids.push_back(pending->column_text(0));
  }
  co_return page;
}

}  // namespace brimlet::mail::contact_history
