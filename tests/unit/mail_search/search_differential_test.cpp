// The store's local search against the literal reference statements on one seeded mailbox with bodies: short and
// long terms, quotes, index operators, two-character Korean, address parts, server match ids, each filter, every
// scope form, walked page by page through the cursor to the end; counts and both target forms. All equal.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "../db/db_test_support.h"
#include "db/sqlite.h"
#include "mail/search/counts.h"
#include "mail/search/index.h"
#include "mail/search/targets.h"
#include "mail/search/threads.h"
#include "support/list_reference.h"
#include "support/search_reference.h"
#include "support/seeded_mailbox.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;
namespace ref = testing::reference;
using search::SearchFilters;
using search::SearchThreadRequest;

// Members are destroyed in reverse order, so this handle to the pool goes before the directory
// that holds the database.
struct SearchShared {
  TempDir dir;
  db::pool::PoolHandle pool;
  testing::SeededMailbox box;
};
SearchShared* search_shared = nullptr;

// Text that a search could misread: `%` and `_` are wildcards in LIKE, quotes and `OR NOT` belong
// to the FTS5 query syntax, and the Korean words take several bytes a character. The same kinds of
// text come back as terms in `cases`.
constexpr std::array<const char*, 10> kBodyWords{"quarterly", "회의록", "deadline", "50% off", "snake_case",
                                                 "say \"hi\"", "OR NOT", "ab", "첨부 파일", "meeting"};

// Bodies for about 60% of the messages, 0.3 to 10 KB, written as a body save writes them: the body row, then the
// index row's body in the same transaction.
void add_bodies(db::pool::PoolHandle pool) {
  auto tx = run(db::pool::begin_immediate(pool));
  ASSERT_TRUE(tx);
  // The order is fixed so that the generator's draws fall on the same messages in each run.
  auto ids = db::query_texts(tx->conn(), "SELECT id FROM messages ORDER BY id");
  ASSERT_TRUE(ids);
  std::uint64_t state = 7;
  // A linear congruential generator on 64 bits: the product wraps on overflow, as unsigned
  // arithmetic does. The comma steps the state first and then yields its upper 31 bits. With the
  // fixed start of 7 the bodies are the same in each run, so a difference found once can be found
  // again.
  auto next = [&] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL, state >> 33; };
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (next() % 100 >= 60) continue;
    std::string text;
    // A target of 300 to 9,999 bytes. The text grows by a whole word and filler at a time, so it
    // ends at the target or a little past it and no character is cut.
    const auto size = 300 + next() % 9700;
    while (text.size() < size) text += std::string(kBodyWords[next() % kBodyWords.size()]) + " filler text ";
    ASSERT_TRUE(db::execute(tx->conn(),
                            "INSERT INTO message_bodies (id, message_id, text, is_loaded, created_at) VALUES (?, ?, ?, "
                            "1, 'c')",
                            "b" + (*ids)[i], (*ids)[i], text));
    // Runs in the transaction that wrote the body row, so no reader sees a body without its index
    // text.
    ASSERT_TRUE(search::update_fts_body_in_conn(tx->conn(), (*ids)[i], text));
  }
  ASSERT_TRUE(tx->commit());
}

// A reference page row as the command answers it. The folders after the primary one come in the database's order,
// which neither side fixes: they are compared sorted.
nlohmann::ordered_json reference_result(const ref::Rows& rows, std::size_t at,
                                        const std::optional<std::string>& single_folder) {
  const auto& row = rows.rows[at];
  auto col = [&](std::string_view name) -> const ref::Value& {
    for (std::size_t i = 0; i < rows.columns.size(); ++i)
      if (rows.columns[i] == name) return row[i];
    throw std::runtime_error("no column " + std::string(name));
  };
  // Brings a database value to the form used in the answer: text stays, an integer becomes its
  // digits, and anything else, NULL among them, becomes a JSON null.
  auto text = [&](std::string_view name) -> nlohmann::ordered_json {
    const auto& v = col(name);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return nullptr;
  };
  auto integer = [&](std::string_view name) {
    const auto& v = col(name);
    return std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : 0;
  };
  // Cuts at commas and drops empty pieces: "a,,b" gives a and b, and a NULL column gives an empty
  // list. After the last piece `start` is one past the size, which ends the loop.
  auto split = [](const nlohmann::ordered_json& csv) {
    std::vector<std::string> out;
    if (!csv.is_string()) return out;
    std::string s = csv.get<std::string>();
    std::size_t start = 0;
    while (start <= s.size()) {
      auto end = std::min(s.find(',', start), s.size());
      if (end > start) out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  // Each piece is a rank, a colon and an id, cut at the first colon, so "2:a:b" is rank 2 and id
  // "a:b". Ranks are compared as numbers, which puts 10 after 9, and equal ranks keep the order
  // they came in.
  std::vector<std::pair<long long, std::string>> ranked;
  for (const auto& piece : split(text("matched_ids_csv"))) {
    auto colon = piece.find(':');
    ranked.emplace_back(std::stoll(piece.substr(0, colon)), piece.substr(colon + 1));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::string> matched;
  for (auto& r : ranked) matched.push_back(r.second);
  std::vector<std::string> folders;
  // A search in one folder answers with that folder alone, whatever others the conversation is in.
  if (single_folder) {
    folders = {*single_folder};
  } else {
    folders = split(text("folder_ids_csv"));
    auto primary = text("primary_folder_id");
    std::sort(folders.begin(), folders.end());
    if (primary.is_string() && !primary.get<std::string>().empty()) {
      // Erased and then put in front, so the primary folder appears once and first, with the
      // sorted rest behind it.
      std::erase(folders, primary.get<std::string>());
      folders.insert(folders.begin(), primary.get<std::string>());
    }
  }
  // The keys must be set in the order in which the command writes them: `ordered_json` compares
  // members in sequence, so the same values in another order count as different.
  nlohmann::ordered_json out;
  out["thread_id"] = text("thread_id");
  out["latest_message_id"] = text("latest_message_id");
  out["account_id"] = text("account_id");
  for (auto key : {"subject", "from_addr", "from_name", "date", "preview"}) out[key] = text(key);
  out["match_count"] = integer("match_count");
  out["message_count"] = integer("message_count");
  out["folder_ids"] = folders;
  out["has_attachment"] = integer("has_attachment_int") != 0;
  out["has_unread"] = integer("has_unread_int") != 0;
  out["has_flagged"] = integer("has_flagged_int") != 0;
  out["has_high_priority"] = integer("has_high_priority_int") != 0;
  out["invite_type"] = text("invite_type");
  out["matched_message_ids"] = matched;
  return out;
}

// The counterpart of `reference_result`: the first folder keeps its place and the rest are sorted,
// so that just the order neither side fixes is taken out of the comparison.
nlohmann::ordered_json our_result(const search::SearchThreadResult& r) {
  nlohmann::ordered_json out = r;
  auto& folders = out["folder_ids"];
  if (folders.size() > 1) std::sort(folders.begin() + 1, folders.end());
  return out;
}

struct Case {
  std::string label;
  SearchThreadRequest request;
};

class SearchDifferential : public ::testing::Test {
 protected:
  // The mailbox is built once for the suite, as seeding 3,000 messages and their bodies is too
  // much to repeat. Tests share it and must leave it unchanged. Bodies come last because they are
  // attached to the ids already stored.
  static void SetUpTestSuite() {
    search_shared = new SearchShared();
    search_shared->pool = migrated_pool(search_shared->dir.path());
    search_shared->box = testing::seed_mailbox(search_shared->pool, {.messages = 3000});
    add_bodies(search_shared->pool);
  }
  static void TearDownTestSuite() {
    delete search_shared;
    search_shared = nullptr;
  }
  db::pool::PoolHandle pool() { return search_shared->pool; }

  // A walk passes its page size; counts and targets pass -1 because they want all rows. A failed
  // statement is recorded as a test failure and answered with no rows, so the caller can go on.
  ref::Rows reference_rows(const ref::Stmt& stmt, std::int64_t limit) {
    auto conn = run(pool()->acquire());
    EXPECT_TRUE(conn);
    auto rows = ref::fetch(conn->get(), stmt, limit);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? *rows : ref::Rows{};
  }

  // Walks the search page by page with both; returns the conversations walked.
  std::size_t walk(SearchThreadRequest request, const std::string& label) {
    std::size_t walked = 0;
    // Taken from the search's own rule, so both sides cut their pages at the same size.
    const auto limit = search::search_page_size(request);
    std::optional<std::string> single;
    // With a list of accounts the folder is a role such as "trash" that stands for a folder in
    // each account, so the folders must come from the row. Without one it is a folder id and is
    // the expected answer itself.
    if (request.folder_id && !(request.account_ids && !request.account_ids->empty())) single = request.folder_id;
    // The cap ends a walk whose cursor does not move on. A real one stays far below it: 3,000
    // messages at 97 a page make 31 pages at most.
    for (int page = 0; page < 5000; ++page) {
      auto ours = run(search::search_threads_with_server_matches(pool(), request));
      EXPECT_TRUE(ours) << label << ": " << (ours ? "" : ours.error().message);
      if (!ours) return walked;
      auto stmt = ref::search_page_sql(request);
      // No reference statement means that the request has nothing to look for, and the search must
      // then answer with an empty page.
      if (!stmt) {
        EXPECT_TRUE(ours->empty()) << label;
        return walked;
      }
      auto theirs = reference_rows(*stmt, limit);
      EXPECT_EQ(ours->size(), theirs.rows.size()) << label << " page " << page;
      for (std::size_t i = 0; i < std::min(ours->size(), theirs.rows.size()); ++i) {
        auto a = our_result((*ours)[i]);
        auto b = reference_result(theirs, i, single);
        // Stops at the first difference, since the rows after it would mostly repeat the same
        // fault.
        if (a != b) {
          ADD_FAILURE() << label << " page " << page << " row " << i << "\nours " << a.dump() << "\nreference "
                        << b.dump();
          return walked;
        }
      }
      walked += ours->size();
      // A short page is the last one. When the total is a multiple of the page size one more,
      // empty page is read: 194 conversations come as 97, 97 and 0.
      if (static_cast<std::int64_t>(ours->size()) < limit) return walked;
      const auto& last = ours->back();
      // Both sides go on from the last row of our page, so the reference is tested at the very
      // cursor a client would send. A missing date becomes an empty string, and the thread id is
      // joined to its account because the cursor covers several accounts.
      request.before_date = last.date.value_or("");
      request.before_thread_id = last.account_id + '\x01' + last.thread_id;
    }
    ADD_FAILURE() << label << ": walk did not end";
    return walked;
  }

  // Takes the number of conversations that `walk` reached, so the count is held against the
  // reference and against the pages themselves.
  void counts_and_targets(const SearchThreadRequest& request, std::size_t walked, const std::string& label) {
    auto count = run(search::count_search_threads(pool(), request));
    ASSERT_TRUE(count) << label;
    std::int64_t reference_count = 0;
    // Without a statement the expected count stays 0, and below the expected targets stay empty.
    if (auto stmt = ref::search_count_sql(request)) {
      auto rows = reference_rows(*stmt, -1);
      if (!rows.rows.empty()) reference_count = std::get<std::int64_t>(rows.rows[0][0]);
    }
    EXPECT_EQ(*count, reference_count) << label;
    EXPECT_EQ(*count, static_cast<std::int64_t>(walked)) << label;
    // Both target forms run on the same request: the matching messages, and the whole threads they
    // belong to.
    for (bool whole_thread : {false, true}) {
      search::SearchScopeInput input{search::SearchAccountScope::from(request), request.folder_id, request.query,
                                     request.filters.value_or(SearchFilters{}), request.server_match_ids};
      auto ours = run(search::resolve_search_targets(pool(), input, whole_thread));
      ASSERT_TRUE(ours) << label << ": " << (ours ? "" : ours.error());
      std::vector<search::SearchTarget> theirs;
      if (auto stmt = ref::search_targets_sql(request, whole_thread)) {
        auto rows = reference_rows(*stmt, -1);
        for (const auto& row : rows.rows) {
          auto text = [&](std::size_t i) -> std::optional<std::string> {
            if (auto* s = std::get_if<std::string>(&row[i])) return *s;
            return std::nullopt;
          };
          // The first three columns must hold text, as they are dereferenced; the next two may be
          // NULL, and the last is a flag stored as an integer.
          theirs.push_back({*text(0), *text(1), *text(2), text(3), text(4),
                            std::get<std::int64_t>(row[5]) != 0});
        }
      }
      EXPECT_EQ(ours->size(), theirs.size()) << label << " whole_thread " << whole_thread;
      // Compares the targets in order, so the same set in another order fails as well. The size
      // check before it makes a missing or extra target easy to tell from a changed one.
      EXPECT_TRUE(*ours == theirs) << label << " whole_thread " << whole_thread;
    }
  }
};

// The small page makes the cursor work: 200 conversations take three pages of 97, 97 and 6.
SearchThreadRequest make(std::string query, std::string account, std::optional<std::vector<std::string>> accounts = {},
                         std::optional<std::string> folder = {}) {
  SearchThreadRequest r;
  r.query = std::move(query);
  r.account_id = std::move(account);
  r.account_ids = std::move(accounts);
  r.folder_id = std::move(folder);
  r.limit = 97;
  return r;
}

std::vector<Case> cases(const testing::SeededMailbox& box) {
  const auto& imap = box.imap_account;
  const auto& gmail = box.gmail_account;
  const std::vector<std::string> both{imap, gmail};
  std::vector<Case> out;
  // Terms: long, short, quoted, index operators, Korean of two characters, address parts, mixed.
  for (const char* q : {"meeting", "MEETING report", "회의", "보고서", "회의록 meeting", "ab", "me", "e", "50%", "snake_c",
                        "_", "say \"hi\"", "\"hi\"", "OR", "NOT report", "meet*", "-review", "report OR invoice",
                        "alice", "corp.test", "minsu@kr.test", "Alice Kim", "<alice@corp.test>", "email", "name", "kr", "김민수",
                        "quarterly deadline", "  ", "zzzz-not-there"}) {
    // Each term runs over both accounts merged and then over one account alone, because the two
    // scopes take different forms of the request.
    out.push_back({fmt::format("merged '{}'", q), make(q, imap, both)});
    out.push_back({fmt::format("gmail '{}'", q), make(q, gmail)});
  }
  // Folder axes: one account's folders and merged roles, including the trash.
  for (const char* folder : {"i-inbox", "i-trash", "i-work", "i-drafts"})
    for (const char* q : {"report", "corp.test", "ab"})
      out.push_back({fmt::format("imap folder {} '{}'", folder, q), make(q, imap, {}, folder)});
  for (const char* q : {"회의", "meeting"}) out.push_back({fmt::format("gmail inbox '{}'", q), make(q, gmail, {}, "g-inbox")});
  {
    auto r = make("", imap, {}, "i-inbox");
    // The query is empty here, so the filter alone has to carry the search.
    r.filters = SearchFilters{};
    r.filters->read_status = search::ReadStatus::unread;
    out.push_back({"imap folder unread alone", r});
  }
  for (const char* role : {" INBOX ", "trash", "Sent", "junk"})
    out.push_back({fmt::format("merged role '{}' 'ab'", role), make("ab", imap, both, role)});
  // Each filter alone, with and without a query.
  auto filtered = [&](std::string label, std::string query, auto set) {
    // Starts from both accounts and sets one filter, so a failing label points at that filter or
    // at its mix with the term.
    auto r = make(query, imap, both);
    SearchFilters f;
    set(f);
    r.filters = f;
    out.push_back({std::move(label), std::move(r)});
  };
  filtered("date_after", "", [](SearchFilters& f) { f.date_after = "2025-03-10T00:00:00Z"; });
  filtered("date_before + term", "report", [](SearchFilters& f) { f.date_before = "2025-03-05 12:00:00"; });
  filtered("blank date", "report", [](SearchFilters& f) { f.date_before = " "; });
  filtered("has_attachments", "", [](SearchFilters& f) { f.has_attachments = true; });
  filtered("read", "ab", [](SearchFilters& f) { f.read_status = search::ReadStatus::read; });
  filtered("unread", "", [](SearchFilters& f) { f.read_status = search::ReadStatus::unread; });
  filtered("flagged", "", [](SearchFilters& f) { f.is_flagged = true; });
  filtered("to_me", "", [](SearchFilters& f) { f.to_me = true; });
  filtered("priority_high", "meeting", [](SearchFilters& f) { f.priority_high = true; });
  // One id is padded and one is empty, to compare how both sides clean a list.
  filtered("folder_ids", "", [](SearchFilters& f) { f.folder_ids = std::vector<std::string>{" i-work", "g-label", ""}; });
  filtered("folder_ids + term", "report",
           [](SearchFilters& f) { f.folder_ids = std::vector<std::string>{"i-work", "i-trash", "g-label"}; });
  filtered("folder_ids trash only", "",
           [](SearchFilters& f) { f.folder_ids = std::vector<std::string>{"i-trash", "g-trash"}; });
  filtered("from", "", [](SearchFilters& f) { f.from = std::vector<std::string>{" carol ", "minsu@"}; });
  filtered("from name part", "report", [](SearchFilters& f) { f.from = std::vector<std::string>{"Kim <"}; });
  filtered("to", "", [](SearchFilters& f) { f.to = std::vector<std::string>{"Dan Park", "100%"}; });
  // "email" is also a key in the stored address JSON, so this shows whether both sides treat keys
  // and values alike.
  filtered("to member name", "", [](SearchFilters& f) { f.to = std::vector<std::string>{"email"}; });
  filtered("subject", "", [](SearchFilters& f) { f.subject = " 회의 "; });
  filtered("subject blank", "ab", [](SearchFilters& f) { f.subject = "  "; });
  // Server match ids: found although their text does not hold the query; repeated and padded ids bind once.
  {
    auto r = make("zzzz-not-there", imap, both);
    auto conn = run(search_shared->pool->acquire());
    auto ids = db::query_texts(conn->get(), "SELECT id FROM messages ORDER BY id LIMIT 40");
    std::vector<std::string> server = *ids;
    // With this padded copy, a blank and an unknown id, the list has 43 entries for 40 real
    // messages.
    server.push_back(" " + server.front() + " ");
    server.emplace_back("  ");
    server.emplace_back("not-a-message");
    r.server_match_ids = server;
    out.push_back({"server ids only", r});
    r.query = "ab";
    out.push_back({"server ids with a short term", r});
  }
  return out;
}

// The unoptimised sanitizer build walks every fourth case: a few minutes instead of a quarter of an hour.
#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr std::size_t kSearchStride = 4;
#else
constexpr std::size_t kSearchStride = 1;
#endif

TEST_F(SearchDifferential, EveryQueryScopeAndFilterPagesCountsAndTargetsLikeTheReference) {
  std::size_t total = 0;
  auto all = cases(search_shared->box);
  // The stride skips cases but not steps: a case that is picked is walked, counted and resolved in
  // full.
  for (std::size_t i = 0; i < all.size(); i += kSearchStride) {
    auto& c = all[i];
    auto walked = walk(c.request, c.label);
    counts_and_targets(c.request, walked, c.label);
    total += walked;
  }
  // Keeps the test from passing on nothing, as two empty answers are equal too. The floor shrinks
  // with the stride: 5,000 conversations for all cases, 1,250 for every fourth.
  EXPECT_GT(total, 5'000u / kSearchStride);
}

}  // namespace
}  // namespace brimlet::test
