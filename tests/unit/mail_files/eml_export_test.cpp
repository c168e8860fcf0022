// .eml export: the push-token header filter on header blocks of every shape, the exact server bytes in
// original.eml (private, replaced on each export, never through a planted link), the Gmail source preferred, and
// saving only to a path the user chose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "commands/mail/compose_grants.h"
#include "commands/mail/eml_export.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"
#include "unit/mail_files/file_text.h"

namespace brimlet::commands::mail {
namespace {

namespace fs = std::filesystem;

// Each case compares the whole output, so bytes outside a dropped field must come through
// unchanged, with CR LF and bare LF each kept as they came.
TEST(EmlExport, PushTokenHeaderIsDroppedFromTheHeaderBlockOnly) {
  struct Case {
    std::string in, out;
  };
  // In the first case the lower-case name still matches and both tab-indented continuation lines
  // go with it, so B: 2 follows A: 1 directly. A blank before the colon or a longer field name is
  // no match. The case that opens with an empty line has no header block at all, so the same text
  // after it is body and stays. The field without a final LF is dropped up to the end of the
  // input.
  const std::vector<Case> cases{
      {"A: 1\r\nx-brimlet-draft-push: t\r\n\tmore\r\n\tmore\r\nB: 2\r\n\r\nbody\r\n", "A: 1\r\nB: 2\r\n\r\nbody\r\n"},
      {"A: 1\n continued\nX-Brimlet-Draft-Push: t\nX-BRIMLET-DRAFT-PUSH:u\n\nX-Brimlet-Draft-Push: body\n",
       "A: 1\n continued\n\nX-Brimlet-Draft-Push: body\n"},
      {"X-Brimlet-Draft-Push : spaced\nX-Brimlet-Draft-Pushed: longer\n\n",
       "X-Brimlet-Draft-Push : spaced\nX-Brimlet-Draft-Pushed: longer\n\n"},
      {"\r\nX-Brimlet-Draft-Push: t\r\n", "\r\nX-Brimlet-Draft-Push: t\r\n"},
      {"A: 1\nX-Brimlet-Draft-Push: last-without-lf", "A: 1\n"},
      {"X-Brimlet-Draft-Push: a\nX-Brimlet-Draft-Push: b\n\tc\nZ: z\n", "Z: z\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_draft_push_header(c.in), c.out) << c.in;
}

// A subject of slashes alone ends up with the same name as no subject at all.
TEST(EmlExport, DisplayNameFallsBackToMessage) {
  EXPECT_EQ(eml_display_name(std::nullopt), "message.eml");
  EXPECT_EQ(eml_display_name(std::string("///")), "message.eml");
}

// The tests run against a real migrated database, while both message sources are fakes that append
// to asked. The fakes read raw and down through this at fetch time, so a test can change either
// one between two exports.
class EmlExportStore : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path() / "db");
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acc', 'a@x', "
                     "'A', 'c', 'u')");
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES ('inbox', "
                     "'acc', 'INBOX', 'INBOX', 'c', 'u')");
    // m has a subject and a UID, g has no subject but gets both a remote id and a UID below, and
    // nouid gets neither, which leaves nothing to fetch it by.
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, subject, created_at, updated_at) VALUES "
                     "('m', 'acc', 't', 'Plan', 'c', 'u'), ('g', 'acc', 't', NULL, 'c', 'u'), "
                     "('nouid', 'acc', 't', 'x', 'c', 'u')");
    test::exec(pool, "UPDATE messages SET remote_id = 'gid' WHERE id = 'g'");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m', 'inbox', 4), "
                     "('g', 'inbox', 5)");
    // Grants are made through free functions and not through the fixture, so one left by an
    // earlier test could let a path through that a test here expects to be refused.
    mail::reset_compose_grants_for_tests();
  }
  CacheServices services() {
    RawMessageSources sources;
    sources.imap = [this](db::pool::PoolHandle, std::string, std::string,
                          std::uint32_t uid) -> asio::awaitable<std::expected<std::string, SyncError>> {
      // The request is noted before the down check, so a fetch that fails is recorded as well.
      asked.push_back("imap " + std::to_string(uid));
      if (down) co_return std::unexpected(SyncError::connection("refused"));
      co_return raw;
    };
    sources.gmail = [this](db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string,
                           std::string id) -> asio::awaitable<std::expected<std::string, SyncError>> {
      asked.push_back("gmail " + id);
      co_return std::string("From: g\r\n\r\ngmail body\r\n");
    };
    return CacheServices{pool, std::nullopt, dir.path() / "data", std::move(sources)};
  }
  // Blocks the test thread until the coroutine has finished. The lambdas from services() hold
  // this, and their writes to asked are complete by the time a test reads it.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }

  // Members are destroyed in reverse order: the runtime goes first, while everything its tasks use
  // still exists, and the folder that holds the database goes last.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  // Carries the push-token field on purpose, so an exported file equal to these bytes would show
  // that the filter was not applied.
  std::string raw = "Subject: Plan\r\nX-Brimlet-Draft-Push: token\r\n\r\nbody\r\n";
  std::vector<std::string> asked;
  bool down = false;
  rt::Runtime runtime{2};
};

TEST_F(EmlExportStore, ExportWritesThePrivateServerCopyAndReplacesItNextTime) {
  auto first = run(export_message_eml(services(), "m"));
  ASSERT_TRUE(first) << first.error().display();
  const fs::path file = dir.path() / "data" / "attachments" / "m" / "original.eml";
  EXPECT_EQ(first->path, file.string());
  EXPECT_EQ(first->name, "Plan.eml");
  EXPECT_EQ(brimlet::testing::file_text(file), "Subject: Plan\r\n\r\nbody\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries. What remains must be read and
  // write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted in its place is replaced, and its target is untouched.
  const fs::path victim = dir.path() / "victim";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // link to it is made.
  std::ofstream(victim) << "keep";
  fs::remove(file);
  fs::create_symlink(victim, file);
  // This text has no push-token field, so the file must equal raw exactly. It also differs from
  // the first message, so an export that kept the old copy would fail.
  raw = "Subject: Second\r\n\r\nagain\r\n";
  ASSERT_TRUE(run(export_message_eml(services(), "m")));
  EXPECT_EQ(brimlet::testing::file_text(file), raw);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(brimlet::testing::file_text(victim), "keep");
  // A temporary file left beside the export would raise the count to 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1) << "one original.eml, no leftovers";

  // g has a NULL subject, hence the fallback name, and it has both the remote id gid and UID 5, so
  // the last entry in asked shows which source was preferred.
  auto gmail = run(export_message_eml(services(), "g"));
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->name, "message.eml");
  EXPECT_EQ(asked.back(), "gmail gid") << "a Gmail id wins over the folder and UID";

  struct Case {
    std::string id;
    std::string key;
  };
  // nouid exists in the database but cannot be fetched, and unknown has no row. The caller gets
  // the same key for both.
  for (const auto& c : std::vector<Case>{{"nouid", "error.mail.not_found"}, {"unknown", "error.mail.not_found"}}) {
    auto refused = run(export_message_eml(services(), c.id));
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().message, c.key) << c.id;
  }
  // The same message exported fine above, so the error comes from the source alone. Its text
  // "refused" reaches the detail behind the "sync.connection: " prefix, while the message stays a
  // fixed key.
  down = true;
  auto failed = run(export_message_eml(services(), "m"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, error::ErrorCode::network);
  EXPECT_EQ(failed.error().message, "error.mail.fetch_failed");
  EXPECT_EQ(failed.error().detail, "sync.connection: refused");
}

// One path passes through three states: no grant, a grant to read, a grant to save. Only the last
// lets the write happen, and its success shows that the earlier refusals were due to the grant and
// not to the path or the message.
TEST_F(EmlExportStore, SaveWritesOnlyToAPathTheUserChose) {
  const fs::path target = dir.path() / "chosen.eml";
  // The target already has content, so a refusal that came after opening or truncating the file
  // would show up as lost text.
  std::ofstream(target) << "precious";
  auto refused = run(save_message_eml(services(), "m", target.string()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, error::ErrorCode::validation);
  EXPECT_EQ(refused.error().message, "error.file.write_failed");
  // Must be checked before the successful save at the end, which fetches and so adds to asked.
  EXPECT_TRUE(asked.empty()) << "nothing is fetched for a refused path";
  EXPECT_EQ(brimlet::testing::file_text(target), "precious");
  grant_compose_paths(target);  // picked to be attached, or dropped: chosen to be read, never replaced
  EXPECT_FALSE(run(save_message_eml(services(), "m", target.string())));
  EXPECT_EQ(brimlet::testing::file_text(target), "precious");

  grant_save_path(target);
  ASSERT_TRUE(run(save_message_eml(services(), "m", target.string())));
  EXPECT_EQ(brimlet::testing::file_text(target), "Subject: Plan\r\n\r\nbody\r\n");
}

}  // namespace
}  // namespace brimlet::commands::mail
