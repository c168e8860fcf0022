// The read-only views of the reading pane on a real store: which messages a thread shows from which folder, whose
// flags they carry, the folder that stands for a message, the virtual-mailbox counts and the watermark.
#include <gtest/gtest.h>

#include "commands/mail/thread_views.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::mail::models::HiddenThreadType;

class ThreadViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'imap', 'c', 'u')");
    for (auto [id, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"inbox", "'INBOX'"}, {"trash", "'trash'"}, {"sent", "'sent'"}, {"all", "'all_mail'"},
             {"user", "NULL"}, {"junk", "'junk'"}, {"social", "'category_social'"}}) {
      test::exec(pool, std::string("INSERT INTO folders (id, account_id, name, full_path, folder_type, "
                                   "sync_oldest_uid, created_at, updated_at) VALUES ('") +
                           id + "', 'acc', '" + id + "', '" + id + "', " + type + ", " +
                           (std::string(id) == "inbox" ? "250" : "NULL") + ", 'c', 'u')");
    }
  }
  void message(const std::string& id, const std::string& date, bool deleted = false) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, is_deleted, is_read, flags, created_at, "
                     "updated_at) VALUES ('" + id + "', 'acc', 't', '" + date + "', " + (deleted ? "1" : "0") +
                         ", 1, '[\"own\"]', 'c', 'u')");
  }
  // Flags are the membership's own: read and flagged marks, and the flags text naming the folder.
  void member(const std::string& id, const std::string& folder, int uid, bool read, bool flagged = false) {
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, flags, is_read, is_flagged) VALUES ('" +
                         id + "', '" + folder + "', " + std::to_string(uid) + ", '[\"" + folder + "\"]', " +
                         (read ? "1" : "0") + ", " + (flagged ? "1" : "0") + ")");
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }
  std::string thread(const std::string& folder, std::vector<HiddenThreadType> hidden = {}) {
    auto listed = run(get_thread_messages(pool, "t", folder, std::move(hidden)));
    if (!listed) return "error " + listed.error().message;
    std::string out;
    for (const auto& m : *listed)
      out += m.id + "@" + m.folder_id.value_or("-") + ":" + std::to_string(m.uid.value_or(0)) + ":" +
             m.flags.value_or("") + (m.is_read ? "r" : "u") + " ";
    return out;
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  rt::Runtime runtime{2};
};

TEST_F(ThreadViewsTest, ThreadVisibilityFollowsTheFolderItIsOpenedFrom) {
  message("old", "2024-01-01");  // moved to Trash
  message("gone", "2024-01-02");  // no membership left
  message("mid", "2024-01-03");   // Inbox and Sent
  message("mine", "2024-01-04");  // Sent only
  message("new", "2024-01-05");   // Inbox and All Mail
  message("dead", "2024-01-06", true);
  member("old", "trash", 1, true);
  member("mid", "inbox", 2, false);
  member("mid", "sent", 3, true);
  member("mine", "sent", 4, true);
  member("new", "all", 5, true);
  member("new", "inbox", 6, false);
  member("dead", "inbox", 7, false);

  struct Case {
    const char* folder;
    std::vector<HiddenThreadType> hidden;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // From the Inbox: Trash-only and membership-less messages are left out; the Inbox copy's flags win.
      {"inbox", {}, "new@inbox:6:[\"inbox\"]u mine@sent:4:[\"sent\"]r mid@inbox:2:[\"inbox\"]u "},
      // From Trash every message shows; the membership-less one keeps its own flags.
      {"trash", {},
       "new@inbox:6:[\"inbox\"]u mine@sent:4:[\"sent\"]r mid@inbox:2:[\"inbox\"]u gone@-:0:[\"own\"]r "
       "old@trash:1:[\"trash\"]r "},
      // Hidden Sent: Sent-only and Inbox+Sent messages go, unless they are in the folder the thread is opened from.
      {"inbox", {HiddenThreadType::sent}, "new@inbox:6:[\"inbox\"]u mid@inbox:2:[\"inbox\"]u old@trash:1:[\"trash\"]r "},
      {"sent", {HiddenThreadType::sent, HiddenThreadType::sent},
       "new@inbox:6:[\"inbox\"]u mine@sent:4:[\"sent\"]r mid@sent:3:[\"sent\"]r old@trash:1:[\"trash\"]r "},
      // The requested folder's membership wins over the Inbox.
      {"all", {}, "new@all:5:[\"all\"]r mine@sent:4:[\"sent\"]r mid@inbox:2:[\"inbox\"]u "},
      {"virtual:unread", {}, "error error.mail.not_found"},
  };
  for (const auto& c : cases) EXPECT_EQ(thread(c.folder, c.hidden), c.expected) << c.folder;
}

TEST_F(ThreadViewsTest, MessageFolderIsTheBestRankedMembership) {
  message("a", "d");
  member("a", "all", 1, true);
  member("a", "user", 1, true);
  message("b", "d");
  member("b", "user", 2, true);
  member("b", "inbox", 2, true);
  message("c", "d");
  member("c", "all", 3, true);
  message("none", "d");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a", "user"}, {"b", "inbox"}, {"c", "all"}, {"none", std::nullopt}, {"unknown", std::nullopt}};
  for (const auto& [id, folder] : cases) {
    auto resolved = run(resolve_message_folder(pool, id));
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, folder) << id;
  }
}

TEST_F(ThreadViewsTest, VirtualCountsCountEachMessageOnceOutsideExcludedFolders) {
  message("two", "d");
  member("two", "inbox", 1, false, true);
  member("two", "user", 1, false, true);
  message("junk", "d");
  member("junk", "junk", 1, false, true);
  message("social", "d");
  member("social", "social", 1, false);
  message("read", "d");
  member("read", "inbox", 2, true, true);
  auto counts = run(get_virtual_mailbox_counts(pool, "acc"));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->unread, 1);
  EXPECT_EQ(counts->flagged, 2);
  auto none = run(get_virtual_mailbox_counts(pool, "nobody"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->unread + none->flagged, 0);
}

TEST_F(ThreadViewsTest, WatermarkIsTheOldestUidOrZero) {
  EXPECT_EQ(run(get_folder_sync_watermark(pool, "inbox")), 250);
  EXPECT_EQ(run(get_folder_sync_watermark(pool, "user")), 0);
  EXPECT_EQ(run(get_folder_sync_watermark(pool, "virtual:unread")), 0);
  EXPECT_EQ(run(get_folder_sync_watermark(pool, "virtual:")), 0);
  auto missing = run(get_folder_sync_watermark(pool, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::ErrorCode::not_found) << "an unknown folder, not a store failure";
  EXPECT_EQ(missing.error().message, "error.mail.not_found");
}

}  // namespace
}  // namespace brimlet::commands::mail
