// A server message's attachments made into files for the compose window, over a real store with a scripted raw
// source: one fetch fills every missing row, unusable part ids and an unreachable server land in "failed" without
// failing the command, rows replaced meanwhile leave no file behind, hostile message ids never become paths, and a
// message that is not a draft is answered with private copies while its rows keep their paths; the rows a first
// open is still writing after its answer are waited for.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "commands/compose/draft_attachments.h"
#include "mail/reading/body_fetch_slot.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"
#include "unit/mail_files/file_text.h"

namespace brimlet::commands::compose {
namespace {

namespace fs = std::filesystem;
using commands::mail::CacheServices;
using commands::mail::RawMessageSources;
using commands::mail::SyncError;
using error::ErrorCode;

// Builds one part for the boundary "b", which has to match the one declared in kRaw. The CRLF
// after the body belongs to the next delimiter line, so the decoded content is exactly the given
// body: "first report" is stored as 12 bytes.
std::string part(const std::string& disposition, const std::string& body) {
  return "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: " + disposition + "\r\n\r\n" + body +
         "\r\n";
}

// Attachment parts, in order: 1 report.pdf, 2 report.pdf, 3 a Korean RFC 2231 name, 4 no name, 5 a name that
// tries to climb out of the folder.
const std::string kRaw =
    "X-Brimlet-Draft-Push: token\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nsee files\r\n" +
    part("attachment; filename=\"report.pdf\"", "first report") +
    part("attachment; filename=\"report.pdf\"", "second report") +
    part("attachment; filename*=UTF-8''%EB%B6%84%EA%B8%B0.pdf", "korean") + part("attachment", "nameless") +
    part("attachment; filename=\"../../escape.sh\"", "climber") + "--b--\r\n";

// The scripted source, the event listener and the tests share this fixture's members. A test sets
// on_fetch or server_down before a call, then reads fetches and events after it. Those two lists
// grow across calls, so a test that calls twice clears them or counts the total.
class DraftAttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path() / "db");
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'imap', 'c', 'u')");
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) "
                     "VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 'inbox', 'c', 'u'), "
                     "('drafts', 'acc', 'Drafts', 'Drafts', 'drafts', 'c', 'u')");
    // The two messages have different uids, so the fetches list shows which one was asked for: 5
    // is the draft "d", 7 is the ordinary message "m".
    message("d", 1, "drafts", 5);
    message("m", 0, "inbox", 7);
    app.listen("db:mail_changed", [this](const nlohmann::json& payload) { events.push_back(payload); });
  }

  // A message needs both rows, because the bridge row holds its folder and the uid that reaches
  // the scripted source. Values are pasted into the SQL text, so an id must not contain a single
  // quote.
  void message(const std::string& id, int is_draft, const std::string& folder, int uid) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, is_draft, created_at, updated_at) "
                     "VALUES ('" + id + "', 'acc', 't', 'synced', " + std::to_string(is_draft) + ", 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', '" + folder +
                         "', " + std::to_string(uid) + ")");
  }
  // An absent value is written as SQL NULL, not as an empty string. The default path is NULL,
  // which is what makes a row missing its file, while a test that passes a path describes a row
  // already filled.
  void attachment(const std::string& id, const std::string& message_id, std::optional<std::string> name,
                  std::optional<std::string> part_id, std::optional<std::string> local_path = std::nullopt,
                  int is_inline = 0) {
    const auto text = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
    test::exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline, local_path, fetched, "
                     "created_at) VALUES ('" + id + "', '" + message_id + "', " + text(name) + ", " + text(part_id) +
                         ", " + std::to_string(is_inline) + ", " + text(local_path) + ", 0, 'c')");
  }

  CacheServices services(std::optional<fs::path> root) {
    RawMessageSources sources;
    // The coroutine reads the fixture through the lambda's captured pointer, so both the lambda
    // and the fixture have to live until it returns.
    sources.imap = [this](db::pool::PoolHandle, std::string, std::string,
                          std::uint32_t uid) -> asio::awaitable<std::expected<std::string, SyncError>> {
      // The uid is recorded before the hook and before the failure branch, so a refused contact
      // counts as a fetch too.
      fetches.push_back(uid);
      // The hook runs after the request and before the answer, which lets a test change rows in
      // the middle of a fetch.
      if (on_fetch) on_fetch();
      if (server_down) co_return std::unexpected(SyncError::connection("connect refused"));
      co_return kRaw;
    };
    sources.gmail = commands::mail::default_raw_sources().gmail;
    return CacheServices{pool, app, std::move(root), std::move(sources)};
  }
  // Blocks the test thread until the coroutine has returned. A root of nullopt stands for a data
  // root that was never set.
  std::expected<DraftAttachmentFetchResult, error::IpcError> fetch(const std::string& message_id,
                                                                   std::optional<fs::path> root) {
    return rt::block_on(runtime.executor(), fetch_draft_attachments(services(std::move(root)), message_id));
  }
  std::expected<DraftAttachmentFetchResult, error::IpcError> fetch(const std::string& message_id) {
    return fetch(message_id, data_root());
  }
  fs::path data_root() const { return dir.path() / "data"; }
  fs::path attachments() const { return data_root() / "attachments"; }
  // NULL is read as an empty string, so "" means the row has no file.
  std::string stored_path(const std::string& id) {
    return test::scalar(pool, "SELECT IFNULL(local_path, '') FROM attachments WHERE id = '" + id + "'");
  }
  static std::vector<std::string> failed_ids(const DraftAttachmentFetchResult& result) {
    std::vector<std::string> ids;
    for (const auto& f : result.failed) ids.push_back(f.attachment_id);
    return ids;
  }
  // lstat looks at the path itself, so a symbolic link would show its own mode and not its
  // target's. The mask drops the file type bits, turning 0100600 into 0600. A path that can't be
  // read gives 0, which matches none of the modes expected here.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // Declared first and so destroyed last, after the pool whose database lies in this folder.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<nlohmann::json> events;
  std::vector<std::uint32_t> fetches;
  std::function<void()> on_fetch;
  bool server_down = false;
  // Declared last and so destroyed first, before the pool, the lists and the hook that coroutines
  // running on it use.
  rt::Runtime runtime{2};
};

// Zero is the answer for anything that names no part, since ordinals start at 1. The last two
// cases are the 64-bit limit: 18446744073709551615 still parses, and one more gives 0 instead of
// wrapping round.
TEST(AttachmentOrdinal, OnlyPlainDecimalsWithAnOptionalPlusNameAPart) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases{
      {"2", 2},    {"+3", 3},  {"0", 0},  {"-1", 0},  {"+", 0},   {"", 0},  {std::nullopt, 0}, {"1.2", 0},
      {" 1", 0},   {"1 ", 0},  {"++1", 0}, {"+-1", 0}, {"0x1", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(attachment_ordinal(text), want) << text.value_or("<null>");
}

TEST_F(DraftAttachmentsTest, OneFetchFillsEveryMissingRowWithAPrivateFileAndUnusablePartIdsFail) {
  attachment("a1", "d", "report.pdf", "1");
  attachment("a2", "d", "report.pdf", "2");
  attachment("a3", "d", "분기.pdf", "+3");
  attachment("a4", "d", std::nullopt, "4");
  attachment("a5", "d", "../../escape.sh", "5");
  attachment("zero", "d", "z.bin", "0");
  attachment("neg", "d", "n.bin", "-1");
  // A well-formed ordinal, but the raw message has five attachment parts, so this failure shows
  // only once the message has been parsed.
  attachment("far", "d", "f.bin", "9");
  attachment("null", "d", "u.bin", std::nullopt);
  // Number 6 is past the last part as well, yet this row must not appear among the failures,
  // because inline rows are left out altogether.
  attachment("inl", "d", "logo.png", "6", std::nullopt, 1);

  auto got = fetch("d");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(fetches, std::vector<std::uint32_t>{5}) << "one raw fetch serves every missing attachment";
  const std::vector<std::string> want_failed{"null", "zero", "neg", "far"};
  auto failed = failed_ids(*got);
  // Both lists are sorted, so the check covers which rows failed and not the order they are
  // reported in.
  std::sort(failed.begin(), failed.end());
  auto sorted_want = want_failed;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(failed, sorted_want) << "the inline row is neither fetched nor reported";

  const fs::path folder = attachments() / "d";
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(attachments()), 0700u);
  const std::map<std::string, std::string> bytes{{"a1", "first report"}, {"a2", "second report"},
                                                 {"a3", "korean"},       {"a4", "nameless"},
                                                 {"a5", "climber"}};
  // Rows a1 and a2 share the name report.pdf. Five different names for five rows prove that
  // neither file overwrote the other, and since a1 keeps the plain name, it is a2 that gets
  // another one.
  std::set<std::string> names;
  for (const auto& [id, content] : bytes) {
    const fs::path path = stored_path(id);
    EXPECT_EQ(path.parent_path(), folder) << id << " " << path;
    EXPECT_EQ(brimlet::testing::file_text(path), content) << id;
    EXPECT_EQ(mode_of(path), 0600u) << id;
    names.insert(path.filename().string());
    // The flag and the size are stored with the path, so a1 reads "1|12" for the 12 bytes of
    // "first report".
    EXPECT_EQ(test::scalar(pool, "SELECT fetched || '|' || size FROM attachments WHERE id = '" + id + "'"),
              "1|" + std::to_string(content.size()));
  }
  EXPECT_EQ(names.size(), bytes.size()) << "same-named attachments get distinct files";
  EXPECT_EQ(fs::path(stored_path("a1")).filename(), "report.pdf");
  EXPECT_EQ(fs::path(stored_path("a3")).filename(), "분기.pdf");
  EXPECT_EQ(fs::path(stored_path("a4")).filename(), "attachment");
  EXPECT_EQ(stored_path("inl"), "");
  // Only files directly in the message folder: the climbing name stayed inside.
  for (const auto& entry : fs::recursive_directory_iterator(data_root())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), folder) << entry.path();
    }
  }

  // The answer is the fresh list; a draft's files are answered in place.
  for (const auto& row : got->attachments) {
    // The list also holds the failed and inline rows, which have no file to compare.
    if (bytes.contains(row.id)) {
      EXPECT_EQ(row.local_path.value_or(""), stored_path(row.id)) << row.id;
    }
  }
  // Five files were saved, but listeners are told once for the whole message.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["account_id"], "acc");

  const auto json = draft_attachments_json(*got);
  EXPECT_EQ(json.begin().key(), "attachments");
  const auto null_row = std::find_if(json["failed"].begin(), json["failed"].end(),
                                     [](const auto& f) { return f["attachment_id"] == "null"; });
  // The search result has to be checked before the next line reads through it.
  ASSERT_NE(null_row, json["failed"].end());
  EXPECT_EQ(null_row->dump(), R"({"attachment_id":"null","filename":"u.bin"})");

  // Nothing missing any more but the unusable rows: those are fetched again, the saved ones are not rewritten.
  fetches.clear();
  events.clear();
  // A row without a path would ask for the message again, so the unusable ones are removed. The
  // inline row stays, still without a path, and the empty fetch list below shows that it does not
  // cause a fetch either.
  test::exec(pool, "DELETE FROM attachments WHERE id IN ('zero', 'neg', 'far', 'null')");
  auto again = fetch("d");
  ASSERT_TRUE(again);
  EXPECT_TRUE(fetches.empty()) << "a message whose attachments all have files costs no server contact";
  EXPECT_TRUE(again->failed.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(DraftAttachmentsTest, AnUnreachableServerStillAnswersWithEveryMissingAttachmentFailed) {
  attachment("a1", "d", "report.pdf", "1");
  attachment("a2", "d", std::nullopt, "2");
  message("gm", 1, "drafts", 9);
  test::exec(pool, "UPDATE messages SET remote_id = 'g1' WHERE id = 'gm'");
  attachment("g1", "gm", "x.pdf", "1");
  server_down = true;

  // The second message also has a remote id, and its outcome has to be the same: an answer that
  // lists its one attachment and reports it as failed.
  for (const std::string id : {"d", "gm"}) {
    auto got = fetch(id);
    ASSERT_TRUE(got) << id << ": " << got.error().display();
    EXPECT_EQ(got->attachments.size(), id == "d" ? 2u : 1u);
    // Failed rows of a draft stay in the attachment list as well, so both counts are equal: 2 and
    // 2 for "d", 1 and 1 for "gm".
    EXPECT_EQ(got->failed.size(), got->attachments.size()) << id;
  }
  EXPECT_EQ(stored_path("a1"), "");
  // The folder is made only after the raw message has arrived, so a failed fetch leaves the disk
  // as it was.
  EXPECT_FALSE(fs::exists(attachments())) << "nothing is created when nothing was fetched";
  EXPECT_TRUE(events.empty());
}

TEST_F(DraftAttachmentsTest, RowsReplacedDuringTheFetchLeaveNoFileBehind) {
  attachment("a1", "d", "report.pdf", "1");
  attachment("a2", "d", "report.pdf", "2");
  // A newer save of the draft replaces the rows while the raw message is on its way.
  on_fetch = [this] {
    // Runs inside the fetch while the test thread waits. The rows the command read at its start
    // are gone when it comes to store their paths, and b1 has taken their place with a path of its
    // own.
    test::exec(pool, "DELETE FROM attachments WHERE message_id = 'd'");
    attachment("b1", "d", "report.pdf", "1", "/elsewhere/report.pdf");
  };
  auto got = fetch("d");
  ASSERT_TRUE(got) << got.error().display();
  // The failures name rows that no longer exist, because they come from the rows read before the
  // fetch, while the attachment list is read again afterwards and holds only b1.
  EXPECT_EQ(failed_ids(*got), (std::vector<std::string>{"a1", "a2"}));
  ASSERT_EQ(got->attachments.size(), 1u);
  EXPECT_EQ(got->attachments[0].id, "b1");
  // is_empty throws for a missing path, so this also needs the message folder to exist: it was
  // created, and no file remained in it.
  EXPECT_TRUE(fs::is_empty(attachments() / "d")) << "no orphan file for the replaced rows";
  EXPECT_TRUE(events.empty());
}

TEST_F(DraftAttachmentsTest, WithoutADataRootOrWithAHostileMessageIdNothingIsWritten) {
  attachment("a1", "d", "report.pdf", "1");
  // Without a data root the command itself fails. That differs from an unreachable server, which
  // still gives an answer with a list of failures.
  auto unset = fetch("d", std::nullopt);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().code, ErrorCode::internal);
  EXPECT_EQ(unset.error().message, "error.mail.attachment_failed");
  EXPECT_EQ(unset.error().detail, "error.internal: data root not initialized");

  // The message id names the folder under attachments. Joined as they are, "../escape" would lead
  // to a folder beside attachments, ".." to the data root, and "a/b" to a nested folder.
  for (const std::string id : {"../escape", "..", "a/b"}) {
    message(id, 1, "drafts", 11 + static_cast<int>(fetches.size()));
    attachment("h-" + std::to_string(fetches.size()), id, "report.pdf", "1");
    auto got = fetch(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().message, "error.mail.attachment_failed") << id;
  }
  // The walk covers the whole temporary folder, not only the data root, so a file that climbed out
  // of attachments would be found. The database's own files are the one exception.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.is_regular_file() && entry.path().parent_path() != dir.path() / "db") << entry.path();
  }
  EXPECT_EQ(stored_path("a1"), "");
}

TEST_F(DraftAttachmentsTest, AMessageThatIsNotADraftIsAnsweredWithPrivateCopies) {
  ASSERT_TRUE(fs::create_directories(attachments() / "m"));
  const fs::path kept = attachments() / "m" / "kept.pdf";
  std::ofstream(kept) << "kept bytes";
  // The stored file gets mode 0644, so the 0600 expected of its copy can't simply have been taken
  // over from it.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const fs::path outside = dir.path() / "users-own.txt";
  std::ofstream(outside) << "the user's file";
  const fs::path secret = dir.path() / "secret.txt";
  std::ofstream(secret) << "not for the page";
  // The link's own path lies inside the attachments folder and only its target lies outside, so a
  // check of the path text alone would let it through.
  fs::create_symlink(secret, attachments() / "m" / "link.txt");

  // Five rows, one for each case: no file yet, a file in the message folder, a file outside it, a
  // path with no file behind it, and a link that leads out.
  attachment("fetched", "m", "report.pdf", "1");
  attachment("kept", "m", "kept.pdf", "2", kept.string());
  attachment("own", "m", "users-own.txt", "3", outside.string());
  attachment("gone", "m", "gone.pdf", "4", (attachments() / "m" / "gone.pdf").string());
  attachment("link", "m", "link.txt", "5", (attachments() / "m" / "link.txt").string());

  auto got = fetch("m");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(failed_ids(*got), (std::vector<std::string>{"gone", "link"}))
      << "a missing file and a link out of the attachments folder are not copied";
  std::map<std::string, std::string> answered;
  for (const auto& row : got->attachments) answered[row.id] = row.local_path.value_or("");
  // Here failed rows are dropped from the list, unlike a draft's: five rows less "gone" and "link"
  // leave three.
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered["own"], outside.string()) << "a file outside the attachments folder is answered as it is";

  std::set<fs::path> staging_folders;
  for (const std::string id : {"fetched", "kept"}) {
    const fs::path copy = answered[id];
    // A copy lies at attachments/compose-…/number/file name, so the staging folder is two levels
    // above the file.
    const fs::path staging = copy.parent_path().parent_path();
    staging_folders.insert(staging);
    EXPECT_TRUE(staging.filename().string().starts_with("compose-")) << copy;
    // The prefix has 8 characters and 36 more follow, so the whole name has 44.
    EXPECT_EQ(staging.filename().string().size(), std::string("compose-").size() + 36) << copy;
    // Both sides are resolved first, because the same folder can be spelled differently if the
    // temporary path goes through a link.
    EXPECT_EQ(fs::canonical(staging.parent_path()), fs::canonical(attachments()));
    EXPECT_EQ(mode_of(staging), 0700u);
    EXPECT_EQ(mode_of(copy), 0600u) << "a copy is private whatever the source's mode";
    // The fetched row was first saved in the message folder and then copied, so its stored file
    // and its answered copy both exist and hold the same bytes.
    EXPECT_EQ(brimlet::testing::file_text(copy), brimlet::testing::file_text(stored_path(id)));
    EXPECT_NE(copy.string(), stored_path(id)) << "the stored row keeps its own path";
  }
  // One call makes one staging folder for all its copies, and a numbered subfolder keeps each copy
  // apart: "0" for the fetched file, "1" for the kept one.
  EXPECT_EQ(staging_folders.size(), 1u);
  EXPECT_EQ(fs::path(answered["fetched"]).parent_path().filename(), "0");
  EXPECT_EQ(fs::path(answered["kept"]).parent_path().filename(), "1");
  EXPECT_EQ(stored_path("kept"), kept.string());

  auto second = fetch("m");
  ASSERT_TRUE(second);
  // The one fetch belongs to the first call, which saved the missing file. The row "gone" still
  // has a path, so it does not cause a fetch even though its file is absent.
  EXPECT_EQ(fetches.size(), 1u);
  for (const auto& row : second->attachments) {
    if (row.id == "kept") {
      EXPECT_EQ(staging_folders.count(fs::path(*row.local_path).parent_path().parent_path()), 0u)
          << "every call stages into a new folder";
    }
  }
}


TEST_F(DraftAttachmentsTest, TheRowsOfAFirstOpenStillWritingAreWaitedFor) {
  using namespace std::chrono_literals;
  // As a first open that has answered already: it holds the message's slot and is registered until it is written.
  auto slot = rt::block_on(runtime.executor(), brimlet::mail::reading::acquire_body_fetch_slot("d"));
  // Kept in an optional so that reset() can end the registration at a chosen moment, before the
  // scope closes.
  std::optional<brimlet::mail::reading::PendingBodyWrite> write;
  write.emplace("d");
  auto pending =
      asio::co_spawn(runtime.executor(), fetch_draft_attachments(services(data_root()), "d"), asio::use_future);
  // The message has no attachment rows yet, so a command that did not wait would find nothing to
  // fetch and finish early with an empty list.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the rows were read before the write ended";
  // The row has to be stored before the write ends and the slot is released. Either step could let
  // the command go on and read the rows.
  attachment("a1", "d", "report.pdf", "1");
  write.reset();
  slot.release();
  // The long limit turns a command that never wakes up into a failure instead of a test that
  // hangs.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().display();
  // This fetch proves that the rows were read after the wait, since a message with no missing rows
  // costs none.
  EXPECT_EQ(fetches, std::vector<std::uint32_t>{5});
  EXPECT_FALSE(stored_path("a1").empty()) << "the row the write stored got its file";
}

}  // namespace
}  // namespace brimlet::commands::compose
