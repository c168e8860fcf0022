// Turns of one resource in reservation order, the outcome each holder hands on (also when it is dropped without
// finishing), try_reserve skipping a busy key, and the outcome of a write's result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "caldav/push_queue.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::caldav::push_queue {
namespace {

using namespace std::chrono_literals;

// Each test uses keys of its own, so a chain left by one test cannot delay another even though the
// runtime is shared by the whole process.
class PushQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test, but the process runtime is installed only once; later tests in
    // the same process reuse it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  // Blocks the test thread with no time limit, so call it only when the ticket's turn has come or
  // its predecessor is already gone.
  static PrevOutcome wait_of(PushTicket& ticket) {
    return rt::block_on(rt::process_executor(), ticket.wait());
  }
  // Starts the ticket's wait and reports whether it ended within `limit`.
  static std::shared_ptr<std::atomic<int>> start_wait(PushTicket& ticket, std::shared_ptr<PrevOutcome> out) {
    auto state = std::make_shared<std::atomic<int>>(0);
    // The coroutine gets its state as parameters, which are copied into its frame. Captures would
    // live in the temporary lambda, which is gone once this statement ends. The ticket is still a
    // raw pointer, so the caller must keep it alive and unmoved until the flag reads 1.
    rt::spawn_detached(
        [](PushTicket* t, std::shared_ptr<PrevOutcome> out, std::shared_ptr<std::atomic<int>> state) -> asio::awaitable<void> {
          auto got = co_await t->wait();
          *out = got;
          // Stored after the outcome is written, so a test that has read 1 can read the outcome
          // without a lock.
          state->store(1);
        }(&ticket, out, state),
        "test wait");
    return state;
  }
  static bool becomes_one(const std::atomic<int>& flag) {
    // Polls up to 400 times at 5 ms, about 2 seconds, and returns early once the flag is set.
    for (int i = 0; i < 400 && flag.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    return flag.load() == 1;
  }
};

TEST_F(PushQueue, TurnsFollowReservationOrderAndCarryTheEtag) {
  const auto key = push_key("event", "7", "uid-order");
  EXPECT_EQ(key, "event:7:uid-order");
  auto a = reserve(key);
  auto b = reserve(key);
  auto c = reserve(key);
  EXPECT_TRUE(std::holds_alternative<First>(wait_of(a)));

  auto b_out = std::make_shared<PrevOutcome>();
  auto c_out = std::make_shared<PrevOutcome>();
  auto b_done = start_wait(b, b_out);
  auto c_done = start_wait(c, c_out);
  // Gives a wrongly released waiter time to show itself. A slow machine can hide such an error
  // here but cannot fail correct code.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b_done->load(), 0) << "B must wait for A";
  std::move(a).finish(Pushed{"\"e1\""});
  ASSERT_TRUE(becomes_one(*b_done));
  ASSERT_TRUE(std::holds_alternative<Pushed>(*b_out));
  EXPECT_EQ(std::get<Pushed>(*b_out).etag, "\"e1\"");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c_done->load(), 0) << "C must wait for B";
  // C must hear B's Conflict, not A's earlier Pushed: a finished holder's own outcome replaces the
  // one it received.
  std::move(b).finish(Conflict{});
  ASSERT_TRUE(becomes_one(*c_done));
  EXPECT_TRUE(std::holds_alternative<Conflict>(*c_out));
  std::move(c).finish(Pushed{"\"e3\""});

  // The chain ended: the next reservation starts afresh, without the last ETag.
  auto fresh = reserve(key);
  EXPECT_TRUE(std::holds_alternative<First>(wait_of(fresh)));
}

TEST_F(PushQueue, DroppedHoldersHandOnAbandonedOrTheirPredecessorsOutcome) {
  const auto key = push_key("todo", "3", "uid-drop");
  {
    // The inner scope destroys these tickets before the same key is reserved again below.
    auto a = reserve(key);
    auto b = reserve(key);
    EXPECT_TRUE(std::holds_alternative<First>(wait_of(a)));
    { auto gone = std::move(a); }  // waited, recorded nothing
    EXPECT_TRUE(std::holds_alternative<Abandoned>(wait_of(b)));
  }
  auto a = reserve(key);
  // Unlike the first half's holder, which had its turn and leaves Abandoned, this one must be
  // transparent: C waits for A and gets A's ETag.
  auto b = reserve(key);  // never waits, records nothing, is dropped
  auto c = reserve(key);
  { auto gone = std::move(b); }
  auto c_out = std::make_shared<PrevOutcome>();
  auto c_done = start_wait(c, c_out);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c_done->load(), 0) << "C still follows A through the dropped B";
  std::move(a).finish(Pushed{"\"from-a\""});
  ASSERT_TRUE(becomes_one(*c_done));
  ASSERT_TRUE(std::holds_alternative<Pushed>(*c_out));
  EXPECT_EQ(std::get<Pushed>(*c_out).etag, "\"from-a\"");
}

TEST_F(PushQueue, TryReserveSkipsABusyKeyAndKeysAreIndependent) {
  const auto key = push_key("event", "1", "uid-busy");
  auto held = reserve(key);
  EXPECT_FALSE(try_reserve(key).has_value());
  auto other = try_reserve(push_key("event", "2", "uid-busy"));  // same UID, other calendar
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(std::holds_alternative<First>(wait_of(*other)));
  std::move(held).finish(Skipped{});
  auto again = try_reserve(key);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<First>(wait_of(*again)));
  std::optional<PushTicket> slot = std::move(again);
  set_outcome_opt(slot, Failed{});
  // Reserved while the slot still holds its ticket, so this one joins the chain. After the reset
  // it would start afresh and hear First.
  auto next = reserve(key);
  // Dropping the ticket hands on the Failed recorded above instead of Abandoned.
  slot.reset();
  EXPECT_TRUE(std::holds_alternative<Failed>(wait_of(next)));
}

// The status decides what the next holder hears; the text (a body quoted in it) never does.
TEST_F(PushQueue, PutOutcomeTable) {
  using R = std::expected<std::optional<std::string>, errors::DavFailure>;
  const auto refused = [](int status, const char* text) { return put_outcome(R(std::unexpect, status, text)); };
  EXPECT_TRUE(std::holds_alternative<Conflict>(refused(412, "error.network.request_failed: PUT 412 Precondition Failed")));
  EXPECT_TRUE(std::holds_alternative<Conflict>(refused(403, "error.network.request_failed: PUT HTTP 403 Forbidden")));
  EXPECT_TRUE(std::holds_alternative<Failed>(refused(404, "error.network.request_failed: PUT HTTP 404 Not Found")));
  EXPECT_TRUE(std::holds_alternative<Failed>(
      refused(500, "error.network.request_failed: PUT HTTP 500 body=412 Precondition Failed, HTTP 403 Forbidden")));
  EXPECT_TRUE(std::holds_alternative<Failed>(refused(0, "error.network.request_failed: reset")));
  // A successful write that returned no ETag: still Pushed, with an empty etag.
  const auto pushed = put_outcome(R(std::nullopt));
  ASSERT_TRUE(std::holds_alternative<Pushed>(pushed));
  EXPECT_EQ(std::get<Pushed>(pushed).etag, std::nullopt);
}

}  // namespace
}  // namespace brimlet::caldav::push_queue
