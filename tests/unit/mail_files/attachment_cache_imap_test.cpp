// The attachment cache against scripted IMAP servers that misbehave: a message cut off inside its literal, a
// FETCH without the body, a message without the requested part. Each answers NETWORK and writes nothing, and no
// failure keeps one of the account's two ad-hoc session permits: the download after three failures still runs.
#include <gtest/gtest.h>

#include "commands/mail/attachment_cache.h"
#include "unit/mail_reading/scripted_imap_fixture.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::testing::ScriptedImapServer;

const std::string kMessage =
    "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
    "text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
    "filename=a.pdf\r\n\r\nPDF\r\n--b--\r\n";

std::vector<std::string> opening() {
  return {"S: * OK ready", "C: SELECT INBOX", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 5] ok", "S: $ OK [READ-WRITE] ok",
          "C: UID FETCH 42 BODY.PEEK[]"};
}
std::vector<std::string> with(std::vector<std::string> lines) {
  auto script = opening();
  script.insert(script.end(), lines.begin(), lines.end());
  return script;
}

class AttachmentCacheImap : public brimlet::testing::ScriptedImapAccount {
 protected:
  void SetUp() override {
    ScriptedImapAccount::SetUp();
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('inbox', '" + account + "', 'INBOX', 'INBOX', 'inbox', 5, 'now', 'now')");
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
                     "('m', '" + account + "', 't', 'synced', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m', 'inbox', 42)");
    test::exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline, fetched, created_at) "
                     "VALUES ('a1', 'm', 'a.pdf', '1', 0, 0, 'c'), ('a2', 'm', 'b.pdf', '2', 0, 0, 'c')");
  }
  std::expected<std::string, error::IpcError> download(const std::string& id) {
    return block(fetch_and_cache_attachment(CacheServices{pool, std::nullopt, dir.path() / "data"}, id));
  }
};

TEST_F(AttachmentCacheImap, MisbehavingServersFailTheDownloadWithoutKeepingAPermit) {
  ScriptedImapServer cut(with({"S: * 1 FETCH (UID 42 BODY[] {400}\r\nSubject: s\r\n", "CLOSE"}));
  ScriptedImapServer bodiless(with({"S: * 1 FETCH (UID 42 FLAGS (\\Seen))", "S: $ OK done", "HANG"}));
  ScriptedImapServer partless(with({"S: * 1 FETCH (UID 42 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" +
                                        kMessage + ")",
                                    "S: $ OK done", "HANG"}));
  ScriptedImapServer good(with({"S: * 1 FETCH (UID 42 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" +
                                    kMessage + ")",
                                "S: $ OK done", "HANG"}));
  for (auto* server : {&cut, &bodiless, &partless, &good}) ports.push_back(server->port());

  for (std::string id : {"a1", "a1", "a2"}) {
    auto failed = download(id);
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error().code, error::ErrorCode::network) << failed.error().display();
    EXPECT_EQ(failed.error().message, "error.mail.attachment_failed");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "attachments" / "m"))
      << "nothing is written before the bytes are there";
  for (auto* server : {&cut, &bodiless, &partless}) EXPECT_EQ(server->mismatch(), "");

  auto path = download("a1");
  ASSERT_TRUE(path) << path.error().display() << " / " << good.mismatch();
  EXPECT_EQ(std::filesystem::path(*path).filename(), "a.pdf");
}

}  // namespace
}  // namespace brimlet::commands::mail
