// Folder rows: the local reserved folders, subtree moves, deletion with bridge purge.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <future>
#include <map>

#include "mail/storage/folders.h"
#include "mail/storage/fts_rows.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

class Folders : public test::MailStoreTest {
 protected:
  // Stores the message, its search text and its bridges. The UIDs are pasted in as SQL text, so
  // "NULL" gives a bridge without a UID. The subject contains the id, which lets a test find the
  // message by searching for that word.
  void message(const std::string& id, const std::vector<std::pair<std::string, std::string>>& bridges,
               const std::string& status = "synced", int is_draft = 0) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, is_draft, created_at, updated_at) "
                     "VALUES ('" + id + "', 'acc', 't', '" + status + "', " + std::to_string(is_draft) + ", 'c', 'u')");
    auto indexed = in_tx([&](db::Connection& c) {
      return fts_rows::insert_fts_content_in_conn(c, id, {.subject = "subject of " + id});
    });
    // Leaves this helper only; the calling test goes on, without the bridges.
    ASSERT_TRUE(indexed);
    for (const auto& [folder, uid] : bridges)
      test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', '" + folder +
                           "', " + uid + ")");
  }
};

TEST_F(Folders, EnsureLocalFolderPrefersAServerRoleThenRestoresThenCreates) {
  // A server folder that already has the role is returned as it is, and no local one is made
  // beside it.
  add_folder("srvdrafts", "acc", "Drafts", "drafts");
  auto drafts = test::run(ensure_local_folder(pool, "acc", "drafts", "임시 보관함"));
  ASSERT_TRUE(drafts);
  EXPECT_EQ(drafts->id, "srvdrafts");

  auto outbox = test::run(ensure_local_folder(pool, "acc", "outbox", "보낼 편지함"));
  ASSERT_TRUE(outbox) << outbox.error();
  EXPECT_EQ(outbox->full_path, "__local__:outbox");
  EXPECT_TRUE(outbox->is_local);
  // With the role cleared and the name changed, the reserved path is all that still identifies the
  // row. The next call must repair this row under its old id instead of inserting a second one.
  test::exec(pool, "UPDATE folders SET folder_type = NULL, name = 'x' WHERE id = '" + outbox->id + "'");
  auto restored = test::run(ensure_local_folder(pool, "acc", "outbox", "보낼 편지함"));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->id, outbox->id);
  EXPECT_EQ(restored->name, "보낼 편지함");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE full_path = '__local__:outbox'"), 1);
}

TEST_F(Folders, ConcurrentEnsureCallsAgreeOnOneRow) {
  asio::thread_pool threads(6);
  for (int round = 0; round < 5; ++round) {
    // Each round needs a new role, because once the row exists the calls merely find it and no
    // longer race to create it.
    std::string role = "sent" + std::to_string(round);
    std::vector<std::future<std::expected<Folder, std::string>>> calls;
    for (int i = 0; i < 6; ++i)
      calls.push_back(asio::co_spawn(threads, ensure_local_folder(pool, "acc", role, "보낸 편지함"), asio::use_future));
    std::set<std::string> ids;
    for (auto& call : calls) {
      // Losing the race must not surface as an error: every one of the six calls has to return a
      // folder, and all of them the same id.
      auto folder = call.get();
      ASSERT_TRUE(folder) << folder.error();
      ids.insert(folder->id);
    }
    EXPECT_EQ(ids.size(), 1u) << role;
  }
  threads.join();
}

TEST_F(Folders, SubtreeMoveMatchesPathsLiterally) {
  // In LIKE the underscore and the percent sign are wildcards and ASCII case is ignored, so a
  // pattern built from A_1 would also catch AB1/z, AX1/v and a_1/w. Only the first three paths
  // belong to the subtree.
  for (const char* path : {"A_1", "A_1/x", "A_1/x/y", "A%1", "AB1/z", "a_1/w", "AX1/v"}) add_folder(path, "acc", path);
  auto moved = test::run(move_folder_db(pool, "A_1", "B&AMQ-", "/"));
  ASSERT_TRUE(moved) << moved.error();
  // The ids keep the old paths, which makes each move visible. full_path holds the encoded form
  // B&AMQ- and name the decoded one, for the children too.
  EXPECT_EQ(q("SELECT group_concat(id || ':' || full_path || '=' || name, ' ') FROM (SELECT * FROM folders "
              "WHERE id NOT IN ('inbox', 'archive', 'ginbox') ORDER BY id)"),
            "A%1:A%1=A%1 AB1/z:AB1/z=AB1/z AX1/v:AX1/v=AX1/v A_1:B&AMQ-=BÄ A_1/x:B&AMQ-/x=BÄ/x "
            "A_1/x/y:B&AMQ-/x/y=BÄ/x/y a_1/w:a_1/w=a_1/w");
  EXPECT_EQ(test::run(move_folder_db(pool, "nope", "C", "/")).error(), "error.mail.not_found");
}

TEST_F(Folders, FailedSubtreeMoveChangesNothing) {
  // A could become B without trouble, but A/x would become B/x, which is taken. The clash has to
  // undo the whole move, or the parent would be renamed without its child.
  for (const char* path : {"A", "A/x", "B/x"}) add_folder(path, "acc", path);
  auto moved = test::run(move_folder_db(pool, "A", "B", "/"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(q("SELECT group_concat(full_path, ' ') FROM (SELECT full_path FROM folders WHERE id IN ('A', 'A/x') "
              "ORDER BY id)"), "A A/x");
}

TEST_F(Folders, DeletingAFolderDeletesOnlyTheMessagesItHeldAlone) {
  add_folder("gone", "acc", "Gone");
  message("only", {{"gone", "1"}});
  message("shared", {{"gone", "2"}, {"inbox", "5"}});
  auto deleted = test::run(delete_folder_db(pool, "gone"));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(q("SELECT group_concat(id) FROM messages"), "shared");
  // The search content and the index are checked separately, since a leftover in either would keep
  // a deleted message findable.
  EXPECT_EQ(q("SELECT group_concat(message_id) FROM messages_fts_content"), "shared");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'only'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'shared'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'gone'"), 0);
  // A missing folder is a successful lookup with an empty result, not an error.
  EXPECT_FALSE(*test::run(get_folder(pool, "gone")));
}

TEST_F(Folders, PurgeKeepsUnsentLocalDraftsWithoutUid) {
  add_folder("drafts", "acc", "Drafts", "drafts");
  add_folder("outbox", "acc", "__local__:outbox", "outbox");
  message("draft", {{"drafts", "3"}}, "draft", 1);
  // Unlike the first draft, this one also has an Outbox bridge without a UID, so it can lose its
  // place in Drafts without being lost itself.
  message("queued", {{"drafts", "4"}, {"outbox", "NULL"}}, "draft", 1);
  message("synced", {{"drafts", "5"}});
  auto outcome = in_tx([](db::Connection& c) { return purge_folder_bridges(c, "drafts", true); });
  ASSERT_TRUE(outcome) << outcome.error();
  // The bridges of "queued" and "synced" are deleted. The bridge of "draft" stays with its UID
  // cleared, because it is the message's only one, and "synced" is the only message left without a
  // folder.
  EXPECT_EQ(outcome->bridges_deleted, 2);
  EXPECT_EQ(outcome->deleted_message_ids, std::vector<std::string>{"synced"});
  EXPECT_EQ(q("SELECT COALESCE(uid, 'none') FROM message_bridge WHERE message_id = 'draft'"), "none");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE message_id = 'queued'"), 1);

  test::exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'outbox'");
  auto listed = test::run(list_folders(pool, "acc"));
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, std::optional<std::int64_t>> totals;
  for (const auto& f : *listed) totals[f.id] = f.display_total;
  // The local folder shows its one bridge as the total. Drafts shows none, although the kept draft
  // is still in it.
  EXPECT_EQ(totals.at("outbox"), 1);
  EXPECT_EQ(totals.at("drafts"), std::nullopt);
  EXPECT_EQ(listed->front().name, "Archive");
}

TEST_F(Folders, RevertingPendingMovesKeepsOpsThatCannotBeUndone) {
  add_folder("target", "acc", "Target");
  // A move not yet pushed: the message is already in the target, without a UID there.
  message("moved", {{"target", "NULL"}});
  test::exec(pool,
             "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES "
             "('acc', 'inbox', 'move', '{\"items\":[{\"message_id\":\"moved\",\"original_uid\":9,"
             "\"header_message_id\":null}],\"target_folder_id\":\"target\",\"target_path\":\"Target\"}'),"
             "('acc', 'inbox', 'move', '{\"target_folder_id\":\"target\",\"broken\":1}')");
  // The first operation names its message and original UID, so the bridge can go back to the inbox
  // and the operation is removed. The second has no items to restore from; it is kept, and the
  // call still succeeds.
  ASSERT_TRUE(test::run(revert_pending_moves_into_folder(pool, "target", "Target")));
  EXPECT_EQ(q("SELECT folder_id FROM message_bridge WHERE message_id = 'moved'"), "inbox");
  EXPECT_EQ(q("SELECT group_concat(payload) FROM mail_pending_ops"),
            "{\"target_folder_id\":\"target\",\"broken\":1}");
}

}  // namespace
}  // namespace brimlet::mail::storage
