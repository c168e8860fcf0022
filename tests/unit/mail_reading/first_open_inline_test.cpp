// A first open of a message with an inline image answers once the message is parsed, and writes the image's file
// while the body is being saved after the answer: the attachment list, through which the reader finds the file,
// waits for that write; the file is linked when the save went through, and none is left behind when the save
// failed or was skipped. A message
// the server reported as small, or whose structure showed no attachment at header sync, is fetched whole without
// a structure probe.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/mail/reading.h"
#include "mail/reading/body_fetch_slot.h"
#include "scripted_imap_fixture.h"
#include "support/eventually.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::testing::ScriptedImapServer;

constexpr std::string_view kMessage =
    "From: a@example.test\r\nSubject: picture\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/related; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>look</p><img src=\"cid:p1@x\">\r\n"
    "--b\r\nContent-Type: image/png\r\nContent-ID: <p1@x>\r\nContent-Disposition: inline; filename=\"p.png\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n";

class FirstOpenInlineTest : public brimlet::testing::ScriptedImapAccount {
 protected:
  void SetUp() override {
    ScriptedImapAccount::SetUp();
    add_inbox();
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
                     "('m', '" + account + "', 't', 'synced', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m', 'inbox', 42)");
  }
  // The server has the mailbox at the stored generation and, when probed, answers the lean probe with nothing,
  // so the open takes the whole message.
  std::vector<std::string> script(bool probed = false) {
    std::vector<std::string> lines = {"S: * OK ready", "C: SELECT INBOX", "S: * 1 EXISTS",
                                      "S: * OK [UIDVALIDITY 5] ok", "S: $ OK done"};
    if (probed) lines.insert(lines.end(), {"C: UID FETCH 42 (UID BODYSTRUCTURE)", "S: $ OK done"});
    lines.insert(lines.end(), {"C: UID FETCH 42 BODY.PEEK[]",
                               "S: * 1 FETCH (UID 42 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" +
                                   std::string(kMessage) + ")",
                               "S: $ OK done", "CLOSE"});
    return lines;
  }
  std::expected<brimlet::mail::storage::MessageDetail, error::IpcError> open() {
    DataRootLookup root = [this]() -> std::expected<std::filesystem::path, error::IpcError> { return dir.path(); };
    return block(get_message_with_context(pool, std::nullopt, "m", root));
  }
  // Generous: a sanitized write behind a busy machine's other tests can take seconds.
  static bool writes_done() {
    using namespace std::chrono_literals;
    return testing_support::poll_until([] { return brimlet::mail::reading::pending_body_writes() == 0; }, 30s);
  }
  std::vector<std::filesystem::path> inline_files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "attachments" / "m" / "inline", ec))
      out.push_back(entry.path());
    return out;
  }
};

TEST_F(FirstOpenInlineTest, TheFileWrittenAheadIsLinkedToItsRow) {
  ScriptedImapServer server(script());
  ports.push_back(server.port());
  // The write may still be under way after the answer; the list asked for at once waits for it.
  auto blocker = block(pool->acquire());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->get().exec("BEGIN IMMEDIATE"));
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->body);
  EXPECT_NE(opened->body->html.value_or("").find("cid:p1@x"), std::string::npos);
  auto listed = rt::spawn(rt::process_runtime().executor(), list_attachments_with_context(pool, "m"));
  ASSERT_TRUE(blocker->get().exec("COMMIT"));
  blocker->release();
  auto rows = rt::block_on(rt::process_runtime().executor(), listed.join());
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 1u);
  auto files = inline_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ((*rows)->front().local_path.value_or(""), files[0].string());
  ASSERT_TRUE(writes_done());
  EXPECT_EQ(test::scalar(pool, "SELECT cid_resolved FROM message_bodies"), "1");
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
}

// What the header sync stored decides whether the structure is asked for first (the script fails on any other
// command): only a message with an attachment that is not known to be small can be fetched leaner.
TEST_F(FirstOpenInlineTest, TheStructureProbeIsSentOnlyWhenALeanFetchCouldSaveSomething) {
  struct Case {
    const char* what;
    std::string size;
    const char* has_attachments;
    bool probed;
  } cases[] = {
      {"attachment, size unknown", "0", "1", true},
      {"attachment, large", "200000", "1", true},
      {"attachment, small", std::to_string(kMessage.size()), "1", false},
      {"no attachment, large", "200000", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::exec(pool, "DELETE FROM attachments; DELETE FROM message_bodies; UPDATE messages SET body_fetched = 0, "
                     "size = " + c.size + ", has_attachments = " + c.has_attachments);
    ScriptedImapServer server(script(c.probed));
    ports.push_back(server.port());
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(server.mismatch(), "");
    ASSERT_TRUE(writes_done());
    EXPECT_EQ(test::scalar(pool, "SELECT cid_resolved FROM message_bodies"), "1");
  }
}

TEST_F(FirstOpenInlineTest, NoFileStaysWhenTheBodyIsNotSaved) {
  struct Case {
    const char* what;
    const char* trigger;  // how the store takes the body row
  } cases[] = {
      {"skipped", "SELECT RAISE(IGNORE)"},
      {"failed", "SELECT RAISE(ABORT, 'disk full')"},
  };
  for (const auto& c : cases) {
    test::exec(pool, std::string("DROP TRIGGER IF EXISTS refuse_body; CREATE TRIGGER refuse_body BEFORE INSERT ON "
                                 "message_bodies BEGIN ") + c.trigger + "; END");
    ScriptedImapServer server(script());
    ports.push_back(server.port());
    // The answer came before the write: it shows what was downloaded, and the message stays to download again.
    auto opened = open();
    ASSERT_TRUE(opened) << c.what;
    EXPECT_TRUE(opened->body) << c.what;
    ASSERT_TRUE(writes_done()) << c.what;
    EXPECT_TRUE(inline_files().empty()) << c.what;
    EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bodies"), "0") << c.what;
    EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM attachments WHERE local_path IS NOT NULL"), "0") << c.what;
    EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u) << c.what;
  }
}

// Without inline images the body row is written once, already resolved: rewriting it for the mark would write
// both bodies again. With an image the mark still waits for the file (above).
TEST_F(FirstOpenInlineTest, APlainMessageIsStoredResolvedWithoutRewritingItsBodyRow) {
  constexpr std::string_view kPlain = "From: a@example.test\r\nSubject: words\r\n\r\nonly words\r\n";
  test::exec(pool, "UPDATE messages SET size = " + std::to_string(kPlain.size()));
  test::exec(pool, "CREATE TABLE body_rewrites (n INTEGER); CREATE TRIGGER count_rewrites AFTER UPDATE ON "
                   "message_bodies BEGIN INSERT INTO body_rewrites VALUES (1); END");
  ScriptedImapServer server({"S: * OK ready", "C: SELECT INBOX", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 5] ok",
                             "S: $ OK done", "C: UID FETCH 42 BODY.PEEK[]",
                             "S: * 1 FETCH (UID 42 BODY[] {" + std::to_string(kPlain.size()) + "}\r\n" +
                                 std::string(kPlain) + ")",
                             "S: $ OK done", "CLOSE"});
  ports.push_back(server.port());
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(server.mismatch(), "");
  ASSERT_TRUE(opened->body);
  EXPECT_EQ(opened->body->text.value_or(""), "only words\r\n");
  ASSERT_TRUE(writes_done());
  EXPECT_EQ(test::scalar(pool, "SELECT cid_resolved FROM message_bodies"), "1");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM body_rewrites"), "0");
}

}  // namespace
}  // namespace brimlet::commands::mail
