/*
 * Builds, as text with "?" placeholders plus a bind list, the SQL that finds matching
 * conversations, counts them and expands them into messages. A request is split into a folder and
 * account scope, a text match and extra filters; the page and target statements wrap those in
 * shared CTEs, while the count joins them directly. The text and the binds are assembled
 * separately, so they agree only by position: whoever moves a clause that holds a "?" must move
 * its values too. A request with neither search terms nor filters yields no statement.
 */
#include "support/search_reference.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <set>
#include <vector>

namespace brimlet::testing::reference {
namespace {

using mail::search::ReadStatus;
using mail::search::SearchFilters;
using mail::search::SearchThreadRequest;

// The separator goes before each mark but the first, so n = 3 gives "?, ?, ?" and n = 0 gives an
// empty string.
std::string search_marks(std::size_t n, const char* separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? fmt::format("{}?", separator) : "?";
  return out;
}

// Makes a "contains" pattern in which the user's own wildcards are literal: 50%_a becomes
// %50\%\_a%. It works only where the SQL says ESCAPE '\', as each LIKE built here does.
std::string like(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

// Splits on Unicode white space, not just ASCII blanks, so an ideographic space also separates
// terms. Runs of blanks give no empty terms.
std::vector<std::string> terms(std::string_view query) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const uint8_t*>(query.data());
  const auto length = static_cast<int32_t>(query.size());
  std::string current;
  int32_t i = 0;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves i past the character and sets c negative for malformed UTF-8. Such bytes fail
    // this test and are kept in the term as they came.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(query.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "회의" is 6 bytes but 2
// characters, and the three-character limit in fts_of depends on that difference.
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The stored address list as the index renders it.
std::string rendered(const char* column) {
  // A JSON array becomes "Name <email>" entries joined by ", ", or the bare email where the name
  // is missing or empty. An entry without a text email gives NULL, which group_concat skips. A
  // value that is not a JSON array is used unchanged, so plain address text can still match.
  return fmt::format(
      "(CASE WHEN json_valid({0}) AND json_type({0}) = 'array' THEN (SELECT group_concat(CASE WHEN e.type = 'object' "
      "AND json_type(e.value, '$.email') = 'text' THEN CASE WHEN json_type(e.value, '$.name') = 'text' AND "
      "json_extract(e.value, '$.name') != '' THEN json_extract(e.value, '$.name') || ' <' || json_extract(e.value, "
      "'$.email') || '>' ELSE json_extract(e.value, '$.email') END END, ', ') FROM json_each({0}) e) ELSE {0} END)",
      column);
}

// SQL fragments that differ by folder scope, each kept apart from its values because they land in
// different places of the final text. The main binds hold the folder value first and the accounts
// after it, since the join precedes the WHERE clause.
struct Scope {
  std::string account_clause;
  std::vector<std::string> binds;
  std::string join, exclusion, trash_probe, primary_filter;
  std::vector<std::string> trash_binds, primary_binds;
  std::optional<std::string> single_folder;
  bool has_folder = false;
};

std::string lower_trimmed(std::string text) {
  text = mail::search::trim(text);
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Scope scope_of(const SearchThreadRequest& r) {
  Scope s;
  // A non-empty account list selects merged mode even when it holds one account; an empty list
  // falls back to account_id. The mode decides how folder_id is read below: as a folder's id, or
  // as a folder type shared by the accounts.
  const bool merged = r.account_ids && !r.account_ids->empty();
  std::vector<std::string> accounts = merged ? *r.account_ids : std::vector<std::string>{r.account_id};
  s.account_clause = accounts.size() == 1 ? "m.account_id = ?" : "m.account_id IN (" + search_marks(accounts.size()) + ")";
  // Without a folder, trash, junk and drafts are left out. The IS NULL test is needed because NULL
  // NOT IN (...) is NULL, which would drop the folders that have no type.
  if (!r.folder_id) {
    s.join = "JOIN message_bridge mb ON mb.message_id = m.id JOIN folders fb ON fb.id = mb.folder_id";
    s.exclusion = " AND (fb.folder_type IS NULL OR LOWER(fb.folder_type) NOT IN ('trash', 'junk', 'drafts'))";
    s.trash_probe = "0";
    s.primary_filter = "(fp.folder_type IS NULL OR LOWER(fp.folder_type) NOT IN ('trash', 'junk', 'drafts'))";
  } else if (!merged) {
    s.join = "JOIN message_bridge mb ON mb.message_id = m.id AND mb.folder_id = ?";
    s.binds.push_back(*r.folder_id);
    s.trash_probe = "(SELECT LOWER(cf.folder_type) FROM folders cf WHERE cf.id = ?) = 'trash'";
    s.trash_binds.push_back(*r.folder_id);
    s.primary_filter = "1";
    s.single_folder = r.folder_id;
    s.has_folder = true;
  } else {
    // The column is lowered in SQL, so the bound value must be lowered too: " Trash " is bound as
    // "trash" and matches folders typed "Trash" or "TRASH".
    auto role = lower_trimmed(*r.folder_id);
    s.join = "JOIN message_bridge mb ON mb.message_id = m.id JOIN folders f ON f.id = mb.folder_id AND "
             "LOWER(f.folder_type) = ?";
    s.binds.push_back(role);
    s.trash_probe = "? = 'trash'";
    s.trash_binds.push_back(role);
    s.primary_filter = "LOWER(fp.folder_type) = ?";
    s.primary_binds.push_back(role);
    s.has_folder = true;
  }
  s.binds.insert(s.binds.end(), accounts.begin(), accounts.end());
  return s;
}

struct Fts {
  std::vector<std::string> binds;
  std::optional<std::string> cte, join;
};

// Terms of three or more characters become quoted MATCH phrases, shorter ones LIKE patterns over
// the indexed text. For "ab report", the source is joined to the full-text table for "report" and
// the rows are then narrowed by %ab%. All terms must match.
std::optional<Fts> fts_of(const SearchThreadRequest& r, const SearchFilters& filters, bool has_folder) {
  std::vector<std::string> phrases, patterns;
  for (const auto& t : terms(r.query)) {
    if (chars(t) < 3) {
      patterns.push_back(like(t));
    } else {
      std::string p = "\"";
      // A quote inside an FTS5 string is doubled, so say"hi becomes "say""hi" and cannot end the
      // phrase early.
      for (char c : t) p += c == '"' ? std::string("\"\"") : std::string(1, c);
      phrases.push_back(p + "\"");
    }
  }
  if (phrases.empty() && patterns.empty()) {
    // No terms: an empty result stops the search, while an Fts without a CTE lets the filters
    // alone choose the messages.
    if (filters.is_empty_for_axis(has_folder)) return std::nullopt;
    return Fts{};
  }
  Fts out;
  std::vector<std::string> conditions;
  std::string source = "messages_fts_content c";
  if (!phrases.empty()) {
    std::string expression;
    // Phrases separated by a space are an implicit AND in FTS5, so one MATCH with one bind covers
    // them all.
    for (const auto& p : phrases) expression += (expression.empty() ? "" : " ") + p;
    conditions.emplace_back("messages_fts MATCH ?");
    out.binds.push_back(expression);
    source = "messages_fts f JOIN messages_fts_content c ON c.rowid = f.rowid";
  }
  for (const auto& p : patterns) {
    conditions.push_back(
        "(c.subject LIKE ? ESCAPE '\\' OR c.from_addr LIKE ? ESCAPE '\\' OR c.to_addr LIKE ? ESCAPE '\\' OR "
        "c.cc_addr LIKE ? ESCAPE '\\' OR c.bcc_addr LIKE ? ESCAPE '\\' OR c.body_text LIKE ? ESCAPE '\\')");
    // One value for each of the six columns in the condition above; adding a column there means
    // raising this count.
    for (int i = 0; i < 6; ++i) out.binds.push_back(p);
  }
  std::string inner = "SELECT c.message_id FROM " + source + "\nWHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) inner += (i ? "\nAND " : "") + conditions[i];
  // The set drops duplicate and blank ids, so the number of marks equals the number of values
  // bound. These messages join the text matches by UNION and still have to pass the scope and the
  // filters. They are reached only when the query has terms.
  std::set<std::string> ids;
  if (r.server_match_ids)
    for (const auto& id : *r.server_match_ids)
      if (auto t = mail::search::trim(id); !t.empty()) ids.insert(t);
  if (!ids.empty()) {
    inner += "\nUNION SELECT id FROM messages WHERE id IN (" + search_marks(ids.size()) + ")";
    out.binds.insert(out.binds.end(), ids.begin(), ids.end());
  }
  out.cte = "fts_matches AS (" + inner + ")";
  out.join = "JOIN fts_matches fm ON fm.message_id = m.id";
  return out;
}

// Each condition pushes its values at the moment it is added, which keeps the binds in text order.
// The result starts with " AND ", so it must follow an existing WHERE condition.
std::pair<std::string, std::vector<std::string>> filters_of(const SearchFilters& f, bool has_folder) {
  std::vector<std::string> conditions, binds;
  // datetime() brings both sides to UTC, so dates with different offsets compare by instant. Both
  // ends of the range are inclusive.
  if (f.date_after && !f.date_after->empty()) {
    conditions.emplace_back("datetime(m.date) >= datetime(?)");
    binds.push_back(*f.date_after);
  }
  if (f.date_before && !f.date_before->empty()) {
    conditions.emplace_back("datetime(m.date) <= datetime(?)");
    binds.push_back(*f.date_before);
  }
  if (f.has_attachments.value_or(false)) conditions.emplace_back("m.has_attachments = 1");
  if (f.read_status == ReadStatus::read) conditions.emplace_back("m.is_read = 1");
  if (f.read_status == ReadStatus::unread) conditions.emplace_back("m.is_read = 0");
  if (f.is_flagged.value_or(false)) conditions.emplace_back("m.is_flagged = 1");
  if (f.to_me.value_or(false))
    conditions.emplace_back(
        R"(EXISTS (SELECT 1 FROM accounts acc WHERE acc.id = m.account_id AND (instr(LOWER(COALESCE(m.to_addr, '')), '"email":' || json_quote(LOWER(acc.email))) > 0 OR instr(LOWER(COALESCE(m.cc_addr, '')), '"email":' || json_quote(LOWER(acc.email))) > 0)))");
  if (f.priority_high.value_or(false)) conditions.emplace_back("m.priority = 'high'");
  // A folder in the request already fixes mb.folder_id through the scope join, so the folder
  // filter applies only without one.
  if (!has_folder)
    if (auto ids = SearchFilters::non_blank(f.folder_ids)) {
      conditions.push_back("mb.folder_id IN (" + search_marks(ids->size(), ",") + ")");
      binds.insert(binds.end(), ids->begin(), ids->end());
    }
  if (auto from = SearchFilters::non_blank(f.from)) {
    std::string group;
    for (const auto& e : *from) {
      // Entries are alternatives, joined by OR, and each needs two binds: one for the rendered
      // address, one for the separate name column. The brackets added afterwards keep the OR from
      // escaping into the surrounding AND chain.
      group += fmt::format("{}({} LIKE ? ESCAPE '\\' OR m.from_name LIKE ? ESCAPE '\\')", group.empty() ? "" : " OR ",
                           rendered("m.from_addr"));
      binds.push_back(like(e));
      binds.push_back(like(e));
    }
    conditions.push_back("(" + group + ")");
  }
  if (auto to = SearchFilters::non_blank(f.to)) {
    std::string group;
    for (const auto& e : *to) {
      group += fmt::format("{}{} LIKE ? ESCAPE '\\'", group.empty() ? "" : " OR ", rendered("m.to_addr"));
      binds.push_back(like(e));
    }
    conditions.push_back("(" + group + ")");
  }
  if (f.subject && !mail::search::is_blank(*f.subject)) {
    conditions.emplace_back("m.subject LIKE ? ESCAPE '\\'");
    binds.push_back(like(mail::search::trim(*f.subject)));
  }
  std::string text;
  for (const auto& c : conditions) text += " AND " + c;
  return {text, binds};
}

struct Parts {
  Scope scope;
  Fts fts;
  std::string filter;
  std::vector<std::string> filter_binds;
};

std::optional<Parts> parts_of(const SearchThreadRequest& r) {
  Parts p;
  p.scope = scope_of(r);
  const auto filters = r.filters.value_or(SearchFilters{});
  auto fts = fts_of(r, filters, p.scope.has_folder);
  if (!fts) return std::nullopt;
  p.fts = std::move(*fts);
  std::tie(p.filter, p.filter_binds) = filters_of(filters, p.scope.has_folder);
  return p;
}

// Ends without a trailing comma or SELECT, so a caller can either query "ranked" or append another
// CTE.
std::string ctes(const Parts& p) {
  std::string out = "WITH ";
  if (p.fts.cte) out += *p.fts.cte + ",\n";
  // The bridge join yields a row per folder; DISTINCT folds a message lying in two folders back
  // into one, which keeps match_count and the row numbers right. For that reason no folder column
  // may be added to this list.
  out += "matched AS (SELECT DISTINCT m.id, m.account_id, m.thread_id, m.date, m.subject, m.from_addr, m.from_name, "
         "m.preview, m.has_attachments, m.invite_type\nFROM messages m\n";
  if (p.fts.join) out += *p.fts.join + "\n";
  out += p.scope.join + "\nWHERE " + p.scope.account_clause + p.scope.exclusion + p.filter + "),\n";
  // rn = 1 marks the newest match of a conversation and rn_asc counts from the oldest. The id
  // breaks ties between equal dates, so the choice is stable.
  out += "ranked AS (SELECT matched.*, ROW_NUMBER() OVER (PARTITION BY account_id, thread_id ORDER BY date DESC, id "
         "DESC) AS rn, ROW_NUMBER() OVER (PARTITION BY account_id, thread_id ORDER BY date ASC, id ASC) AS rn_asc, "
         "COUNT(*) OVER (PARTITION BY account_id, thread_id) AS match_count FROM matched)";
  return out;
}

// The lowest folder id among those the scope allows, or NULL if none qualifies. It refers to the
// alias r, which the surrounding query must give to the ranked row.
std::string primary(const Parts& p) {
  return "(SELECT mbp.folder_id FROM message_bridge mbp JOIN folders fp ON fp.id = mbp.folder_id\nWHERE "
         "mbp.message_id = r.id AND " +
         p.scope.primary_filter + "\nORDER BY mbp.folder_id LIMIT 1)";
}

// Holds for a message that lies in at least one folder other than trash, or for any message when
// the scope itself is trash. x is the alias of the message row.
std::string trash(const Parts& p, const char* x) {
  return fmt::format(
      "({} OR EXISTS (SELECT 1 FROM message_bridge mb3 JOIN folders f3 ON f3.id = mb3.folder_id\nWHERE "
      "mb3.message_id = {}.id AND (f3.folder_type IS NULL OR LOWER(f3.folder_type) != 'trash')))",
      p.scope.trash_probe, x);
}

void add(Stmt& stmt, const std::vector<std::string>& values) {
  for (const auto& v : values) stmt.binds.emplace_back(v);
}

// Values for the part that the page, count and target statements share: text match, then scope,
// then filters, in the order their marks appear.
void add_head(Stmt& stmt, const Parts& p) {
  add(stmt, p.fts.binds);
  add(stmt, p.scope.binds);
  add(stmt, p.filter_binds);
}

constexpr std::string_view kLocalTest =
    "CASE WHEN LOWER(COALESCE(rf.folder_type, '')) IN ('drafts', 'outbox') OR COALESCE(rf.is_local, 0) = 1 THEN 1 "
    "ELSE 0 END";

}  // namespace

std::optional<Stmt> search_page_sql(const SearchThreadRequest& r) {
  auto p = parts_of(r);
  if (!p) return std::nullopt;
  const bool folders = !p->scope.single_folder;
  std::optional<std::array<std::string, 3>> cursor;
  // The cursor's thread part is the account id, \x01, then the thread id: "a1\x01t9" splits into
  // "a1" and "t9". Without the separator no cursor is applied and the page starts at the top.
  if (r.before_date && r.before_thread_id)
    if (auto at = r.before_thread_id->find('\x01'); at != std::string::npos)
      cursor = std::array<std::string, 3>{*r.before_date, r.before_thread_id->substr(0, at),
                                          r.before_thread_id->substr(at + 1)};
  Stmt stmt;
  stmt.sql = ctes(*p) + "\nSELECT r.thread_id, r.id AS latest_message_id, r.account_id, r.subject, r.from_addr, "
                        "r.from_name, r.date, r.preview, r.invite_type, r.match_count,\n";
  stmt.sql += "(SELECT COUNT(*) FROM messages mc WHERE mc.thread_id = r.thread_id AND mc.account_id = r.account_id AND " +
              trash(*p, "mc") + ") AS message_count,\n";
  stmt.sql += "CAST(EXISTS(SELECT 1 FROM messages mx WHERE mx.thread_id = r.thread_id AND mx.account_id = r.account_id "
              "AND mx.has_attachments = 1 AND " +
              trash(*p, "mx") + ") AS INTEGER) AS has_attachment_int,\n";
  stmt.sql += "CAST(EXISTS(SELECT 1 FROM messages mu WHERE mu.thread_id = r.thread_id AND mu.account_id = r.account_id "
              "AND mu.is_read = 0) AS INTEGER) AS has_unread_int,\n";
  stmt.sql += "CAST(EXISTS(SELECT 1 FROM messages mf WHERE mf.thread_id = r.thread_id AND mf.account_id = r.account_id "
              "AND mf.is_flagged = 1) AS INTEGER) AS has_flagged_int,\n";
  stmt.sql += "CAST(EXISTS(SELECT 1 FROM messages mx WHERE mx.thread_id = r.thread_id AND mx.account_id = r.account_id "
              "AND mx.priority = 'high' AND " +
              trash(*p, "mx") + ") AS INTEGER) AS has_high_priority_int,\n";
  // Up to ten matched messages, oldest first by number, such as "1:x,2:y". The number travels with
  // the id because GROUP_CONCAT here promises no order.
  stmt.sql += "(SELECT GROUP_CONCAT(k2.rn_asc || ':' || k2.id, ',') FROM ranked k2 WHERE k2.account_id = r.account_id "
              "AND k2.thread_id = r.thread_id AND k2.rn_asc <= 10) AS matched_ids_csv";
  if (folders)
    stmt.sql += ",\n(SELECT GROUP_CONCAT(DISTINCT mb2.folder_id) FROM message_bridge mb2 JOIN messages m2 ON m2.id = "
                "mb2.message_id WHERE m2.thread_id = r.thread_id AND m2.account_id = r.account_id) AS folder_ids_csv,\n" +
                primary(*p) + " AS primary_folder_id";
  stmt.sql += "\nFROM (SELECT k.* FROM ranked k WHERE k.rn = 1";
  // Continues strictly after the last row of the previous page, comparing date, account and thread
  // in the same order as the sort below. A missing date counts as '', so undated conversations
  // come last and can still be paged through.
  if (cursor)
    stmt.sql += " AND (COALESCE(k.date, '') < ? OR (COALESCE(k.date, '') = ? AND (k.account_id < ? OR (k.account_id = ? "
                "AND k.thread_id < ?))))";
  // The limit is applied inside, so the subqueries above run for the rows of the page only. The
  // outer ORDER BY repeats the sort, as a subquery's order is not guaranteed to survive.
  stmt.sql += "\nORDER BY COALESCE(k.date, '') DESC, k.account_id DESC, k.thread_id DESC LIMIT ?) r\nORDER BY "
              "COALESCE(r.date, '') DESC, r.account_id DESC, r.thread_id DESC";
  add_head(stmt, *p);
  // trash() appears three times in the select list: message count, attachments and high priority.
  // Using it once more, or once less, means changing this number.
  for (int i = 0; i < 3; ++i) add(stmt, p->scope.trash_binds);
  if (folders) add(stmt, p->scope.primary_binds);
  if (cursor) add(stmt, {(*cursor)[0], (*cursor)[0], (*cursor)[1], (*cursor)[1], (*cursor)[2]});
  // LIMIT has the last mark in the text, so its empty slot must remain the last bind.
  stmt.binds.emplace_back(std::monostate{});
  return stmt;
}

std::optional<Stmt> search_count_sql(const SearchThreadRequest& r) {
  auto p = parts_of(r);
  if (!p) return std::nullopt;
  Stmt stmt;
  // char(31) between the two ids keeps pairs apart that would otherwise join to the same text,
  // such as "a" + "bc" and "ab" + "c".
  stmt.sql = (p->fts.cte ? "WITH " + *p->fts.cte : std::string()) +
             "\nSELECT COUNT(DISTINCT m.account_id || char(31) || m.thread_id) FROM messages m\n" +
             p->fts.join.value_or("") + "\n" + p->scope.join + "\nWHERE " + p->scope.account_clause +
             p->scope.exclusion + "\n" + p->filter;
  add_head(stmt, *p);
  return stmt;
}

// Expects a CTE named reps with account_id, thread_id and rep_folder. It contains no marks of its
// own, so callers need not add binds for it.
std::string thread_targets_select(bool whole_thread) {
  // For a whole thread, a message counts if it lies in the representative folder, or if it has
  // some folder and none of them is trash. Otherwise only messages in the representative folder
  // count.
  std::string visible =
      whole_thread
          ? "(EXISTS (SELECT 1 FROM message_bridge mbv WHERE mbv.message_id = m.id AND mbv.folder_id = reps.rep_folder) "
            "OR (EXISTS (SELECT 1 FROM message_bridge mbv WHERE mbv.message_id = m.id) AND NOT EXISTS (SELECT 1 FROM "
            "message_bridge mbv JOIN folders fv ON fv.id = mbv.folder_id WHERE mbv.message_id = m.id AND "
            "LOWER(fv.folder_type) IN ('trash'))))"
          : "EXISTS (SELECT 1 FROM message_bridge mbt WHERE mbt.message_id = m.id AND mbt.folder_id = reps.rep_folder)";
  return "SELECT m.id AS message_id, m.account_id, m.thread_id, reps.rep_folder AS folder_id, m.from_addr, " +
         std::string(kLocalTest) +
         " AS rep_folder_local FROM reps JOIN messages m ON m.account_id = reps.account_id AND m.thread_id = "
         "reps.thread_id LEFT JOIN folders rf ON rf.id = reps.rep_folder WHERE m.is_deleted = 0 AND " +
         visible + " ORDER BY m.account_id, m.id";
}

std::optional<Stmt> search_targets_sql(const SearchThreadRequest& r, bool whole_thread) {
  auto p = parts_of(r);
  if (!p) return std::nullopt;
  Stmt stmt;
  // With a single folder that folder represents each conversation and is bound directly; in other
  // scopes primary() picks one per newest match. Either way its values come right after the shared
  // head.
  stmt.sql = ctes(*p) + ",\nreps AS (\n  SELECT r.account_id, r.thread_id, " +
             (p->scope.single_folder ? std::string("?") : primary(*p)) +
             " AS rep_folder\n  FROM ranked r WHERE r.rn = 1\n)\n" + thread_targets_select(whole_thread);
  add_head(stmt, *p);
  if (p->scope.single_folder) add(stmt, {*p->scope.single_folder});
  else add(stmt, p->scope.primary_binds);
  return stmt;
}

// The given statement must return account_id, thread_id and folder_id. Its binds are copied
// unchanged, because the text wrapped around it adds no marks.
Stmt list_conversation_targets_sql(const Stmt& whole_scope, bool whole_thread) {
  Stmt out = whole_scope;
  out.sql = "WITH reps AS (SELECT r.account_id, r.thread_id, r.folder_id AS rep_folder FROM (" + whole_scope.sql +
            ") r) " + thread_targets_select(whole_thread);
  return out;
}

}  // namespace brimlet::testing::reference
