// Bookkeeping of draft pushes: the 30 s throttle on a manual clock, the size and missing-file gates, the
// in-flight count given back on every way out of a task, the wait before exit, and the "draft-push" payloads.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "drafts_fixture.h"
#include "mail/op_queue/runner.h"
#include "mail/outbox/draft_push_state.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;
using mail::outbox::DraftPushBook;
using mail::outbox::InFlightGuard;

class PushStateTest : public DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('m', 'acc', 't', "
               "'x', 'x')");
  }
  void attachment(const std::string& id, const std::string& filename, const std::string& path, int inline_,
                  long long size = 0) {
    exec(pool, "INSERT INTO attachments (id, message_id, filename, local_path, is_inline, size, part_id) VALUES ('" +
                   id + "', 'm', " + filename + ", " + path + ", " + std::to_string(inline_) + ", " +
                   std::to_string(size) + ", '" + id + "')");
  }
};

TEST(DraftPushBook, ThrottleKeepsWholeThirtySecondsAndDropsAnythingCloser) {
  rt::ManualClock clock;
  DraftPushBook book(clock);
  book.record_push("exact");
  clock.advance(100ms);
  book.record_push("close");
  clock.advance(29900ms);  // "exact" is 30.0 s back, "close" 29.9 s
  EXPECT_EQ(book.due_for_auto_push({"close", "never", "exact"}), (std::vector<std::string>{"never", "exact"}));
  clock.advance(100ms);
  EXPECT_EQ(book.due_for_auto_push({"close"}), std::vector<std::string>{"close"});

  EXPECT_TRUE(book.mark_auto_push_pending("close"));
  EXPECT_FALSE(book.mark_auto_push_pending("close"));
  book.forget("close");  // drops the push time and the scheduled mark
  EXPECT_FALSE(book.last_push("close").has_value());
  EXPECT_FALSE(book.auto_push_pending("close"));
}

TEST(DraftPushBook, InFlightCountIsGivenBackWhenATaskIsAbortedOrItsFrameDestroyed) {
  ensure_runtime();
  DraftPushBook book;
  // Aborted while waiting: the await throws the cancellation and the frame unwinds.
  rt::Notify never;
  auto holder = [](DraftPushBook& b, rt::Notify& n) -> asio::awaitable<void> {
    InFlightGuard guard(b);
    co_await n.notified();
  };
  auto task = rt::spawn(holder(book, never));
  ASSERT_TRUE(eventually([&] { return never.waiters() == 1; }));
  EXPECT_EQ(book.in_flight(), 1u);
  task.abort();
  auto ended = finish(task);
  EXPECT_FALSE(ended.has_value());
  EXPECT_EQ(book.in_flight(), 0u);

  // Never resumed: the loop that owns the suspended frame goes away.
  {
    asio::io_context ctx;
    auto sleeper = [](DraftPushBook& b) -> asio::awaitable<void> {
      InFlightGuard guard(b);
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(ctx, sleeper(book), [](std::exception_ptr) {});
    ctx.run_for(20ms);
    EXPECT_EQ(book.in_flight(), 1u);
  }
  EXPECT_EQ(book.in_flight(), 0u);

  // Given back early and taken again (the quiet period of an automatic push).
  {
    InFlightGuard guard(book);
    guard.release();
    guard.release();
    EXPECT_EQ(book.in_flight(), 0u);
    guard.reacquire();
    EXPECT_EQ(book.in_flight(), 1u);
  }
  EXPECT_EQ(book.in_flight(), 0u);
}

TEST(DraftPushBook, WaitForIdleAnswersAtOnceOrAtTheLimit) {
  ensure_runtime();
  auto& book = mail::outbox::draft_push_book();
  rt::ManualClock clock;
  book.set_clock(clock);
  EXPECT_TRUE(run(mail::outbox::wait_draft_push_idle(0ms)));
  {
    InFlightGuard guard;
    EXPECT_FALSE(run(mail::outbox::wait_draft_push_idle(0ms)));
    // A wait of 5 s ends as soon as the push ends, well before its limit.
    auto waiting = rt::spawn(mail::outbox::wait_draft_push_idle(5s));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(20ms);
    ASSERT_TRUE(clock.wait_for_timers(1));
    guard.release();
    clock.advance(20ms);
    auto answer = finish(waiting);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
    // And gives up at the limit while something runs.
    guard.reacquire();
    auto limited = rt::spawn(mail::outbox::wait_draft_push_idle(100ms));
    for (int i = 0; i < 5; ++i) {  // 100 ms in 20 ms polls
      ASSERT_TRUE(clock.wait_for_timers(1));
      clock.advance(20ms);
    }
    auto gave_up = finish(limited);
    ASSERT_TRUE(gave_up.has_value());
    EXPECT_FALSE(*gave_up);
  }
  book.set_clock(rt::system_clock());
}

TEST_F(PushStateTest, SizeGateCountsBodiesAndEveryAttachmentRow) {
  exec(pool, "INSERT INTO message_bodies (id, message_id, html, text, created_at) VALUES ('b', 'm', '가', 'ab', 'x')");
  attachment("1", "'a.bin'", "NULL", 0, 20'971'520 - 5 - 100);
  attachment("2", "'i.png'", "NULL", 1, 99);
  auto estimate = run(mail::outbox::draft_mime_size_estimate(pool, "m"));
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(*estimate, 20'971'519);
  EXPECT_TRUE(run(mail::outbox::draft_under_auto_push_limit(pool, "m")));
  exec(pool, "UPDATE attachments SET size = size + 1 WHERE id = '2'");
  EXPECT_FALSE(run(mail::outbox::draft_under_auto_push_limit(pool, "m")));
  // A store that cannot answer lets the push through.
  exec(pool, "ALTER TABLE message_bodies RENAME TO bodies_gone");
  EXPECT_TRUE(run(mail::outbox::draft_under_auto_push_limit(pool, "m")));
}

TEST_F(PushStateTest, MissingFilesAreListedInPartOrderAndInlineImagesNeverCount) {
  const auto present = file("here.txt", 3);
  attachment("1", "'here.txt'", "'" + present + "'", 0);
  attachment("2", "'gone.txt'", "'" + (dir.path() / "gone.txt").string() + "'", 0);
  attachment("3", "NULL", "NULL", 0);
  attachment("4", "'i.png'", "NULL", 1);
  auto missing = run(mail::outbox::draft_missing_attachments(pool, "m"));
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].filename, "gone.txt");
  EXPECT_EQ(missing[0].local_path, (dir.path() / "gone.txt").string());
  EXPECT_EQ(missing[1].filename, "(이름 없음)");
  EXPECT_FALSE(missing[1].local_path.has_value());

  // The sweep's filter drops it; a draft with only inline images passes.
  exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('n', 'acc', 't', "
             "'x', 'x'); INSERT INTO attachments (id, message_id, is_inline, part_id) VALUES ('5', 'n', 1, '1')");
  EXPECT_EQ(run(mail::outbox::filter_auto_pushable_drafts(pool, {"m", "n"})), std::vector<std::string>{"n"});
}

TEST_F(PushStateTest, EventsGoThroughTheQueueHandleWithTheirPayloads) {
  auto& tap = draft_push_tap();
  tap.take();
  mail::outbox::emit_draft_push("acc", "m", std::nullopt);
  mail::outbox::emit_draft_push("acc", "m", false);
  mail::outbox::emit_draft_push_skipped("acc", "m", {{"a.pdf", std::string("/x/a.pdf")}, {"(이름 없음)", std::nullopt}});
  const auto heard = tap.take();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], (nlohmann::json{{"account_id", "acc"}, {"message_id", "m"}, {"phase", "started"}}));
  EXPECT_EQ(heard[1], (nlohmann::json{{"account_id", "acc"}, {"message_id", "m"}, {"phase", "finished"}, {"ok", false}}));
  EXPECT_EQ(heard[2]["reason"], "attachment_missing");
  const auto expected_missing = nlohmann::json::parse(
      R"j([{"filename":"a.pdf","local_path":"/x/a.pdf"},{"filename":"(이름 없음)","local_path":null}])j");
  EXPECT_EQ(heard[2]["missing"], expected_missing);
}

}  // namespace
}  // namespace brimlet::test
