// get_message without a server: what is answered from the store, what needs a download, and how a failed
// download reaches the caller.
#include <gtest/gtest.h>

#include "commands/mail/reading.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/reading/fetch_handle.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

// Opens messages through get_message_with_context against a migrated database in a temporary
// directory, so the test decides by its rows alone whether a message can be answered locally.
// message() writes those rows, and open() runs the coroutine to its end on the fixture's runtime
// and hands back its result. Around the result the tests watch two side effects: the
// db:mail_changed events counted by the listener, and the entries left in the body fetch slot.
class GetMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'imap', 'c', 'u')");
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, uid_validity, created_at, updated_at) "
                     "VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 7, 'c', 'u')");
    app.listen("db:mail_changed", [this](const nlohmann::json&) { ++events; });
  }
  // A null html leaves the body row out altogether, which is a different state from a row with
  // is_loaded 0. The arguments are pasted into the SQL text, so an id or html with a single quote
  // in it would break the statement.
  void message(const std::string& id, const std::string& status, bool draft, const char* html) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, is_draft, created_at, updated_at) "
                     "VALUES ('" + id + "', 'acc', 't', '" + status + "', " + (draft ? "1" : "0") + ", 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'inbox', " +
                         std::to_string(++uid) + ")");
    if (html)
      test::exec(pool, "INSERT INTO message_bodies (id, message_id, html, is_loaded, created_at) VALUES ('b-" + id +
                           "', '" + id + "', '" + html + "', 1, 'c')");
  }
  // Blocks the test thread until the coroutine is done, so the lambda's use of this and the local
  // handle stay valid for the whole call.
  std::expected<brimlet::mail::storage::MessageDetail, error::IpcError> open(const std::string& id) {
    DataRootLookup root = [this]() -> std::expected<std::filesystem::path, error::IpcError> { return dir.path(); };
    std::optional<platform::AppHandle> handle = app;
    return rt::block_on(runtime.executor(), get_message_with_context(pool, handle, id, root));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  rt::Runtime runtime{2};
  int events = 0;
  // Incremented before use: the first message of a test gets UID 1 in the inbox, the next one 2.
  int uid = 0;
};

TEST_F(GetMessageTest, StoredAndLocalMessagesAreAnsweredFromTheStore) {
  message("stored", "synced", false, "<p>hi</p>");
  test::exec(pool, "UPDATE messages SET preview = 'hi' WHERE id = 'stored'");  // nothing left to repair
  message("draft", "draft", true, nullptr);
  message("queued", "queued", false, nullptr);
  for (const char* id : {"stored", "draft", "queued"}) {
    auto detail = open(id);
    ASSERT_TRUE(detail) << id << ": " << detail.error();
    EXPECT_EQ(detail->message.id, id);
  }
  EXPECT_FALSE(open("draft")->body) << "a draft without a body row is shown without one, never downloaded";
  EXPECT_EQ(events, 0);
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
  auto missing = open("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error::IpcError::not_found("error.mail.not_found"));
}

TEST_F(GetMessageTest, AFailedFirstOpenStoresNothingAndFreesTheSlot) {
  // No connector is installed in this process: the download fails as a connection failure.
  message("fresh", "synced", false, nullptr);
  // The row exists but is marked as not loaded, so finding a body row is not enough to answer from
  // the store.
  test::exec(pool, "INSERT INTO message_bodies (id, message_id, html, is_loaded, created_at) VALUES "
                   "('half', 'fresh', NULL, 0, 'c')");
  auto detail = open("fresh");
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().code, error::ErrorCode::network);
  EXPECT_EQ(detail.error().message, "error.mail.body_fetch_failed");
  // Id and flag come back joined as one text: 'half' and 0 give "half0". A row replaced under
  // another id, or a flag set too early, would both show here.
  EXPECT_EQ(test::scalar(pool, "SELECT id || is_loaded FROM message_bodies WHERE message_id = 'fresh'"), "half0");
  EXPECT_EQ(events, 0);
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);

  // A Gmail message goes to the Gmail source, which names itself while it is missing.
  test::exec(pool, "UPDATE messages SET remote_id = 'g-1' WHERE id = 'fresh'");
  // Opens the same message a second time, which also needs the slot of the first failed download
  // to be free again.
  auto gmail = open("fresh");
  ASSERT_FALSE(gmail);
  EXPECT_EQ(gmail.error(), error::IpcError::network_with_detail("error.mail.body_fetch_failed",
                                                                "sync.connection: gmail synchroniser not available"));
}

TEST(BodyFetchError, StaleUidIsNotFoundEverythingElseANetworkFailure) {
  using sync::provider::SyncError;
  // The text goes on after the key with ": inbox", so a comparison of the whole message with the
  // key would miss it.
  EXPECT_EQ(brimlet::mail::reading::body_fetch_error(SyncError::protocol("error.sync.stale_uid: inbox")),
            error::IpcError::not_found("error.mail.not_found"));
  // The detail joins the kind of the error and its text, here "sync.auth" and the server's word.
  EXPECT_EQ(brimlet::mail::reading::body_fetch_error(SyncError::auth("AUTHENTICATIONFAILED")),
            error::IpcError::network_with_detail("error.mail.body_fetch_failed", "sync.auth: AUTHENTICATIONFAILED"));
}

}  // namespace
}  // namespace brimlet::commands::mail
