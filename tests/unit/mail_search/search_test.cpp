// The local search: request rules, the statement pieces, and the page, counts and targets on a real database.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "mail/search/counts.h"
#include "mail/search/index.h"
#include "mail/search/member_narrowing.h"
#include "mail/search/page_walk.h"
#include "mail/search/query.h"
#include "mail/search/targets.h"
#include "mail/search/threads.h"
#include "search_db_fixture.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;
using search::SearchFilters;
using search::SearchThreadRequest;

SearchThreadRequest decode(const char* json) { return nlohmann::json::parse(json).get<SearchThreadRequest>(); }

TEST(SearchRequest, DecodingScopeAndEmptiness) {
  auto r = decode(R"({"query":"x","account_id":"A","account_ids":[],"filters":null,"limit":5})");
  EXPECT_FALSE(search::SearchAccountScope::from(r).merged());
  EXPECT_FALSE(r.filters);
  r = decode(R"({"query":"x","account_id":"A","account_ids":["A"]})");
  EXPECT_TRUE(search::SearchAccountScope::from(r).merged());
  for (const char* bad :
       {R"({"account_id":"A"})", R"({"query":"x"})", R"({"query":"x","account_id":"A","limit":1.5})",
        R"({"query":"x","account_id":"A","filters":{"read_status":"READ"}})",
        R"({"query":"x","account_id":"A","filters":{"is_flagged":"yes"}})",
        R"({"query":"x","account_id":"A","limit":18446744073709551615})"})
    EXPECT_THROW(decode(bad), nlohmann::json::exception) << bad;

  struct Case {
    const char* filters;
    bool empty_without_axis, empty_with_axis;
  } cases[] = {
      {"{}", true, true},
      {R"({"read_status":"all","has_attachments":false,"is_flagged":false,"to_me":false,"priority_high":false})", true,
       true},
      {R"({"from":["  ",""],"subject":"   ","date_before":" "})", true, true},
      {R"({"folder_ids":["f"]})", false, true},
      {R"({"read_status":"unread"})", false, false},
      {R"({"to":[" bob "]})", false, false},
  };
  for (const auto& c : cases) {
    auto f = nlohmann::json::parse(c.filters).get<SearchFilters>();
    EXPECT_EQ(f.is_empty_for_axis(false), c.empty_without_axis) << c.filters;
    EXPECT_EQ(f.is_empty_for_axis(true), c.empty_with_axis) << c.filters;
  }
  EXPECT_EQ(SearchFilters::non_blank(std::vector<std::string>{" a ", "\u3000", "b"}),
            (std::vector<std::string>{"a", "b"}));
}

TEST(SearchQuery, TermsPatternsAndServerIds) {
  EXPECT_EQ(search::like_contains(R"(5%_\x)"), R"(%5\%\_\\x%)");
  SearchFilters none;
  SearchFilters flagged;
  flagged.is_flagged = true;
  std::vector<std::string> ids{" b ", "a", "b", "  "};
  EXPECT_FALSE(search::FtsFragments::resolve("  \t", none, false, ids));
  auto empty = search::FtsFragments::resolve("", flagged, false, ids);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->cte);
  EXPECT_TRUE(empty->binds.empty());

  auto short_only = search::FtsFragments::resolve("회의", none, false, std::nullopt);
  EXPECT_EQ(short_only->cte->find("MATCH"), std::string::npos);
  EXPECT_EQ(short_only->binds, std::vector<std::string>(6, "%회의%"));

  auto mixed = search::FtsFragments::resolve(R"(ab say"hi OR -x*)", none, false, ids);
  EXPECT_NE(mixed->cte->find("messages_fts MATCH ?"), std::string::npos);
  // "ab" and "OR" are short terms (LIKE); the others are single phrases, operators and quotes included.
  EXPECT_EQ(mixed->binds.front(), R"("say""hi" "-x*")");
  EXPECT_EQ(mixed->binds.back(), R"(["a","b"])");
  EXPECT_EQ(mixed->binds.size(), 1u + 12u + 1u);
}

// The index cuts a long term into its three-character pieces by code point; each piece is spelt as a phrase of its
// own, once. A term the index may cut otherwise, and a search widened by server matches, give none.
TEST(SearchQuery, PiecesOfLongTerms) {
  struct Case {
    std::string query;
    std::optional<std::vector<std::string>> server_ids;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"Minsu@kr", std::nullopt, {R"("Min")", R"("ins")", R"("nsu")", R"("su@")", R"("u@k")", R"("@kr")"}},
      {"회의실예약 ab", std::nullopt, {R"("회의실")", R"("의실예")", R"("실예약")"}},
      {"aaaa aaa", std::nullopt, {R"("aaa")"}},
      {R"(say"h)", std::nullopt, {R"("say")", R"("ay""")", R"("y""h")"}},
      {"ab\xff\xfe" "cd abcd", std::nullopt, {R"("abc")", R"("bcd")"}},
      {"minsu", std::vector<std::string>{"m1"}, {}},
  };
  for (const auto& c : cases) {
    auto fts = search::FtsFragments::resolve(c.query, {}, false, c.server_ids);
    ASSERT_TRUE(fts) << c.query;
    EXPECT_EQ(fts->piece_expressions, c.pieces) << c.query;
  }
}

TEST(SearchQuery, ScopeAndFilterClause) {
  search::SearchAccountScope single{search::SearchAccountScope::Single{"A"}};
  search::SearchAccountScope two{search::SearchAccountScope::Merged{{"A", "B"}}};
  auto plain = search::SearchScopeSql::resolve(single, std::nullopt);
  EXPECT_EQ(plain->account_clause, "m.account_id = ?");
  EXPECT_FALSE(plain->has_folder);
  auto folder = search::SearchScopeSql::resolve(single, std::string("f1"));
  EXPECT_EQ(folder->binds, (std::vector<std::string>{"f1", "A"}));
  EXPECT_EQ(folder->single_folder_id, "f1");
  auto role = search::SearchScopeSql::resolve(two, std::string(" Trash "));
  EXPECT_EQ(role->binds, (std::vector<std::string>{"trash", R"(["A","B"])"}));
  EXPECT_EQ(role->primary_folder_binds, std::vector<std::string>{"trash"});

  SearchFilters f;
  f.date_before = "2025-02-01";
  f.date_after = "2025-01-01";
  f.read_status = search::ReadStatus::unread;
  f.folder_ids = std::vector<std::string>{" x ", ""};
  f.from = std::vector<std::string>{"ann"};
  f.subject = " plan ";
  auto clause = search::build_filter_clause(f, false);
  EXPECT_EQ(clause.text.rfind(" AND datetime(m.date) >= datetime(?) AND datetime(m.date) <= datetime(?) AND "
                              "m.is_read = 0 AND mb.folder_id IN (SELECT value FROM json_each(?)) AND (",
                              0),
            0u);
  EXPECT_EQ(clause.binds, (std::vector<std::string>{"2025-01-01", "2025-02-01", R"(["x"])", "%ann%", "%ann%", "%plan%"}));
  EXPECT_EQ(search::build_filter_clause(f, true).binds.size(), 5u);  // folder_ids ignored with a folder axis
}

TEST_F(SearchDb, TrashRuleFolderIdsAndMatchedIds) {
  message("t1-in", "t1", {"inbox"}, "budget review", "2025-01-02T00:00:00+00:00");
  message("t1-tr", "t1", {"trash"}, "budget review", "2025-01-03T00:00:00+00:00", "acc", "is_read = 0");
  message("t1-arch", "t1", {"archive", "inbox"}, "other", "2025-01-01T00:00:00+00:00");
  auto results = page(request("budget"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].latest_message_id, "t1-in");  // the trash copy is not searched without a folder axis
  EXPECT_EQ(results[0].message_count, 2);
  EXPECT_TRUE(results[0].has_unread);  // the only unread message lies in the trash
  EXPECT_EQ(results[0].folder_ids.front(), "inbox");
  EXPECT_EQ(results[0].folder_ids.size(), 3u);

  auto in_trash = request("budget");
  in_trash.folder_id = "trash";
  results = page(in_trash);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].message_count, 3);
  EXPECT_EQ(results[0].folder_ids, std::vector<std::string>{"trash"});

  for (int i = 0; i < 12; ++i)
    message(fmt::format("many{:02}", i), "t2", {"inbox"}, "weekly plan", fmt::format("2024-05-{:02}T00:00:00Z", i + 1));
  results = page(request("plan"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].match_count, 12);
  ASSERT_EQ(results[0].matched_message_ids.size(), 10u);
  EXPECT_EQ(results[0].matched_message_ids.front(), "many00");
  EXPECT_EQ(results[0].matched_message_ids.back(), "many09");
}

TEST_F(SearchDb, CursorShortTermsAddressesAndServerMatches) {
  for (int i = 0; i < 5; ++i)
    message(fmt::format("m{}", i), fmt::format("th{}", i), {"inbox"}, "회의 안내", "2025-01-01T00:00:00+00:00");
  message("g", "th0", {"ginbox"}, "회의", "2025-01-01T00:00:00+00:00", "gacc");
  auto r = request("회의");
  r.account_ids = std::vector<std::string>{"acc", "gacc"};
  r.limit = 2;
  std::vector<std::string> seen;
  for (int guard = 0; guard < 10; ++guard) {
    auto results = page(r);
    for (const auto& x : results) seen.push_back(x.account_id + "/" + x.thread_id);
    if (results.size() < 2) break;
    r.before_date = results.back().date;
    r.before_thread_id = results.back().account_id + '\x01' + results.back().thread_id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"gacc/th0", "acc/th4", "acc/th3", "acc/th2", "acc/th1", "acc/th0"}));
  EXPECT_EQ(*run(search::count_search_threads(pool, request("회의"))), 5);

  EXPECT_TRUE(page(request("email")).empty());  // JSON member names are not searchable
  EXPECT_EQ(page(request("ann@corp")).size(), 5u);
  auto filtered = request("");
  filtered.filters = SearchFilters{};
  filtered.filters->from = std::vector<std::string>{"Ann Lee <ann"};
  EXPECT_EQ(page(filtered).size(), 5u);
  filtered.filters->from = std::vector<std::string>{"\"email\""};
  EXPECT_TRUE(page(filtered).empty());

  auto server = request("nothing-like-this");
  server.server_match_ids = std::vector<std::string>{" m2 "};
  auto results = page(server);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].latest_message_id, "m2");
  EXPECT_TRUE(page(request("  ")).empty());
}

// A short term is met by reading messages newest first; a rare long term by collecting its matches. Past a cursor
// the walk meets a conversation again at its older message and must leave it to the page that showed it.
TEST_F(SearchDb, WalkedAndCollectedPagesAgreePastTheCursor) {
  message("t-trash", "T", {"trash"}, "ab abc", "2025-01-06T00:00:00+00:00");
  message("t-new", "T", {"inbox"}, "ab abc", "2025-01-05T00:00:00+00:00");
  message("v-other", "V", {"inbox"}, "unrelated", "2025-01-04T00:00:00+00:00");
  message("u", "U", {"archive"}, "ab abc", "2025-01-03T00:00:00+00:00");
  message("t-old", "T", {"inbox"}, "ab abc", "2025-01-01T00:00:00+00:00");
  message("w", "W", {"inbox"}, "ab abc", "");
  for (const char* query : {"ab", "abc"}) {
    auto r = request(query);
    r.limit = 1;
    std::vector<std::string> seen;
    for (int guard = 0; guard < 10; ++guard) {
      auto results = page(r);
      for (const auto& x : results) seen.push_back(x.thread_id + "/" + x.latest_message_id + "/" +
                                                   std::to_string(x.match_count));
      if (results.empty()) break;
      r.before_date = results.back().date.value_or("");
      r.before_thread_id = results.back().account_id + '\x01' + results.back().thread_id;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"T/t-new/2", "U/u/1", "W/w/1"})) << query;
  }
}

// A walked page tests each message for a rare piece of the term before the whole term, when one piece is held by
// at most half of the newest index rows. The narrowed test keeps every match: all conversations are met once, each
// with all its matches, newest first.
TEST_F(SearchDb, WalkTestsARarePieceFirstAndKeepsEveryMatch) {
  // 520 matches (enough to be walked) in 260 conversations, and 600 messages that hold the term's first piece only.
  auto date = [](int i) { return fmt::format("2025-01-01T{:02}:{:02}:00+00:00", i / 60, i % 60); };
  for (int i = 0; i < 1120; ++i) {
    if (i % 2 == 0 && i < 1040)
      message(fmt::format("r{}", i), fmt::format("T{}", i / 4), {"inbox"}, fmt::format("회의실예약 notice {}", i), date(i));
    else
      message(fmt::format("o{}", i), fmt::format("O{}", i), {"inbox"}, fmt::format("회의실 notice {}", i), date(i));
  }
  auto conn = run(pool->acquire());
  struct Case {
    const char* query;
    std::optional<std::string> first_test;
  };
  for (const auto& c : {Case{"회의실예약", R"("의실예")"}, Case{"notice", std::nullopt}, Case{"회의실", std::nullopt}}) {
    auto fts = search::FtsFragments::resolve(c.query, {}, false, std::nullopt);
    ASSERT_TRUE(fts) << c.query;
    auto before = *fts;
    ASSERT_TRUE(search::narrow_member_test(conn->get(), *fts)) << c.query;
    if (!c.first_test) {
      EXPECT_EQ(fts->member, before.member) << c.query;
      EXPECT_EQ(fts->member_binds, before.member_binds) << c.query;
      continue;
    }
    ASSERT_EQ(fts->member_binds.size(), before.member_binds.size() + 1) << c.query;
    EXPECT_EQ(fts->member_binds.front(), *c.first_test) << c.query;
    EXPECT_NE(fts->member->find(*before.member), std::string::npos) << c.query;
  }
  conn->release();

  auto r = request("회의실예약");
  std::set<std::string> met;
  std::string last_date = "9999";
  for (int guard = 0; guard < 20; ++guard) {
    auto results = page(r);
    for (const auto& x : results) {
      EXPECT_TRUE(met.insert(x.thread_id).second) << x.thread_id;
      EXPECT_EQ(x.match_count, 2) << x.thread_id;
      EXPECT_LE(x.date.value_or(""), last_date) << x.thread_id;
      last_date = x.date.value_or("");
    }
    if (results.size() < 50) break;
    r.before_date = results.back().date.value_or("");
    r.before_thread_id = results.back().account_id + '\x01' + results.back().thread_id;
  }
  EXPECT_EQ(met.size(), 260u);
  EXPECT_EQ(*run(search::count_search_threads(pool, request("회의실예약"))), 260);
}

// The walk reads the date index in page order (inside one folder, the folder's own rows in list order) and tests a
// message's match through the index's content row and one index probe, with and without a cursor, for long terms,
// short terms and filters alone. The walk streams.
TEST_F(SearchDb, WalkReadsItsScopeInPageOrder) {
  auto conn = run(pool->acquire());
  struct Form {
    std::optional<std::string> folder;
    const char* seek;  // the plan line with a cursor, without one
    const char* start;
  };
  const Form forms[] = {
      {std::nullopt, "SEARCH m USING INDEX idx_messages_search_order (<expr><?)",
       "SCAN m USING INDEX idx_messages_search_order"},
      {"inbox", "idx_bridge_sort (folder_id=? AND <expr><?)", "idx_bridge_sort (folder_id=?)"},
  };
  SearchFilters unread;
  unread.read_status = search::ReadStatus::unread;
  for (const auto& form : forms) {
    auto scope = search::SearchScopeSql::resolve(search::SearchAccountScope::from(request("x")), form.folder);
    ASSERT_TRUE(scope);
    const bool in_folder = form.folder.has_value();
    auto filter = search::build_filter_clause(unread, in_folder);
    for (const char* query : {"report", "ab", ""}) {
      auto fts = search::FtsFragments::resolve(query, unread, in_folder, std::nullopt);
      ASSERT_TRUE(fts) << query;
      for (bool cursor : {false, true}) {
        auto sql = in_folder ? search::folder_walk_sql(*scope, *fts, filter, cursor)
                             : search::walk_page_sql(*scope, *fts, filter, cursor);
        auto stmt = conn->get().prepare("EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(stmt) << query;
        std::string plan;
        while (*stmt->step()) plan += stmt->column_text(3) + "\n";
        EXPECT_NE(plan.find(cursor ? form.seek : form.start), std::string::npos) << query << "\n" << plan;
        // Across the store only equal (date, account) runs are put in thread order; a folder sorts nothing.
        EXPECT_EQ(plan.find(in_folder ? "TEMP B-TREE" : "USE TEMP B-TREE FOR ORDER BY"), std::string::npos)
            << query << "\n" << plan;
        if (in_folder) {
          EXPECT_NE(plan.find("SEARCH m USING"), std::string::npos) << plan;  // each row's message by its key
        }
        if (*query) {
          EXPECT_NE(plan.find("idx_fts_content_message (message_id=?)"), std::string::npos) << plan;
        }
        // A long term probes the index at the message's row, not through its whole match list.
        if (std::string_view(query).size() >= 3) {
          EXPECT_NE(plan.find("VIRTUAL TABLE INDEX 0:=M"), std::string::npos) << plan;
        }
      }
    }
  }
}

// The count walks the index's matches in row id order and reads each one's key row by that id; it reads neither the
// wide content row of a long term nor the message. Without a folder the key row answers the folder test too; a
// folder axis or a folder list reads the message's folder rows by its id. Filters on the message and server matches
// keep the plain form over the messages.
TEST_F(SearchDb, CountReadsKeyRowsInIndexOrder) {
  auto conn = run(pool->acquire());
  auto plan_of = [&](const std::string& sql) {
    auto stmt = conn->get().prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << sql;
    std::string plan;
    while (stmt && *stmt->step()) plan += stmt->column_text(3) + "\n";
    return plan;
  };
  struct Form {
    std::optional<std::string> folder;
    bool merged;
    bool folder_list;
    const char* bridge;  // the folder rows' look-up by message (a prefix); none: no folder row is read
  };
  const Form forms[] = {
      {std::nullopt, true, false, nullptr},
      {std::nullopt, false, true, "sqlite_autoindex_message_bridge_1 (message_id=?"},
      {"inbox", false, false, "sqlite_autoindex_message_bridge_1 (message_id=? AND folder_id=?)"},
      {"trash", true, false, "sqlite_autoindex_message_bridge_1 (message_id=?"},
  };
  for (const auto& form : forms) {
    auto r = request("x");
    if (form.merged) r.account_ids = std::vector<std::string>{"acc", "gacc"};
    auto scope = search::SearchScopeSql::resolve(search::SearchAccountScope::from(r), form.folder);
    ASSERT_TRUE(scope);
    SearchFilters filters;
    if (form.folder_list) filters.folder_ids = std::vector<std::string>{"inbox"};
    for (const char* query : {"report", "ab"}) {
      auto fts = search::FtsFragments::resolve(query, filters, scope->has_folder, std::nullopt);
      ASSERT_TRUE(fts);
      auto filter = search::build_filter_clause(filters, scope->has_folder);
      auto plan = plan_of(search::count_search_threads_sql(*scope, *fts, filters, filter.text));
      const bool long_term = std::string_view(query).size() >= 3;
      EXPECT_NE(plan.find(long_term ? "SCAN f VIRTUAL TABLE INDEX 0:M" : "SCAN c"), std::string::npos) << plan;
      EXPECT_NE(plan.find("SEARCH k USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << plan;
      if (form.bridge) {
        EXPECT_NE(plan.find(form.bridge), std::string::npos) << plan;
      } else {
        EXPECT_EQ(plan.find(" mb "), std::string::npos) << plan;
      }
      EXPECT_EQ(plan.find("sqlite_autoindex_messages_1"), std::string::npos) << plan;
      EXPECT_EQ(plan.find(" m "), std::string::npos) << plan;
      if (long_term) {
        EXPECT_EQ(plan.find("SEARCH c "), std::string::npos) << plan;
      }
    }
  }
  auto scope = search::SearchScopeSql::resolve(search::SearchAccountScope::from(request("x")), std::nullopt);
  SearchFilters unread;
  unread.read_status = search::ReadStatus::unread;
  auto filtered = search::FtsFragments::resolve("report", unread, false, std::nullopt);
  auto with_ids = search::FtsFragments::resolve("report", {}, false, std::vector<std::string>{"a1"});
  for (const auto& [fts, filters] : {std::pair{*filtered, unread}, std::pair{*with_ids, SearchFilters{}}}) {
    auto sql = search::count_search_threads_sql(*scope, fts, filters, search::build_filter_clause(filters, false).text);
    // The message rows are read, after the index's matches.
    EXPECT_NE(sql.find("FROM fts_matches fm CROSS JOIN messages m"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("search_thread_keys"), std::string::npos) << sql;
  }
}

TEST_F(SearchDb, FolderAxisRefusalsAndLimitClamp) {
  auto foreign = request("x");
  foreign.folder_id = "ginbox";
  auto refused = run(search::search_threads_with_server_matches(pool, foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.mail.search_folder_not_in_account");
  auto merged = request("x");
  merged.account_ids = std::vector<std::string>{"acc"};
  merged.folder_id = "inbox-id";
  EXPECT_EQ(run(search::count_search_threads(pool, merged)).error().message, "error.mail.unified_folder_not_mergeable");
  for (auto [asked, got] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {std::nullopt, 50}, {0, 1}, {-5, 1}, {1000, 200}, {200, 200}, {1, 1}}) {
    auto r = request("x");
    r.limit = asked;
    EXPECT_EQ(search::search_page_size(r), got);
  }
}

TEST_F(SearchDb, ListAndSearchTargetsAndCounts) {
  message("a1", "ta", {"inbox"}, "alpha", "2025-01-02T00:00:00+00:00");
  message("a2", "ta", {"sent"}, "alpha reply", "2025-01-03T00:00:00+00:00");
  message("a3", "ta", {"sent", "trash"}, "alpha trashed", "2025-01-04T00:00:00+00:00");
  message("a4", "ta", {"inbox"}, "alpha deleted", "2025-01-01T00:00:00+00:00", "acc", "is_deleted = 1");
  mail::models::ListMessagesRequest list;
  list.folder_id = "inbox";
  list.per_page = 1;
  list.before_date = "2025-01-01T00:00:00+00:00";  // a whole scope ignores the cursor
  list.before_message_id = "zzz";
  auto ids = [](const std::vector<search::SearchTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.message_id + "@" + t.folder_id.value_or("-"));
    return out;
  };
  auto narrow = run(search::resolve_list_targets(pool, list, true, false));
  ASSERT_TRUE(narrow);
  EXPECT_EQ(ids(*narrow), (std::vector<std::string>{"a1@inbox"}));
  auto whole = run(search::resolve_list_targets(pool, list, true, true));
  EXPECT_EQ(ids(*whole), (std::vector<std::string>{"a1@inbox", "a2@inbox"}));
  auto messages = run(search::resolve_list_targets(pool, list, false, false));
  EXPECT_EQ(ids(*messages), (std::vector<std::string>{"a1@inbox", "a4@inbox"}));
  EXPECT_EQ(*run(search::count_list_scope(pool, {list, false})), 2);
  EXPECT_EQ(*run(search::count_list_scope(pool, {list, true})), 1);

  exec(pool, "UPDATE folders SET folder_type = 'Drafts' WHERE id = 'sent'");
  list.folder_id = "sent";
  auto local = run(search::resolve_list_targets(pool, list, false, false));
  ASSERT_EQ(local->size(), 2u);
  EXPECT_TRUE(local->front().rep_folder_local);

  search::SearchScopeInput input{search::SearchAccountScope{search::SearchAccountScope::Single{"acc"}}, std::nullopt,
                                 "alpha", {}, std::nullopt};
  auto found = run(search::resolve_search_targets(pool, input, false));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(ids(*found), (std::vector<std::string>{"a1@inbox"}));

  auto missing = list;
  missing.folder_id = "junk";
  missing.account_ids = std::vector<std::string>{"acc"};
  EXPECT_EQ(*run(search::count_list_scope(pool, {missing, false})), 0);
}

}  // namespace
}  // namespace brimlet::test
