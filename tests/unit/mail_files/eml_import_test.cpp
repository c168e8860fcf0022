// .eml import without a server: line endings, the Received date split on quoted and commented ';', the date
// choice on fixture headers, INTERNALDATE in the date's own offset, and the target and batch checks on a store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <fstream>

#include "commands/mail/compose_grants.h"
#include "commands/mail/eml_import.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

namespace fs = std::filesystem;

// A CR is added only where an LF has none before it, so existing pairs are not doubled and a lone
// CR, as in c\rd, stays as it is. The last case has an LF as its very first byte, where there is
// no previous character to look at.
TEST(EmlImport, BareLineFeedsGetACarriageReturn) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\r\nb\nc\rd\n", "a\r\nb\r\nc\rd\r\n"},
      {"\nx", "\r\nx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_crlf(in), out) << in;
}

// A semicolon inside a comment or a quoted string does not count as a separator. In the nested
// case the escaped bracket does not close the outer comment, so the semicolon after it is still
// inside and the split falls behind "by b". Folded lines and runs of blanks shrink to one space,
// while a trailing comment is kept. Bytes that are not valid UTF-8 give no text at all.
TEST(EmlImport, ReceivedDateIsTheTextAfterTheLastFreeSemicolon) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"from a by b; Tue, 1 Dec 2026 10:00:00 +0900", "Tue, 1 Dec 2026 10:00:00 +0900"},
      {"from a (x; y) by b;\r\n\t Tue,  1 Dec 2026\r\n 10:00:00 +0000 (comment; z)", "Tue, 1 Dec 2026 10:00:00 +0000 (comment; z)"},
      {"from a by b; Tue, 1 Dec 2026 10:00:00 +0000 \"q;uoted\"", "Tue, 1 Dec 2026 10:00:00 +0000 \"q;uoted\""},
      {"from a (nested (c;) \\) ;) by b; Mon, 30 Nov 2026 01:02:03 -0500", "Mon, 30 Nov 2026 01:02:03 -0500"},
      {"no separator at all", std::nullopt},
      {"x; \xff\xfe", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(received_date_text(in), out) << in;
}

TEST(EmlImport, DateComesFromReceivedThenDateThenNothing) {
  // The first Received field has a separator but no readable date, so it is passed over and the
  // search goes on to the next one. The second wins over the Date field, whose 2006 date would
  // show up at once in the checks.
  const std::string two_received =
      "Received: from a by b; not a date at all\r\n"
      "Received: from c (d; e) by f; Tue, 1 Dec 2026 10:00:00 +0900\r\n"
      "Date: Mon, 2 Jan 2006 15:04:05 +0000\r\nMessage-ID: <x@y>\r\n\r\nbody\r\n";
  auto received = import_date(two_received);
  ASSERT_TRUE(received);
  // The offset is kept as 32400 seconds and the time is not moved to UTC, so the INTERNALDATE
  // shows the same clock time as the header.
  EXPECT_EQ(received->offset_seconds, 9 * 3600);
  EXPECT_EQ(received->to_rfc3339(), "2026-12-01T10:00:00+09:00");
  EXPECT_EQ(internaldate_text(*received), "\"01-Dec-2026 10:00:00 +0900\"");

  // This header block uses bare LF endings and an offset with minutes, which must come out as
  // -0730.
  auto dated = import_date("Date: Mon, 2 Jan 2006 15:04:05 -0730\nSubject: s\n\nbody\n");
  ASSERT_TRUE(dated);
  EXPECT_EQ(internaldate_text(*dated), "\"02-Jan-2006 15:04:05 -0730\"");
  EXPECT_FALSE(import_date("Subject: no date\r\n\r\nbody\r\n"));

  // Month names stay English whatever the process locale says.
  const char* before = std::setlocale(LC_TIME, nullptr);
  // The text is copied because a later setlocale call may overwrite the string that the returned
  // pointer refers to.
  const std::string saved = before ? before : "C";
  std::setlocale(LC_TIME, "ko_KR.UTF-8");
  EXPECT_EQ(internaldate_text(*dated), "\"02-Jan-2006 15:04:05 -0730\"");
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_TIME, saved.c_str());
  // One second before the epoch must fall on the previous day. Rounding a negative time toward
  // zero would put it on 1 January 1970.
  EXPECT_EQ(internaldate_text(mime_parser::mail::FixedDateTime{-1, 0}), "\"31-Dec-1969 23:59:59 +0000\"");
}

// Repeated brackets are all removed and lower-casing reaches beyond ASCII, as Ä shows. An id with
// nothing between its brackets becomes empty, and the batch check below counts such a file as
// invalid.
TEST(EmlImport, MessageIdsCompareWithoutBracketsBlanksOrCase) {
  EXPECT_EQ(normalize_message_id("  <ABC@Example.ORG> "), "abc@example.org");
  EXPECT_EQ(normalize_message_id("<<Ä@x>>"), "ä@x");
  EXPECT_EQ(normalize_message_id(" <> "), "");
}

class EmlImportStore : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_compose_grants_for_tests();
    pool = test::migrated_pool(dir.path() / "db");
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('imap', 'a@x', 'A', 'imap', 'c', 'u'), ('gm', 'g@x', 'G', 'gmail', 'c', 'u'), "
                     "('other', 'o@x', 'O', 'imap', 'c', 'u')");
    // Apart from inbox, each folder stands for one reason to refuse an import: outbox is local,
    // ginbox belongs to a Gmail account, and oinbox belongs to another IMAP account.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, is_local, created_at, updated_at) VALUES "
                     "('inbox', 'imap', 'INBOX', 'INBOX', 0, 'c', 'u'), ('outbox', 'imap', 'Outbox', 'Outbox', 1, "
                     "'c', 'u'), ('ginbox', 'gm', 'INBOX', 'INBOX', 0, 'c', 'u'), "
                     "('oinbox', 'other', 'INBOX', 'INBOX', 0, 'c', 'u')");
    // The one message already in inbox. Its id is in mixed case, so finding 3.eml to be a repeat
    // of it depends on the normalised form.
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, message_id, created_at, updated_at) VALUES "
                     "('m1', 'imap', 't', '<Known@Example.org>', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m1', 'inbox', 1)");
  }
  // A file the user picked in the file panel.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = unchosen(name, bytes);
    grant_compose_paths(path);
    return path;
  }
  // A file the program can read that the user never chose.
  fs::path unchosen(const std::string& name, const std::string& bytes) {
    // The stream is a temporary that closes at the end of the statement, so the complete file is
    // there when the path is returned.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  rt::Runtime runtime{2};
};

TEST_F(EmlImportStore, TargetsThatCannotReceiveImportsAreRefusedBeforeAnyFileIsRead) {
  struct Case {
    std::string account, folder, code, key;
  };
  // A folder of another account gets the same answer as one that does not exist, so the caller
  // cannot tell the two apart. The virtual id has no row in folders and is still refused as
  // virtual, not as missing.
  const std::vector<Case> cases{
      {"imap", "virtual:unread", "VALIDATION", "error.mail.import_virtual_folder_unsupported"},
      {"gm", "ginbox", "VALIDATION", "error.mail.import_gmail_unsupported"},
      {"imap", "nope", "NOT_FOUND", "error.mail.not_found"},
      {"imap", "oinbox", "NOT_FOUND", "error.mail.not_found"},
      {"imap", "outbox", "VALIDATION", "error.mail.import_local_folder_unsupported"},
  };
  // The FIFO has no writer, and a plain open for reading would wait for one. In the first loop it
  // also shows the order of checks: had the file been looked at first, the error would be
  // import_read_failed and not the folder's key.
  const fs::path fifo = dir.path() / "pipe.eml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both paths are granted, so the read failures further down come from the files themselves and
  // not from a missing grant.
  grant_compose_paths(fifo);
  grant_compose_paths(dir.path() / "missing.eml");
  for (const auto& c : cases) {
    auto refused = run(import_eml_file(pool, std::nullopt, c.account, c.folder, fifo.string()));
    ASSERT_FALSE(refused) << c.folder;
    EXPECT_EQ(error::code_text(refused.error().code), c.code) << c.folder;
    EXPECT_EQ(refused.error().message, c.key) << c.folder;
  }
  // A FIFO or a missing file is a read failure at once, before any server contact.
  for (const fs::path& path : {fifo, dir.path() / "missing.eml"}) {
    // inbox passes every target check, so the file is the next thing that can fail.
    auto unreadable = run(import_eml_file(pool, std::nullopt, "imap", "inbox", path.string()));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code, error::ErrorCode::validation);
    EXPECT_EQ(unreadable.error().message, "error.mail.import_read_failed");
  }
}

TEST_F(EmlImportStore, BatchMarksRepeatsOfTheFolderAndOfEarlierFiles) {
  // After normalising, 2.eml repeats the id of 1.eml and 3.eml repeats the message already in the
  // folder. 4.eml has no id and 5.eml only a blank one, while 6.eml was neither written nor
  // granted.
  const std::vector<std::string> paths{
      file("1.eml", "Message-ID: <one@x>\r\n\r\nb\r\n").string(),
      file("2.eml", "Message-ID: ONE@X\n\nb\n").string(),
      file("3.eml", "Message-ID: <known@example.ORG>\n\nb\n").string(),
      file("4.eml", "Subject: none\n\nb\n").string(),
      file("5.eml", "Message-ID: < >\n\nb\n").string(),
      (dir.path() / "6.eml").string(),
  };
  auto checked = run(validate_eml_files(pool, "imap", "inbox", paths));
  ASSERT_TRUE(checked) << checked.error().display();
  std::vector<std::string> statuses;
  // Results are read by position, so they have to come back in the order of the given paths.
  for (const auto& r : *checked) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"valid", "duplicate", "duplicate", "invalid", "invalid", "invalid"}));
  EXPECT_EQ((*checked)[1].message_id, "ONE@X") << "the id as written, not normalised";
  EXPECT_EQ((*checked)[3].message_id, std::nullopt);
  EXPECT_EQ((*checked)[5].path, paths[5]);
}

// The page names paths; only files the user chose are read, whatever else the program could read.
TEST_F(EmlImportStore, OnlyChosenRegularFilesAreReadAndOnlyIntoTheAccountsOwnFolders) {
  const std::string eml = "Message-ID: <picked@x>\r\n\r\nb\r\n";
  const fs::path picked = file("picked.eml", eml);
  // The content has a usable Message-ID, so this file would be reported as valid if it were read
  // at all.
  const fs::path secret = unchosen("id_rsa", "Message-ID: <secret@x>\r\n\r\n-----BEGIN KEY-----\r\n");
  const fs::path chosen_folder = dir.path() / "chosen";
  fs::create_directory(chosen_folder);
  // The folder itself is granted, so what makes it invalid is that it is not a regular file.
  grant_compose_paths(chosen_folder);
  // The NUL is added as a one-character string because a literal would end at it. A C call given
  // this path would stop at the NUL and open picked.eml, which is granted.
  const std::string cut = picked.string() + std::string(1, '\0') + "/../id_rsa";
  const std::vector<std::string> paths{picked.string(), secret.string(), cut, chosen_folder.string(),
                                       (dir.path() / "nothing.eml").string()};
  // Unreadable files only mark their own entry, and the call as a whole succeeds. A wrong folder,
  // as at the end of this test, fails the whole call.
  auto checked = run(validate_eml_files(pool, "imap", "inbox", paths));
  ASSERT_TRUE(checked) << checked.error().display();
  std::vector<std::string> statuses;
  for (const auto& r : *checked) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"valid", "invalid", "invalid", "invalid", "invalid"}))
      << "an unchosen file reads as missing; a NUL is not cut off to name the chosen file";
  EXPECT_EQ((*checked)[1].message_id, std::nullopt) << "nothing of the unchosen file is told";

  std::vector<std::optional<std::string>> details;
  for (const std::string& path : {secret.string(), cut, (dir.path() / "nothing.eml").string()}) {
    auto refused = run(import_eml_file(pool, std::nullopt, "imap", "inbox", path));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, error::ErrorCode::validation);
    EXPECT_EQ(refused.error().message, "error.mail.import_read_failed");
    details.push_back(refused.error().detail);
  }
  // The first path exists without a grant and the third does not exist. Equal details mean that
  // the answer does not give away which is which.
  EXPECT_EQ(details[0], details[2]) << "a refusal tells whether an unchosen path exists";

  // Another account's folder of the same name is not this account's folder.
  auto foreign = run(validate_eml_files(pool, "imap", "oinbox", {picked.string()}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, error::ErrorCode::not_found);
}

}  // namespace
}  // namespace brimlet::commands::mail
