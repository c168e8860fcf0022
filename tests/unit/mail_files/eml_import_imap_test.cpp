// .eml import against scripted IMAP servers: a refused APPEND and a UID search that fails after the APPEND both
// answer INTERNAL with the server's text and store nothing locally (the session is still logged out); the highest
// UID of several matches is the one stored; and an import waits for a mutation permit held by other work without
// opening a connection meanwhile.
#include <gtest/gtest.h>

#include <future>
#include <fstream>

#include "account/credential.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/eml_import.h"
#include "sync/imap_provider/sessions.h"
#include "unit/mail_reading/scripted_imap_fixture.h"

namespace brimlet::commands::mail {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::ScriptedImapServer;

// Three details are used further on: the bare LF endings show the conversion on upload, the
// mixed-case Message-ID shows up in the search command, and the +0900 date shows up in the APPEND
// line.
const std::string kFile =
    "Date: Tue, 1 Dec 2026 10:00:00 +0900\nMessage-ID: <Imported@Example.org>\nSubject: s\n\nbody\n";

class EmlImportImap : public brimlet::testing::ScriptedImapAccount {
 protected:
  void SetUp() override {
    ScriptedImapAccount::SetUp();
    account::credential::testing::reset_key_for_tests(std::string("eml-import-imap"));
    // The UID validity 5 is the value the scripted servers report in APPENDUID and on SELECT.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('inbox', '" + account + "', 'INBOX', 'INBOX', 'inbox', 5, 'now', 'now')");
    // The connect function in scripted() ignores the host and port it is handed, so an import
    // using it never dials port 1.
    test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                     "created_at, updated_at) VALUES ('s', '" + account + "', 'imap', '127.0.0.1', 1, 'tls', 'u', "
                     "'now', 'now')");
    ASSERT_TRUE(block(account::credential::store_password_db(pool, account, "imap", "pw")).has_value());
    std::ofstream(dir.path() / "in.eml", std::ios::binary) << kFile;
    // Without this grant the import would refuse the file before reaching any server.
    grant_compose_paths(dir.path() / "in.eml");
  }

  // Every connect goes to the next scripted server in line, already past the login.
  sync::imap_provider::ConnectEnvironment scripted() {
    sync::imap_provider::ConnectEnvironment environment;
    // The parameters stay unnamed because the scripted session is the same whatever host, user or
    // password the import passes in.
    environment.connect = [this](std::string, std::uint16_t, brimlet::mail::imap_client::Security, std::string,
                                 brimlet::mail::imap_client::ImapAuth) { return next_session(); };
    return environment;
  }

  // Blocks the calling thread until the import is done, so a test that has to act during an import
  // must call it from another thread.
  std::expected<void, error::IpcError> import() {
    return block(import_eml_file(pool, std::nullopt, account, "inbox", (dir.path() / "in.eml").string(), scripted()));
  }

  // Joins all stored UIDs with commas, so a second stored row would give a list such as 12,7 and
  // fail a comparison with a single number.
  std::string stored_uid() {
    return test::scalar(pool, "SELECT group_concat(b.uid) FROM messages m JOIN message_bridge b ON b.message_id = m.id "
                              "WHERE m.account_id = '" + account + "'");
  }
};

// Builds a whole session around the lines in after, which follow the APPEND directly. The LOGOUT
// exchange is added to every script, so a session that fails midway is still expected to say
// goodbye. The date in the APPEND line is the one from kFile in its own offset, with the day
// written in two digits.
std::vector<std::string> appended(std::vector<std::string> after) {
  std::vector<std::string> script{"S: * OK ready", "A: APPEND INBOX \"01-Dec-2026 10:00:00 +0900\""};
  script.insert(script.end(), after.begin(), after.end());
  for (std::string line : {"C: LOGOUT", "S: * BYE", "S: $ OK", "CLOSE"}) script.push_back(line);
  return script;
}

const std::vector<std::string> kSelect{"C: SELECT INBOX", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 5] ok",
                                       "S: $ OK [READ-WRITE] ok"};
// The id is searched in the case the file has, but without its angle brackets.
const std::string kSearch = "C: UID SEARCH HEADER \"Message-ID\" \"Imported@Example.org\"";

// The APPEND answer names UID 12, yet the script goes on to SELECT and UID SEARCH, because the
// stored UID comes from the search: the permit test below gets the same APPENDUID but stores 4.
std::vector<std::string> searched(std::vector<std::string> answer) {
  std::vector<std::string> after{"S: $ OK [APPENDUID 5 12] appended"};
  after.insert(after.end(), kSelect.begin(), kSelect.end());
  after.push_back(kSearch);
  after.insert(after.end(), answer.begin(), answer.end());
  return appended(after);
}

TEST_F(EmlImportImap, ServerFailuresAnswerTheServerTextAndStoreNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::string message_prefix;
  };
  // The first script stops at the APPEND itself. In the other two the server has already accepted
  // the message, and the local store must stay empty all the same.
  const std::vector<Case> cases{
      {"APPEND refused", appended({"S: $ NO [OVERQUOTA] mailbox is full"}),
       "error.mail.append_failed: mailbox=INBOX "},
      {"search refused after the APPEND", searched({"S: $ NO [SERVERBUG] search broke"}),
       "error.mail.search_failed: "},
      {"search answered BAD after the APPEND", searched({"S: $ BAD unknown search key"}),
       "error.mail.search_failed: "},
  };
  for (const auto& c : cases) {
    ScriptedImapServer server(c.script);
    // Each round adds the port of its own server, and the import of that round connects to it.
    ports.push_back(server.port());
    auto failed = import();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().code, error::ErrorCode::internal) << c.name;
    // Only the prefix is compared, because the rest of the message is the text the server sent.
    EXPECT_TRUE(failed.error().message.starts_with(c.message_prefix)) << c.name << ": " << failed.error().display();
    EXPECT_FALSE(failed.error().detail) << c.name << ": the server text is the message, no detail";
    EXPECT_TRUE(server.finished()) << c.name;
    EXPECT_EQ(server.mismatch(), "") << c.name << ": logged out after the failure";
    // Has to be an ASSERT, since the next line indexes the first literal.
    ASSERT_EQ(server.literals().size(), 1u) << c.name;
    // The first LF of kFile is at index 36, right after the Date line. With a CR put before it,
    // the first CR LF pair of the upload starts at that same index; an upload without conversion
    // would give npos.
    EXPECT_EQ(server.literals()[0].find("\r\n"), kFile.find('\n')) << c.name << ": uploaded with CR LF endings";
    EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages"), "0") << c.name;
  }
  // Checked once after all three failures, so a permit lost in any of them leaves the count short.
  EXPECT_EQ(sync::imap_provider::session_semaphore(sync::imap_provider::MUTATION_SESSION_SEMAPHORES(), account)
                ->available(),
            sync::imap_provider::kSessionsPerAccount)
      << "no failure keeps a mutation permit";
}

TEST_F(EmlImportImap, TheHighestMatchingUidIsStoredAndNoMatchStoresNothing) {
  // The matches are spread over two SEARCH lines and are not sorted. Taking the last number would
  // give 9, while the highest is 12.
  ScriptedImapServer unordered(searched({"S: * SEARCH 12 7", "S: * SEARCH 9", "S: $ OK"}));
  ports.push_back(unordered.port());
  auto imported = import();
  ASSERT_TRUE(imported) << imported.error().display() << " / " << unordered.mismatch();
  EXPECT_EQ(stored_uid(), "12");
  // 10:00 at +0900 is stored as 01:00 in UTC.
  EXPECT_EQ(test::scalar(pool, "SELECT date FROM messages"), "2026-12-01T01:00:00+00:00") << "dated by its Date field";

  // Both tables are emptied so that the zero count below speaks for the second import alone.
  test::exec(pool, "DELETE FROM message_bridge");
  test::exec(pool, "DELETE FROM messages");
  ScriptedImapServer none(searched({"S: * SEARCH", "S: $ OK"}));
  ports.push_back(none.port());
  // An import whose search finds nothing still succeeds, since the server did accept the message.
  // It just leaves no local row.
  auto unmatched = import();
  ASSERT_TRUE(unmatched) << unmatched.error().display() << " / " << none.mismatch();
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages"), "0") << "left to the next synchronisation";
}

TEST_F(EmlImportImap, ImportQueuesBehindMutationsHoldingBothPermits) {
  auto semaphore = sync::imap_provider::session_semaphore(sync::imap_provider::MUTATION_SESSION_SEMAPHORES(), account);
  auto first = semaphore->try_acquire();
  auto second = semaphore->try_acquire();
  // Two permits bring the count to zero, so an import that starts now has none left to take.
  ASSERT_EQ(semaphore->available(), 0u);
  ScriptedImapServer server(searched({"S: * SEARCH 4", "S: $ OK"}));
  ports.push_back(server.port());

  // import() blocks, so it runs on its own thread while this one keeps hold of the permits.
  auto pending = std::async(std::launch::async, [this] { return import(); });
  // This has to stay an EXPECT. An ASSERT would return early and run the destructor of pending,
  // which waits for the import to end, while first and second still hold the permits the import
  // needs.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "no limit on the wait for a mutation permit";
  {
    // The import thread may change sessions_opened at the same time, so it is read under the lock.
    std::lock_guard lock(mutex);
    EXPECT_EQ(sessions_opened, 0) << "no connection is opened while every permit is held";
  }
  // One free permit is enough for the import to go on; second is kept to the end of the test.
  first.release();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto imported = pending.get();
  ASSERT_TRUE(imported) << imported.error().display() << " / " << server.mismatch();
  EXPECT_EQ(stored_uid(), "4");
  EXPECT_EQ(semaphore->available(), 1u) << "the import gave its permit back; the other is still held here";
}

}  // namespace
}  // namespace brimlet::commands::mail
