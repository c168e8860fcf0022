// A delivered message killed (SIGKILL) at each step of its record and its Sent copy, by a child copy of this test
// binary that settles it against Dovecot and stops at the step: after the next start's repair and queue pass the
// row is "sent" exactly when the server's Sent folder holds the copy, once, with its UID on the membership. A
// recorded row always finds its upload waiting in the queue.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "data_root/data_root.h"
#include "dovecot_fixture.h"
#include "mail/outbox/recover.h"
#include "mail/outbox/settle.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/test_child.h"

namespace brimlet::mail::op_queue {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSentRecordCrashStore = "BRIMLET_SENT_RECORD_CRASH";
// What the child reads beside its store: the step to stop at, the row, the account, the Sent path, the Message-ID.
constexpr const char* kSentRecordOrderFile = "order";
constexpr const char* kSentRecordReachedFile = "reached";

std::string message_bytes(const std::string& header_id) {
  return plain_message(header_id, "record then copy " + header_id);
}

// The child: settles the row the parent left "sending", as the send routine does once the server took it, and
// stops for good at the ordered step.
class SentRecordCrashChild : public testing::MailPeersTest<> {
 public:
  void TestBody() override {
    if (IsSkipped()) return;
    const std::filesystem::path store = std::getenv(kSentRecordCrashStore);
    std::ifstream order(store / kSentRecordOrderFile);
    std::string step, row, account, sent_path, header_id;
    std::getline(order, step);
    std::getline(order, row);
    std::getline(order, account);
    std::getline(order, sent_path);
    std::getline(order, header_id);
    testing::install_alice_connector(peers, peers.imaps_port);
    data_root::set(store / "root");
    auto pool = test::migrated_pool(store);
    outbox::install_settle_step_observer([store, step](std::string_view reached) {
      if (reached != step) return;
      std::ofstream(store / kSentRecordReachedFile) << step;
      for (;;) std::this_thread::sleep_for(1h);
    });
    outbox::SentFolderTarget target{"sent", sent_path, false};
    compose::ComposeRequest request;
    request.to_addr = {{"bob@example.test", std::nullopt}};
    request.subject = "record then copy";
    std::optional<smtp_client::SharedBytes> raw = smtp_client::SharedBytes(message_bytes(header_id));
    run_on(runtime().executor(), outbox::settle_accepted_smtp(pool, account, row, header_id, std::move(raw), request,
                                                              std::nullopt, target));
    std::this_thread::sleep_for(60s);
  }
};
[[maybe_unused]] const bool sent_record_crash_child_registered = [] {
  if (std::getenv(kSentRecordCrashStore) == nullptr) return false;
  ::testing::RegisterTest("SentRecordCrashChild", "Settle", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new SentRecordCrashChild; });
  return true;
}();

class SentRecordCrash : public OpQueueDovecot {};

TEST_F(SentRecordCrash, AKillAtEveryStepLeavesTheRowSentExactlyWhenItsCopyReachesTheServerOnce) {
  struct Case {
    std::string step;
    bool recorded;  // whether the kill comes after the record committed
  };
  const std::vector<Case> cases{{"copy written", false}, {"recorded", true}, {"copy handed over", true}};
  const auto sent = unique("sent");
  server_folder("sent", sent, {}, "sent");
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, is_local, created_at, "
                   "updated_at) VALUES ('outbox', '" + account + "', '보낼 편지함', '__local__:outbox', 'outbox', 1, "
                   "'2024-01-01', '2024-01-01')");
  data_root::set(dir.path() / "root");
  const std::string started = "2000-01-01T00:00:00.000Z";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("killed at " + c.step);
    const std::string row = "m" + std::to_string(i);
    const std::string header_id = unique("rec" + std::to_string(i)) + "@example.test";
    // The row as the send routine leaves it while the server takes the message: "sending", in the Outbox, its
    // Message-ID stored before the transfer.
    test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, subject, sync_status, created_at, "
                     "updated_at) VALUES ('" + row + "', '" + account + "', '" + header_id + "', '" + row +
                     "', 'record then copy', 'sending', '" + started + "', '" + started + "')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('" + row + "', 'outbox')");
    std::filesystem::remove(dir.path() / kSentRecordReachedFile);
    std::ofstream(dir.path() / kSentRecordOrderFile) << c.step << "\n" << row << "\n" << account << "\n" << sent << "\n"
                                           << header_id << "\n";

    const pid_t pid = testing_support::spawn_test_child("SentRecordCrashChild.Settle",
                                                        std::string(kSentRecordCrashStore) + "=" + dir.path().string());
    ASSERT_NE(pid, 0);
    int status = 0;
    bool ended = false;
    const bool reached = testing::eventually(
        [&] {
          ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
          return ended || std::filesystem::exists(dir.path() / kSentRecordReachedFile);
        },
        60s);
    ::kill(pid, SIGKILL);
    if (!ended) ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached && !ended) << "the child did not stop at \"" << c.step << "\" (ended: " << ended << ")";

    const std::string state = test::scalar(pool, "SELECT sync_status FROM messages WHERE id = '" + row + "'");
    EXPECT_EQ(state == "sent", c.recorded) << state;
    // Nothing between the record and its queued copy: a row that says "sent" has its upload waiting (or, once
    // the queue was kicked, already done).
    const bool waiting = test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'append_sent' AND "
                                            "json_extract(payload, '$.local_message_id') = '" + row + "'") == "1";
    const bool uploaded = on_server(sent).contains(header_id);
    EXPECT_EQ(waiting || uploaded, c.recorded) << "waiting " << waiting << ", uploaded " << uploaded;

    // The next start: interrupted sends are repaired, the dead run's lease has lapsed, the queue runs.
    auto repaired = run(outbox::recover_interrupted_sends(pool, "2100-01-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z"));
    ASSERT_TRUE(repaired) << repaired.error();
    test::exec(pool, "UPDATE mail_pending_ops SET lease_until = NULL");
    drain();

    const auto copies = on_server(sent);
    const auto found = copies.find(header_id);
    const std::size_t on_server_count = found == copies.end() ? 0 : found->second.size();
    EXPECT_EQ(on_server_count, c.recorded ? 1u : 0u);
    EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops"), "0");
    if (c.recorded && on_server_count == 1) {
      EXPECT_EQ(test::scalar(pool, "SELECT uid FROM message_bridge WHERE message_id = '" + row + "' AND folder_id = 'sent'"),
                std::to_string(found->second.front()));
    } else {
      EXPECT_NE(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = '" + row + "'"), "sent");
    }
  }
}

}  // namespace
}  // namespace brimlet::mail::op_queue
