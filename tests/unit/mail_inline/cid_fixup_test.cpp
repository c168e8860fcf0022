// The one-shot repair of inline rows that no stored HTML refers to: decisions, batches, cursor and completion.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../mail/mail_fixture.h"
#include "mail/inline/cid_fixup.h"
#include "mail/inline/file_names.h"

namespace brimlet::mail::inline_cid_fixup {
namespace {

using namespace std::chrono_literals;

// Each test starts from the store MailStoreTest sets up plus an empty _data_fixups table. The
// repair keeps its state there as row names: one name marks completion, and a longer one carries
// the cursor.
class CidFixup : public test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    test::exec(pool, "CREATE TABLE IF NOT EXISTS _data_fixups (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL "
                     "DEFAULT (datetime('now')))");
  }
  // A synced message with a loaded body and inline rows "<id>:<cid>:<mime>".
  void message(const std::string& id, const std::string& html, std::vector<std::string> rows,
               const std::string& account = "acc", const std::string& status = "synced") {
    // has_attachments starts at 0, so a 1 seen later was written by the repair.
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, body_fetched, sync_status, has_attachments, "
                     "created_at, updated_at) VALUES ('" + id + "', '" + account + "', 't', 1, '" + status +
                         "', 0, 'c', 'u')");
    body(id, "b-" + id, html);
    for (const auto& r : rows) {
      // The row text is split at its first two colons, so a content id must not contain one. For
      // "keep:<keep>:image/png", a is 4 and b is 11, which gives the id "keep", the content id
      // "<keep>" and the type "image/png".
      const auto a = r.find(':'), b = r.find(':', a + 1);
      test::exec(pool, "INSERT INTO attachments (id, message_id, content_id, is_inline, mime_type) VALUES ('" +
                           r.substr(0, a) + "', '" + id + "', '" + r.substr(a + 1, b - a - 1) + "', 1, '" +
                           r.substr(b + 1) + "')");
    }
  }
  // Replaces the body instead of adding a second one, and gives it an id of its own so that a
  // decision made from the earlier body can be told from one made from this body. A failed ASSERT
  // leaves this helper but not the calling test.
  void body(const std::string& message_id, const std::string& body_id, const std::string& html) {
    auto conn = test::run(pool->acquire());
    ASSERT_TRUE(db::execute(conn->get(), "DELETE FROM message_bodies WHERE message_id = ?", message_id));
    ASSERT_TRUE(db::execute(conn->get(),
                            "INSERT INTO message_bodies (id, message_id, html, is_loaded, created_at) VALUES (?, ?, ?, "
                            "1, 'c')",
                            body_id, message_id, html));
  }
  std::string inline_of(const std::string& attachment) {
    return q("SELECT is_inline FROM attachments WHERE id = '" + attachment + "'");
  }
  // Lists completion and cursor names together, because both share the prefix. An exact match with
  // one name therefore also proves that the other kind of row is absent. COALESCE turns the NULL
  // of an empty group into "".
  std::string cursor_rows() {
    return q("SELECT COALESCE(group_concat(name, ','), '') FROM _data_fixups WHERE name LIKE "
             "'inline_unreferenced_cid_v1%'");
  }
  std::expected<void, std::string> run_now(rt::CancellationToken token = {}) {
    // Two messages per batch make the larger tests cross several batches, and a zero pause lets
    // them run without a clock to advance.
    FixupConfig config{.batch_size = 2, .pause = 0ms};
    ChangeCallback on_change = [this](const std::set<std::string>& ids) { announced.push_back(ids); };
    return test::run(run(on_change, pool, config, token));
  }
  std::vector<std::set<std::string>> announced;
};

TEST_F(CidFixup, UnreferencedInlineRowsBecomeAttachments) {
  message("m1", "<img src=\"cid:KEEP\">", {"keep:<keep>:image/png", "drop:other:image/png"});
  message("m2", "<p>no images</p>", {"ics:inv:text/calendar"}, "gacc");
  // The row's local_path is set to the very path encoded in the link, so the link counts as a
  // reference to that row. In m4 the old-style link leads to a path no row has, and its row is
  // left inline as well, since the link cannot be explained.
  const std::string own = "/data/attachments/m3/inline/0-x_a.png";
  message("m3", "<img src=\"" + inline_images::legacy_inline_asset_url(own) + "\">", {"legacy:l:image/png"});
  test::exec(pool, "UPDATE attachments SET local_path = '" + own + "' WHERE id = 'legacy'");
  message("m4", "<img src=\"brimlet-inline://localhost/%2Fsomewhere\">", {"unexplained:u:image/png"});
  // A message that is still pending is left out, although its empty body refers to nothing.
  message("m5", "", {"draft:d:image/png"}, "acc", "pending");
  // The size limit is inclusive: a body of exactly kMaxHtmlBytes is judged and its row changed,
  // while one byte more leaves the row as it was.
  message("m6", std::string(kMaxHtmlBytes + 1, 'x'), {"big:b:image/png"});
  message("m7", std::string(kMaxHtmlBytes, 'x'), {"edge:e:image/png"});
  // A content id of blanks names nothing that HTML could refer to, so finding no reference decides
  // nothing and the row stays inline.
  message("m8", "", {"blank:  :image/png"});

  ASSERT_TRUE(run_now());
  EXPECT_EQ(inline_of("keep"), "1");
  EXPECT_EQ(inline_of("drop"), "0");
  EXPECT_EQ(inline_of("ics"), "0");
  // Each item is the message id followed by its flag: "m11" is m1 with 1, "m20" is m2 with 0. The
  // inner SELECT fixes the order in which the items are joined.
  EXPECT_EQ(q("SELECT group_concat(id || has_attachments, ',') FROM (SELECT id, has_attachments FROM messages WHERE "
              "id IN ('m1', 'm2', 'm7') ORDER BY id)"),
            "m11,m20,m71");  // a calendar object does not count as an attachment
  for (const char* untouched : {"legacy", "unexplained", "draft", "big", "blank"})
    EXPECT_EQ(inline_of(untouched), "1") << untouched;
  EXPECT_EQ(inline_of("edge"), "0");
  EXPECT_EQ(cursor_rows(), "inline_unreferenced_cid_v1");
  // The run spans several batches and two accounts, yet the callback fires once with both account
  // ids together.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], (std::set<std::string>{"acc", "gacc"}));

  // Done: a later run changes nothing, even for a new candidate.
  message("m9", "", {"late:z:image/png"});
  ASSERT_TRUE(run_now());
  EXPECT_EQ(inline_of("late"), "1");
}

TEST_F(CidFixup, CancelledRunResumesAfterItsCursor) {
  for (const char* id : {"m1", "m2", "m3"}) message(id, "", {std::string("a") + id + ":c:image/png"});
  // Time moves only through advance(), so the coroutine stays in the pause after a batch until the
  // test lets it go on.
  rt::ManualClock clock;
  rt::CancellationToken token;
  FixupConfig config{.batch_size = 1, .pause = 1s, .clock = &clock};
  asio::io_context ctx;
  bool ended = false;
  ChangeCallback none;
  // The coroutine is driven by hand on ctx, not through test::run, so that the test can act
  // between two batches.
  asio::co_spawn(ctx, run(none, pool, config, token), [&](std::exception_ptr, std::expected<void, std::string> r) {
    ended = true;
    // Cancelling is a normal end: the result holds a value, not an error.
    EXPECT_TRUE(r);
  });
  auto settle = [&] {
    // poll() runs what is ready and never blocks. Once it returns 0, the coroutine is either
    // waiting on the clock or finished.
    while (ctx.poll() > 0) {
    }
  };
  settle();
  // The first settle handled m1 and stopped in the pause. One second lets m2 through, and the
  // cancel then arrives during the second pause, before m3 is touched.
  clock.advance(1s);
  settle();
  token.cancel();
  settle();
  ASSERT_TRUE(ended);
  // The last message handled is part of the row name itself, so the cursor needs no column of its
  // own.
  EXPECT_EQ(cursor_rows(), "inline_unreferenced_cid_v1:cursor:m2");
  EXPECT_EQ(inline_of("am3"), "1");

  // A new run with a fresh token starts after m2, handles m3, and leaves the completion name in
  // place of the cursor.
  ASSERT_TRUE(run_now());
  EXPECT_EQ(inline_of("am3"), "0");
  EXPECT_EQ(cursor_rows(), "inline_unreferenced_cid_v1");
}

TEST_F(CidFixup, BodyReplacedAfterTheDecisionIsJudgedAgain) {
  message("m0", "", {"a0:x:image/png"});
  message("m1", "", {"a1:y:image/png"});
  auto p0 = test::run(plan_message(pool, Candidate{"m0", "acc"}));
  auto p1 = test::run(plan_message(pool, Candidate{"m1", "acc"}));
  // Both layers must hold a value before **p0 and **p1 are read below: the outer one for success,
  // the inner one for a plan.
  ASSERT_TRUE(p0 && *p0 && p1 && *p1);
  body("m1", "b-m1-new", "<img src=\"cid:y\">");  // the new body refers to the image

  // Both plans go into one batch, but the one for m1 was made from a body that no longer exists.
  // It is set aside in rejudge while the change to a0 is still applied.
  auto applied = test::run(apply_batch(pool, {**p0, **p1}, {"m0", "m1"}, ""));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->attachments_changed, 1u);
  EXPECT_EQ(applied->rejudge, (std::set<std::string>{"m1"}));
  // The cursor stops before the message to be judged again. Had it moved on to m1, the next run
  // would start after m1 and never see its new body.
  EXPECT_EQ(applied->cursor, "m0");
  EXPECT_EQ(inline_of("a1"), "1");
  EXPECT_EQ(cursor_rows(), "inline_unreferenced_cid_v1:cursor:m0");

  // The next run sees the new body, which keeps the image inline, and completes.
  ASSERT_TRUE(run_now());
  EXPECT_EQ(inline_of("a1"), "1");
  EXPECT_EQ(cursor_rows(), "inline_unreferenced_cid_v1");
}

TEST_F(CidFixup, FailedBatchRollsBackEverything) {
  message("m1", "", {"a1:x:image/png"});
  // The trigger makes the cursor write fail, so the batch must undo its row changes too. Progress
  // and data have to be stored together or not at all.
  test::exec(pool, "CREATE TRIGGER refuse BEFORE INSERT ON _data_fixups BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto failed = run_now();
  ASSERT_FALSE(failed);
  // The Korean prefix means "cursor record" and shows which step of the batch failed.
  EXPECT_TRUE(failed.error().starts_with("커서 기록: ")) << failed.error();
  EXPECT_EQ(inline_of("a1"), "1");
  EXPECT_EQ(q("SELECT has_attachments FROM messages WHERE id = 'm1'"), "0");
}

}  // namespace
}  // namespace brimlet::mail::inline_cid_fixup
