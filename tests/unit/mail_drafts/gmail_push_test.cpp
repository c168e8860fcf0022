// The Gmail draft push against an in-process fake of the drafts client: create, update in place, a draft deleted
// on the server (404), a row edited during the create (compare-and-set miss, compensating delete or tombstone), a
// shadow row already holding the new Gmail message id; and the discard of a Gmail draft.
#include <gtest/gtest.h>

#include "drafts_fixture.h"
#include "mail/op_queue/runner.h"
#include "mail/outbox/auto_push.h"
#include "mail/outbox/discard.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/gmail_draft_push.h"

namespace brimlet::test {
namespace {

using mail::outbox::GmailDraft;
using mail::outbox::GmailError;

// Swaps the process-wide Gmail drafts client for three lambdas that log into `calls` and answer
// from the fixture's fields, so a test steers the fake by setting `during_create`, `update_404` or
// `delete_error` before a push.
class GmailPushTest : public DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    // Copied before the lambdas below overwrite the shared client, because TearDown puts this copy
    // back.
    saved_api = mail::outbox::gmail_drafts_api();
    auto& api = mail::outbox::gmail_drafts_api();
    api.create = [this](db::pool::PoolHandle, std::string, std::string raw,
                        std::optional<std::string>) -> asio::awaitable<std::expected<GmailDraft, GmailError>> {
      {
      // Pairs with the lock in AutoPushTest::created(), which counts from the test thread while an
      // automatic push may still be running. The inner block releases it before the hook runs.
      std::lock_guard lock(calls_mutex);
      calls.push_back("create");
    }
      raws.push_back(raw);
      // Runs before the answer goes back, so a row change made here lands after the push has read
      // the row and before it stores the new ids.
      if (during_create) during_create();
      // The message id counts calls of every kind, not just creates: create, update, update,
      // create makes the last one "m-4".
      co_return GmailDraft{"r-new", "m-" + std::to_string(calls.size()), std::nullopt};
    };
    api.update = [this](db::pool::PoolHandle, std::string, std::string id, std::string,
                        std::optional<std::string>) -> asio::awaitable<std::expected<GmailDraft, GmailError>> {
      calls.push_back("update " + id);
      // The call is logged before it fails, so a 404 still shows up in `calls` ahead of the create
      // that follows it.
      if (update_404) co_return std::unexpected(GmailError{GmailError::Kind::not_found, "gone"});
      co_return GmailDraft{id, "m-upd", std::nullopt};
    };
    api.remove = [this](db::pool::PoolHandle, std::string,
                        std::string id) -> asio::awaitable<std::expected<void, GmailError>> {
      calls.push_back("delete " + id);
      if (delete_error) co_return std::unexpected(GmailError{*delete_error, "down"});
      co_return std::expected<void, GmailError>{};
    };
    add_folder("gdrafts", "gacc", "DRAFT", "drafts");
    // The row starts as a draft that was never pushed: no gmail_draft_id and no remote_id. Its
    // updated_at of 'u1' is the value that the tests change to stand for an edit.
    exec(pool,
         "INSERT INTO messages (id, account_id, thread_id, subject, to_addr, is_draft, sync_status, created_at, "
         "updated_at) VALUES ('g', 'gacc', 't', 'Hi', '[]', 1, 'draft', 'x', 'u1');"
         "INSERT INTO message_bodies (id, message_id, text, created_at) VALUES ('b', 'g', 'hello', 'x');"
         "INSERT INTO message_bridge (message_id, folder_id, is_draft) VALUES ('g', 'gdrafts', 1)");
  }
  // The lambdas capture `this`, so they must be out of the shared client before the fixture is
  // destroyed.
  void TearDown() override { mail::outbox::gmail_drafts_api() = saved_api; }

  std::expected<void, std::string> push() { return run(mail::outbox::push_gmail_draft_inner(pool, "gacc", "g")); }

  mail::outbox::GmailDraftsApi saved_api;
  std::mutex calls_mutex;
  std::vector<std::string> calls;
  std::vector<std::string> raws;
  std::function<void()> during_create;
  bool update_404 = false;
  // Empty means the delete succeeds; a value is the kind of error it answers with.
  std::optional<GmailError::Kind> delete_error;
};

TEST_F(GmailPushTest, CreateThenUpdateInPlaceThenRecreateAfterA404) {
  ASSERT_TRUE(push().has_value());
  // The fake's first call is this create, hence "m-1".
  EXPECT_EQ(col("g", "sync_status") + "|" + col("g", "gmail_draft_id") + "|" + col("g", "remote_id"), "synced|r-new|m-1");
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0].find_first_of("+/="), std::string::npos);  // base64url without padding

  // A synced row has to go back to 'draft' to be pushed again, as it would after an edit.
  exec(pool, "UPDATE messages SET sync_status = 'draft', updated_at = 'u2' WHERE id = 'g'");
  ASSERT_TRUE(push().has_value());
  // The draft id stays while the message id moves on: an update keeps the Gmail draft but gives it
  // a new message.
  EXPECT_EQ(col("g", "gmail_draft_id") + "|" + col("g", "remote_id"), "r-new|m-upd");

  exec(pool, "UPDATE messages SET sync_status = 'draft', updated_at = 'u3' WHERE id = 'g'");
  update_404 = true;
  ASSERT_TRUE(push().has_value());
  // One create for the first push, one update for the second, then for the third an update that
  // meets the 404 and a create in its place.
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "update r-new", "update r-new", "create"}));
  EXPECT_EQ(col("g", "sync_status") + "|" + col("g", "remote_id"), "synced|m-4");

  // A row that is no longer a draft (sent meanwhile) is left alone, without a call.
  exec(pool, "UPDATE messages SET sync_status = 'queued' WHERE id = 'g'");
  ASSERT_TRUE(push().has_value());
  EXPECT_EQ(calls.size(), 4u);
}

TEST_F(GmailPushTest, AnEditDuringCreateDeletesTheNewDraftOrLeavesATombstone) {
  during_create = [this] { exec(pool, "UPDATE messages SET updated_at = 'edited' WHERE id = 'g'"); };
  // Losing the compare-and-set is not an error for the caller: the push succeeds, and the edited
  // row simply waits for the next one.
  ASSERT_TRUE(push().has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "delete r-new"}));
  EXPECT_EQ(col("g", "sync_status") + "|" + col("g", "gmail_draft_id"), "draft|NULL");

  // The compensating delete fails: a hidden row remembers the draft for the Gmail sync.
  exec(pool, "UPDATE messages SET updated_at = 'u1' WHERE id = 'g'");
  // The hook is still set, so updated_at had to go back to 'u1' first; otherwise writing 'edited'
  // over 'edited' would change nothing and the push would not see an edit.
  delete_error = GmailError::Kind::transport;
  ASSERT_TRUE(push().has_value());
  // Calls so far are create, delete, create, so this draft's message is "m-3". The joined columns
  // read is_deleted 1, is_draft 0, 'draft' and 'r-new'.
  EXPECT_EQ(q("SELECT is_deleted || is_draft || sync_status || gmail_draft_id FROM messages WHERE remote_id = 'm-3'"),
            "10draftr-new");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge b JOIN messages m ON m.id = b.message_id WHERE m.remote_id = "
                  "'m-3'"),
            0);
  EXPECT_EQ(col("g", "sync_status"), "draft");
}

TEST_F(GmailPushTest, AShadowRowHoldingTheNewMessageIdIsRemoved) {
  // 'm-1' is the id the fake gives its first create, so this row already claims the message that
  // the push is about to store on 'g'.
  exec(pool, "INSERT INTO messages (id, account_id, remote_id, thread_id, created_at, updated_at) VALUES ('shadow', "
             "'gacc', 'm-1', 't', 'x', 'x')");
  ASSERT_TRUE(push().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'shadow'"), 0);
  EXPECT_EQ(col("g", "sync_status") + "|" + col("g", "remote_id"), "synced|m-1");
}

TEST_F(GmailPushTest, DiscardOfAGmailDraft) {
  // Never pushed: deleted locally, no call.
  ASSERT_TRUE(run(mail::outbox::discard_autosaved_draft(pool, "gacc", "g")).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'g'"), 0);
  EXPECT_TRUE(calls.empty());

  // Pushed, and the delete fails: a tombstone outside every folder, answered as success.
  exec(pool, "INSERT INTO messages (id, account_id, thread_id, is_draft, sync_status, gmail_draft_id, remote_id, "
             "created_at, updated_at) VALUES ('h', 'gacc', 't', 1, 'synced', 'r-h', 'm-h', 'x', 'x');"
             "INSERT INTO message_bridge (message_id, folder_id, is_draft) VALUES ('h', 'gdrafts', 1)");
  delete_error = GmailError::Kind::connect;
  ASSERT_TRUE(run(mail::outbox::discard_autosaved_draft(pool, "gacc", "h")).has_value());
  EXPECT_EQ(calls, std::vector<std::string>{"delete r-h"});
  // is_deleted 1, is_draft 0, and the Gmail draft id kept, since it is what a later delete on the
  // server needs.
  EXPECT_EQ(col("h", "is_deleted") + col("h", "is_draft") + col("h", "gmail_draft_id"), "10r-h");
  EXPECT_EQ(folders_of("h"), "");

  // Another account's id, and a queued Outbox row.
  auto foreign = run(mail::outbox::discard_autosaved_draft(pool, "acc", "h"));
  // The row 'h' exists but belongs to 'gacc', so for 'acc' the answer is the same as for an
  // unknown id.
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message, "error.mail.not_found");
  add_folder("gout", "gacc", "__local__:outbox", "outbox");
  // Still flagged as a draft and still in the drafts folder, so its queued state and its Outbox
  // link are what set it apart from an editable draft.
  exec(pool, "INSERT INTO messages (id, account_id, thread_id, is_draft, sync_status, created_at, updated_at) VALUES "
             "('o', 'gacc', 't', 1, 'queued', 'x', 'x');"
             "INSERT INTO message_bridge (message_id, folder_id) VALUES ('o', 'gdrafts'), ('o', 'gout')");
  auto queued = run(mail::outbox::discard_autosaved_draft(pool, "gacc", "o"));
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().message, "error.mail.draft_not_editable");

  // Promoted between the server step and the local delete: the last check keeps the row.
  auto kept = run(mail::outbox::hard_delete_autosaved_draft(pool, "gacc", "o"));
  ASSERT_TRUE(kept.has_value());
  // Two layers: the outer value says the step ran without error, the empty inner one says that no
  // row was deleted.
  EXPECT_FALSE(kept->has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'o'"), 1);
}

}  // namespace
}  // namespace brimlet::test

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;

// The automatic push on a manual clock, observed through the fake Gmail client.
class AutoPushTest : public GmailPushTest {
 protected:
  // The push book and the event tap outlive a test, and these tests share the id 'g', so the old
  // push time and leftover events are cleared here.
  void SetUp() override {
    GmailPushTest::SetUp();
    mail::outbox::draft_push_book().set_clock(clock);
    mail::outbox::forget_draft_push("g");
    draft_push_tap().take();
  }
  void TearDown() override {
    // Takes the manual clock out of the shared book before the fixture that owns it goes away.
    mail::outbox::draft_push_book().set_clock(rt::system_clock());
    GmailPushTest::TearDown();
  }
  std::size_t created() {
    std::lock_guard lock(calls_mutex);
    return std::count(calls.begin(), calls.end(), "create");
  }
  rt::ManualClock clock;
};

TEST_F(AutoPushTest, WaitsOutTheQuietPeriodOnceAndDoesNotHoldUpQuitting) {
  mail::outbox::record_draft_push("g");
  // The push is recorded at 0 s and scheduled at 10 s, which leaves 20 s of the 30 s quiet period:
  // nothing at 29.9 s, the push at 30 s.
  clock.advance(10s);
  mail::outbox::schedule_auto_draft_push(std::nullopt, pool, "gacc", "g");
  mail::outbox::schedule_auto_draft_push(std::nullopt, pool, "gacc", "g");  // already scheduled: nothing more
  // Makes sure the spawned task is asleep on the clock before the in-flight count is read and time
  // moves on.
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(mail::outbox::draft_push_in_flight(), 0u);  // asleep in its quiet period
  clock.advance(19900ms);
  EXPECT_EQ(created(), 0u);
  clock.advance(100ms);
  // The fake logs the create before the push has written its result, so the count alone is too
  // early; the row is read only once nothing is in flight.
  ASSERT_TRUE(eventually([&] { return created() == 1 && mail::outbox::draft_push_in_flight() == 0; }));
  EXPECT_EQ(col("g", "sync_status"), "synced");
  // A second scheduled task would have left its own timer here.
  EXPECT_EQ(clock.pending_timers(), 0u);
  // Pushed just now: the sweep leaves it alone for 30 s.
  EXPECT_TRUE(run(mail::outbox::filter_auto_pushable_drafts(pool, {"g"})).empty());
}

TEST_F(AutoPushTest, AMissingFileSkipsThePushWithItsNameAndPath) {
  exec(pool, "INSERT INTO attachments (id, message_id, filename, local_path, is_inline, part_id) VALUES ('a', 'g', "
             "'plan.pdf', '/nonexistent/plan.pdf', 0, '1')");
  // SetUp forgot any earlier push of 'g', so there is no quiet period to wait out and the clock is
  // never advanced.
  mail::outbox::schedule_auto_draft_push(std::nullopt, pool, "gacc", "g");
  ASSERT_TRUE(eventually([&] { return draft_push_tap().size() > 0 && mail::outbox::draft_push_in_flight() == 0; }));
  EXPECT_EQ(created(), 0u);
  const auto events = draft_push_tap().take();
  EXPECT_EQ(events.front()["phase"], "skipped");
  EXPECT_EQ(events.front()["missing"], nlohmann::json::parse(R"([{"filename":"plan.pdf","local_path":"/nonexistent/plan.pdf"}])"));
  // The skip also clears the pending mark, so the draft can be scheduled again once the file is
  // back.
  EXPECT_FALSE(mail::outbox::draft_push_book().auto_push_pending("g"));
}

}  // namespace
}  // namespace brimlet::test
