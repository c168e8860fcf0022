// The header save when the store refuses some of it, faults planted with SQLite triggers on a real database: a
// message that fails is held (the cursor stays below it and nothing after it is saved), the third failure in a row
// stores it as a header-less placeholder so the folder moves on, and a chunk whose commit fails is taken back out
// of every counter of the outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/imap_provider/header_save.h"
#include "unit/db/db_test_support.h"

namespace brimlet::sync::imap_provider {
namespace {

using namespace std::chrono_literals;
using mail::imap_client::ImapMessage;

class HeaderSaveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path());
    // The failure streaks are kept per folder for the whole process: each test has a folder of its own.
    folder = "f-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acct', "
                     "'a@localhost', 'A', 'now', 'now')");
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('" + folder + "', 'acct', 'INBOX', 'INBOX', 'inbox', 5, 'now', 'now')");
  }

  static ImapMessage message(std::uint32_t uid, const std::string& subject = "") {
    ImapMessage m;
    m.uid = uid;
    m.header = "Subject: " + (subject.empty() ? "m" + std::to_string(uid) : subject) +
               "\r\nFrom: Ann <ann@x.test>\r\nMessage-ID: <m" + std::to_string(uid) + "@x.test>\r\n\r\n";
    m.internal_date = "2026-03-0" + std::to_string(1 + uid % 9) + "T10:00:00+00:00";
    m.size = 1000 + uid;
    m.flags = {"\\Seen"};
    return m;
  }
  static std::vector<ImapMessage> messages(std::uint32_t from, std::uint32_t to) {
    std::vector<ImapMessage> out;
    for (std::uint32_t uid = from; uid <= to; ++uid) out.push_back(message(uid));
    return out;
  }

  headers::SaveHeadersOutcome save(std::vector<ImapMessage> batch, headers::HeaderSaveOptions options = {}) {
    options.min_uid = cursor();
    auto outcome = rt::block_on(rt::process_runtime().executor(),
                                headers::save_fetched_headers(pool, "acct", folder, std::move(batch), options));
    auto moved = rt::block_on(rt::process_runtime().executor(),
                              headers::commit_cursor_after_save(pool, folder, outcome, std::nullopt));
    EXPECT_TRUE(moved.has_value());
    return outcome;
  }
  std::int64_t cursor() {
    return std::stoll(test::scalar(pool, "SELECT sync_last_uid FROM folders WHERE id = '" + folder + "'"));
  }
  std::string stored_uids() {
    return test::scalar(pool, "SELECT COALESCE(group_concat(uid, ','), '') FROM (SELECT uid FROM message_bridge "
                              "WHERE folder_id = '" + folder + "' ORDER BY uid)");
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string folder;
};

TEST_F(HeaderSaveFaults, AFailingMessageIsHeldTwiceThenStoredAsAHeaderlessPlaceholder) {
  test::exec(pool, "CREATE TRIGGER poison BEFORE INSERT ON messages WHEN NEW.subject = 'poison' "
                   "BEGIN SELECT RAISE(ABORT, 'planted refusal'); END");
  auto batch = messages(1, 8);
  batch[4] = message(5, "poison");

  struct Run {
    std::uint64_t saved, failed, placeholders;
    std::optional<std::uint32_t> held, max_saved;
    std::int64_t cursor;
    std::string stored;
  };
  const std::vector<Run> runs = {
      {4, 1, 0, 5, 4, 4, "1,2,3,4"},                  // held: nothing after UID 5, the cursor below it
      {0, 1, 0, 5, std::nullopt, 4, "1,2,3,4"},       // the second failure in a row: still held
      {4, 1, 1, std::nullopt, 8, 8, "1,2,3,4,5,6,7,8"},  // the third: a placeholder, and the rest follow
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    auto outcome = save(batch);
    EXPECT_EQ(outcome.saved, runs[i].saved);
    EXPECT_EQ(outcome.failed, runs[i].failed);
    EXPECT_EQ(outcome.placeholders, runs[i].placeholders);
    EXPECT_EQ(outcome.held_uid, runs[i].held);
    EXPECT_EQ(outcome.max_saved_uid, runs[i].max_saved);
    EXPECT_EQ(cursor(), runs[i].cursor);
    EXPECT_EQ(stored_uids(), runs[i].stored);
  }
  // Header-less: only what the server said of the message itself.
  EXPECT_EQ(test::scalar(pool, "SELECT COALESCE(m.subject, '-') || '|' || COALESCE(m.from_addr, '-') || '|' || "
                               "COALESCE(m.message_id, '-') || '|' || m.size || '|' || m.date FROM messages m JOIN "
                               "message_bridge b ON b.message_id = m.id WHERE b.folder_id = '" + folder +
                               "' AND b.uid = 5"),
            "-|-|-|1005|2026-03-06T10:00:00+00:00");
}

TEST_F(HeaderSaveFaults, AFailedCommitTakesItsChunkBackOutOfTheOutcome) {
  // A deferred constraint broken by the save of UID 120 lets every statement pass and refuses the commit.
  test::exec(pool, "CREATE TABLE trap (ref TEXT REFERENCES folders(id) DEFERRABLE INITIALLY DEFERRED)");
  test::exec(pool, "CREATE TRIGGER trap_120 AFTER INSERT ON message_bridge WHEN NEW.uid = 120 "
                   "BEGIN INSERT INTO trap VALUES ('no such folder'); END");
  headers::HeaderSaveOptions options;
  options.hold_budget = 0ms;  // one chunk per slice of 100: UIDs 1-100, then 101-150
  options.collect_saved_headers = true;
  auto outcome = save(messages(1, 150), options);
  EXPECT_EQ(outcome.saved, 100u);
  EXPECT_EQ(outcome.failed, 50u);
  EXPECT_EQ(outcome.placeholders, 0u);
  EXPECT_EQ(outcome.min_saved_uid, std::optional<std::uint32_t>(1));
  EXPECT_EQ(outcome.max_saved_uid, std::optional<std::uint32_t>(100));
  EXPECT_EQ(outcome.held_uid, std::optional<std::uint32_t>(101));
  ASSERT_EQ(outcome.saved_headers.size(), 100u);
  EXPECT_EQ(outcome.saved_headers.back().uid, 100u);
  EXPECT_EQ(cursor(), 100);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) || '/' || MAX(uid) FROM message_bridge WHERE folder_id = '" + folder +
                               "'"),
            "100/100");
}

}  // namespace
}  // namespace brimlet::sync::imap_provider
