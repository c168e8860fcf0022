// The IMAP executor against a scripted server for answers a real server will not give on demand: a server without
// MOVE or UIDPLUS (the operation is refused, never replaced by COPY or a plain EXPUNGE), a SELECT without
// UIDVALIDITY (UID commands are held), a SELECT that never answers, an APPEND the server takes but does not show,
// a connection lost during an APPEND, and a refused flag STORE or read-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/imap_pool/connector.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/drain.h"
#include "mail/op_queue/imap_executor.h"
#include "queue_fixture.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::mail::op_queue {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::ScriptedImapServer;
using sync::provider::SyncError;

// The process runtime is installed by the first test that needs it and shared by those that
// follow, so a second call must not install another.
rt::Runtime& runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return rt::process_runtime();
}

class ScriptedImap : public test::QueueTest {
 protected:
  // The pool's sessions go to the scripted server; their command limits run on `clock`.
  void connect_to(ScriptedImapServer& server, rt::Clock& clock = rt::system_clock()) {
    // The port is copied into the connector, but the clock is held by reference and must outlive
    // the sessions made with it.
    const std::uint16_t port = server.port();
    imap_pool::install_connector([port, &clock](db::pool::PoolHandle, std::string)
                                     -> asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> {
      // Connecting runs on the system clock even when a test passes its own, so a manual clock
      // governs the session's commands and not the connect limit.
      auto stream = co_await connection::connect_tcp("imap", "127.0.0.1", port, rt::system_clock().now() + 30s,
                                                     std::make_shared<connection::StageCell>(), rt::system_clock());
      if (!stream) co_return std::unexpected(SyncError::connection("connect"));
      co_return imap_client::ImapSession(std::move(*stream), clock);
    });
  }
  // Blocks until the pass is over, so the checks after it see the final rows and the server's full
  // log.
  DrainReport drain(const std::string& account) {
    ImapExecutor executor;
    return rt::block_on(runtime().executor(), drain_with(executor, pool, account, rt::CancellationToken{}));
  }
  // One message with UID 5 going to "Archive", which is where the "UID MOVE 5 Archive" in the
  // scripts comes from.
  std::int64_t queue_move(const std::string& account, const std::string& source, const std::string& target) {
    return enqueue(account, NewOp{source, "m1", to_json_value(MovePayload{{{"m1", 5u, "h1@x"}}, target, "Archive"}),
                                  OpKind::Move});
  }
};

TEST_F(ScriptedImap, ServerWithoutMoveRefusesAndNothingElseIsTried) {
  // Equal to the UIDVALIDITY in the script, so the stored UID 5 still counts as valid and the pass
  // gets as far as the MOVE.
  test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE id = 'inbox'");
  const auto op = queue_move("acc", "inbox", "archive");
  // INBOX is selected twice on purpose. Looking at Archive makes Archive the selected mailbox, and
  // UID MOVE acts on whichever is selected, so the source has to be selected again before UID 5
  // means the right message.
  ScriptedImapServer server({"C: SELECT INBOX", "S: * 3 EXISTS\r\n* OK [UIDVALIDITY 1] v\r\n* OK [UIDNEXT 9] n",
                             "S: $ OK SELECT done", "C: SELECT Archive",
                             "S: * 0 EXISTS\r\n* OK [UIDVALIDITY 4] v\r\n* OK [UIDNEXT 1] n", "S: $ OK SELECT done",
                             "C: SELECT INBOX", "S: * 3 EXISTS\r\n* OK [UIDVALIDITY 1] v", "S: $ OK SELECT done",
                             "C: UID MOVE 5 Archive", "S: $ BAD Unknown command MOVE", "HANG"});
  connect_to(server);
  auto report = drain("acc");
  // The BAD reply counts as the server's refusal: the row stays, with one attempt and the error
  // text recorded.
  EXPECT_EQ(report.rejected, 1u);
  EXPECT_EQ(col(op, "attempts"), "1");
  EXPECT_NE(col(op, "last_error").find("error.mail.move_failed: uids=5 target=Archive"), std::string::npos)
      << col(op, "last_error");
  // Goes over what the client really sent, so a fallback command would be caught even if it came
  // after the scripted exchange.
  for (const auto& line : server.received()) {
    EXPECT_EQ(line.find("COPY"), std::string::npos) << line;
    EXPECT_EQ(line.find("EXPUNGE"), std::string::npos) << line;
  }
  EXPECT_EQ(server.mismatch(), "");
}

TEST_F(ScriptedImap, SelectWithoutUidValidityHoldsUidCommands) {
  test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE id = 'inbox'");
  const auto op = queue_move("acc", "inbox", "archive");
  // The SELECT succeeds but carries no UIDVALIDITY, so there is nothing to compare the stored
  // value with.
  ScriptedImapServer server({"C: SELECT INBOX", "S: * 3 EXISTS", "S: $ OK SELECT done", "HANG"});
  connect_to(server);
  auto report = drain("acc");
  // Held means skipped, not failed: the reason is written to the row but no attempt is counted.
  // The single received line shows that no UID command followed the SELECT.
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(col(op, "last_error"), "SELECT 가 UIDVALIDITY 를 보고하지 않음 — UID op 보류");
  EXPECT_EQ(col(op, "attempts"), "0");
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.mismatch(), "");
}

TEST_F(ScriptedImap, ServerWithoutUidplusRefusesTheExpungeAndNeverExpungesPlainly) {
  test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE id = 'inbox'");
  const auto op = enqueue("acc", NewOp::expunge("inbox", {{5}, {}, {"m1"}}));
  // UID EXPUNGE removes only messages already marked \Deleted, so the STORE has to come first. It
  // succeeds here, and the refusal falls on the second command.
  ScriptedImapServer server({"C: SELECT INBOX", "S: * 3 EXISTS\r\n* OK [UIDVALIDITY 1] v", "S: $ OK SELECT done",
                             "C: UID STORE 5 +FLAGS (\\Deleted)", "S: $ OK stored", "C: UID EXPUNGE 5",
                             "S: $ BAD Unknown command UID EXPUNGE", "HANG"});
  connect_to(server);
  auto report = drain("acc");
  EXPECT_EQ(report.rejected, 1u);
  EXPECT_EQ(col(op, "attempts"), "1");
  for (const auto& line : server.received()) {
    // Drops the tag in front so that the whole command can be compared. "UID EXPUNGE 5" is allowed
    // and contains the word, so a plain search for EXPUNGE would fail wrongly.
    const auto command = line.substr(line.find(' ') + 1);
    EXPECT_NE(command, "EXPUNGE") << line;
    EXPECT_EQ(command.find("COPY"), std::string::npos) << line;
  }
  EXPECT_EQ(server.mismatch(), "");
}

TEST_F(ScriptedImap, HangingSelectStopsThePassWithoutCountingAnAttempt) {
  test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE id = 'inbox'");
  const auto op = queue_move("acc", "inbox", "archive");
  ScriptedImapServer server({"C: SELECT INBOX", "HANG"});
  // Lets the command limit run out without a real wait.
  rt::ManualClock clock;
  connect_to(server, clock);
  DrainReport report;
  // The drain blocks its caller, so it runs on a second thread while this one moves the clock.
  std::thread pass([&] { report = drain("acc"); });
  ASSERT_TRUE(server.received_at_least(1));
  // Both waits are needed before the clock moves. The first shows that the SELECT went out, the
  // second that its time limit is armed; a timer armed after the jump would count from the new
  // time and never fire.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(std::chrono::minutes(10));
  // The report is written by the other thread and may be read only after the join.
  pass.join();
  // A timeout says nothing about the operation itself, so the pass stops and the row stays queued
  // with no attempt counted.
  EXPECT_TRUE(report.transport_stop);
  EXPECT_EQ(report.done + report.rejected + report.dropped, 0u);
  EXPECT_EQ(col(op, "attempts"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops"), "1");
}

// A Sent copy waiting for its upload: the message, its UID-less membership in Sent, its blob and its row.
class ScriptedAppend : public ScriptedImap {
 protected:
  // The base set-up runs first because the rows below go into the store it opens. The blob is
  // written before the enqueue, since the queued payload carries its path.
  void SetUp() override {
    ScriptedImap::SetUp();
    add_folder("sent", "acc", "Sent", "sent");
    test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE id = 'sent'");
    add_message("s1", "acc", "<s1@x>");
    test::exec(pool, "UPDATE messages SET sync_status = 'sent' WHERE id = 's1'");
    add_bridge("s1", "sent", "NULL");
    auto written = write_blob_in(dir.path() / "pending_append", bytes);
    ASSERT_TRUE(written) << written.error();
    blob = *written;
    op = enqueue("acc", NewOp::append_sent(AppendSentPayload{"s1", "sent", "Sent", "<s1@x>", blob, {}}));
  }
  // The probe: the guarded SELECT and the exact search, which finds nothing.
  static std::vector<std::string> probe() {
    // The stored "<s1@x>" is searched without its brackets. A bare "* SEARCH" with no numbers is
    // the server's way of saying nothing matched.
    return {"C: SELECT Sent", "S: * 0 EXISTS\r\n* OK [UIDVALIDITY 1] v", "S: $ OK SELECT done",
            "C: UID SEARCH HEADER \"Message-ID\" \"s1@x\"", "S: * SEARCH", "S: $ OK searched"};
  }
  static std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // The number in braces announces the literal's size in bytes. For the message below that is 18 +
  // 2 for the header line, 2 for the blank line and 2 + 2 for "hi", so {26}.
  std::string append_line() const { return "C: APPEND Sent (\\Seen) {" + std::to_string(bytes.size()) + "}"; }

  const std::string bytes = "Message-ID: <s1@x>\r\n\r\nhi\r\n";
  std::string blob;
  std::int64_t op = 0;
};

TEST_F(ScriptedAppend, AcceptedButNotShownIsDoneWithoutASecondUpload) {
  // The first SELECT opens the session, then one probe runs before the upload and one after it,
  // both finding nothing. The last empty "R: " is not part of the message: it is the line end that
  // closes the APPEND command after the literal.
  ScriptedImapServer server(concat({{"C: SELECT Sent", "S: * 0 EXISTS\r\n* OK [UIDVALIDITY 1] v", "S: $ OK SELECT done"},
                                    probe(),
                                    {append_line(), "S: + go", "R: Message-ID: <s1@x>", "R: ", "R: hi", "R: ",
                                     "S: $ OK [APPENDUID 1 7] appended"},
                                    probe(),
                                    {"HANG"}}));
  connect_to(server);
  auto report = drain("acc");
  EXPECT_EQ(server.mismatch(), "");
  // The tagged OK settles the upload even though the second probe finds no copy. Trying again at
  // this point could leave two copies in Sent.
  EXPECT_EQ(report.done, 1u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops"), "0");
  // The blob goes together with its row, since no later pass needs it.
  EXPECT_FALSE(std::filesystem::exists(blob));
  const auto lines = server.received();
  // The spaces on both sides match the command word after its tag, and nothing longer that merely
  // starts with it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" APPEND ") != std::string::npos; }),
            1);
}

TEST_F(ScriptedAppend, ConnectionLostDuringTheAppendKeepsTheRowAndItsBlob) {
  // The line drops right after the APPEND command, before any tagged reply, so the client has no
  // verdict on the upload.
  ScriptedImapServer server(concat({{"C: SELECT Sent", "S: * 0 EXISTS\r\n* OK [UIDVALIDITY 1] v", "S: $ OK SELECT done"},
                                    probe(),
                                    {append_line(), "CLOSE"}}));
  connect_to(server);
  auto report = drain("acc");
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(report.done + report.dropped, 0u);
  // The failure is counted inside the payload, as append_transport_failures, and not in the row's
  // attempts. A time for the next try is stored beside it.
  EXPECT_EQ(col(op, "attempts"), "0");
  EXPECT_EQ(q("SELECT json_extract(payload, '$.append_transport_failures') FROM mail_pending_ops"), "1");
  EXPECT_NE(q("SELECT json_extract(payload, '$.append_retry_after') FROM mail_pending_ops"), "<none>");
  // The blob must outlast the failed pass because the retry uploads from it.
  EXPECT_TRUE(std::filesystem::exists(blob));
}

// A refused STORE is settled from what the server reports (its value wins); a refused read-back settles nothing.
TEST_F(ScriptedImap, RefusedStoreOrReadBack) {
  test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE id = 'inbox'");
  add_message("m1");
  struct Case {
    const char* name;
    std::vector<std::string> exchange;
    const char* bridge;  // is_read, flags_dirty afterwards
  };
  // Both cases start from a row that is read, not flagged and dirty, hence +Seen and -Flagged. In
  // the first, the read-back still runs after the refusal and reports no flags, so is_read drops
  // from 1 to 0 and the row is clean. In the second there is no report, so the row keeps 1,1 and
  // stays due for the next sync.
  const std::vector<Case> cases = {
      {"store refused",
       {"C: UID STORE 5 +FLAGS (\\Seen)", "S: $ NO [CANNOT] not allowed", "C: UID STORE 5 -FLAGS (\\Flagged)",
        "S: $ OK stored", "C: UID FETCH 5 (UID FLAGS)", "S: * 1 FETCH (UID 5 FLAGS ())", "S: $ OK fetched"},
       "0,0"},
      {"read-back refused",
       {"C: UID STORE 5 +FLAGS (\\Seen)", "S: $ OK stored", "C: UID STORE 5 -FLAGS (\\Flagged)", "S: $ OK stored",
        "C: UID FETCH 5 (UID FLAGS)", "S: $ NO [SERVERBUG] cannot fetch"},
       "1,1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the same single membership, whatever the previous case left behind.
    test::exec(pool, "DELETE FROM message_bridge");
    imap_pool::drain_idle_sessions("acc");  // the previous case's session must not be reused
    add_bridge("m1", "inbox", "5", 1, 0, 1);
    std::vector<std::string> script{"C: SELECT INBOX", "S: * 1 EXISTS\r\n* OK [UIDVALIDITY 1] v", "S: $ OK SELECT done"};
    script.insert(script.end(), c.exchange.begin(), c.exchange.end());
    script.push_back("HANG");
    // Each case has its own server and port, so connect_to must run again to point new sessions at
    // it.
    ScriptedImapServer server(script);
    connect_to(server);
    // No operation is queued, so the pass has only the dirty flags to deal with. The report is not
    // looked at; the server's log and the row decide.
    drain("acc");
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_EQ(q("SELECT is_read || ',' || flags_dirty FROM message_bridge WHERE message_id = 'm1'"), c.bridge);
  }
}

}  // namespace
}  // namespace brimlet::mail::op_queue
