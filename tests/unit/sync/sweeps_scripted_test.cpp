// The priority sweep against a scripted server: "high" and "low" from Importance and X-Priority land on their rows
// and every target is marked probed; a refused FETCH halves the folder's batch limit and fails the batch, and at a
// limit of 1 the one message is given up for good (probed, no priority). A folder whose lock is held answers busy
// without a session.
#include <gtest/gtest.h>

#include "sync/imap_provider/priority_limits.h"
#include "sync/imap_provider/sweeps.h"
#include "sync/locks.h"
#include "unit/mail_reading/scripted_imap_fixture.h"

namespace brimlet::sync::imap_provider {
namespace {

using brimlet::testing::ScriptedImapServer;

// Builds one untagged FETCH reply. The number in braces is taken from the fields themselves, so
// the literal's announced length can't drift from the bytes that follow it. For n 3, uid 13 and
// fields "\r\n" the literal is announced as {2}, and the ")" after those two bytes closes the
// FETCH list.
std::string header_literal(std::uint32_t n, std::uint32_t uid, const std::string& fields) {
  return "* " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) +
         " BODY[HEADER.FIELDS (IMPORTANCE X-PRIORITY)] {" + std::to_string(fields.size()) + "}\r\n" + fields + ")";
}

class PrioritySweepScripted : public brimlet::testing::ScriptedImapAccount {
 protected:
  // The folder id is derived from the account id, so the base set-up runs first. No priority is
  // written here: the rows start unprobed, which the tests read back as "0".
  void SetUp() override {
    ScriptedImapAccount::SetUp();
    folder = "f-" + account;
    // The stored uid_validity of 5 matches the UIDVALIDITY 5 that the scripted SELECT answers, so
    // the stored UIDs still hold for the session.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('" + folder + "', '" + account + "', 'INBOX', 'INBOX', 'inbox', 5, 'c', 'u')");
    // Each message needs both rows: the sweep writes its result to messages, while message_bridge
    // ties the message to this folder and its UID.
    for (int uid : {11, 12, 13}) {
      const auto id = "m" + std::to_string(uid);
      test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
                       "('" + id + "', '" + account + "', 't', 'synced', 'c', 'u')");
      test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', '" + folder +
                           "', " + std::to_string(uid) + ")");
    }
  }

  // Every session opens alike, with a greeting and a SELECT of INBOX, so a test supplies just the
  // FETCH command it expects and the server's lines after it. A change in the command the sweep
  // sends has to be repeated in the tests' fetch texts.
  std::vector<std::string> selected_then(std::string fetch, std::vector<std::string> answer) {
    std::vector<std::string> script{"S: * OK ready", "C: SELECT INBOX", "S: * OK [UIDVALIDITY 5] v",
                                    "S: $ OK [READ-WRITE] done", "C: " + std::move(fetch)};
    for (auto& line : answer) script.push_back(std::move(line));
    script.push_back("HANG");
    return script;
  }

  // Runs the sweep coroutine to its end on the calling thread, under the account's own cancel
  // token. The targets are moved in, so a test passing the member list hands over a copy.
  std::expected<SweepOutcome, SyncError> sweep(mail::storage::SweepTargets targets) {
    return block(priority_sweep::sweep_priorities(account, pool, folder, std::move(targets),
                                                  locks::account_cancel_token(account)));
  }

  // COALESCE turns an SQL NULL into the text "NULL", so an unset priority can be compared like any
  // other value. The column name goes into the statement unquoted and must be a plain column
  // expression.
  std::string column(const std::string& column, const std::string& id) {
    return test::scalar(pool, "SELECT COALESCE(" + column + ", 'NULL') FROM messages WHERE id = '" + id + "'");
  }

  std::string folder;
  // Pairs of message id and UID. Their order is the order of the UID set in the expected command,
  // 11,12,13.
  const mail::storage::SweepTargets all{{"m11", 11}, {"m12", 12}, {"m13", 13}};
};

TEST_F(PrioritySweepScripted, StoresHighAndLowAndMarksEveryTargetProbed) {
  ScriptedImapServer server(selected_then(
      "UID FETCH 11,12,13 (UID BODY.PEEK[HEADER.FIELDS (Importance X-Priority)])",
      {"S: " + header_literal(1, 11, "Importance: High\r\n\r\n"),
       "S: " + header_literal(2, 12, "X-Priority: 5 (Lowest)\r\n\r\n"), "S: " + header_literal(3, 13, "\r\n"),
       "S: $ OK fetched"}));
  // The port is queued before the sweep starts, as the sweep opens its session while it runs.
  ports.push_back(server.port());
  auto outcome = sweep(all);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  // The leading 2 matches m11 and m12, which got a priority. m13 answered with an empty header
  // block and is left out of that number, though it is marked probed like the others.
  EXPECT_EQ(*outcome, (SweepOutcome{2, true, false, false}));
  EXPECT_EQ(server.mismatch(), "");
  const std::pair<const char*, const char*> expected[] = {{"m11", "high"}, {"m12", "low"}, {"m13", "NULL"}};
  for (const auto& [id, priority] : expected) {
    SCOPED_TRACE(id);
    EXPECT_EQ(column("priority", id), priority);
    EXPECT_EQ(column("priority_probed", id), "1");
  }
}

TEST_F(PrioritySweepScripted, RefusedFetchHalvesTheLimitAndAtOneGivesTheMessageUp) {
  ScriptedImapServer refusing(selected_then("UID FETCH 11,12,13 (UID BODY.PEEK[HEADER.FIELDS (Importance X-Priority)])",
                                            {"S: $ NO [LIMIT] too many"}));
  ports.push_back(refusing.port());
  auto failed = sweep(all);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, SyncError::Kind::Protocol);
  // A single refusal leaves 250. The limit is kept per folder id and outlives the sweep, which is
  // why the test can drive it on down to 1 through note_fetch_failed without more sessions.
  EXPECT_EQ(priority_sweep::priority_batch_limit(folder), 250);
  EXPECT_EQ(column("priority_probed", "m11"), "0") << "a halved batch is tried again";

  while (priority_sweep::priority_batch_limit(folder) > 1) (void)priority_sweep::note_fetch_failed(folder);
  // A second server is needed for the second session. With the limit now at 1 the batch is m12
  // alone, so the refusal can be pinned on that one message.
  ScriptedImapServer still_refusing(
      selected_then("UID FETCH 12 (UID BODY.PEEK[HEADER.FIELDS (Importance X-Priority)])", {"S: $ NO [LIMIT] no"}));
  ports.push_back(still_refusing.port());
  auto given_up = sweep({{"m12", 12}});
  // Giving the message up doesn't turn the batch into a success: the caller still gets the
  // protocol error, and only the row tells that m12 is finished with.
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(given_up.error().kind, SyncError::Kind::Protocol);
  EXPECT_EQ(column("priority_probed", "m12"), "1");
  // Probed with no priority is the same pair of values that a message without the two headers
  // gets, as m13 does above.
  EXPECT_EQ(column("priority", "m12"), "NULL");
  // m11 wasn't in the failed batch, so it keeps its unprobed state.
  EXPECT_EQ(column("priority_probed", "m11"), "0");
  // The limit stops at 1 and isn't halved to 0, which would leave no room for any batch.
  EXPECT_EQ(priority_sweep::priority_batch_limit(folder), 1);
}

TEST_F(PrioritySweepScripted, HeldFolderLockAnswersBusyWithoutASession) {
  // The guard has to stay in a variable: it keeps the folder locked until the test ends, through
  // both sweeps.
  auto held = locks::folder_sync_lock(account, folder)->try_lock();
  ASSERT_TRUE(held);
  // Busy is a successful outcome with nothing done. It differs from the finished sweep's {2, true,
  // false, false} in the count and in the third field.
  const SweepOutcome busy{0, true, true, false};
  auto priorities = sweep(all);
  ASSERT_TRUE(priorities.has_value()) << priorities.error().text();
  EXPECT_EQ(*priorities, busy);
  // The preview sweep takes the same folder lock, so one held guard turns both sweeps away with
  // the same outcome.
  auto previews = block(preview::sweep_previews(account, pool, folder, all, locks::account_cancel_token(account)));
  ASSERT_TRUE(previews.has_value()) << previews.error().text();
  EXPECT_EQ(*previews, busy);
  // No scripted server was queued: a connect would have failed the batch.
  EXPECT_EQ(column("priority_probed", "m11"), "0");
}

}  // namespace
}  // namespace brimlet::sync::imap_provider
