// The older-mail command: virtual mailboxes answer at once, an IMAP folder gets one window from a scripted server,
// a refused login asks the UI to sign in again, and a Gmail account fails naming the missing synchroniser.
#include <gtest/gtest.h>

#include "commands/mail/older_mail.h"
#include "scripted_imap_fixture.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::testing::ScriptedImapServer;
using sync::provider::SyncError;

// Drives fetch_older_messages from the call to its result, its stored watermark and the UI events
// it emits. The fixture stores one inbox whose oldest synced UID is 250, and older() runs the
// command on it with the test's pool and app handle. Where no server may be asked, a counting stub
// replaces the IMAP step; the window test talks to a scripted server instead. The failure tests
// check the error together with the events, since a refused login must emit one and a missing
// synchroniser none.
const std::string kHeader = "Subject: old\r\nFrom: a@example.test\r\nMessage-ID: <old@x>\r\n\r\n";

class OlderMailTest : public brimlet::testing::ScriptedImapAccount {
 protected:
  // The base SetUp comes first because the insert uses its account. The stored uid_validity of 5
  // equals the UIDVALIDITY the scripted server announces.
  void SetUp() override {
    ScriptedImapAccount::SetUp();
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, uid_next, "
                     "sync_oldest_uid, created_at, updated_at) VALUES ('inbox', '" + account +
                         "', 'INBOX', 'INBOX', 'inbox', 5, 400, 250, 'now', 'now')");
    // Both listeners append to one list, and tests compare the whole list, so an unexpected extra
    // event fails them too.
    app.listen("db:mail_changed", [this](const nlohmann::json&) { events.push_back("db:mail_changed"); });
    app.listen("oauth_reauth_required", [this](const nlohmann::json& id) {
      events.push_back("oauth_reauth_required " + id.get<std::string>());
    });
  }

  // Pool and app are overwritten whatever the caller passed; a caller-supplied imap step is kept.
  std::expected<OlderResult, error::IpcError> older(const std::string& folder_id, OlderMailContext ctx = {}) {
    ctx.pool = pool;
    ctx.app = app;
    return rt::block_on(rt::process_runtime().executor(), fetch_older_messages(std::move(ctx), account, folder_id));
  }

  platform::AppHandle app = platform::AppHandle::create();
  std::vector<std::string> events;
};

TEST_F(OlderMailTest, VirtualMailboxesAnswerAtOnce) {
  int calls = 0;
  OlderMailContext counting;
  counting.imap = [&calls](db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string,
                           std::string) -> asio::awaitable<std::expected<OlderResult, SyncError>> {
    ++calls;
    // Marked unsupported so that it differs from a default OlderResult: if a virtual id reached
    // the stub, the comparison below would fail as well as the count.
    OlderResult unsupported;
    unsupported.unsupported = true;
    co_return unsupported;
  };
  for (const char* id : {"virtual:unread", "virtual:"}) {
    auto result = older(id, counting);
    ASSERT_TRUE(result) << id;
    EXPECT_EQ(*result, OlderResult{}) << id;
  }
  EXPECT_EQ(calls, 0);
  // Seven characters is an ordinary folder id.
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES ('virtual', '" +
                       account + "', 'virtual', 'virtual', 'now', 'now')");
  // Without the colon the id is no virtual mailbox. It needs the folder row added above, because
  // an id the account does not own is answered with not_found before the stub runs.
  ASSERT_TRUE(older("virtual", counting));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(events.empty());
}

TEST_F(OlderMailTest, ImapFolderFetchesTheWindowBelowItsWatermark) {
  // The watermark 250 gives the window 150:249, the 100 UIDs just below it. The header literal
  // must announce its exact byte count, hence the computed size; the body literal "hi" has 2.
  ScriptedImapServer server(
      {"S: * OK ready", "C: SELECT INBOX", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 5] ok", "S: $ OK [READ-WRITE] ok",
       "C: UID FETCH 150:249 (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] "
       "BODY.PEEK[TEXT]<0.8192>)",
       "S: * 1 FETCH (UID 200 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 99 "
       "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 2 1 NIL NIL NIL NIL) BODY[HEADER] {" +
           std::to_string(kHeader.size()) + "}\r\n" + kHeader + " BODY[TEXT]<0> {2}\r\nhi)",
       "S: $ OK fetched", "HANG"});
  ports.push_back(server.port());
  auto result = older("inbox");
  ASSERT_TRUE(result) << result.error() << " / " << server.mismatch();
  EXPECT_EQ(result->fetched, 1u);
  EXPECT_TRUE(result->has_more);
  EXPECT_FALSE(result->sync_in_progress);
  // The watermark moves to the lower end of the window, 150, and not to UID 200, the one message
  // found. UIDs below 150 remain, so has_more is true.
  EXPECT_EQ(result->watermark, 150);
  EXPECT_EQ(test::scalar(pool, "SELECT sync_oldest_uid FROM folders WHERE id = 'inbox'"), "150");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'inbox' AND uid = 200"), "1");
  EXPECT_EQ(events, std::vector<std::string>{"db:mail_changed"});
}

TEST_F(OlderMailTest, AFolderThatIsNotTheAccountsIsNotFoundWithoutAskingAServer) {
  int calls = 0;
  OlderMailContext counting;
  counting.imap = [&calls](db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string,
                           std::string) -> asio::awaitable<std::expected<OlderResult, SyncError>> {
    ++calls;
    // The stub would succeed, so the error can only come from the folder check made before it.
    co_return OlderResult{};
  };
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('other', "
                   "'o@x', 'O', 'imap', 'now', 'now')");
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES ('theirs', "
                   "'other', 'INBOX', 'INBOX', 'now', 'now')");
  // An unknown id, another account's folder and an empty id all get the same answer.
  for (const char* id : {"nope", "theirs", ""}) {
    auto result = older(id, counting);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().code, error::ErrorCode::not_found) << id << ": " << result.error().display();
    EXPECT_EQ(result.error().message, "error.mail.not_found") << id;
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(OlderMailTest, RefusedLoginAsksForSignInAndFailsWithTheSyncText) {
  refuse_login = true;
  auto result = older("inbox");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, error::ErrorCode::internal);
  EXPECT_EQ(result.error().message, "error.internal.unknown");
  ASSERT_TRUE(result.error().detail);
  EXPECT_TRUE(result.error().detail->starts_with("sync.auth: ")) << *result.error().detail;
  // The sign-in request is the sole event: no mail change is announced, and the watermark stays at
  // 250, so a later call can ask for the same window.
  EXPECT_EQ(events, std::vector<std::string>{"oauth_reauth_required " + account});
  EXPECT_EQ(test::scalar(pool, "SELECT sync_oldest_uid FROM folders WHERE id = 'inbox'"), "250");
}

TEST_F(OlderMailTest, GmailAccountFailsNamingTheMissingSynchroniser) {
  test::exec(pool, "UPDATE accounts SET provider = 'gmail' WHERE id = '" + account + "'");
  auto result = older("inbox");
  ASSERT_FALSE(result);
  // The detail starts with sync.connection, not sync.auth, and no sign-in is requested.
  EXPECT_EQ(result.error(), error::IpcError::internal_with_detail(
                                "error.internal.unknown", "sync.connection: gmail synchroniser not available"));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace brimlet::commands::mail
