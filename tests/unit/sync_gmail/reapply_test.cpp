// Re-applying the server's state after Gmail refused a queued change, against scripted answers over a real store:
// a locally added label goes again (with the change still queued), a message gone on the server goes locally,
// failures are counted, a refused token restarts the list once, and a stop between messages keeps what was done.
#include <gtest/gtest.h>

#include <map>

#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/reapply.h"
#include "unit/mail/mail_fixture.h"

namespace brimlet::sync::gmail_provider {
namespace {

using platform::http::Request;
using platform::http::Response;

// Fixture with a real store and a server scripted per message id. A test seeds local rows, sets
// what the server will say, runs `reapply_ids`, then compares the folders and the order of
// requests.
class Reapply : public brimlet::test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    add_folder("gall", "gacc", "____ALL_MAIL____", "all_mail");
    add_folder("glabel", "gacc", "Label_1");
    auto connection = std::make_shared<gmail::GmailConnection>();
    connection->base = "https://gmail.test/gmail/v1/users/me";
    connection->send = [this](Request request) -> asio::awaitable<
                                                   std::expected<Response, platform::http::TransportError>> {
      // Ten is the length of "/messages/", so "/messages/m1?x" yields "m1". Without a '?' the
      // count becomes huge and `substr` takes everything to the end.
      const auto start = request.url.find("/messages/") + 10;
      const std::string id = request.url.substr(start, request.url.find('?') - start);
      asked.push_back(id);
      // The hook runs before the answer is built, so a cancellation made in it arrives while this
      // read is still under way.
      if (on_request) on_request(id);
      int status = 200;
      if (auto it = statuses.find(id); it != statuses.end() && !it->second.empty()) {
        status = it->second.front();
        // Each status is used once, and an id whose list is spent answers 200 again.
        it->second.erase(it->second.begin());
      }
      // Unless a test says otherwise the server knows only INBOX, so a message seeded with Label_1
      // as well loses that label when it is re-applied.
      std::string labels = "[\"INBOX\"]";
      if (auto it = server_labels.find(id); it != server_labels.end()) labels = it->second;
      co_return Response::canned(status, {},
                                 R"({"id":")" + id + R"(","threadId":"t)" + id + R"(","labelIds":)" + labels +
                                     R"(,"payload":{"headers":[{"name":"Subject","value":"s"}]}})");
    };
    tokens.connection = connection;
    tokens.valid_token = [this](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> {
      // Counts the tokens handed out, which the tests read as the number of runs started.
      co_return "token-" + std::to_string(++issued);
    };
    tokens.force_expire = [](std::string, std::string) -> asio::awaitable<auth::oauth2::Result<void>> {
      co_return auth::oauth2::Result<void>{};
    };
    // The cancel token is bound here, before any run, because a provider keeps the first token it
    // is given.
    provider.emplace(pool, std::nullopt, tokens);
    *provider = std::move(*provider).with_cancel_token(cancel);
  }

  // A message stored as the sync would have stored it, with `labels`.
  void seed(const std::string& id, std::vector<std::string> labels) {
    // The label ids pass through `label_map` on saving, which is how {"INBOX", "Label_1"} ends up
    // in the folders ginbox and glabel, with gall besides.
    gmail::GmailMessageMeta meta;
    meta.id = id;
    meta.thread_id = "t" + id;
    meta.label_ids = std::move(labels);
    meta.payload = gmail::GmailPayload{};
    auto saved = brimlet::test::run(save_meta_with(*provider, "gacc", id, meta, label_map, false));
    ASSERT_TRUE(saved) << saved.error();
  }
  std::string folders_of(const std::string& remote_id) {
    // The inner query sorts the folder ids so that the result compares with a fixed string. A
    // message without rows gives an empty string instead of null.
    return q("SELECT COALESCE(group_concat(folder_id, ' '), '') FROM (SELECT b.folder_id FROM message_bridge b JOIN "
             "messages m ON m.id = b.message_id WHERE m.account_id = 'gacc' AND m.remote_id = '" + remote_id +
             "' ORDER BY b.folder_id)");
  }
  std::expected<ReapplyOutcome, provider::SyncError> reapply_ids(std::vector<std::string> ids) {
    // Only the request log starts afresh with each call. `issued` and the scripted statuses carry
    // over within a test.
    asked.clear();
    return brimlet::test::run(reapply(*provider, "gacc", std::move(ids)));
  }

  gmail::auth_retry::TokenAccess tokens;
  std::optional<GmailApiSyncProvider> provider;
  rt::CancellationToken cancel;
  std::map<std::string, std::vector<int>> statuses;
  std::map<std::string, std::string> server_labels;
  std::function<void(const std::string&)> on_request;
  std::vector<std::string> asked;
  int issued = 0;
  const LabelMap label_map{{"____ALL_MAIL____", "gall"}, {"INBOX", "ginbox"}, {"Label_1", "glabel"}};
};

// With nothing to do, not even a token is requested.
TEST_F(Reapply, AnEmptyListAsksNothing) {
  auto got = reapply_ids({});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->failed, 0u);
  EXPECT_FALSE(got->changed);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(issued, 0);
}

TEST_F(Reapply, TheServersLabelsComeBackAndGoneMessagesGo) {
  seed("m1", {"INBOX", "Label_1"});  // Label_1 added locally; Gmail refused it
  seed("m2", {"INBOX"});
  seed("m3", {"INBOX"});
  // Checked first, so that the missing glabel further down proves a removal and not a failed seed.
  ASSERT_EQ(folders_of("m1"), "gall ginbox glabel");
  // The refused change is still queued: the re-apply must not be held back by it.
  brimlet::test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('gacc', "
                            "'ginbox', 'gmail_modify', '{\"items\":[{\"remote_id\":\"m1\"}]}')");
  // A 404 means the message is gone, so the local row is deleted and this is a change, not a
  // failure. A 400 says nothing about the message, so m3 keeps its folders and is counted in
  // `failed`.
  statuses = {{"m2", {404}}, {"m3", {400}}};
  auto got = reapply_ids({"m1", "m2", "m3"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(got->failed, 1u);  // m3: the read failed, nothing changed for it
  EXPECT_EQ(folders_of("m1"), "gall ginbox");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc' AND remote_id = 'm2'"), 0);
  EXPECT_EQ(folders_of("m3"), "gall ginbox");
  EXPECT_EQ(asked, (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(Reapply, ARefusedTokenRestartsTheListOnceAndAStopKeepsWhatWasDone) {
  seed("a", {"INBOX", "Label_1"});
  seed("b", {"INBOX"});
  seed("c", {"INBOX"});
  // The first run reads a, then b is refused. The second run starts again from a with a new token,
  // which gives a, b, a, b, c and two tokens.
  statuses = {{"b", {401}}};
  auto got = reapply_ids({"a", "b", "c"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "a", "b", "c"}));
  EXPECT_EQ(got->failed, 0u);
  EXPECT_EQ(issued, 2);

  // Here a answers 200 in the first run and 401 in the second. The one restart is already used up,
  // so the call ends with Auth and c is never read.
  statuses = {{"b", {401}}, {"a", {200, 401}}};
  got = reapply_ids({"a", "b", "c"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, provider::SyncErrorKind::Auth);
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "a"}));

  statuses.clear();
  // The runs above took Label_1 away from a. Finding glabel again at the end therefore shows that
  // this last call saved it.
  server_labels = {{"a", R"(["INBOX","Label_1"])"}};
  on_request = [this](const std::string& id) {
    // The stop comes during the read of a, which is still finished and saved, and b is not
    // requested. The token stays cancelled, so this case has to be the last in the test.
    if (id == "a") cancel.cancel();
  };
  got = reapply_ids({"a", "b", "c"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, provider::SyncErrorKind::Cancelled);
  EXPECT_EQ(got.error().message, "reapply cancelled");
  EXPECT_EQ(asked, std::vector<std::string>{"a"});
  EXPECT_EQ(folders_of("a"), "gall ginbox glabel");  // the first one was rewritten before the stop
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
