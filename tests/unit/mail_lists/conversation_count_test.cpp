// A folder's conversation count reads the thread each folder row copies from its message. Every write that changes
// what a row copies must change the copy in the same statement, or the count drifts from the literal statement: each
// such write below is followed by a comparison of the copies with the messages and of every folder's count with the
// reference.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../mail/mail_fixture.h"
#include "db/migrations.h"
#include "mail/storage/list_scope.h"
#include "mail/storage/threading.h"
#include "support/list_reference.h"

namespace brimlet::test {
namespace {

namespace ref = testing::reference;

class ConversationCount : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    add_folder("gall", "gacc", "[Gmail]/All Mail", "all_mail");
    message("a1", "acc", "ta", {"inbox"});
    message("a2", "acc", "ta", {"inbox", "archive"});
    message("b1", "acc", "tb", {"inbox"});
    message("c1", "acc", "tc", {"archive"});
    message("g1", "gacc", "ta", {"ginbox", "gall"});  // same thread id in another account
    message("g2", "gacc", "tg", {"gall"});
  }

  void message(const std::string& id, const std::string& account, const std::string& thread,
               const std::vector<std::string>& folders) {
    exec(pool, fmt::format("INSERT INTO messages (id, account_id, thread_id, date, created_at, updated_at) VALUES "
                           "('{}', '{}', '{}', '2025-01-01T00:00:00+00:00', 'c', 'u')",
                           id, account, thread));
    for (const auto& folder : folders)
      exec(pool, fmt::format("INSERT INTO message_bridge (message_id, folder_id) VALUES ('{}', '{}')", id, folder));
  }

  std::int64_t ours(const std::string& folder) {
    mail::models::ListMessagesRequest r;
    r.folder_id = folder;
    r.per_page = 50;
    auto conn = run(pool->acquire());
    auto stmt = mail::storage::list_scope_count_sql(conn->get(), r, true);
    EXPECT_TRUE(stmt && *stmt) << folder;
    if (!stmt || !*stmt) return -1;
    auto rows = (*stmt)->fetch_all_in(conn->get(), -1);
    EXPECT_TRUE(rows && rows->rows.size() == 1) << folder;
    return rows && rows->rows.size() == 1 ? std::get<std::int64_t>(rows->rows[0][0]) : -1;
  }

  std::int64_t reference(const std::string& folder) {
    mail::models::ListMessagesRequest r;
    r.folder_id = folder;
    r.per_page = 50;
    auto conn = run(pool->acquire());
    auto stmt = ref::list_scope_rows_sql(conn->get(), r, true, true);
    EXPECT_TRUE(stmt && *stmt) << folder;
    if (!stmt || !*stmt) return -1;
    auto whole = **stmt;
    whole.sql = "SELECT COUNT(*) FROM (" + whole.sql + ")";
    auto rows = ref::fetch(conn->get(), whole, -1);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows && rows->rows.size() == 1 ? std::get<std::int64_t>(rows->rows[0][0]) : -1;
  }

  // Each folder row holds its message's current thread, and each folder counts as the reference does; the
  // expected inbox and archive counts guard against both sides going wrong together.
  void check(const std::string& step, std::int64_t inbox, std::int64_t archive) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge mb JOIN messages m ON m.id = mb.message_id WHERE "
                    "mb.thread_id IS NOT m.thread_id"),
              0)
        << step << ": folder rows whose copy is stale";
    for (const char* folder : {"inbox", "archive", "ginbox", "gall"})
      EXPECT_EQ(ours(folder), reference(folder)) << step << ": " << folder;
    EXPECT_EQ(ours("inbox"), inbox) << step;
    EXPECT_EQ(ours("archive"), archive) << step;
  }
};

TEST_F(ConversationCount, EveryWriteKeepsTheCopiesAndCountsLikeTheReference) {
  check("seeded", 2, 2);

  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('c1', 'inbox')");
  check("folder row added", 3, 2);

  // A thread merge as the save path runs it: every message of tb and tc joins ta, in their folders too.
  ASSERT_TRUE(in_tx([&](db::Connection& c) {
    return db::execute(c, mail::storage::merge_threads_update_sql(2), "ta", "acc", "tb", "tc");
  }));
  check("conversations merged", 1, 1);

  exec(pool, "UPDATE messages SET thread_id = 'tz' WHERE id = 'a2'");
  check("one message moved to a conversation of its own", 2, 2);

  // A sent copy's row handed from its placeholder to the message the server knows, of a2's conversation.
  message("z1", "acc", "tz", {});
  exec(pool, "UPDATE message_bridge SET message_id = 'z1' WHERE message_id = 'c1' AND folder_id = 'archive'");
  check("folder row handed to another message", 2, 1);
  exec(pool, "UPDATE messages SET thread_id = 'tnew' WHERE id = 'z1'");
  check("that message moved to a new conversation", 2, 2);

  exec(pool, "DELETE FROM message_bridge WHERE message_id = 'a2' AND folder_id = 'inbox'");
  check("folder row deleted", 1, 2);
  exec(pool, "DELETE FROM messages WHERE id = 'a1'");
  check("message deleted", 1, 2);
  exec(pool, "DELETE FROM messages WHERE account_id = 'acc'");
  check("every message gone", 0, 0);
}

// An upgrade finds folder rows written before they carried a thread: the migration fills them all.
TEST_F(ConversationCount, MigrationFillsRowsWrittenBeforeIt) {
  for (const char* trigger : {"bridge_thread_id_ai", "bridge_thread_id_au", "messages_thread_id_au"})
    exec(pool, std::string("DROP TRIGGER ") + trigger);
  exec(pool, "DROP INDEX idx_bridge_thread");
  exec(pool, "ALTER TABLE message_bridge DROP COLUMN thread_id");
  exec(pool, "DELETE FROM _migrations WHERE version = 25");
  message("old1", "acc", "tb", {"archive"});
  exec(pool, "UPDATE messages SET thread_id = 'tc' WHERE id = 'a1'");
  ASSERT_TRUE(run(db::migrations::run_migrations(pool)));
  EXPECT_EQ(q("SELECT MAX(version) FROM _migrations"), std::to_string(db::migrations::catalogue().back().version));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE thread_id IS NULL"), 0);
  check("after the upgrade", 3, 3);
  exec(pool, "UPDATE messages SET thread_id = 'ta' WHERE id = 'old1'");
  check("triggers in place after the upgrade", 3, 2);
}

}  // namespace
}  // namespace brimlet::test
