// The message and conversation list pages: how a conversation row is read and written out, what the page shows
// of each thread's senders and first subject, the virtual mailboxes, the page size and the slow-call line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "commands/mail/list_pages.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

namespace storage = brimlet::mail::storage;
namespace models = brimlet::mail::models;
using storage::list_query::Rows;
using storage::list_query::Value;

const std::vector<std::string> kPageColumns{
    "folder_id", "latest_message_id", "uid",         "account_id",   "thread_id",     "subject",
    "from_addr", "from_name",         "to_addr",     "cc_addr",      "latest_date",   "preview",
    "size",      "sync_status",       "body_fetched", "message_count", "unread_count", "has_flagged",
    "has_attachment", "is_draft",     "has_high_priority", "invite_type", "latest_is_deleted"};

// A row with every column null but the named ones.
std::vector<Value> row_with(const std::vector<std::pair<std::string, Value>>& set) {
  std::vector<Value> row(kPageColumns.size());
  for (const auto& [column, value] : set) {
    auto at = std::find(kPageColumns.begin(), kPageColumns.end(), column);
    row[static_cast<std::size_t>(at - kPageColumns.begin())] = value;
  }
  return row;
}

TEST(ConversationRows, NullsFlagsAndTheLenientDeletedMark) {
  Rows rows{kPageColumns,
            {row_with({{"folder_id", std::string("inbox")},
                       {"uid", std::int64_t{7}},
                       {"subject", std::string("Hi")},
                       {"body_fetched", std::int64_t{2}},
                       {"has_flagged", std::int64_t{-1}},
                       {"is_draft", std::int64_t{1}},
                       {"latest_is_deleted", std::int64_t{5}}}),
             row_with({{"latest_is_deleted", std::string("yes")}})}};
  auto read = storage::read_conversations(rows);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  const auto& full = (*read)[0];
  EXPECT_EQ(full.folder_id, "inbox");
  EXPECT_EQ(full.uid, 7);
  EXPECT_EQ(full.subject, std::optional<std::string>("Hi"));
  EXPECT_TRUE(full.body_fetched);
  EXPECT_TRUE(full.has_flagged);  // any non-zero integer is true
  EXPECT_TRUE(full.is_draft);
  EXPECT_TRUE(full.latest_is_deleted);
  const auto& nulls = (*read)[1];
  EXPECT_EQ(nulls.folder_id, "");
  EXPECT_EQ(nulls.sync_status, "");
  EXPECT_EQ(nulls.uid, 0);  // a copy without a UID yet
  EXPECT_EQ(nulls.message_count, 0);
  EXPECT_FALSE(nulls.subject);
  EXPECT_FALSE(nulls.is_draft);
  EXPECT_FALSE(nulls.has_high_priority);
  EXPECT_FALSE(nulls.latest_is_deleted);  // unreadable: false

  auto without_mark = kPageColumns;
  without_mark.pop_back();
  auto row = row_with({{"latest_is_deleted", std::int64_t{1}}});
  row.pop_back();
  auto missing_mark = storage::read_conversations(Rows{without_mark, {row}});
  ASSERT_TRUE(missing_mark) << missing_mark.error();
  EXPECT_FALSE(missing_mark->front().latest_is_deleted);
}

// Every other column is the statement's contract: a missing one or one of the wrong kind is reported, never
// shown as an empty or zero value.
TEST(ConversationRows, AColumnOfTheWrongKindOrMissingIsAnError) {
  struct Case {
    std::string column;
    Value value;
    bool drop;
  };
  const Case cases[] = {
      {"uid", std::string("12"), false},          {"message_count", 1.5, false},
      {"thread_id", std::int64_t{3}, false},      {"subject", std::int64_t{3}, false},
      {"unread_count", std::monostate{}, true},   {"folder_id", std::monostate{}, true},
  };
  for (const auto& c : cases) {
    auto columns = kPageColumns;
    auto row = row_with({{c.column, c.value}});
    if (c.drop) {
      auto at = std::find(columns.begin(), columns.end(), c.column) - columns.begin();
      columns.erase(columns.begin() + at);
      row.erase(row.begin() + at);
    }
    auto read = storage::read_conversations(Rows{columns, {row_with({}), row}});
    ASSERT_FALSE(read) << c.column;
    EXPECT_NE(read.error().find(c.column), std::string::npos) << read.error();
  }
}

TEST(ConversationRows, JsonKeepsItsMemberOrderAndNulls) {
  models::Conversation c;
  c.folder_id = "f";
  c.participants = {{std::nullopt, std::string("a@x.test")}, {std::string("Bo"), std::nullopt}};
  nlohmann::ordered_json out;
  to_json(out, c);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "folder_id", "latest_message_id", "uid", "account_id", "thread_id", "subject", "from_addr",
                      "from_name", "to_addr", "cc_addr", "latest_date", "preview", "size", "sync_status",
                      "body_fetched", "message_count", "unread_count", "has_flagged", "has_attachment", "is_draft",
                      "has_high_priority", "invite_type", "first_subject", "participants", "latest_is_deleted"}));
  EXPECT_EQ(out["subject"], nullptr);
  EXPECT_EQ(out["first_subject"], nullptr);
  EXPECT_EQ(out["body_fetched"], false);
  EXPECT_EQ(out["participants"].dump(), R"([{"name":null,"addr":"a@x.test"},{"name":"Bo","addr":null}])");
}

// A page whose rows were read but whose senders could not be: the whole page fails, no half-filled rows.
TEST(ConversationRows, AFailedEnrichmentFailsThePage) {
  auto conn = db::Connection::open(":memory:", false, true);  // no mail tables at all
  ASSERT_TRUE(conn) << conn.error().text();
  storage::list_query::RowsStmt stmt{
      "SELECT 'inbox' AS folder_id, 'm1' AS latest_message_id, 1 AS uid, 'acc' AS account_id, 't' AS thread_id, "
      "NULL AS subject, NULL AS from_addr, NULL AS from_name, NULL AS to_addr, NULL AS cc_addr, NULL AS latest_date, "
      "NULL AS preview, 0 AS size, 'synced' AS sync_status, 0 AS body_fetched, 1 AS message_count, 0 AS "
      "unread_count, 0 AS has_flagged, 0 AS has_attachment, NULL AS is_draft, NULL AS has_high_priority, NULL AS "
      "invite_type, 0 AS latest_is_deleted LIMIT ?",
      {}};
  stmt.limit();
  auto page = storage::fetch_conversations(*conn, stmt, 10);
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().find("no such table"), std::string::npos) << page.error();

  // With nothing on the page the enrichment never runs, so the same broken store answers an empty page.
  storage::list_query::RowsStmt empty{"SELECT * FROM (SELECT 1 AS folder_id) WHERE folder_id = 0 LIMIT ?", {}};
  empty.limit();
  auto none = storage::fetch_conversations(*conn, empty, 10);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(SlowListLine, WrittenFromThreeHundredMilliseconds) {
  using namespace std::chrono_literals;
  EXPECT_FALSE(slow_list_line("list_messages", 299'999'999ns, 5, 1, 4));
  EXPECT_EQ(slow_list_line("list_messages", 300ms, 5, 1, 4),
            std::optional<std::string>("[IPC list_messages] slow elapsed_ms=300 rows=5 pool_idle_at_entry=1 "
                                       "pool_size=4"));
  EXPECT_EQ(slow_list_line("list_conversations", 2s + 345'678'901ns, 0, 0, 2),
            std::optional<std::string>("[IPC list_conversations] slow elapsed_ms=2345 rows=0 pool_idle_at_entry=0 "
                                       "pool_size=2"));
}

class ListPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'imap', 'c', 'u')");
    for (const char* id : {"inbox", "archive"})
      test::exec(pool, std::string("INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) "
                                   "VALUES ('") + id + "', 'acc', '" + id + "', '" + id + "', 'c', 'u')");
  }
  // `uid` NULL leaves the copy without a UID; SQL literals for the optional columns.
  void message(const std::string& id, const std::string& thread, const std::string& date, const std::string& subject,
               const std::string& from_name, const std::string& from_addr, const std::vector<std::string>& folders,
               const std::string& uid = "NULL", int is_read = 1, int is_flagged = 0) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, subject, from_name, from_addr, is_read, "
                     "is_flagged, created_at, updated_at) VALUES ('" + id + "', 'acc', '" + thread + "', '" + date +
                         "', " + subject + ", " + from_name + ", " + from_addr + ", " + std::to_string(is_read) + ", " +
                         std::to_string(is_flagged) + ", 'c', 'u')");
    for (const auto& folder : folders)
      test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, is_read, is_flagged) VALUES ('" + id +
                           "', '" + folder + "', " + uid + ", " + std::to_string(is_read) + ", " +
                           std::to_string(is_flagged) + ")");
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }
  static models::ListMessagesRequest request(std::string folder, std::int64_t per_page = 50) {
    models::ListMessagesRequest r;
    r.folder_id = std::move(folder);
    r.per_page = per_page;
    return r;
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  rt::Runtime runtime{2};
};

// The page shows each thread as listed in its folder: the subject of the folder's earliest message (even when that
// is none), the senders there newest first, counts and marks from the representative copy.
TEST_F(ListPagesTest, ConversationPageCarriesFirstSubjectAndSendersOfItsFolder) {
  // The sync keeps a From as a JSON list that also holds the display name: the address alone names the sender.
  message("t-1", "t", "2025-01-01", "NULL", "'Ann'", R"('[{"email":"ann@x.test","name":"Ann"}]')", {"inbox"}, "NULL", 0);
  message("t-2", "t", "2025-01-02", "'Re: plan'", "'Bob'", "'bob@x.test'", {"inbox"}, "NULL", 0, 1);
  message("t-3", "t", "2025-01-03", "'Re: plan'", "'Ann Lee'", R"('[{"email":" ANN@x.test ","name":"Ann Lee"}]')",
          {"inbox", "archive"}, "NULL");
  message("t-4", "t", "2025-01-04", "'Archived only'", "'Cy'", "'cy@x.test'", {"archive"}, "9");
  message("solo", "s", "2024-12-01", "'Solo'", "NULL", "NULL", {"inbox"}, "3");

  auto page = run(list_conversations(pool, request("inbox")));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  const auto& t = (*page)[0];
  EXPECT_EQ(t.thread_id, "t");
  EXPECT_EQ(t.latest_message_id, "t-3");
  EXPECT_EQ(t.uid, 0);
  EXPECT_EQ(t.subject, std::optional<std::string>("Re: plan"));
  EXPECT_EQ(t.first_subject, std::nullopt);
  EXPECT_EQ(t.message_count, 4);
  EXPECT_EQ(t.unread_count, 2);
  EXPECT_FALSE(t.has_flagged);  // not a Gmail account: the representative copy's flag
  const std::string ann_lee = R"([{"email":" ANN@x.test ","name":"Ann Lee"}])";
  EXPECT_EQ(t.participants,
            (std::vector<models::ConversationParticipant>{{"Ann Lee", ann_lee}, {"Bob", "bob@x.test"}}));
  const auto& solo = (*page)[1];
  EXPECT_EQ(solo.uid, 3);
  EXPECT_EQ(solo.first_subject, std::optional<std::string>("Solo"));
  EXPECT_TRUE(solo.participants.empty());  // nobody named as sender

  auto archive = run(list_conversations(pool, request("archive")));
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 1u);
  EXPECT_EQ(archive->front().latest_message_id, "t-4");
  EXPECT_EQ(archive->front().uid, 9);
  EXPECT_EQ(archive->front().first_subject, std::optional<std::string>("Re: plan"));
  EXPECT_EQ(archive->front().participants,
            (std::vector<models::ConversationParticipant>{{"Cy", "cy@x.test"}, {"Ann Lee", ann_lee}}));

  auto empty = run(list_conversations(pool, request("nowhere")));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

// A virtual mailbox has no conversation form; the message list of the same request goes to the list machinery,
// refusals included.
TEST_F(ListPagesTest, VirtualMailboxesListMessagesButNoConversations) {
  message("u1", "a", "2025-01-01", "'Unread'", "NULL", "'a@x.test'", {"inbox"}, "1", 0, 1);
  message("r1", "b", "2025-01-02", "'Read'", "NULL", "'b@x.test'", {"inbox"}, "2", 1, 0);
  for (const char* folder : {"virtual:unread", "virtual:flagged"}) {
    auto r = request(folder);
    r.account_id = "acc";
    auto conversations = run(list_conversations(pool, r));
    ASSERT_TRUE(conversations) << folder << " " << conversations.error();
    EXPECT_TRUE(conversations->empty()) << folder;
    auto messages = run(list_messages(pool, r));
    ASSERT_TRUE(messages) << folder << " " << messages.error();
    ASSERT_EQ(messages->size(), 1u) << folder;
    EXPECT_EQ(messages->front().id, "u1");
  }
  auto unscoped = request("virtual:unread");
  unscoped.account_ids = std::vector<std::string>{};
  auto refused = run(list_messages(pool, unscoped));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.mail.virtual_mailbox_requires_account");
  auto no_conversations = run(list_conversations(pool, unscoped));
  ASSERT_TRUE(no_conversations) << no_conversations.error();
  EXPECT_TRUE(no_conversations->empty());
}

// A page size below one is refused: it lists neither the whole folder (SQLite's LIMIT -1) nor a single row that
// looks like a page. A cursor continues after the last row shown.
TEST_F(ListPagesTest, PageSizeBelowOneIsRefusedAndTheCursorWalksOn) {
  for (int i = 1; i <= 3; ++i)
    message("m" + std::to_string(i), "t" + std::to_string(i), "2025-01-0" + std::to_string(i), "NULL", "NULL",
            "NULL", {"inbox"}, std::to_string(i));
  for (std::int64_t per_page : {0, -1}) {
    auto messages = run(list_messages(pool, request("inbox", per_page)));
    ASSERT_FALSE(messages) << per_page;
    EXPECT_EQ(messages.error().code, error::ErrorCode::validation) << per_page;
    EXPECT_EQ(messages.error().message, "error.mail.invalid_page_size") << per_page;
    auto conversations = run(list_conversations(pool, request("inbox", per_page)));
    ASSERT_FALSE(conversations) << per_page;
    EXPECT_EQ(conversations.error().message, "error.mail.invalid_page_size") << per_page;
  }
  std::vector<std::string> walked;
  auto r = request("inbox", 2);
  for (int guard = 0; guard < 5; ++guard) {
    auto messages = run(list_messages(pool, r));
    ASSERT_TRUE(messages) << messages.error();
    for (const auto& m : *messages) walked.push_back(m.id);
    if (messages->size() < 2) break;
    r.before_message_id = messages->back().id;
    r.before_date = messages->back().date;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"m3", "m2", "m1"}));
}

}  // namespace
}  // namespace brimlet::commands::mail
