// A queued Sent copy uploaded while a synchronisation of the Sent folder is under way on another session: the
// sync has selected the folder before the upload (its SELECT answer held at the relay) and finishes after it.
// Dovecot answers that session's searches from the view its SELECT took, so the sync never sees the copy; what
// the upload wrote must survive the sync, and what it could not write must still arrive within seconds.
#include <thread>

#include "relay_fixture.h"
#include "support/app_sandbox.h"
#include "sync/imap_provider/provider.h"

namespace brimlet::mail::op_queue {
namespace {

using namespace std::chrono_literals;

class SentCopyDuringSync : public OpQueueRelay {
 protected:
  void SetUp() override {
    OpQueueRelay::SetUp();
    if (IsSkipped()) return;
    sent = unique("sent");
    server_folder("sent", sent, {}, "sent");
    add_message("s1", "race1@x", "sent");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('s1', 'sent', NULL)");
    auto blob = write_blob_in(dir.path() / "pending_append", plain_message("race1@x", "sent"));
    ASSERT_TRUE(blob) << blob.error();
    enqueue(NewOp::append_sent(AppendSentPayload{"s1", "sent", sent, "<race1@x>", *blob, {}}));
  }

  // A pass over the Sent folder whose SELECT the server has carried out; it goes on once the relay lets the
  // answer through.
  std::thread held_sync() {
    relay->hold_answer_to("SELECT");
    std::thread pass([this] {
      sync::imap_provider::ImapSyncProvider provider(pool, rt::CancellationToken{});
      auto done = run(provider.sync_messages(account, "sent"));
      sync_failure = done ? "" : done.error().text();
    });
    EXPECT_TRUE(relay->holding());
    return pass;
  }

  // The copy's UID on the server, after the queue's pass.
  std::string uploaded_uid() {
    auto copies = on_server(sent)["race1@x"];
    EXPECT_EQ(copies.size(), 1u);
    return copies.empty() ? "" : std::to_string(copies.front());
  }
  std::string bridge_uid() {
    return test::scalar(pool, "SELECT COALESCE(uid, 'none') FROM message_bridge WHERE message_id = 's1' AND "
                              "folder_id = 'sent'");
  }

  std::string sent;
  std::string sync_failure = "not run";
};

TEST_F(SentCopyDuringSync, FirstSyncOfTheFolderStillEndsWithTheUploadedUid) {
  test::exec(pool, "UPDATE folders SET uid_validity = NULL WHERE id = 'sent'");
  auto pass = held_sync();
  EXPECT_EQ(drain().done, 1u);
  const auto uid = uploaded_uid();
  // The folder's generation was not stored yet: the upload could not write the UID.
  EXPECT_EQ(bridge_uid(), "none");
  relay->release_held();
  pass.join();
  EXPECT_EQ(sync_failure, "");

  // A pass after the upload claims the waiting membership: the same row, bound to the copy, converged.
  EXPECT_TRUE(testing::eventually([&] { return bridge_uid() == uid; }, 20s)) << bridge_uid();
  EXPECT_TRUE(testing::eventually([&] {
    return test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 's1'") == "synced";
  }, 10s));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages"), "1");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge"), "1");
}

TEST_F(SentCopyDuringSync, UidWrittenByTheUploadSurvivesASyncThatCannotSeeTheCopy) {
  auto pass = held_sync();
  EXPECT_EQ(drain().done, 1u);
  const auto uid = uploaded_uid();
  EXPECT_EQ(bridge_uid(), uid);
  relay->release_held();
  pass.join();
  EXPECT_EQ(sync_failure, "");

  // The pass's search answered without the copy; the message and its membership stay as the upload left them.
  EXPECT_EQ(bridge_uid(), uid);
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 's1'"), "synced");
}

}  // namespace
}  // namespace brimlet::mail::op_queue
