/*
 * Answers one page of conversation search. The request is checked and resolved into scope, match
 * and filter fragments, and pending bodies are indexed before a connection is taken. A walk may
 * then pick the page's conversations up front; if it does, the main statement ranks only those,
 * and otherwise it matches through the full-text fragments. SQL text and bind values are built
 * separately and meet only by position, so the order in which both are put together matters
 * throughout.
 */
#include "mail/search/threads.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "db/interrupt.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/search/folder_axis.h"
#include "mail/search/page_walk.h"
#include "mail/search/pending_bodies.h"
#include "mail/search/query.h"

namespace brimlet::mail::search {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::search";

std::string show_optional(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value).dump() : "None";
}

std::string hide_at(std::string text) {
  std::replace(text.begin(), text.end(), '@', '#');
  return text;
}

// Pieces are trimmed and empty ones dropped, so "a,,b" gives a and b, and an empty string gives
// nothing.
std::vector<std::string> split_csv(const std::string& csv) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= csv.size()) {
    auto end = csv.find(',', start);
    if (end == std::string::npos) end = csv.size();
    if (auto piece = trim(std::string_view(csv).substr(start, end - start)); !piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// Reads "rank:id" pairs and returns the ids by rising rank: "2:b,1:a" gives a, b. The sort is
// needed because GROUP_CONCAT promises no order. Only the first colon splits a pair, so an id may
// contain colons.
std::vector<std::string> matched_ids(const std::optional<std::string>& csv) {
  std::vector<std::pair<long long, std::string>> ranked;
  if (csv) {
    std::size_t start = 0;
    while (start <= csv->size()) {
      auto end = csv->find(',', start);
      if (end == std::string::npos) end = csv->size();
      std::string piece = csv->substr(start, end - start);
      start = end + 1;
      auto colon = piece.find(':');
      if (colon == std::string::npos) continue;
      auto rank_text = trim(std::string_view(piece).substr(0, colon));
      auto id = trim(std::string_view(piece).substr(colon + 1));
      if (id.empty() || rank_text.empty()) continue;
      try {
        std::size_t used = 0;
        long long rank = std::stoll(rank_text, &used);
        // stoll stops at the first character that is not a digit, so "3x" would pass as 3 without
        // this test. Text with no number, or one too large, throws and is skipped below.
        if (used != rank_text.size()) continue;
        ranked.emplace_back(rank, std::move(id));
      } catch (...) {
        continue;
      }
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [rank, id] : ranked) out.push_back(std::move(id));
  return out;
}

// The thread half of the cursor packs account and thread id around the separator. If the date, the
// thread half or the separator is missing there is no cursor, and the search starts from the first
// page.
std::optional<SearchCursor> cursor_of(const SearchThreadRequest& request) {
  if (!request.before_date || !request.before_thread_id) return std::nullopt;
  auto at = request.before_thread_id->find(kThreadCursorSeparator);
  if (at == std::string::npos) return std::nullopt;
  return SearchCursor{*request.before_date, request.before_thread_id->substr(0, at),
                      request.before_thread_id->substr(at + 1)};
}

}  // namespace

// Absent values are written as null, so the keys are the same for every result.
void to_json(nlohmann::ordered_json& out, const SearchThreadResult& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  out = nlohmann::ordered_json::object();
  out["thread_id"] = r.thread_id;
  out["latest_message_id"] = r.latest_message_id;
  out["account_id"] = r.account_id;
  out["subject"] = opt(r.subject);
  out["from_addr"] = opt(r.from_addr);
  out["from_name"] = opt(r.from_name);
  out["date"] = opt(r.date);
  out["preview"] = opt(r.preview);
  out["match_count"] = r.match_count;
  out["message_count"] = r.message_count;
  out["folder_ids"] = r.folder_ids;
  out["has_attachment"] = r.has_attachment;
  out["has_unread"] = r.has_unread;
  out["has_flagged"] = r.has_flagged;
  out["has_high_priority"] = r.has_high_priority;
  out["invite_type"] = opt(r.invite_type);
  out["matched_message_ids"] = r.matched_message_ids;
}

// A limit of 500 becomes 200 and 0 becomes 1, each with a warning; an absent limit becomes 50
// silently.
std::int64_t search_page_size(const SearchThreadRequest& request) {
  auto requested = request.limit.value_or(kDefaultSearchLimit);
  auto clamped = std::clamp<std::int64_t>(requested, 1, kMaxSearchLimit);
  if (clamped != requested)
    logging::warn(kTarget, "[IPC search_threads] limit={} 는 허용 범위(1..={}) 밖 — {} 로 clamp", requested,
                  kMaxSearchLimit, clamped);
  return clamped;
}

asio::awaitable<std::expected<std::vector<SearchThreadResult>, error::IpcError>> search_threads_with_server_matches(
    db::pool::PoolHandle pool, SearchThreadRequest request, SearchControl control) {
  using Out = std::expected<std::vector<SearchThreadResult>, error::IpcError>;
  const auto limit = search_page_size(request);
  const auto scope = SearchAccountScope::from(request);
  const auto started = std::chrono::steady_clock::now();
  logging::debug(kTarget, "[IPC search_threads] scope={} folder={} limit={} query={} cursor=({}, {}) filters={}",
                 scope.debug(), show_optional(request.folder_id), limit, nlohmann::json(request.query).dump(),
                 show_optional(request.before_date),
                 request.before_thread_id ? show_optional(hide_at(*request.before_thread_id)) : "None",
                 request.filters ? "Some(..)" : "None");
  auto valid = co_await validate_folder_axis(pool, scope, request.folder_id, "search_threads");
  if (!valid) co_return std::unexpected(valid.error());
  const SearchFilters filters = request.filters.value_or(SearchFilters{});
  auto scope_sql = SearchScopeSql::resolve(scope, request.folder_id);
  if (!scope_sql) co_return Out{};
  auto fts = FtsFragments::resolve(request.query, filters, scope_sql->has_folder, request.server_match_ids);
  if (!fts) co_return Out{};
  co_await index_pending_before_search(pool);
  auto filter = build_filter_clause(filters, scope_sql->has_folder);
  auto cursor = cursor_of(request);
  // Within a single folder the answer is already known, so the two folder columns and their binds
  // are left out. The SQL, the binds and the row reading below must all follow this flag.
  const bool folder_columns = !scope_sql->single_folder_id.has_value();

  auto failed = [](const db::DbError& e) {
    auto keyed = error::split_keyed_message("error.mail.search_failed: " + e.text());
    return keyed.detail ? error::IpcError::internal_with_detail(keyed.key, *keyed.detail)
                        : error::IpcError::internal(keyed.key);
  };
  // The walk and the page statement read one snapshot.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(failed(conn.error()));
  // Declared after conn, so it is destroyed first and the stop check never outlives the connection
  // it acts on.
  db::InterruptWhen stop(conn->get(), control.stop_check());
  if (auto begun = conn->get().exec("BEGIN"); !begun) co_return std::unexpected(failed(begun.error()));
  auto walked = walk_page_threads(conn->get(), *scope_sql, *fts, filter, cursor, limit);
  if (!walked) co_return std::unexpected(failed(walked.error()));
  // The walk has three outcomes besides an error: no value means it did not choose the page and
  // the full statement must, an empty list means nothing matches, and a filled list names the
  // page's conversations.
  if (*walked && (*walked)->empty()) co_return Out{};
  // A walked page ranks only its own conversations, matching each message by itself.
  std::string_view messages_hint;
  FtsFragments walked_fts;
  if (*walked) {
    auto only = walked_threads_clause(**walked);
    // The match condition moves into the filter here, which is why walked_fts stays empty. Its
    // binds go in before those of the conversation list, as in the text.
    filter.text += (fts->member ? " AND " + *fts->member : std::string()) + only.text;
    if (fts->member) filter.binds.insert(filter.binds.end(), fts->member_binds.begin(), fts->member_binds.end());
    filter.binds.insert(filter.binds.end(), only.binds.begin(), only.binds.end());
    messages_hint = kWalkedMessagesHint;
  }
  const FtsFragments& matching = *walked ? walked_fts : *fts;

  std::string sql = search_match_ctes(*scope_sql, matching, filter.text, messages_hint);
  // "+mu.is_read" keeps SQLite from answering the unread test through the partial index of unread messages, which
  // walks every unread message of the store for each result row; the thread index finds the few that matter.
  sql += fmt::format(
      "\nSELECT r.thread_id, r.id AS latest_message_id, r.account_id, r.subject, r.from_addr, r.from_name, r.date, "
      "r.preview, r.invite_type, r.match_count, (SELECT COUNT(*) FROM messages mc WHERE mc.thread_id = r.thread_id AND "
      "mc.account_id = r.account_id AND {0}) AS message_count, CAST(EXISTS(SELECT 1 FROM messages mx WHERE "
      "mx.thread_id = r.thread_id AND mx.account_id = r.account_id AND mx.has_attachments = 1 AND {1}) AS INTEGER) AS "
      "has_attachment_int, CAST(EXISTS(SELECT 1 FROM messages mu WHERE mu.thread_id = r.thread_id AND mu.account_id = "
      "r.account_id AND +mu.is_read = 0) AS INTEGER) AS has_unread_int, CAST(EXISTS(SELECT 1 FROM messages mf WHERE "
      "mf.thread_id = r.thread_id AND mf.account_id = r.account_id AND mf.is_flagged = 1) AS INTEGER) AS "
      "has_flagged_int, CAST(EXISTS(SELECT 1 FROM messages mx WHERE mx.thread_id = r.thread_id AND mx.account_id = "
      "r.account_id AND mx.priority = 'high' AND {1}) AS INTEGER) AS has_high_priority_int, (SELECT "
      "GROUP_CONCAT(k2.rn_asc || ':' || k2.id, ',') FROM ranked k2 WHERE k2.account_id = r.account_id AND k2.thread_id "
      "= r.thread_id AND k2.rn_asc <= 10) AS matched_ids_csv",
      trash_condition(*scope_sql, "mc"), trash_condition(*scope_sql, "mx"));
  if (folder_columns)
    sql += fmt::format(
        ", (SELECT GROUP_CONCAT(DISTINCT mb2.folder_id) FROM message_bridge mb2 JOIN messages m2 ON m2.id = "
        "mb2.message_id WHERE m2.thread_id = r.thread_id AND m2.account_id = r.account_id) AS folder_ids_csv, {} AS "
        "primary_folder_id",
        primary_folder_expr(*scope_sql));
  sql += " FROM (SELECT k.* FROM ranked k WHERE k.rn = 1";
  // Passes rows strictly after the cursor in the descending (date, account, thread) order. On
  // equal date and account, a cursor at thread t5 lets t4 through but not t5 itself. COALESCE
  // gives undated conversations an empty date, which sorts last; a bare NULL would fail both
  // comparisons and drop them from later pages.
  if (cursor)
    sql += " AND (COALESCE(k.date, '') < ? OR (COALESCE(k.date, '') = ? AND (k.account_id < ? OR (k.account_id = ? AND "
           "k.thread_id < ?))))";
  // The limit sits in the inner query, so the counting and EXISTS columns are worked out for the
  // page's rows only. The order is repeated outside because a subquery's order is not guaranteed
  // to carry through.
  sql += " ORDER BY COALESCE(k.date, '') DESC, k.account_id DESC, k.thread_id DESC LIMIT ?) r ORDER BY "
         "COALESCE(r.date, '') DESC, r.account_id DESC, r.thread_id DESC";

  std::vector<std::string> binds = matching.binds;
  binds.insert(binds.end(), scope_sql->binds.begin(), scope_sql->binds.end());
  binds.insert(binds.end(), filter.binds.begin(), filter.binds.end());
  // The trash condition appears three times in the select list, once for message_count and twice
  // for the attachment and priority tests, so its binds are needed three times.
  for (int i = 0; i < 3; ++i)
    binds.insert(binds.end(), scope_sql->trash_probe_binds.begin(), scope_sql->trash_probe_binds.end());
  if (folder_columns)
    binds.insert(binds.end(), scope_sql->primary_folder_binds.begin(), scope_sql->primary_folder_binds.end());
  if (cursor) binds.insert(binds.end(), {cursor->date, cursor->date, cursor->account, cursor->account, cursor->thread});

  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(failed(stmt.error()));
  int index = 1;
  for (const auto& b : binds) stmt->bind(index++, b);
  // After the loop index is one past the last text value, which is the place of the LIMIT
  // placeholder.
  stmt->bind(index, limit);
  std::vector<SearchThreadResult> out;
  // A stop request during the query ends up here as a failed step, and the rows gathered so far
  // are discarded with it.
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(failed(row.error()));
    if (!*row) break;
    SearchThreadResult r;
    // Positions follow the select list above; a column added in the middle shifts each number
    // after it, including 16 and 17 for the folders.
    r.thread_id = stmt->column_text(0);
    r.latest_message_id = stmt->column_text(1);
    r.account_id = stmt->column_text(2);
    r.subject = stmt->column_optional_text(3);
    r.from_addr = stmt->column_optional_text(4);
    r.from_name = stmt->column_optional_text(5);
    r.date = stmt->column_optional_text(6);
    r.preview = stmt->column_optional_text(7);
    r.invite_type = stmt->column_optional_text(8);
    r.match_count = stmt->column_int(9);
    r.message_count = stmt->column_int(10);
    r.has_attachment = stmt->column_int(11) != 0;
    r.has_unread = stmt->column_int(12) != 0;
    r.has_flagged = stmt->column_int(13) != 0;
    r.has_high_priority = stmt->column_int(14) != 0;
    r.matched_message_ids = matched_ids(stmt->column_optional_text(15));
    if (!folder_columns) {
      r.folder_ids = {*scope_sql->single_folder_id};
    } else {
      r.folder_ids = split_csv(stmt->column_text(16));
      auto primary = stmt->column_optional_text(17);
      if (primary && !primary->empty()) {
        // Moves the primary folder to the front without listing it twice: a, b, c with primary c
        // becomes c, a, b. A primary missing from the list is still added.
        std::erase(r.folder_ids, *primary);
        r.folder_ids.insert(r.folder_ids.begin(), *primary);
      }
    }
    out.push_back(std::move(r));
  }
  // Counted from before the folder check, so it includes the time spent on pending bodies and on
  // waiting for a connection.
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (out.empty()) {
    logging::debug(kTarget, "[IPC search_threads] 0건 — 종단 ({}ms)", elapsed);
  } else {
    logging::debug(kTarget, "[IPC search_threads] {}건 ({}ms) next_cursor=({}, {}/{})", out.size(), elapsed,
                   show_optional(out.back().date), out.back().account_id, hide_at(out.back().thread_id));
  }
  co_return out;
}

}  // namespace brimlet::mail::search
