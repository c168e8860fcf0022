#include "mail/search/query.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

#include "mail/storage/list_query.h"
#include "mail/storage/message_lists.h"

namespace brimlet::mail::search {
namespace {

constexpr std::string_view kIdListIn = storage::list_query::kIdListIn;

std::vector<std::string> split_terms(std::string_view query) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const uint8_t*>(query.data());
  const auto length = static_cast<int32_t>(query.size());
  int32_t i = 0, start = -1;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      out.emplace_back(query.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.emplace_back(query.substr(static_cast<std::size_t>(start)));
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string fts_phrase(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The index's tokens of a long term are its three-character pieces (by code point), each spelt here as a phrase.
// A term that is not valid UTF-8 gives none: the index may cut it otherwise.
void add_pieces(std::string_view term, std::vector<std::string>& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(term.data());
  const auto length = static_cast<int32_t>(term.size());
  std::vector<int32_t> starts;
  for (int32_t i = 0; i < length;) {
    starts.push_back(i);
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return;
  }
  starts.push_back(length);
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
    auto piece = fts_phrase(term.substr(static_cast<std::size_t>(starts[i]),
                                        static_cast<std::size_t>(starts[i + 3] - starts[i])));
    if (std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(std::move(piece));
  }
}

}  // namespace

std::string like_contains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

std::string rendered_addresses_sql(std::string_view column) {
  return fmt::format(
      "(CASE WHEN json_valid({0}) AND json_type({0}) = 'array' THEN (SELECT group_concat(CASE WHEN e.type = 'object' "
      "AND json_type(e.value, '$.email') = 'text' THEN CASE WHEN json_type(e.value, '$.name') = 'text' AND "
      "json_extract(e.value, '$.name') != '' THEN json_extract(e.value, '$.name') || ' <' || json_extract(e.value, "
      "'$.email') || '>' ELSE json_extract(e.value, '$.email') END END, ', ') FROM json_each({0}) e) ELSE {0} END)",
      column);
}

std::optional<SearchScopeSql> SearchScopeSql::resolve(const SearchAccountScope& scope,
                                                      const std::optional<std::string>& folder_id) {
  auto accounts = scope.accounts();
  if (accounts.empty()) return std::nullopt;
  SearchScopeSql out;
  std::vector<std::string> account_binds;
  if (accounts.size() == 1) {
    out.account_clause = "m.account_id = ?";
    account_binds.push_back(accounts.front());
  } else {
    out.account_clause = fmt::format("m.account_id {}", kIdListIn);
    account_binds.push_back(storage::list_query::json_id_array(accounts));
  }
  if (!folder_id) {
    out.join = "JOIN message_bridge mb ON mb.message_id = m.id JOIN folders fb ON fb.id = mb.folder_id";
    out.exclusion = " AND (fb.folder_type IS NULL OR LOWER(fb.folder_type) NOT IN ('trash', 'junk', 'drafts'))";
    out.trash_probe = "0";
    out.primary_folder_filter = "(fp.folder_type IS NULL OR LOWER(fp.folder_type) NOT IN ('trash', 'junk', 'drafts'))";
  } else if (!scope.merged()) {
    out.join = "JOIN message_bridge mb ON mb.message_id = m.id AND mb.folder_id = ?";
    out.binds.push_back(*folder_id);
    out.trash_probe = "(SELECT LOWER(cf.folder_type) FROM folders cf WHERE cf.id = ?) = 'trash'";
    out.trash_probe_binds.push_back(*folder_id);
    out.primary_folder_filter = "1";
    out.single_folder_id = folder_id;
    out.has_folder = true;
  } else {
    auto role = storage::normalize_role(*folder_id);
    out.join =
        "JOIN message_bridge mb ON mb.message_id = m.id JOIN folders f ON f.id = mb.folder_id AND LOWER(f.folder_type) "
        "= ?";
    out.binds.push_back(role);
    out.trash_probe = "? = 'trash'";
    out.trash_probe_binds.push_back(role);
    out.primary_folder_filter = "LOWER(fp.folder_type) = ?";
    out.primary_folder_binds.push_back(role);
    out.has_folder = true;
  }
  out.binds.insert(out.binds.end(), account_binds.begin(), account_binds.end());
  return out;
}

std::optional<FtsFragments> FtsFragments::resolve(std::string_view query, const SearchFilters& filters,
                                                  bool has_folder,
                                                  const std::optional<std::vector<std::string>>& server_match_ids) {
  std::vector<std::string> phrases, patterns, pieces;
  for (const auto& term : split_terms(query)) {
    if (char_count(term) < 3) {
      patterns.push_back(like_contains(term));
    } else {
      phrases.push_back(fts_phrase(term));
      add_pieces(term, pieces);
    }
  }
  if (phrases.empty() && patterns.empty()) {
    if (filters.is_empty_for_axis(has_folder)) return std::nullopt;
    return FtsFragments{};
  }
  FtsFragments out;
  std::vector<std::string> conditions;
  std::string source, member_source, keyed_source;
  if (!phrases.empty()) {
    std::string expression;
    for (const auto& p : phrases) expression += (expression.empty() ? "" : " ") + p;
    conditions.emplace_back("messages_fts MATCH ?");
    out.binds.push_back(expression);
    out.match_expression = std::move(expression);
    // The index leads: probed once per content row instead, it answers the whole expression again for each.
    source = "messages_fts f CROSS JOIN messages_fts_content c ON c.rowid = f.rowid";
    member_source = "messages_fts_content c CROSS JOIN messages_fts f ON f.rowid = c.rowid";
    // Short terms test the content row's text; long terms alone never read it.
    keyed_source = patterns.empty() ? "messages_fts f CROSS JOIN search_thread_keys k ON k.content_rowid = f.rowid"
                                    : "messages_fts f CROSS JOIN messages_fts_content c ON c.rowid = f.rowid CROSS "
                                      "JOIN search_thread_keys k ON k.content_rowid = f.rowid";
  } else {
    source = member_source = "messages_fts_content c";
    keyed_source = "messages_fts_content c CROSS JOIN search_thread_keys k ON k.content_rowid = c.rowid";
  }
  for (const auto& pattern : patterns) {
    std::string group;
    for (auto column : {"c.subject", "c.from_addr", "c.to_addr", "c.cc_addr", "c.bcc_addr", "c.body_text"}) {
      group += fmt::format("{}{} LIKE ? ESCAPE '\\'", group.empty() ? "" : " OR ", column);
      out.binds.push_back(pattern);
    }
    conditions.push_back("(" + group + ")");
  }
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) where += (i ? "\nAND " : "") + conditions[i];
  std::string inner = "SELECT c.message_id FROM " + source + "\nWHERE " + where;
  std::string keyed = "SELECT k.message_id, k.account_id, k.thread_id, k.in_searched_folder FROM " + keyed_source +
                      "\nWHERE " + where;
  out.member_binds = out.binds;
  std::string member = "EXISTS (SELECT 1 FROM " + member_source + " WHERE c.message_id = m.id AND " + where + ")";
  std::set<std::string> ids;
  if (server_match_ids)
    for (const auto& id : *server_match_ids)
      if (auto trimmed = trim(id); !trimmed.empty()) ids.insert(std::move(trimmed));
  if (!ids.empty()) {
    auto list = storage::list_query::json_id_array(std::vector<std::string>(ids.begin(), ids.end()));
    inner += fmt::format("\nUNION SELECT id FROM messages WHERE id {}", kIdListIn);
    out.binds.push_back(list);
    member = fmt::format("({} OR m.id {})", member, kIdListIn);
    out.member_binds.push_back(std::move(list));
    out.server_ids = ids.size();
  }
  out.cte = "fts_matches AS (" + inner + ")";
  // Server matches come as message ids: such a search reads the messages anyway and keeps the plain form.
  if (ids.empty()) {
    out.piece_expressions = std::move(pieces);
    out.keyed_cte = "fts_keys(id, account_id, thread_id, in_searched_folder) AS (" + keyed + ")";
  }
  out.join = "JOIN fts_matches fm ON fm.message_id = m.id";
  out.member = std::move(member);
  return out;
}

FilterClause build_filter_clause(const SearchFilters& f, bool has_folder) {
  FilterClause out;
  std::vector<std::string> conditions;
  if (f.date_after && !f.date_after->empty()) {
    conditions.emplace_back("datetime(m.date) >= datetime(?)");
    out.binds.push_back(*f.date_after);
  }
  if (f.date_before && !f.date_before->empty()) {
    conditions.emplace_back("datetime(m.date) <= datetime(?)");
    out.binds.push_back(*f.date_before);
  }
  if (f.has_attachments.value_or(false)) conditions.emplace_back("m.has_attachments = 1");
  if (f.read_status == ReadStatus::read) conditions.emplace_back("m.is_read = 1");
  if (f.read_status == ReadStatus::unread) conditions.emplace_back("m.is_read = 0");
  if (f.is_flagged.value_or(false)) conditions.emplace_back("m.is_flagged = 1");
  if (f.to_me.value_or(false)) {
    static constexpr std::string_view kRecipients[] = {"m.to_addr", "m.cc_addr"};
    conditions.push_back(storage::list_query::to_me_predicate("m.account_id", kRecipients));
  }
  if (f.priority_high.value_or(false)) conditions.emplace_back("m.priority = 'high'");
  if (!has_folder)
    if (auto ids = SearchFilters::non_blank(f.folder_ids)) {
      conditions.push_back(fmt::format("mb.folder_id {}", kIdListIn));
      out.binds.push_back(storage::list_query::json_id_array(*ids));
    }
  if (auto senders = SearchFilters::non_blank(f.from)) {
    std::string group;
    for (const auto& s : *senders) {
      group += fmt::format("{}({} LIKE ? ESCAPE '\\' OR m.from_name LIKE ? ESCAPE '\\')", group.empty() ? "" : " OR ",
                           rendered_addresses_sql("m.from_addr"));
      out.binds.push_back(like_contains(s));
      out.binds.push_back(like_contains(s));
    }
    conditions.push_back("(" + group + ")");
  }
  if (auto recipients = SearchFilters::non_blank(f.to)) {
    std::string group;
    for (const auto& r : *recipients) {
      group += fmt::format("{}{} LIKE ? ESCAPE '\\'", group.empty() ? "" : " OR ", rendered_addresses_sql("m.to_addr"));
      out.binds.push_back(like_contains(r));
    }
    conditions.push_back("(" + group + ")");
  }
  if (f.subject && !is_blank(*f.subject)) {
    conditions.emplace_back("m.subject LIKE ? ESCAPE '\\'");
    out.binds.push_back(like_contains(trim(*f.subject)));
  }
  for (const auto& c : conditions) out.text += " AND " + c;
  return out;
}

std::string cross_joined(std::string_view join) {
  std::string out;
  std::size_t at = 0;
  while (at < join.size()) {
    auto next = join.find("JOIN ", at);
    if (next == std::string_view::npos) {
      out += join.substr(at);
      break;
    }
    out += join.substr(at, next - at);
    out += "CROSS JOIN ";
    at = next + 5;
  }
  return out;
}

std::string matched_messages_from(const SearchScopeSql& scope, const FtsFragments& fts,
                                  std::string_view messages_hint) {
  if (fts.join) return "fts_matches fm CROSS JOIN messages m ON m.id = fm.message_id " + cross_joined(scope.join);
  std::string out = "messages m ";
  if (!messages_hint.empty()) out += std::string(messages_hint) + " ";
  return out + std::string(scope.join);
}

std::string search_match_ctes(const SearchScopeSql& scope, const FtsFragments& fts, std::string_view filter_clause,
                              std::string_view messages_hint) {
  std::string out = "WITH ";
  if (fts.cte) out += *fts.cte + ",\n";
  out += "matched AS (SELECT DISTINCT m.id, m.account_id, m.thread_id, m.date, m.subject, m.from_addr, m.from_name, "
         "m.preview, m.has_attachments, m.invite_type FROM ";
  out += fmt::format("{} WHERE {}{}{}),\n", matched_messages_from(scope, fts, messages_hint), scope.account_clause,
                     scope.exclusion, filter_clause);
  out += "ranked AS (SELECT matched.*, ROW_NUMBER() OVER (PARTITION BY account_id, thread_id ORDER BY date DESC, id "
         "DESC) AS rn, ROW_NUMBER() OVER (PARTITION BY account_id, thread_id ORDER BY date ASC, id ASC) AS rn_asc, "
         "COUNT(*) OVER (PARTITION BY account_id, thread_id) AS match_count FROM matched)";
  return out;
}

std::string primary_folder_expr(const SearchScopeSql& scope) {
  return fmt::format(
      "(SELECT mbp.folder_id FROM message_bridge mbp JOIN folders fp ON fp.id = mbp.folder_id WHERE mbp.message_id = "
      "r.id AND {} ORDER BY mbp.folder_id LIMIT 1)",
      scope.primary_folder_filter);
}

std::string trash_condition(const SearchScopeSql& scope, std::string_view alias) {
  return fmt::format(
      "({} OR EXISTS (SELECT 1 FROM message_bridge mb3 JOIN folders f3 ON f3.id = mb3.folder_id WHERE mb3.message_id = "
      "{}.id AND (f3.folder_type IS NULL OR LOWER(f3.folder_type) != 'trash')))",
      scope.trash_probe, alias);
}

}  // namespace brimlet::mail::search
