// The send command's row work: a message without a draft enters the Outbox as "queued"; a saved draft, a server
// draft or a failed send is promoted in place; anything else is refused untouched. The send then runs in the
// background and reports through "mail:send_result".
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/compose/send_cmds.h"
#include "mail/compose/path_guard.h"
#include "outbox_fixture.h"
#include "platform/app_handle.h"

namespace brimlet::test {
namespace {

// The send goes on after start() has returned, so results come in through an event listener while
// the test body reads them; the mutex guards that shared list.
class SendCommandTest : public OutboxTest {
 protected:
  // Success means only that the row was accepted and gives its message id. A delivery that fails
  // later shows up in the event and the row's status, not here.
  std::expected<std::string, error::IpcError> start(mail::compose::ComposeRequest r,
                                                    std::optional<std::string> draft = std::nullopt,
                                                    const std::string& account = "acc") {
    return run(commands::compose::start_send(app, pool, account, std::move(r), std::move(draft), fake));
  }
  // Returns a copy made under the lock, so callers can index it while the listener goes on
  // appending.
  std::vector<nlohmann::json> results() {
    std::lock_guard lock(mutex);
    return heard;
  }
  void SetUp() override {
    OutboxTest::SetUp();
    app.listen("mail:send_result", [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      heard.push_back(payload);
    });
  }
  // Polls 500 times at 10 ms, so a missing event fails the test after about five seconds instead
  // of hanging it. The count is cumulative: a test's second send waits for 2, not 1.
  bool wait_results(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (results().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  std::mutex mutex;
  std::vector<nlohmann::json> heard;
};

// Each status is read only after the matching event, since before that the row may still be on its
// way through the background send.
TEST_F(SendCommandTest, NewMessageIsQueuedSentAndReported) {
  auto id = start(request_to({"bob@x.test"}));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(wait_results(1));
  EXPECT_EQ(results()[0], (nlohmann::json{{"account_id", "acc"}, {"message_id", *id}, {"error", nullptr}}));
  EXPECT_EQ(status(*id), "sent");
  EXPECT_EQ(fake->deliveries().size(), 1u);

  // A refused recipient does not make start() fail; the refusal is the second event, carrying an
  // error object where the first had null.
  auto refused = start(request_to({"reject@x.test"}));
  ASSERT_TRUE(refused);
  ASSERT_TRUE(wait_results(2));
  EXPECT_EQ(results()[1]["error"]["code"], "INTERNAL");
  EXPECT_EQ(results()[1]["error"]["message"], "error.mail.send_failed");
  EXPECT_EQ(status(*refused), "send_failed");
}

// The two promotions call prepare_send_row directly, which shows the row as it stands before
// sending; going through start() would let the background send move it on.
TEST_F(SendCommandTest, PromotionKeepsOrQueuesByTheDraftsStateAndRefusesTheRest) {
  add_folder("drafts", "acc", "Drafts", "drafts");
  // The UID is pasted in as SQL: "NULL" gives a Drafts membership without a UID, "7" one with it,
  // and an empty string no membership at all.
  auto add = [&](const std::string& id, const std::string& status, const std::string& bridge_uid) {
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, subject, to_addr, sync_status, is_draft, created_at, "
               "updated_at) VALUES ('" + id + "', 'acc', '" + id + "', 's', '[]', '" + status + "', 1, 'x', 'x')");
    if (!bridge_uid.empty())
      exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'drafts', " +
                     bridge_uid + ")");
  };
  add("local", "draft", "NULL");
  add("server", "synced", "7");
  add("queued", "queued", "");
  add("sent", "sent", "");
  auto local = run(commands::compose::prepare_send_row(pool, "acc", request_to({"bob@x.test"}), "local"));
  ASSERT_TRUE(local) << local.error();
  // A local draft keeps its "draft" status through promotion; what changes is the is_draft flag
  // and the folder. The synced server draft below becomes "queued" instead.
  EXPECT_EQ(status("local"), "draft");
  EXPECT_EQ(q("SELECT is_draft FROM messages WHERE id = 'local'"), "0");
  EXPECT_EQ(folders_of("local"), "outbox");  // the UID-less Drafts membership is gone

  auto server = run(commands::compose::prepare_send_row(pool, "acc", request_to({"bob@x.test"}), "server"));
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(status("server"), "queued");
  EXPECT_EQ(folders_of("server"), "drafts,outbox");  // the server copy goes after the send

  // A row in another state is not editable; an id of no row names nothing.
  for (const auto& [id, code] : {std::pair{"queued", error::ErrorCode::internal}, {"sent", error::ErrorCode::internal},
                                 {"missing", error::ErrorCode::not_found}}) {
    // All three share one message key, so only the code tells a row in the wrong state (internal)
    // from no row (not_found).
    auto refused = start(request_to({"bob@x.test"}), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message, "error.mail.draft_not_editable") << id;
    EXPECT_EQ(refused.error().code, code) << id;
  }
  auto foreign = start(request_to({"bob@x.test"}), "local", "other");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "error.mail.draft_not_editable");
  EXPECT_EQ(foreign.error().code, error::ErrorCode::not_found);  // another account's draft is none of this one's
  EXPECT_EQ(status("queued"), "queued");
}

TEST_F(SendCommandTest, IndividualSendOnGmailAndPathsOutsideTheAllowedPlacesAreRefusedUnwritten) {
  // Compared again at the end, so one count covers all three refusals: none of them may leave a
  // row behind.
  const auto before = q("SELECT COUNT(*) FROM messages");
  auto r = request_to({"bob@x.test"});
  r.individual_send = true;
  auto gmail = start(r, std::nullopt, "gacc");
  ASSERT_FALSE(gmail);
  EXPECT_EQ(gmail.error().code, error::ErrorCode::validation);
  EXPECT_EQ(gmail.error().message, "error.mail.individual_send_unsupported");

  auto outside = request_to({"bob@x.test"});
  outside.attachments = std::vector<mail::compose::AttachmentEntry>{{"passwd", "/etc/passwd", std::nullopt}};
  auto refused = start(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, error::ErrorCode::validation);
  EXPECT_EQ(refused.error().message, "error.mail.attachment_failed");

  // A NUL would cut the path at a granted file; the path as given is refused instead.
  const auto granted = dir.path() / "granted.txt";
  { std::ofstream(granted) << "granted"; }
  // The grant is process-wide state and accepts exactly one resolved path, the file just written.
  mail::compose::install_attachment_grant(
      [granted](const std::string&, const std::filesystem::path& resolved) { return resolved == granted; });
  auto cut = request_to({"bob@x.test"});
  // The NUL is added as a one-character std::string because a literal containing it would be cut
  // there when appended. Read as a C string, the whole path would be just granted.txt.
  cut.attachments = std::vector<mail::compose::AttachmentEntry>{
      {"g.txt", granted.string() + std::string(1, '\0') + "/../../../etc/passwd", std::nullopt}};
  auto nul = start(cut);
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the grant
  // would then stay for later tests.
  mail::compose::install_attachment_grant({});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "error.mail.attachment_failed");
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), before);
  EXPECT_TRUE(fake->deliveries().empty());
}

// Unlike start(), a retry has finished sending when it returns, so status and error are checked
// without waiting for an event.
TEST_F(SendCommandTest, RetryAnswersNullOrTheErrorTheOutboxViewShows) {
  auto retry = [&](const std::string& id, const std::string& account = "acc") {
    return run(commands::compose::retry_send(app, pool, account, id, fake));
  };
  add_outbox_row("failed", R"([{"email":"bob@x.test"}])", "send_failed");
  EXPECT_TRUE(retry("failed").has_value());
  EXPECT_EQ(status("failed"), "sent");

  add_outbox_row("missing", R"([{"email":"bob@x.test"}])", "send_failed");
  // No local_path is given, so the column stays NULL and the retry has no file to attach; the
  // error's detail names r.pdf.
  exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline) VALUES ('a', 'missing', 'r.pdf', '1', 0)");
  auto gone = retry("missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), error::IpcError::validation_with_detail("error.mail.attachment_missing_local_path",
                                                                  "재발송에 필요한 첨부 파일 경로 누락:: r.pdf"));
  // This row was sent by the first retry above, and a sent row can't be retried.
  auto queued = retry("failed");
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), error::IpcError::validation("error.mail.draft_not_editable"));
  auto nothing = retry("nope");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), error::IpcError::not_found_with_detail("error.mail.not_found", "id=nope"));
  add_outbox_row("down", R"([{"email":"bob@x.test"}])", "send_failed");
  // One scripted failure, used up by the next send. Its text comes back split at the first colon:
  // the key as the message, "refused" as the detail.
  fake->smtp_failures.push_back({"error.network.smtp_connect_failed: refused", SmtpFailure::Unreachable});
  auto down = retry("down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), error::IpcError::internal_with_detail("error.network.smtp_connect_failed", "refused"));

  // A send whose outcome is unknown is a warning the user answers, not an internal failure; nothing goes out.
  add_outbox_row("unknown", R"([{"email":"bob@x.test"}])", "send_failed");
  exec(pool, "UPDATE messages SET send_error = 'error.mail.send_interrupted: outcome_unknown' WHERE id = 'unknown'");
  // Earlier retries have already delivered, so the check is that this count does not grow rather
  // than that it is zero.
  const auto delivered = fake->deliveries().size();
  auto unknown = retry("unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, error::ErrorCode::validation);
  // The key shown to the user differs from the stored one, which begins with
  // error.mail.send_interrupted.
  EXPECT_EQ(unknown.error().message, "error.mail.send_outcome_unknown");
  EXPECT_EQ(fake->deliveries().size(), delivered);
}

}  // namespace
}  // namespace brimlet::test
