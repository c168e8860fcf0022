// The attachment cache over a real store with scripted raw-message sources: one server fetch per file, the
// answers for rows the server cannot serve, a row deleted while its bytes are in flight, and rows still pointing
// at the user's own file outside the attachments folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

#include "commands/mail/attachment_cache.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"
#include "unit/mail_files/file_text.h"

namespace brimlet::commands::mail {
namespace {

namespace fs = std::filesystem;
using error::ErrorCode;

// Builds one part from its opening boundary to the line break before the next one; the closing
// `--b--` is left to the caller. By MIME rules that last CRLF belongs to the boundary, so the
// content is exactly `body`. `name` goes into the quotes unescaped and must not contain a quote
// itself.
std::string part(const std::string& name, const std::string& body) {
  return "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\n\r\n" + body + "\r\n";
}

// Ordinals: 1 report.pdf (first), 2 report.pdf (second), 3 README.
const std::string kRaw = "Subject: files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                         "--b\r\nContent-Type: text/plain\r\n\r\nsee files\r\n" +
                         part("report.pdf", "first report") + part("report.pdf", "second report") +
                         part("README", "read me") + "--b--\r\n";

class AttachmentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path() / "db");
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'imap', 'c', 'u')");
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) "
                     "VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 'inbox', 'c', 'u'), "
                     "('drafts', 'acc', 'Drafts', 'Drafts', 'drafts', 'c', 'u')");
    message("m", "synced", "inbox", 7);
    // Collects each change event in `events`, so tests can check that a recorded download
    // announces itself and a failed one stays silent.
    app.listen("db:mail_changed", [this](const nlohmann::json& payload) { events.push_back(payload); });
  }

  // Inserts the message and its link to a folder and UID, which is what makes a server copy
  // addressable. The values are pasted into the SQL text, so they must not contain a single quote.
  void message(const std::string& id, const std::string& status, const std::string& folder, int uid) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES ('" +
                         id + "', 'acc', 't', '" + status + "', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', '" + folder +
                         "', " + std::to_string(uid) + ")");
  }
  // An empty `local_path` is stored as SQL NULL, meaning that no file is recorded, and not as an
  // empty string.
  void attachment(const std::string& id, const std::string& message_id, const std::string& name,
                  const std::string& part_id, const std::string& local_path = "", int fetched = 0) {
    test::exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline, local_path, fetched, "
                     "created_at) VALUES ('" + id + "', '" + message_id + "', '" + name + "', '" + part_id + "', 0, " +
                         (local_path.empty() ? std::string("NULL") : "'" + local_path + "'") + ", " +
                         std::to_string(fetched) + ", 'c')");
  }

  CacheServices services(std::optional<fs::path> root) {
    RawMessageSources sources;
    // This lambda is a coroutine, so it reads `this` through the closure object, which must
    // outlive the running fetch. That holds here because `block_on` does not return before the
    // download is done.
    sources.imap = [this](db::pool::PoolHandle, std::string account, std::string folder,
                          std::uint32_t uid) -> asio::awaitable<std::expected<std::string, SyncError>> {
      // Recorded before the hook and the failure check, so `fetches` counts attempts, including
      // those that fail.
      fetches.push_back(account + "/" + folder + "/" + std::to_string(uid));
      // Runs after the download has asked for the bytes and before it receives them, which lets a
      // test change the store in the middle of a fetch.
      if (on_fetch) on_fetch();
      if (server_down) co_return std::unexpected(SyncError::connection("connect refused"));
      co_return kRaw;
    };
    sources.gmail = default_raw_sources().gmail;
    return CacheServices{pool, app, std::move(root), std::move(sources)};
  }
  // An absent root is replaced by `data_root()`, so this helper cannot exercise a missing data
  // root; that case has to call `fetch_and_cache_attachment` directly.
  std::expected<std::string, error::IpcError> download(const std::string& id,
                                                       std::optional<fs::path> root = std::nullopt) {
    if (!root) root = data_root();
    return rt::block_on(runtime.executor(), fetch_and_cache_attachment(services(root), id));
  }
  fs::path data_root() const { return dir.path() / "data"; }
  fs::path folder(const std::string& message_id = "m") const { return data_root() / "attachments" / message_id; }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<nlohmann::json> events;
  std::vector<std::string> fetches;
  std::function<void()> on_fetch;
  bool server_down = false;
  // Declared last and therefore destroyed first, while the pool, the event list and the hook that
  // its tasks use still exist. `dir` comes first for the opposite reason: the database's directory
  // outlives the pool.
  rt::Runtime runtime{2};
};

TEST_F(AttachmentCacheTest, FetchesOnceRecordsTheRowAndFetchesAgainWhenTheFileIsGone) {
  attachment("a1", "m", "report.pdf", "1");
  attachment("a2", "m", "report.pdf", "2");
  attachment("a3", "m", "README", "3");

  auto first = download("a1");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (folder() / "report.pdf").string());
  EXPECT_EQ(brimlet::testing::file_text(*first), "first report");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // Owner-only access for the file, and below for its folder, since both hold mail content.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Reads path, mark and size in one string; 12 is the length of `first report`. In SQL, `||` with
  // a NULL operand gives NULL, so a column left unset spoils the whole comparison.
  EXPECT_EQ(test::scalar(pool, "SELECT local_path || '|' || fetched || '|' || size FROM attachments WHERE id = 'a1'"),
            *first + "|1|12");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["account_id"], "acc");
  // The source receives the folder's id `inbox`, not its server path `INBOX`.
  EXPECT_EQ(fetches, std::vector<std::string>{"acc/inbox/7"});

  auto second = download("a2");
  ASSERT_TRUE(second);
  EXPECT_EQ(fs::path(*second).filename(), "report (2).pdf") << "the same name collides by part id";
  EXPECT_EQ(brimlet::testing::file_text(*second), "second report") << "the stored part id is the parser's ordinal";
  EXPECT_EQ(fs::path(*download("a3")).filename(), "README");

  fetches.clear();
  // The row is marked fetched and its file exists inside the folder, so the recorded path is
  // returned as it is.
  EXPECT_EQ(download("a1").value(), *first);
  EXPECT_TRUE(fetches.empty()) << "a cached file costs no server contact";

  // The row still says fetched, but the file is gone. The mark alone must not be enough, or the
  // caller would get a path to nothing.
  fs::remove(*first);
  EXPECT_EQ(download("a1").value(), *first) << "the freed name is taken again";
  EXPECT_EQ(fetches.size(), 1u);

  // A file inside the folder that the row does not mark fetched is not trusted.
  attachment("a4", "m", "README", "3", (folder() / "README").string(), 0);
  // `a4` records the file that `a3` wrote, but with `fetched` 0. The bytes are fetched again, and
  // since `README` is taken, the new file gets the part id as its tag. The count of 2 is the
  // refetch of `a1` plus this one.
  EXPECT_EQ(fs::path(download("a4").value()).filename(), "README (3)");
  EXPECT_EQ(fetches.size(), 2u);
}

TEST_F(AttachmentCacheTest, RowsTheServerCannotServeGetTheirOwnAnswers) {
  // `x` is not a number, so it is refused without a fetch. `0` and `9` are numbers and do reach
  // the server, but `kRaw` has ordinals 1 to 3 only, so they fail after one fetch each.
  attachment("word", "m", "a.pdf", "x");
  attachment("zero", "m", "a.pdf", "0");
  attachment("far", "m", "a.pdf", "9");
  attachment("ok", "m", "a.pdf", "1");
  message("nouid", "synced", "inbox", 0);
  // The helper takes the UID as an `int` and cannot write NULL, so it is cleared afterwards.
  // Without a UID there is nothing to ask the server for.
  test::exec(pool, "UPDATE message_bridge SET uid = NULL WHERE message_id = 'nouid'");
  attachment("orphan", "nouid", "a.pdf", "1");
  message("gm", "synced", "inbox", 8);
  // The remote id sends this message to the Gmail source, although it also has a folder and a UID.
  // That source is the default one, hence its own error and no IMAP fetch.
  test::exec(pool, "UPDATE messages SET remote_id = 'g1' WHERE id = 'gm'");
  attachment("gmail", "gm", "a.pdf", "1");
  message("bad-id.x", "synced", "inbox", 9);

  struct Case {
    std::string id;
    ErrorCode code;
    std::string key;
    // Compared as an optional: `nullopt` demands that the error has no detail at all, not just an
    // empty one.
    std::optional<std::string> detail;
    std::size_t fetches;
  };
  const std::vector<Case> cases{
      {"missing", ErrorCode::not_found, "error.mail.attachment_failed", std::nullopt, 0},
      {"word", ErrorCode::not_found, "error.mail.not_found", std::nullopt, 0},
      {"orphan", ErrorCode::not_found, "error.mail.not_found", std::nullopt, 0},
      {"zero", ErrorCode::network, "error.mail.attachment_failed",
       "sync.protocol: error.sync.imap_sync_failed: attachment part_id 0 not found", 1},
      {"far", ErrorCode::network, "error.mail.attachment_failed",
       "sync.protocol: error.sync.imap_sync_failed: attachment part_id 9 not found", 1},
      {"gmail", ErrorCode::network, "error.mail.attachment_failed",
       "sync.connection: gmail raw message reader not available", 0},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the expected number is that case's own count and not a running
    // total.
    fetches.clear();
    auto got = download(c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().code, c.code) << c.id;
    EXPECT_EQ(got.error().message, c.key) << c.id;
    EXPECT_EQ(got.error().detail, c.detail) << c.id;
    EXPECT_EQ(fetches.size(), c.fetches) << c.id;
  }

  server_down = true;
  // `ok` has a valid part id and a UID, so the refused connection is the only reason left for it
  // to fail.
  auto down = download("ok");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, ErrorCode::network);
  EXPECT_EQ(down.error().detail, "sync.connection: connect refused");
  server_down = false;

  auto rootless = rt::block_on(runtime.executor(), fetch_and_cache_attachment(services(std::nullopt), "ok"));
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().detail, "error.internal: data root not initialized");
  // Covers the whole test: no failure created even the top folder, including `zero` and `far`,
  // whose message bytes did arrive.
  EXPECT_FALSE(fs::exists(data_root() / "attachments"));
}

TEST_F(AttachmentCacheTest, RowDeletedDuringTheFetchLeavesNoFileBehind) {
  attachment("a1", "m", "report.pdf", "1");
  // The row is there when the download looks it up and gone when the result is to be recorded.
  on_fetch = [this] { test::exec(pool, "DELETE FROM attachments WHERE id = 'a1'"); };
  auto got = download("a1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::not_found);
  EXPECT_EQ(got.error().message, "error.mail.attachment_failed");
  // The folder must exist but hold nothing: `fs::is_empty` throws for a missing path. So the
  // download got as far as creating the folder, and no file was left that no row points to.
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_TRUE(events.empty());
}

TEST_F(AttachmentCacheTest, AFileOutsideTheFolderIsBroughtInFromTheServerCopyOrTheOriginal) {
  test::TempDir user;
  const fs::path original = user.path() / "report.pdf";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before any
  // download reads them.
  std::ofstream(original, std::ios::binary) << "user's own bytes";

  // Sent: the second same-named attachment is cut from the server copy; the user's file stays as it was.
  message("sent", "sent", "inbox", 11);
  // Both rows carry the same name and the same original path and are marked fetched. Only the part
  // id tells them apart, and the three possible texts differ, so the content shows which source
  // was used.
  attachment("s1", "sent", "report.pdf", "1", original.string(), 1);
  attachment("s2", "sent", "report.pdf", "2", original.string(), 1);
  auto adopted = download("s2");
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_EQ(fs::path(*adopted).parent_path(), folder("sent"));
  EXPECT_EQ(brimlet::testing::file_text(*adopted), "second report");
  EXPECT_EQ(brimlet::testing::file_text(original), "user's own bytes");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["message_id"], "sent");
  // The row now points at the copy in the folder, so the next download no longer depends on the
  // user's file.
  EXPECT_EQ(test::scalar(pool, "SELECT local_path FROM attachments WHERE id = 's2'"), *adopted);

  // A draft in the Drafts folder never uses a server copy: its bytes come from the original file.
  message("draft", "synced", "drafts", 12);
  // The message is `synced` and has UID 12, just like one that could be fetched. Only its place in
  // the Drafts folder rules the server copy out, which the empty `fetches` confirms.
  attachment("d1", "draft", "report.pdf", "1", original.string(), 1);
  fetches.clear();
  auto from_disk = download("d1");
  ASSERT_TRUE(from_disk);
  EXPECT_EQ(brimlet::testing::file_text(*from_disk), "user's own bytes");
  EXPECT_TRUE(fetches.empty());

  // The server copy failing falls back to the original too.
  server_down = true;
  // The row is named README but points at the original PDF path. Part 3 on the server reads `read
  // me`, so getting the user's bytes proves the fallback.
  attachment("s3", "sent", "README", "3", original.string(), 1);
  EXPECT_EQ(brimlet::testing::file_text(download("s3").value()), "user's own bytes");
  server_down = false;

  // Neither a server copy nor a readable regular file: a FIFO in its place must not hang the download.
  message("local", "draft", "drafts", 13);
  const fs::path fifo = user.path() / "pipe.pdf";
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does. A
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  attachment("f1", "local", "pipe.pdf", "1", fifo.string(), 1);
  // The second way to have no original: the recorded path names a file that does not exist. It
  // must get the same answer as the FIFO.
  attachment("g1", "local", "gone.pdf", "2", (user.path() / "gone.pdf").string(), 1);
  for (std::string id : {"f1", "g1"}) {
    auto refused = download(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().code, ErrorCode::not_found) << id;
    EXPECT_EQ(refused.error().message, "error.mail.attachment_failed") << id;
  }
}

}  // namespace
}  // namespace brimlet::commands::mail
