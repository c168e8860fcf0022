// Bodies indexed after the open that saved them: searches never miss one, nothing is lost when the process ends
// before the index has them, and the background step keeps out of an open's way.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>

#include "../mail/mail_fixture.h"
#include "mail/search/counts.h"
#include "mail/search/index.h"
#include "mail/search/pending_bodies.h"
#include "mail/search/rebuild.h"
#include "mail/search/targets.h"
#include "mail/storage/bodies.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;
namespace store = mail::storage;

class PendingBodies : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    exec(pool, "UPDATE folders SET uid_validity = 7");
    for (const std::string id : {"m1", "m2"}) {
      exec(pool, "INSERT INTO messages (id, account_id, thread_id, subject, sync_status, created_at, updated_at) "
                 "VALUES ('" + id + "', 'acc', '" + id + "', 'Weekly plan', 'synced', 'c', 'u')");
      exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'inbox', " +
                     (id == "m1" ? "10" : "20") + ")");
      ASSERT_TRUE(in_tx([&](db::Connection& c) {
        return search::insert_fts_content_in_conn(c, id, {.subject = "Weekly plan"});
      }));
    }
  }
  void save_later(const std::string& id, std::uint32_t uid, const std::string& text) {
    auto token = run(store::capture_body_token(pool, id));
    ASSERT_TRUE(token) << token.error();
    store::ServerWriteGuard guard = store::BridgeGuard{*token, "inbox", uid, 7};
    auto saved = run(store::save_server_body(pool, id, "<p>" + text + "</p>", text, guard, std::nullopt,
                                             store::BodyIndexing::after_save));
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(std::holds_alternative<store::BodyWritten>(*saved));
  }
  long long index_hits(const std::string& phrase) {
    return count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"" + phrase + "\"'");
  }
  long long waiting() { return count("SELECT COUNT(*) FROM fts_body_pending"); }
  void expect_consistent() {
    auto conn = run(pool->acquire());
    auto checked = conn->get().exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
  }
  search::SearchThreadRequest request(const std::string& query) {
    search::SearchThreadRequest r;
    r.query = query;
    r.account_id = "acc";
    return r;
  }
};

TEST_F(PendingBodies, TheSaveRecordsTheBodyAndEverySearchTakesItInFirst) {
  save_later("m1", 10, "quarterly forecast figures");
  // The body and its place on the list are stored together; the index does not have the text yet.
  EXPECT_EQ(q("SELECT text FROM message_bodies WHERE message_id = 'm1'"), "quarterly forecast figures");
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(index_hits("forecast"), 0);

  // Each kind of search answers with the body in it: an FTS phrase, a short LIKE term over the content rows.
  auto counted = run(search::count_search_threads(pool, request("forecast")));
  ASSERT_TRUE(counted) << counted.error().message;
  EXPECT_EQ(*counted, 1);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(index_hits("forecast"), 1);

  save_later("m2", 20, "fy budget draft");
  search::SearchScopeInput input{search::SearchAccountScope{search::SearchAccountScope::Single{"acc"}}, std::nullopt,
                                 "fy", {}, std::nullopt};
  auto found = run(search::resolve_search_targets(pool, input, false));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].message_id, "m2");
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(index_hits("Weekly plan"), 2);
  expect_consistent();
}

// The list is the only trace of a body the index does not have: it must survive the process and be worked off
// at the next start, with the text the body row holds by then, and it must not outlive its message.
TEST_F(PendingBodies, StartUpTakesInWhatWasLeftWithTheCurrentText) {
  save_later("m1", 10, "first draft words");
  save_later("m2", 20, "deleted before indexing");
  // A later download replaced the body (indexing it in its own save); the list entry stays.
  exec(pool, "DELETE FROM message_bodies WHERE message_id = 'm1'");
  store::ServerWriteGuard guard = store::BridgeGuard{std::nullopt, "inbox", 10, 7};
  ASSERT_TRUE(run(store::save_server_body(pool, "m1", std::nullopt, "second final words", guard, std::nullopt)));
  exec(pool, "DELETE FROM messages WHERE id = 'm2'");
  EXPECT_EQ(waiting(), 1);

  pool->close();
  pool = migrated_pool(dir.path());
  run(search::run_startup_fts_backfill(pool));
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(index_hits("final words"), 1);
  EXPECT_EQ(index_hits("first draft"), 0);
  EXPECT_EQ(index_hits("before indexing"), 0);
  EXPECT_EQ(q("SELECT body_text FROM messages_fts_content WHERE message_id = 'm1'"), "second final words");
  expect_consistent();
}

TEST_F(PendingBodies, TheBackgroundStepWaitsForOpensAndRunsOncePerPool) {
  asio::io_context ctx;
  {
    const search::OpenInProgress opening;
    save_later("m1", 10, "background words");
    search::schedule_pending_body_index(pool, ctx.get_executor());
    // A second request while the run waits joins it rather than starting another.
    search::schedule_pending_body_index(pool, ctx.get_executor());
    EXPECT_EQ(search::pending_body_runs(), 1u);
    ctx.run_for(std::chrono::milliseconds(60));
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(index_hits("background words"), 0);
  }
  save_later("m2", 20, "more background text");
  ctx.restart();
  ctx.run();
  EXPECT_EQ(search::pending_body_runs(), 0u);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(index_hits("background words"), 1);
  EXPECT_EQ(index_hits("more background"), 1);
  expect_consistent();

  // A run that cannot reach the store ends, logs, and leaves the list for later; a later request starts anew.
  save_later("m1", 10, "after the failure");
  ASSERT_EQ(waiting(), 1);
  auto closed = migrated_pool(dir.path());
  closed->close();
  search::schedule_pending_body_index(closed, ctx.get_executor());
  ctx.restart();
  ctx.run();
  EXPECT_EQ(search::pending_body_runs(), 0u);
  EXPECT_EQ(waiting(), 1);
  search::schedule_pending_body_index(pool, ctx.get_executor());
  ctx.restart();
  ctx.run();
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(index_hits("after the failure"), 1);
}

}  // namespace
}  // namespace brimlet::test
