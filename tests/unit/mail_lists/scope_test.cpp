// The dispatcher, the folder and attachment listings and the preview-sweep targets on a real encrypted database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../mail/mail_fixture.h"
#include "mail/storage/attachment_list.h"
#include "mail/storage/folders.h"
#include "mail/storage/conversation_display.h"
#include "mail/storage/conversation_page.h"
#include "mail/storage/list_scope.h"
#include "mail/storage/message_lists.h"
#include "mail/storage/preview_sweep.h"

namespace brimlet::test {
namespace {

using mail::models::ListFilter;
using mail::models::ListMessagesRequest;
namespace storage = mail::storage;

// The tests work at two levels: dispatch builds a statement without running it, for refusals and
// SQL text, and page_ids runs the listing and shows which rows come back and from which folder.
class ListScope : public MailStoreTest {
 protected:
  // A message with bridge rows in the given folders (uid = position + 1).
  void message(const std::string& id, const std::string& account, std::vector<std::string> folders,
               const std::string& date = "2025-01-01T00:00:00+00:00", int is_read = 0, int is_flagged = 0) {
    // The id doubles as the thread id, so each message is a conversation of its own. An empty date
    // is stored as NULL, not as an empty string.
    exec(pool, fmt::format("INSERT INTO messages (id, account_id, thread_id, date, is_read, created_at, updated_at) "
                           "VALUES ('{0}', '{1}', '{0}', {2}, {3}, 'c', 'u')",
                           id, account, date.empty() ? "NULL" : "'" + date + "'", is_read));
    // The value stored is the number of bridge rows already present plus this counter, so uids
    // have gaps: on an empty table a message in two folders gets 1 and then 1 + 2 = 3. Tests
    // should not rely on particular values.
    int uid = 1;
    for (const auto& folder : folders)
      exec(pool, fmt::format("INSERT INTO message_bridge (message_id, folder_id, uid, is_read, is_flagged) VALUES "
                             "('{}', '{}', (SELECT COUNT(*) + {} FROM message_bridge), {}, {})",
                             id, folder, uid++, is_read, is_flagged));
  }

  // The three outcomes stay apart: an error is a refusal, an empty optional is a scope with
  // nothing to read, and a statement is ready to run. The connection is given back on return, so
  // callers run the statement on one they acquire themselves.
  std::expected<std::optional<storage::list_query::RowsStmt>, error::IpcError> dispatch(
      const ListMessagesRequest& request, bool thread, bool whole = false) {
    auto conn = run(pool->acquire());
    // Failing to get a connection throws, so that it cannot pass for a refusal the test expects.
    if (!conn) throw std::runtime_error(conn.error().text());
    return storage::list_scope_rows_sql(conn->get(), request, thread, whole);
  }

  // Each entry reads "message@folder", with "-" for a row without a folder, in page order. One
  // comparison therefore checks the rows, their order and the folder each was listed from.
  std::vector<std::string> page_ids(const ListMessagesRequest& request, std::int64_t limit = 100) {
    auto messages = run(storage::list_messages_for_request(pool, request, limit));
    if (!messages) throw std::runtime_error(messages.error().message);
    std::vector<std::string> out;
    for (const auto& m : *messages) out.push_back(m.id + "@" + m.folder_id.value_or("-"));
    return out;
  }
};

// Leaves the accounts unset: a plain folder needs none, while unified and virtual scopes must be
// given account_ids or account_id by the test.
ListMessagesRequest request(std::string folder) {
  ListMessagesRequest r;
  r.folder_id = std::move(folder);
  r.per_page = 50;
  return r;
}

TEST_F(ListScope, RefusalsCarryTheirKeys) {
  struct Case {
    ListMessagesRequest request;
    bool thread;
    const char* key;
  };
  auto virtual_both = request("virtual:unread");
  virtual_both.account_ids = std::vector<std::string>{"acc", "gacc"};
  // An empty account list and no account_id leave a virtual mailbox without any account to read.
  auto virtual_none = request("virtual:flagged");
  virtual_none.account_ids = std::vector<std::string>{};
  // The name of a virtual mailbox is matched with its case. "virtual:Unread" is taken for a folder
  // role, and with an account list that role cannot be merged.
  auto odd_case = request("virtual:Unread");
  odd_case.account_ids = std::vector<std::string>{"acc"};
  auto plain = request("inbox");
  plain.account_ids = std::vector<std::string>{"acc"};
  // The id set by request is replaced: an ordinary folder id together with an account list is
  // refused as well, since such a list asks for a role shared by the accounts.
  plain.folder_id = "some-folder";
  const Case cases[] = {
      {virtual_both, true, "error.mail.virtual_mailbox_thread_unsupported"},
      {virtual_none, false, "error.mail.virtual_mailbox_requires_account"},
      {odd_case, false, "error.mail.unified_folder_not_mergeable"},
      {plain, true, "error.mail.unified_folder_not_mergeable"},
  };
  for (const auto& c : cases)
    for (bool whole : {false, true}) {
      // A refusal must not depend on whether a page or the whole scope is asked for.
      auto out = dispatch(c.request, c.thread, whole);
      ASSERT_FALSE(out) << c.key;
      EXPECT_EQ(out.error().code, error::ErrorCode::validation);
      EXPECT_EQ(out.error().message, c.key);
      EXPECT_FALSE(out.error().detail);
    }
}

TEST_F(ListScope, EmptyScopesAndPlainFolderIds) {
  // The role is valid but the account has no folder with it. That is an empty result, not an
  // error, so the outer value is present and the inner one is not.
  auto role = request("junk");
  role.account_ids = std::vector<std::string>{"acc"};
  auto none = dispatch(role, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  message("m1", "acc", {"inbox"});
  auto empty_ids = request("inbox");  // an empty account list is no unified list: "inbox" is the folder id here
  empty_ids.account_ids = std::vector<std::string>{};
  EXPECT_EQ(page_ids(empty_ids), std::vector<std::string>{"m1@inbox"});
  // Blanks and capitals around a role are ignored. Message g1 is dated a month after m1, so the
  // merged list has to interleave the accounts by date instead of listing one folder after the
  // other.
  auto unified = request(" INBOX ");
  unified.account_ids = std::vector<std::string>{"acc", "gacc"};
  message("g1", "gacc", {"ginbox"}, "2025-02-01T00:00:00+00:00");
  EXPECT_EQ(page_ids(unified), (std::vector<std::string>{"g1@ginbox", "m1@inbox"}));
}

TEST_F(ListScope, VirtualMailboxListsEachMessageOnceFromItsPreferredFolder) {
  add_folder("label", "acc", "Label");
  add_folder("all", "acc", "All", "all_mail");
  add_folder("sent", "acc", "Sent", "sent");
  // The less preferred folder is written first, so that taking whichever row comes first would
  // give the wrong answer. The inbox wins over a label, a label wins over all mail, and a message
  // found only in the sent folder is left out.
  message("in-inbox", "acc", {"label", "inbox"}, "2025-01-03T00:00:00+00:00", 0, 1);
  message("in-label", "acc", {"all", "label"}, "2025-01-02T00:00:00+00:00", 0, 1);
  message("only-sent", "acc", {"sent"}, "2025-01-01T00:00:00+00:00", 0, 1);
  auto flagged = request("virtual:flagged");
  flagged.account_id = "acc";
  EXPECT_EQ(page_ids(flagged), (std::vector<std::string>{"in-inbox@inbox", "in-label@label"}));
  auto conn = run(pool->acquire());
  EXPECT_EQ(*storage::virtual_mailbox::count_virtual_messages(conn->get(), "acc", storage::VirtualMailboxKind::flagged),
            2);
  // A retained message stays although read; once its bridge is marked deleted it is gone.
  message("read", "acc", {"inbox"}, "2025-01-04T00:00:00+00:00", 1, 0);
  auto unread = request("virtual:unread");
  unread.account_id = "acc";
  unread.retain_ids = std::vector<std::string>{"read"};
  // The retained message is the newest, so it leads the page. After its bridge row is marked
  // deleted the first row is another one; the two unread messages above keep the page from being
  // empty.
  EXPECT_EQ(page_ids(unread).front(), "read@inbox");
  exec(pool, "UPDATE message_bridge SET is_deleted = 1 WHERE message_id = 'read'");
  EXPECT_NE(page_ids(unread).front(), "read@inbox");
  // The count reads no message rows: it relies on a message's deletion taking its folder rows along.
  exec(pool, "DELETE FROM messages WHERE id = 'in-label'");
  // One flagged message is left in a counted folder: in-label is deleted and only-sent was not
  // counted before either.
  EXPECT_EQ(*storage::virtual_mailbox::count_virtual_messages(conn->get(), "acc", storage::VirtualMailboxKind::flagged),
            1);
}

// Up to 64 folders the page is a union with one branch per folder; from the 65th on it is a single
// statement. The two sides of that limit are told apart by the SQL text, so nothing is fetched
// here.
TEST_F(ListScope, UnionsStopAtSixtyFourFolders) {
  std::vector<std::string> accounts;
  for (int i = 0; i < 65; ++i) {
    // Each account gets exactly one inbox, so the number of accounts passed is the number of
    // folders merged.
    auto account = fmt::format("u{:02}", i);
    exec(pool, fmt::format("INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('{0}', "
                           "'{0}@x.test', '{0}', 'c', 'u')",
                           account));
    add_folder(account + "-in", account, "INBOX", "inbox");
    accounts.push_back(account);
  }
  auto unified = request("inbox");
  unified.account_ids = std::vector<std::string>(accounts.begin(), accounts.begin() + 64);
  EXPECT_NE((*dispatch(unified, false))->sql.find("UNION ALL"), std::string::npos);
  unified.account_ids = accounts;
  EXPECT_EQ((*dispatch(unified, false))->sql.find("UNION ALL"), std::string::npos);

  auto virt = request("virtual:unread");
  virt.account_ids = std::vector<std::string>(accounts.begin(), accounts.begin() + 64);
  EXPECT_NE((*dispatch(virt, false))->sql.find("UNION ALL"), std::string::npos);
  EXPECT_EQ((*dispatch(virt, false, true))->sql.find("UNION ALL"), std::string::npos);  // whole scopes: one statement
  // The virtual mailbox keeps the same limit as the unified inbox, so a change to one needs this
  // half of the test too.
  virt.account_ids = accounts;
  EXPECT_EQ((*dispatch(virt, false))->sql.find("UNION ALL"), std::string::npos);
}

TEST_F(ListScope, LongIdListsStayOneVariable) {
  message("kept", "acc", {"inbox"}, "2025-01-01T00:00:00+00:00", 1);
  message("unread", "acc", {"inbox"}, "2025-01-02T00:00:00+00:00", 0);
  std::vector<std::string> retained;
  // With 40,001 ids, one variable per id would exceed SQLite's default limit of 32,766 variables
  // in a statement. The list has to travel as one bound value.
  for (int i = 0; i < 40'000; ++i) retained.push_back(fmt::format("id-{}", i));
  retained.push_back("kept");
  for (const char* folder : {"inbox", "virtual:unread"}) {
    auto r = request(folder);
    r.account_id = "acc";
    r.filters = std::vector<ListFilter>{ListFilter::unread};
    r.retain_ids = retained;
    // One message passes the unread filter and the other is read but retained. The 40,000 ids that
    // match nothing must neither fail nor add rows.
    EXPECT_EQ(page_ids(r).size(), 2u) << folder;
    auto stmt = dispatch(r, std::string(folder) == "inbox", true);
    ASSERT_TRUE(stmt && *stmt) << folder;
    // The whole-scope statement is run and not just built, because a statement with too many
    // variables fails only once SQLite prepares it.
    auto conn = run(pool->acquire());
    auto rows = (*stmt)->fetch_all_in(conn->get(), -1);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
  }
  auto unified = request("inbox");
  // The same list now serves as account ids, none of which exists, followed by the real account.
  // Its inbox holds both messages, and without a filter both are listed.
  unified.account_ids = std::vector<std::string>(retained.begin(), retained.end());
  unified.account_ids->push_back("acc");
  EXPECT_EQ(page_ids(unified).size(), 2u);
}

TEST_F(ListScope, MissingDatesSortLastDescendingAndStayReachable) {
  message("a", "acc", {"inbox"}, "");
  message("b", "acc", {"inbox"}, "");
  message("c", "acc", {"inbox"}, "2025-01-01T00:00:00+00:00");
  auto r = request("inbox");
  // Among messages without a date the higher id comes first, as b before a.
  EXPECT_EQ(page_ids(r), (std::vector<std::string>{"c@inbox", "b@inbox", "a@inbox"}));
  // The empty date places the cursor among the undated rows, and the id then gives the position:
  // after b only a is left. If an empty date were read as no cursor, the page would start again at
  // c.
  r.before_date = "";
  r.before_message_id = "b";
  EXPECT_EQ(page_ids(r), (std::vector<std::string>{"a@inbox"}));
}

TEST_F(ListScope, HotStatementsUseTheirIndexes) {
  auto conn = run(pool->acquire());
  // Returns SQLite's own description of how it would run a statement, one step per line, without
  // running it. The checks below search that text, so they depend on index names, table aliases
  // and SQLite's wording.
  auto plan = [&](const std::string& sql, const std::vector<std::string>& binds) {
    auto stmt = conn->get().prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << sql;
    // SQLite numbers parameters from 1.
    for (std::size_t i = 0; i < binds.size(); ++i) stmt->bind(static_cast<int>(i + 1), binds[i]);
    std::string out;
    while (*stmt->step()) out += stmt->column_text(3) + "\n";
    return out;
  };
  storage::list_query::ListQuery query;
  auto folder = storage::list_messages_stmt("inbox", {}, storage::list_query::PageCursor{"d", "m"}, query);
  auto folder_plan = plan(folder.sql, {"inbox", "d", "d", "m", "d", "50"});
  // The range on the indexed expression matters as much as the index name: with folder_id alone
  // each page would read the folder again from its start up to the cursor.
  EXPECT_NE(folder_plan.find("SEARCH mb USING INDEX idx_bridge_sort (folder_id=? AND <expr><?)"), std::string::npos)
      << folder_plan;
  // SQLite reports a separate sorting step as a temporary B-tree. Its absence shows that the rows
  // leave the index in page order, so the limit can stop the read early.
  EXPECT_EQ(folder_plan.find("TEMP B-TREE"), std::string::npos) << folder_plan;

  // Sorted by sender or size, a page seeks the stored key's index from its cursor, either way, and sorts nothing.
  struct Sorted {
    storage::list_query::ListSortKey key;
    storage::list_query::ListSortDirection direction;
    const char* seek;
  };
  using storage::list_query::ListSortDirection;
  using storage::list_query::ListSortKey;
  for (const auto& c : {Sorted{ListSortKey::from, ListSortDirection::asc, "idx_bridge_sort_from (folder_id=? AND sort_from>?)"},
                        Sorted{ListSortKey::from, ListSortDirection::desc, "idx_bridge_sort_from (folder_id=? AND sort_from<?)"},
                        Sorted{ListSortKey::size, ListSortDirection::asc, "idx_bridge_sort_size (folder_id=? AND sort_size>?)"},
                        Sorted{ListSortKey::size, ListSortDirection::desc, "idx_bridge_sort_size (folder_id=? AND sort_size<?)"}}) {
    storage::list_query::ListQuery sorted;
    sorted.key = c.key;
    sorted.direction = c.direction;
    // The first page has no cursor and hence no range to seek, so for it only the name of the
    // index is expected; with a cursor the whole seek must appear, ascending with > and descending
    // with <.
    for (bool with_cursor : {false, true}) {
      std::optional<storage::list_query::PageCursor> cursor;
      if (with_cursor) cursor = storage::list_query::PageCursor{"5", "m"};
      auto stmt = storage::list_messages_stmt("inbox", {}, cursor, sorted);
      auto sorted_plan = with_cursor ? plan(stmt.sql, {"inbox", "5", "5", "m", "5", "50"}) : plan(stmt.sql, {"inbox", "50"});
      // The index name is the part before the first blank, for example "idx_bridge_sort_from".
      auto index = std::string(c.seek).substr(0, std::string(c.seek).find(' '));
      EXPECT_NE(sorted_plan.find(with_cursor ? std::string("SEARCH mb USING INDEX ") + c.seek : "USING INDEX " + index),
                std::string::npos)
          << sorted_plan;
      EXPECT_EQ(sorted_plan.find("TEMP B-TREE"), std::string::npos) << sorted_plan;
    }
  }

  std::vector<std::string> two{"inbox", "archive"};
  auto merged = storage::unified::list_messages_merged_by_date_stmt(two, std::nullopt, query);
  // Each folder is bound with its own limit before the limit of the merged page: two folders of at
  // most 50 rows leave up to 100 candidates for a page of 50.
  auto merged_plan = plan(merged.sql, {"inbox", "50", "archive", "50", "50"});
  EXPECT_NE(merged_plan.find("idx_bridge_sort"), std::string::npos) << merged_plan;

  // The flagged mailbox walks only each folder's flagged rows that are not deleted, in page order, and so does its
  // count (the rows it counts are few); with retained ids (kept whatever their flag) the page walks the whole folder
  // and the count keeps the page's statement.
  auto flagged = storage::virtual_mailbox::list_virtual_messages_by_date_stmt(two, storage::VirtualMailboxKind::flagged,
                                                                              std::nullopt, {}, query);
  mail::models::ListMessagesRequest flagged_scope;
  flagged_scope.folder_id = "virtual:flagged";
  flagged_scope.account_ids = std::vector<std::string>{"acc", "other"};
  auto flagged_count = storage::list_scope_count_sql(conn->get(), flagged_scope, false);
  ASSERT_TRUE(flagged_count && *flagged_count);
  auto flagged_plans = [&] {
    // The page and the count are planned together so that one number covers both. The count
    // receives its accounts as a single JSON text.
    return plan(flagged.sql, {"inbox", "50", "archive", "50", "50"}) +
           plan((*flagged_count)->sql, {"[\"acc\",\"other\"]"});
  };
  auto walks_flagged_index = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("INDEX idx_bridge_flagged_sort"); at != std::string::npos;
         at = text.find("INDEX idx_bridge_flagged_sort", at + 1))
      ++n;
    return n;
  };
  auto flagged_plan = flagged_plans();
  // Two branches of the page, one per folder, and one step of the count make three.
  EXPECT_EQ(walks_flagged_index(flagged_plan), 3u) << flagged_plan;
  // Statistics that make each folder's flagged rows look like the whole table and the other indexes selective, as
  // a store's sampled statistics may: the plans keep the index all the same.
  ASSERT_TRUE(conn->get().exec("ANALYZE"));
  // A stat text starts with the number of rows, followed by the average number of rows sharing
  // each longer prefix of the index. The flagged index thus claims that a prefix matches the whole
  // million, the others that it matches two rows or one. The final ANALYZE sqlite_schema makes
  // this connection load the altered figures.
  ASSERT_TRUE(conn->get().exec(
      "DELETE FROM sqlite_stat1; INSERT INTO sqlite_stat1 (tbl, idx, stat) SELECT 'message_bridge', name, CASE name "
      "WHEN 'idx_bridge_flagged_sort' THEN '1000000 1000000 1000000 1000000' ELSE '1000000 2 1 1' END FROM "
      "sqlite_schema WHERE type = 'index' AND tbl_name = 'message_bridge'; ANALYZE sqlite_schema"));
  flagged_plan = flagged_plans();
  // The invented figures are removed before the next check, or the plans examined further down on
  // this connection would be chosen by them.
  ASSERT_TRUE(conn->get().exec("DELETE FROM sqlite_stat1; ANALYZE sqlite_schema"));
  EXPECT_EQ(walks_flagged_index(flagged_plan), 3u) << flagged_plan;
  std::vector<std::string> kept{"m"};
  auto retained = storage::virtual_mailbox::list_virtual_messages_by_date_stmt(
      two, storage::VirtualMailboxKind::flagged, std::nullopt, kept, query);
  auto retained_plan = plan(retained.sql, {"inbox", "[\"m\"]", "50", "archive", "[\"m\"]", "50", "50"});
  // A retained message may have no flag, so an index of flagged rows cannot supply it. Here the
  // absence of the index is the correct plan.
  EXPECT_EQ(retained_plan.find("idx_bridge_flagged_sort"), std::string::npos) << retained_plan;
  flagged_scope.retain_ids = kept;
  auto retained_count = storage::list_scope_count_sql(conn->get(), flagged_scope, false);
  ASSERT_TRUE(retained_count && *retained_count);
  EXPECT_EQ((*retained_count)->sql.find("idx_bridge_flagged_sort"), std::string::npos) << (*retained_count)->sql;

  // A folder's count, unfiltered or unread only, reads the folder's rows from an index and never the messages.
  for (bool unread : {false, true}) {
    mail::models::ListMessagesRequest folder_scope;
    folder_scope.folder_id = "inbox";
    if (unread) folder_scope.filters = std::vector<ListFilter>{ListFilter::unread};
    auto folder_count = storage::list_scope_count_sql(conn->get(), folder_scope, false);
    ASSERT_TRUE(folder_count && *folder_count);
    auto count_plan = plan((*folder_count)->sql, {"inbox"});
    EXPECT_NE(count_plan.find("SEARCH mb USING"), std::string::npos) << count_plan;
    // The blanks around the alias keep the search from matching "mb" or a letter within an index
    // name; a step that reads the messages table would show it as a word of its own.
    EXPECT_EQ(count_plan.find(" m "), std::string::npos) << count_plan;
  }

  // A conversation page walks the folder's sort index from the cursor (sought through the redundant bound) and
  // sorts only its own page rows; a thread is looked up through its index for the newer-message test.
  auto conversations =
      storage::conversation_page_stmt(storage::conversation_page_sql("conv.folder_id = ?", "", true, query),
                                      std::vector<std::string>{"inbox"}, storage::list_query::PageCursor{"d", "m"}, {},
                                      query);
  auto conversation_plan = plan(conversations.sql, {"inbox", "d", "d", "m", "d", "50"});
  EXPECT_NE(conversation_plan.find("SEARCH mb USING INDEX idx_bridge_sort (folder_id=? AND <expr><?)"),
            std::string::npos)
      << conversation_plan;
  // Looking for a newer message in the thread happens for each row the page considers, so it has
  // to be a seek by thread and not a scan of the messages.
  EXPECT_NE(conversation_plan.find("SEARCH t USING INDEX idx_messages_thread (thread_id=?)"), std::string::npos)
      << conversation_plan;
  // Counts the sorting steps in a plan instead of testing for one, because the conversation page
  // is allowed exactly one.
  auto sorts = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("TEMP B-TREE"); at != std::string::npos; at = text.find("TEMP B-TREE", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(sorts(conversation_plan), 1u) << conversation_plan;

  // A folder's unfiltered conversation count walks the folder's (folder, thread) index in order: it neither reads
  // a message nor sorts the threads to tell them apart.
  mail::models::ListMessagesRequest whole;
  whole.folder_id = "inbox";
  whole.per_page = 50;
  auto count = storage::list_scope_count_sql(conn->get(), whole, true);
  ASSERT_TRUE(count && *count);
  auto count_plan = plan((*count)->sql, {"inbox"});
  // COVERING means that the index holds all the columns the count needs, so not even the bridge
  // rows are read.
  EXPECT_NE(count_plan.find("SEARCH mb USING COVERING INDEX idx_bridge_thread (folder_id=?)"), std::string::npos)
      << count_plan;
  EXPECT_EQ(count_plan.find(" m "), std::string::npos) << count_plan;
  // The threads leave the index in order, so equal ones are neighbours and can be counted once
  // without a temporary table to remember them.
  EXPECT_EQ(count_plan.find("TEMP B-TREE"), std::string::npos) << count_plan;

  // The page's display reads its threads through the thread index, then each message's memberships by key.
  auto display_plan = plan(std::string(storage::conversation_display_sql()), {"[\"t\"]", "[\"inbox\"]"});
  EXPECT_NE(display_plan.find("SEARCH m USING INDEX idx_messages_thread (thread_id=?)"), std::string::npos)
      << display_plan;
  EXPECT_NE(display_plan.find("SEARCH mb USING"), std::string::npos) << display_plan;
  EXPECT_EQ(display_plan.find("SCAN mb"), std::string::npos) << display_plan;

  // Only the predicate comes from the store; the statement around it is written out here. The
  // check is that the predicate, used in a query of this shape, lets SQLite choose the sweep
  // index.
  auto sweep = plan(fmt::format("SELECT m.id AS id, mb.uid AS uid FROM messages m JOIN message_bridge mb ON "
                                "mb.message_id = m.id WHERE m.account_id = ? AND mb.folder_id = ? AND {} ORDER BY "
                                "m.date DESC LIMIT ?",
                                storage::DERIVED_SWEEP_PREDICATE),
                    {"acc", "inbox", "100"});
  EXPECT_NE(sweep.find("idx_messages_derived_sweep"), std::string::npos) << sweep;
}

// A conversation row's first subject and senders come from its own folder only: one sender per address whatever
// its case and blanks (else per name, Unicode case aside), placed and named by the newest message that has each part.
TEST_F(ListScope, ConversationDisplayGroupsSendersPerFolderAndThread) {
  // The nullable columns hold SQL literals, quotes included, so that a row can say NULL as well as
  // an empty or blank text.
  struct Row {
    const char* id;
    const char* date;
    const char* subject;  // SQL literals
    const char* from_name;
    const char* from_addr;
    std::vector<std::string> folders;
  };
  const Row rows[] = {
      {"m1", "'2025-01-01'", "NULL", "'Bob old'", "' Bob@X.test '", {"inbox", "archive"}},
      {"m2", "'2025-01-02'", "'Second'", "NULL", "'bob@x.test'", {"inbox"}},
      {"m3", "'2025-01-03'", "'Third'", "'  '", "NULL", {"inbox"}},  // names nobody
      {"m4", "NULL", "'Undated'", "'Dan'", "'dan@x.test'", {"inbox"}},  // a missing date sorts first
      {"m5", "'2025-01-04'", "'Fourth'", "'ÉVE'", "NULL", {"inbox"}},
      {"m6", "'2025-01-05'", "'Fifth'", "'éve'", "''", {"inbox"}},
      {"m7", "'2025-01-06'", "'Archived'", "NULL", "'zed@x.test'", {"archive"}},
  };
  for (const auto& r : rows) {
    // All these rows share one thread, and the folders alone decide which of them each
    // conversation row may use.
    exec(pool, fmt::format("INSERT INTO messages (id, account_id, thread_id, date, subject, from_name, from_addr, "
                           "created_at, updated_at) VALUES ('{}', 'acc', 't1', {}, {}, {}, {}, 'c', 'u')",
                           r.id, r.date, r.subject, r.from_name, r.from_addr));
    for (const auto& folder : r.folders)
      exec(pool, fmt::format("INSERT INTO message_bridge (message_id, folder_id) VALUES ('{}', '{}')", r.id, folder));
  }
  message("lonely", "acc", {"inbox"});  // its own thread, not on the page

  auto conn = run(pool->acquire());
  using storage::ConversationKey;
  using P = storage::ConversationParticipant;
  // The same thread is asked for in two folders and once under another account, so a result keyed
  // by thread alone would mix them up.
  const std::vector<ConversationKey> page{{"inbox", "t1", "acc"}, {"archive", "t1", "acc"}, {"inbox", "t1", "other"}};
  auto shown = storage::conversation_displays_in(conn->get(), page);
  ASSERT_TRUE(shown) << shown.error();
  // A key without messages is left out of the result instead of getting an empty entry, so a
  // caller has to look it up before using it.
  ASSERT_EQ(shown->size(), 2u);  // the other account has no message of that thread
  const auto& inbox = shown->at(page[0]);
  // The undated m4 sorts before the dated messages, so its subject is the first one.
  EXPECT_EQ(inbox.first_subject, std::optional<std::string>("Undated"));
  // Bob's two rows differ in case and blanks and still make one sender: the address is from m2,
  // the name from the older m1 because m2 has none. His place follows m2, between éve of m6 and
  // the undated Dan. ÉVE and éve have no address and are joined by name, shown as the newer
  // message spells it.
  EXPECT_EQ(inbox.participants, (std::vector<P>{{"éve", ""}, {"Bob old", "bob@x.test"}, {"Dan", "dan@x.test"}}));
  const auto& archive = shown->at(page[1]);
  // The first message in this folder, m1, has no subject. The result stays empty and does not move
  // on to the later "Archived".
  EXPECT_EQ(archive.first_subject, std::nullopt);
  // The newest Bob in this folder is m1, so his address appears as stored, blanks and capitals
  // included. The normalised form serves for grouping, not for display.
  EXPECT_EQ(archive.participants, (std::vector<P>{{std::nullopt, "zed@x.test"}, {"Bob old", " Bob@X.test "}}));

  auto none = storage::conversation_displays_in(conn->get(), {});
  // An empty page succeeds with an empty result, so a caller needs no special case for it.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The bridge's copies of the sender and size keys stay equal to the keys the list would compute from the message,
// through every write that changes either side.
TEST_F(ListScope, SortKeyCopiesFollowTheirMessage) {
  using storage::list_query::ListSortKey;
  const auto live_from = storage::list_query::key_expr(ListSortKey::from, storage::list_query::MESSAGE_SORT_COLUMNS);
  const auto live_size = storage::list_query::key_expr(ListSortKey::size, storage::list_query::MESSAGE_SORT_COLUMNS);
  // Lists each bridge row whose copy differs as "message@folder", which a failure then prints. IS
  // NOT also reports a NULL on one side only, where <> would give NULL and hide the row, and
  // COALESCE turns the NULL of an empty group into an empty text.
  auto stale = [&] {
    return q(fmt::format("SELECT COALESCE(group_concat(mb.message_id || '@' || mb.folder_id), '') FROM message_bridge "
                         "mb JOIN messages m ON m.id = mb.message_id WHERE mb.sort_from IS NOT {} OR mb.sort_size IS "
                         "NOT {}",
                         live_from, live_size));
  };
  struct Sender {
    const char* id;
    const char* from_name;  // SQL literals
    const char* from_addr;
    const char* size;
  };
  // One sender for each shape the key has to handle: a plain name, a blank one, JSON with a name,
  // with only an address or with a number as name, text that is no JSON, a JSON object instead of
  // a list, broken JSON, and nothing at all. Sizes include a text, a fraction, zero and a negative
  // number.
  const Sender senders[] = {
      {"named", "'Zoe'", R"('[{"name":"Other","email":"o@x.test"}]')", "10"},
      {"blank-name", "''", R"('[{"name":"Ann Lee","email":"ann@x.test"}]')", "20"},
      {"email-only", "NULL", R"('[{"name":"","email":"Bob@X.test"}]')", "7"},
      {"number-name", "NULL", R"('[{"name":7,"email":"num@x.test"}]')", "'300'"},
      {"plain", "NULL", "'Carol <carol@x.test>'", "2.5"},
      {"object", "NULL", R"('{"name":"Obj"}')", "0"},
      {"broken", "NULL", "'[{\"name\"'", "-1"},
      {"nothing", "NULL", "NULL", "5"},
  };
  // The bridge row is written before the sender and size are known, so the copies can be right
  // only if the later update of the message reaches them.
  for (const auto& c : senders) {
    message(c.id, "acc", {"inbox"});
    exec(pool, fmt::format("UPDATE messages SET from_name = {}, from_addr = {}, size = {} WHERE id = '{}'",
                           c.from_name, c.from_addr, c.size, c.id));
  }
  EXPECT_EQ(stale(), "");
  EXPECT_EQ(q("SELECT sort_from || '/' || sort_size FROM message_bridge WHERE message_id = 'email-only'"), "bob@x.test/7");

  // A copy into a second folder, a sender renamed, a size changed, a bridge row moved to another message.
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('named', 'archive', 90)");
  // Without its own name the message takes the one in its address list, "Other", so the key
  // changes from Zoe's to "other". The message now has two bridge rows, and both must follow.
  exec(pool, "UPDATE messages SET from_name = NULL WHERE id = 'named'");
  exec(pool, "UPDATE messages SET from_addr = '[{\"name\":\"Dee\",\"email\":\"d@x.test\"}]' WHERE id = 'blank-name'");
  exec(pool, "UPDATE messages SET size = 4096 WHERE id = 'plain'");
  message("spare", "acc", {});
  // Here the bridge row changes and no message does: the copies must be taken again from spare,
  // which has no sender.
  exec(pool, "UPDATE message_bridge SET message_id = 'spare' WHERE message_id = 'broken'");
  EXPECT_EQ(stale(), "");
  EXPECT_EQ(q("SELECT group_concat(sort_from, ',') FROM (SELECT sort_from FROM message_bridge WHERE message_id = "
              "'named' ORDER BY folder_id)"),
            "other,other");

  // A page sorted by sender reads the copies: the folder in key order, ties by id.
  auto sorted = request("inbox");
  sorted.sort = mail::models::ListSort{ListSortKey::from, mail::models::ListSortDirection::asc};
  EXPECT_EQ(page_ids(sorted), (std::vector<std::string>{"nothing@inbox", "spare@inbox", "email-only@inbox", "plain@inbox",
                                                        "blank-name@inbox", "number-name@inbox", "named@inbox",
                                                        "object@inbox"}));
  // The cursor's key is given in capitals and must still land right after "plain". Compared as it
  // stands, a capital C sorts before the small letters and the page would start again at
  // email-only.
  sorted.before_sort_key = "CAROL <carol@x.test>";
  sorted.before_message_id = "plain";
  EXPECT_EQ(page_ids(sorted), (std::vector<std::string>{"blank-name@inbox", "number-name@inbox", "named@inbox",
                                                        "object@inbox"}));
}

TEST_F(ListScope, PreviewSweepTargetsOnlyPendingMessagesOfTheFolder) {
  message("pending-old", "acc", {"inbox"}, "2025-01-01T00:00:00+00:00");
  message("pending-new", "acc", {"inbox"}, "2025-01-05T00:00:00+00:00");
  message("no-uid", "acc", {"inbox"});
  message("elsewhere", "acc", {"archive"});
  message("fetched", "acc", {"inbox"});
  message("eligible", "acc", {"inbox"});
  message("probed", "acc", {"inbox"});
  // Puts all the messages into the same state first; each one that should be left out is then
  // changed in a single respect, so each condition is tested alone.
  exec(pool, "UPDATE messages SET body_prefetch_eligible = 0");
  exec(pool, "UPDATE message_bridge SET uid = NULL WHERE message_id = 'no-uid'");
  exec(pool, "UPDATE messages SET body_fetched = 1 WHERE id = 'fetched'");
  exec(pool, "UPDATE messages SET body_prefetch_eligible = 1 WHERE id = 'eligible'");
  exec(pool, "UPDATE messages SET invite_probed = 1 WHERE id = 'probed'");
  auto targets = run(storage::list_preview_sweep_targets(pool, "acc", "inbox", 100));
  ASSERT_TRUE(targets) << targets.error();
  std::vector<std::string> ids;
  for (const auto& t : *targets) ids.push_back(t.message_id);
  // The two pending messages come newest first, and a uid is needed because no-uid is missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"pending-new", "pending-old"}));
  // An unknown folder gives an empty list, not an error.
  EXPECT_TRUE(run(storage::list_preview_sweep_targets(pool, "acc", "archive-none", 100))->empty());
  EXPECT_EQ(run(storage::list_preview_sweep_targets(pool, "acc", "inbox", 1))->size(), 1u);
}

TEST_F(ListScope, FolderTotalsAndAttachmentOrder) {
  add_folder("outbox", "acc", "Outbox", "outbox");
  add_folder("drafts", "acc", "Drafts", "drafts");
  // The role differs from that of the other drafts folder only in its capital letter, which is
  // enough to get no display total below.
  add_folder("drafts2", "acc", "Drafts2", "Drafts");
  exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'outbox'");
  // A stored total far from the three rows inserted next shows which figure is stored and which is
  // counted.
  exec(pool, "UPDATE folders SET fully_fetched = 1, total = 40 WHERE id IN ('drafts', 'drafts2')");
  for (int i = 0; i < 3; ++i) message(fmt::format("o{}", i), "acc", {"outbox", "drafts", "drafts2"});
  auto folders = run(storage::list_folders(pool, "acc"));
  ASSERT_TRUE(folders) << folders.error();
  std::map<std::string, storage::Folder> by_id;
  for (const auto& f : *folders) by_id[f.id] = f;
  // For the local outbox both figures are the three messages present. The drafts folder keeps its
  // stored total of 40 and shows the counted 3 as display total, while an ordinary folder such as
  // the inbox has no display total.
  EXPECT_EQ(by_id["outbox"].total, 3);
  EXPECT_EQ(by_id["outbox"].display_total, 3);
  EXPECT_EQ(by_id["drafts"].total, 40);
  EXPECT_EQ(by_id["drafts"].display_total, 3);
  EXPECT_EQ(by_id["drafts2"].display_total, std::nullopt);
  EXPECT_EQ(by_id["inbox"].display_total, std::nullopt);

  // The rows are inserted out of order and share one filename, so neither of these can produce the
  // expected sequence.
  exec(pool,
       "INSERT INTO attachments (id, message_id, filename, part_id, created_at) VALUES ('t10', 'o0', 'x', '10', 'c'), "
       "('t2', 'o0', 'x', '2', 'c'), ('t1', 'o0', 'x', '1', 'c'), ('tnull', 'o0', 'x', NULL, 'c'), "
       "('tword', 'o0', 'x', '3b', 'c')");
  auto attachments = run(storage::list_attachments(pool, "o0"));
  ASSERT_TRUE(attachments) << attachments.error();
  std::vector<std::string> ids;
  for (const auto& a : *attachments) ids.push_back(a.id);
  // Part ids are ordered by their leading number, not as text, which would put "10" before "2".
  // The missing one comes first, and "3b" counts as 3, between 2 and 10.
  EXPECT_EQ(ids, (std::vector<std::string>{"tnull", "t1", "t2", "tword", "t10"}));
}

}  // namespace
}  // namespace brimlet::test
