// The store's list statements against the literal reference statements on one seeded mailbox: every folder form,
// sort, filter and hidden-type choice, in both forms, walked page by page to its end; each page must be the same
// rows with the same columns in the same order, and the walk must reach every row of the whole scope.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <set>

#include "../db/db_test_support.h"
#include "db/sqlite.h"
#include "mail/search/targets.h"
#include "mail/storage/list_scope.h"
#include "support/list_reference.h"
#include "support/search_reference.h"
#include "support/seeded_mailbox.h"

namespace brimlet::test {
namespace {

using mail::models::HiddenThreadType;
using mail::models::ListFilter;
using mail::models::ListMessagesRequest;
using mail::models::ListSort;
using mail::models::ListSortDirection;
using mail::models::ListSortKey;
namespace lq = mail::storage::list_query;

// Members are destroyed in reverse order, so the connection goes before the pool it came from and
// the pool before the directory holding the database. Keep that order when adding a member.
struct Shared {
  TempDir dir;
  db::pool::PoolHandle pool;
  testing::SeededMailbox box;
  db::pool::PooledConnection conn;
};
// Set by SetUpTestSuite and null again after TearDownTestSuite. The tests of the suite share this
// one mailbox, so a test that wrote to it would change what the next one compares.
Shared* shared = nullptr;


// Turns a fetched value into the text a cursor carries. A double comes out with six decimals, so
// 2.5 becomes "2.500000". The last line relies on text being the one alternative left.
std::string show(const testing::reference::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return std::get<std::string>(v);
}

// Compares names exactly and returns the first match, or -1. The callers turn the result straight
// into an index, so they may ask only for a column the statement selects.
int column(const std::vector<std::string>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

// The sort value of a row as the cursor carries it.
std::optional<std::string> sort_value(db::Connection& conn, ListSortKey key, const std::vector<std::string>& columns,
                                      const std::vector<testing::reference::Value>& row, bool thread) {
  auto at = [&](std::string_view name) { return row[static_cast<std::size_t>(column(columns, name))]; };
  if (key == ListSortKey::date) {
    auto v = at(thread ? "latest_date" : "date");
    // A missing date travels as an empty string, not as the word "NULL" that show would give: the
    // cursor still has to say that the walk has reached the rows without a date.
    return std::holds_alternative<std::monostate>(v) ? std::string() : show(v);
  }
  if (key == ListSortKey::size) return show(at("size"));
  // Numbered parameters stand in for the column names, so SQLite evaluates the store's own key
  // expression on this row's values and the test needs no second version of the sender rules.
  // Parameters left unbound read as NULL.
  constexpr lq::SortColumns kBound{"?1", "?2", "?3", "?4", "?5"};
  auto stmt = conn.prepare("SELECT " + lq::key_expr(ListSortKey::from, kBound));
  auto bind = [&](int index, const testing::reference::Value& v) {
    // A missing name must reach the expression as a real NULL. Bound through show it would be the
    // text "NULL" and become a sender's name.
    if (std::holds_alternative<std::monostate>(v)) stmt->bind(index, db::Null{});
    else stmt->bind(index, show(v));
  };
  bind(3, at("from_name"));
  bind(4, at("from_addr"));
  EXPECT_TRUE(*stmt->step());
  return stmt->column_text(0);
}

// The mailbox is built once for the suite, because seeding 3000 messages for each test would be
// slow. One connection is held from set-up to tear-down and runs the statements of both sides.
class ListDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared();
    shared->pool = migrated_pool(shared->dir.path());
    shared->box = testing::seed_mailbox(shared->pool, {.messages = 3000});
    auto conn = run(shared->pool->acquire());
    ASSERT_TRUE(conn);
    shared->conn = std::move(*conn);
  }
  static void TearDownTestSuite() {
    // The connection goes back first, while the pool it belongs to still exists.
    shared->conn.release();
    delete shared;
    shared = nullptr;
  }

  db::Connection& conn() { return shared->conn.get(); }

  // Walks the scope page by page with both implementations; returns the number of rows walked.
  std::size_t walk(ListMessagesRequest request, bool thread, const std::string& label) {
    // The request is taken by value because the loop writes the cursor of the next page into it;
    // the caller's copy stays without a cursor and can be passed to whole afterwards.
    std::size_t walked = 0;
    const std::int64_t per_page = request.per_page;
    auto key = request.sort ? request.sort->key : ListSortKey::date;
    // The page limit is a stop for a cursor that does not advance. A walk normally ends at a page
    // shorter than per_page, so reaching the limit is reported as a failure.
    for (int page = 0; page < 10'000; ++page) {
      auto ours = mail::storage::list_scope_rows_sql(conn(), request, thread, false);
      auto theirs = testing::reference::list_scope_rows_sql(conn(), request, thread, false);
      // When the reference refuses a request, the store must refuse it with the same message. Such
      // a scope counts as zero rows, which is also what whole returns for it.
      if (!theirs) {
        EXPECT_FALSE(ours) << label;
        if (ours) return walked;
        EXPECT_EQ(ours.error().message, theirs.error()) << label;
        return walked;
      }
      EXPECT_TRUE(ours) << label << ": " << (ours ? "" : ours.error().message);
      if (!ours) return walked;
      EXPECT_EQ(ours->has_value(), theirs->has_value()) << label;
      // A statement may be absent without an error, for a scope that has no folder to read. Both
      // sides must agree on that, and the walk ends with nothing to fetch.
      if (!ours->has_value() || !theirs->has_value()) return walked;
      auto our_rows = (*ours)->fetch_all_in(conn(), per_page);
      auto their_rows = testing::reference::fetch(conn(), **theirs, per_page);
      EXPECT_TRUE(our_rows) << label << ": " << (our_rows ? "" : our_rows.error());
      EXPECT_TRUE(their_rows) << label << ": " << (their_rows ? "" : their_rows.error());
      if (!our_rows || !their_rows) return walked;
      EXPECT_EQ(our_rows->columns, their_rows->columns) << label;
      // The walk stops at the first page that differs: the next cursor is built from our last row,
      // so later pages would only repeat the same difference.
      if (our_rows->rows != their_rows->rows) {
        ADD_FAILURE() << label << " page " << page << ": ours " << our_rows->rows.size() << " rows, reference "
                      << their_rows->rows.size();
        return walked;
      }
      walked += our_rows->rows.size();
      // A short page is the end. A scope of exactly 74 rows at 37 per page takes three fetches, of
      // 37, 37 and 0 rows, and the empty one returns here before back() is called on it.
      if (static_cast<std::int64_t>(our_rows->rows.size()) < per_page) return walked;
      const auto& last = our_rows->rows.back();
      // The cursor's id is the message's own in the message form and the id of the conversation's
      // latest message in the other form.
      auto id = last[static_cast<std::size_t>(column(our_rows->columns, thread ? "latest_message_id" : "id"))];
      request.before_message_id = show(id);
      auto value = sort_value(conn(), key, our_rows->columns, last, thread);
      // The request has two cursor fields: a date goes into before_date, a sender or size key into
      // before_sort_key.
      if (key == ListSortKey::date) request.before_date = value;
      else request.before_sort_key = value;
    }
    ADD_FAILURE() << label << ": walk did not end";
    return walked;
  }

  // The whole scope in one statement (no cursor, no limit), from both implementations.
  std::size_t whole(const ListMessagesRequest& request, bool thread, const std::string& label) {
    auto ours = mail::storage::list_scope_rows_sql(conn(), request, thread, true);
    auto theirs = testing::reference::list_scope_rows_sql(conn(), request, thread, true);
    // If either side has no statement, all that is left to compare is whether both refused or both
    // accepted; walk has already compared the messages. Zero matches what walk returns for such a
    // scope.
    if (!theirs || !ours || !ours->has_value() || !theirs->has_value()) {
      EXPECT_EQ(ours.has_value(), theirs.has_value()) << label;
      return 0;
    }
    auto a = (*ours)->fetch_all_in(conn(), -1);
    auto b = testing::reference::fetch(conn(), **theirs, -1);
    EXPECT_TRUE(a && b) << label;
    if (!a || !b) return 0;
    EXPECT_TRUE(a->rows == b->rows) << label << ": whole scope differs";
    // The count of the scope, however it is computed, is the number of rows of the reference's whole scope.
    auto counted = mail::storage::list_scope_count_sql(conn(), request, thread);
    EXPECT_TRUE(counted && *counted) << label;
    if (counted && *counted) {
      auto n = (*counted)->fetch_all_in(conn(), -1);
      EXPECT_TRUE(n && n->rows.size() == 1) << label;
      if (n && n->rows.size() == 1) {
        EXPECT_EQ(std::get<std::int64_t>(n->rows[0][0]), static_cast<std::int64_t>(b->rows.size())) << label;
      }
    }
    if (thread) targets(request, **theirs, label);
    return a->rows.size();
  }

  // Conversation targets of the whole scope, both expansions, against the reference's wrapper.
  void targets(const ListMessagesRequest& request, const testing::reference::Stmt& whole_scope,
               const std::string& label) {
    // With and without the expansion to the whole thread, the store's resolver runs on the pool
    // while the reference wraps its own whole-scope statement.
    for (bool whole_thread : {false, true}) {
      auto ours = run(mail::search::resolve_list_targets(shared->pool, request, true, whole_thread));
      ASSERT_TRUE(ours) << label;
      auto theirs = testing::reference::fetch(
          conn(), testing::reference::list_conversation_targets_sql(whole_scope, whole_thread), -1);
      ASSERT_TRUE(theirs) << label << ": " << theirs.error();
      std::vector<mail::search::SearchTarget> expected;
      std::set<std::string> seen;
      for (const auto& row : theirs->rows) {
        auto text = [&](std::size_t i) -> std::optional<std::string> {
          if (auto* v = std::get_if<std::string>(&row[i])) return *v;
          return std::nullopt;
        };
        // The reference may return the same first column more than once. Its first row wins and
        // later ones are dropped, and since the vectors are compared element by element, the order
        // of first appearance counts too.
        if (!seen.insert(*text(0)).second) continue;
        expected.push_back({*text(0), *text(1), *text(2), text(3), text(4), std::get<std::int64_t>(row[5]) != 0});
      }
      EXPECT_TRUE(*ours == expected) << label << " whole_thread " << whole_thread << ": " << ours->size() << " vs "
                                     << expected.size();
    }
  }

  // Picks up to four messages that are already read in the folder. Passed as retained ids next to
  // the unread filter, they are rows the filter alone would drop. An id without bridge rows gives
  // an empty list.
  std::vector<std::string> some_read_ids(const std::string& folder) {
    auto ids = db::query_texts(conn(),
                               "SELECT mb.message_id FROM message_bridge mb WHERE mb.folder_id = ? AND mb.is_read = 1 "
                               "ORDER BY mb.message_id LIMIT 4",
                               folder);
    return ids ? *ids : std::vector<std::string>{};
  }
};

// The unoptimised sanitizer build walks every fifth combination: the stride is prime to each dimension's size, so
// every scope, sort, direction, filter and hidden set is still walked. The release build walks them all.
#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr std::size_t kStride = 5;
#else
constexpr std::size_t kStride = 1;
#endif

struct Scope {
  std::string label;
  ListMessagesRequest request;
};

std::vector<Scope> scopes(const testing::SeededMailbox& box) {
  std::vector<Scope> out;
  for (const auto& folder : box.folders) {
    ListMessagesRequest r;
    r.folder_id = folder.id;
    out.push_back({"folder " + folder.id, r});
  }
  std::vector<std::string> both{box.imap_account, box.gmail_account};
  // The roles are spelled with blanks and capitals in places, so the store's matching of role
  // names is compared with the reference's as well.
  for (auto role : {" INBOX ", "sent", "drafts", "Trash", "junk", "archive"}) {
    ListMessagesRequest r;
    r.folder_id = role;
    r.account_ids = both;
    out.push_back({fmt::format("unified '{}'", role), r});
  }
  for (auto id : {"virtual:unread", "virtual:flagged"}) {
    ListMessagesRequest r;
    r.folder_id = id;
    r.account_ids = both;
    out.push_back({fmt::format("{} both", id), r});
    // The request is reused after its copy was stored. The list is emptied so that the single
    // account_id decides the scope.
    r.account_ids = std::vector<std::string>{};
    r.account_id = box.gmail_account;
    out.push_back({fmt::format("{} gmail", id), r});
  }
  return out;
}

// The names are more than labels: the tests compare them with "none" and "unread" to choose hidden
// sets, categories and retained ids, so a renamed set silently loses that treatment.
std::vector<std::pair<std::string, std::vector<ListFilter>>> filter_sets() {
  return {{"none", {}},
          {"unread", {ListFilter::unread}},
          {"toMe", {ListFilter::to_me}},
          {"importance", {ListFilter::importance}},
          {"attachment", {ListFilter::attachment}},
          {"unread+toMe+attachment", {ListFilter::unread, ListFilter::to_me, ListFilter::attachment}}};
}

TEST_F(ListDifferential, MessageFormEveryScopeSortAndFilterWalksLikeTheReference) {
  std::size_t total = 0;
  std::size_t combination = 0;
  for (auto scope : scopes(shared->box)) {
    for (auto key : {ListSortKey::date, ListSortKey::from, ListSortKey::size}) {
      for (auto dir : {ListSortDirection::desc, ListSortDirection::asc}) {
        for (const auto& [name, filters] : filter_sets()) {
          // The counter advances for skipped combinations too. A scope has 3 keys × 2 directions ×
          // 6 filter sets = 36 of them, so with a stride of 5 the first scope starts at its
          // combination 0 and the second at its combination 4 (number 40 overall).
          if (combination++ % kStride != 0) continue;
          auto r = scope.request;
          r.per_page = 37;
          r.sort = ListSort{key, dir};
          r.filters = filters;
          // No folder has the id "virtual:unread", so its retained ids are borrowed from a real
          // inbox.
          if (name == "unread") r.retain_ids = some_read_ids(r.folder_id == "virtual:unread" ? "i-inbox" : r.folder_id);
          auto label = fmt::format("{} sort {}/{} filter {}", scope.label, mail::models::log_name(key),
                                   mail::models::log_name(dir), name);
          auto walked = walk(r, false, label);
          // Pages that each match could still skip or repeat rows at their borders in both
          // implementations alike; the total of the walk must therefore equal the size of the
          // scope read in one go.
          EXPECT_EQ(walked, whole(r, false, label)) << label;
          total += walked;
        }
      }
    }
  }
  // A floor against a mailbox or scope list that yields next to nothing, where all comparisons
  // would hold trivially. With a stride of 5 it is 2,000 rows.
  EXPECT_GT(total, 10'000u / kStride);
}

TEST_F(ListDifferential, ConversationFormEveryScopeSortFilterAndHiddenTypesWalksLikeTheReference) {
  std::size_t total = 0;
  std::size_t combination = 0;
  using Hidden = std::optional<std::vector<HiddenThreadType>>;
  // An absent list and an empty one are different requests, and the last set names trash twice to
  // cover duplicates.
  const std::vector<std::pair<std::string, Hidden>> hidden_sets{
      {"absent", std::nullopt},
      {"empty", std::vector<HiddenThreadType>{}},
      {"sent", std::vector<HiddenThreadType>{HiddenThreadType::sent}},
      {"trash,sent,trash,junk",
       std::vector<HiddenThreadType>{HiddenThreadType::trash, HiddenThreadType::sent, HiddenThreadType::trash,
                                     HiddenThreadType::junk}}};
  for (auto scope : scopes(shared->box)) {
    for (auto key : {ListSortKey::date, ListSortKey::from, ListSortKey::size}) {
      for (auto dir : {ListSortDirection::desc, ListSortDirection::asc}) {
        for (const auto& [name, filters] : filter_sets()) {
          for (const auto& [hidden_name, hidden] : hidden_sets) {
            // Hidden types change only the marks; every sort and filter is walked with two of them.
            if (hidden_name != "absent" && hidden_name != "sent" && (key != ListSortKey::date || name != "none"))
              continue;
            // This comes after the skip above, so the counter runs over the combinations that are
            // kept: 36 with each of two hidden sets and 2 with each of the other two, 76 per
            // scope, which 5 does not divide.
            if (combination++ % kStride != 0) continue;
            auto r = scope.request;
            r.per_page = 97;
            r.sort = ListSort{key, dir};
            r.filters = filters;
            r.hidden_thread_types = hidden;
            if (name == "unread") r.retain_ids = some_read_ids(r.folder_id);
            // Categories are added to a single scope, without filters, so their effect is compared
            // apart from that of the filters.
            if (scope.label == "folder g-inbox" && name == "none") r.gmail_categories = std::vector<std::int64_t>{2, 3};
            auto label = fmt::format("{} conversations sort {}/{} filter {} hidden {}", scope.label,
                                     mail::models::log_name(key), mail::models::log_name(dir), name, hidden_name);
            auto walked = walk(r, true, label);
            EXPECT_EQ(walked, whole(r, true, label)) << label;
            total += walked;
          }
        }
      }
    }
  }
  EXPECT_GT(total, 5'000u / kStride);
}

}  // namespace
}  // namespace brimlet::test
