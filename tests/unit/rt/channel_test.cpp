// One-shot and broadcast channels: delivery, closing when the sender side goes away, lagging receivers, and
// cancellation of a waiting receive (which consumes nothing).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rt/broadcast.h"
#include "rt/errors.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt_test_util.h"

namespace brimlet::rt {
namespace {

using testing::eventually;

// Each test holds both channel ends itself and lends the receiver by reference to a coroutine.
// That coroutine is either spawned and joined later, when something must happen while it waits, or
// run to its end in one step.
class ChannelTest : public testing::RtTest {};

// Takes the receiver by reference, so it must outlive the task, and the test can use the same
// receiver again after the task ends or is aborted.
template <typename T>
asio::awaitable<std::expected<T, RecvError>> receive_oneshot(OneshotReceiver<T>& rx) {
  co_return co_await rx.receive();
}

TEST_F(ChannelTest, OneshotDeliversOneValue) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  auto waiting = spawn(ex(), receive_oneshot(rx));
  EXPECT_TRUE(tx.send(std::make_unique<int>(5)).has_value());
  auto got = join(waiting).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 5);
  auto again = run(receive_oneshot(rx));  // the one value is gone
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().closed());
  EXPECT_FALSE(tx.send(std::make_unique<int>(6)).has_value());  // spent
}

TEST_F(ChannelTest, OneshotSenderDroppedGivesClosed) {
  auto [tx, rx] = oneshot<int>();
  // Nothing here waits for the task to reach its receive, so the result has to be closed whether
  // the sender goes before or during the wait.
  auto waiting = spawn(ex(), receive_oneshot(rx));
  { auto dropped = std::move(tx); }
  auto got = join(waiting).value();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().closed());
}

TEST_F(ChannelTest, OneshotReceiverDroppedReturnsTheValue) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("kept");
  // A failed send hands the value back as the error, so the caller doesn't lose it.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "kept");
}

TEST_F(ChannelTest, OneshotTryReceive) {
  auto [tx, rx] = oneshot<int>();
  // Empty means a value may still come; closed, as below once the value is taken, means none will.
  EXPECT_TRUE(rx.try_receive().error().empty());
  ASSERT_TRUE(tx.send(3).has_value());
  EXPECT_EQ(rx.try_receive().value(), 3);
  EXPECT_TRUE(rx.try_receive().error().closed());
}

TEST_F(ChannelTest, CancelledOneshotReceiveLeavesTheValue) {
  auto [tx, rx] = oneshot<int>();
  auto waiting = spawn(ex(), receive_oneshot(rx));
  // Abort only once the receive is really waiting; otherwise the task could be cancelled before it
  // starts and the test would prove nothing about a waiting receive.
  ASSERT_TRUE(eventually([&] { return tx.receiver_waiting(); }));
  waiting.abort();
  auto aborted = join(waiting);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().is_cancelled());
  ASSERT_TRUE(tx.send(9).has_value());
  EXPECT_EQ(run(receive_oneshot(rx)).value(), 9);
}

// Returns only on closed, so every sender must be gone or the join never finishes. A lag is noted
// and the loop goes on, since the receiver can still read what was kept.
asio::awaitable<std::vector<int>> collect(BroadcastReceiver<int>& rx, std::vector<std::uint64_t>& lags) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx.receive();
    if (r) {
      got.push_back(*r);
    } else if (r.error().lagged()) {
      lags.push_back(r.error().missed);
    } else {
      EXPECT_TRUE(r.error().closed());
      co_return got;
    }
  }
}

TEST_F(ChannelTest, BroadcastEverySubscriberGetsEveryLaterMessage) {
  auto [tx, rx1] = broadcast<int>(16);
  std::vector<std::uint64_t> lags1, lags2;
  auto first = spawn(ex(), collect(rx1, lags1));
  ASSERT_TRUE(eventually([&] { return tx.receivers_waiting() == 1; }));
  EXPECT_EQ(tx.send(1), 1u);
  auto rx2 = tx.subscribe();  // does not see 1
  auto second = spawn(ex(), collect(rx2, lags2));
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  { auto gone = std::move(tx); }  // the last sender: receivers drain, then see closed
  EXPECT_EQ(join(first).value(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(join(second).value(), (std::vector<int>{2, 3}));
  EXPECT_TRUE(lags1.empty());
  EXPECT_TRUE(lags2.empty());
}

TEST_F(ChannelTest, BroadcastLaggingReceiverIsToldHowManyItMissed) {
  auto [tx, rx] = broadcast<int>(4);
  for (int i = 1; i <= 10; ++i) tx.send(i);
  auto lagged = rx.try_receive();
  ASSERT_FALSE(lagged.has_value());
  ASSERT_TRUE(lagged.error().lagged());
  // With room for 4 of the 10 messages, 7 to 10 are kept and 1 to 6 are missed.
  EXPECT_EQ(lagged.error().missed, 6u);
  std::vector<std::uint64_t> lags;
  // A second sender keeps the channel open when the first goes; the channel closes only when the
  // copy goes too.
  auto copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(copy.receiver_count(), 1u);
  { auto gone = std::move(copy); }
  EXPECT_EQ(run(collect(rx, lags)), (std::vector<int>{7, 8, 9, 10}));
  // The lag was already reported by try_receive above, which moved the receiver on to 7, so it
  // isn't reported twice.
  EXPECT_TRUE(lags.empty());
}

TEST_F(ChannelTest, BroadcastWithoutReceiversDropsTheMessage) {
  auto [tx, rx] = broadcast<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  // A new subscriber starts after the messages already sent, so it finds the channel empty, not
  // lagged.
  auto late = tx.subscribe();
  EXPECT_TRUE(late.try_receive().error().empty());
}

// A lagged or closed result makes value() throw, so it surfaces as a failed task and not as a
// number.
asio::awaitable<int> receive_one(BroadcastReceiver<int>& rx) { co_return (co_await rx.receive()).value(); }

TEST_F(ChannelTest, CancelledBroadcastReceiveConsumesNothing) {
  auto [tx, rx] = broadcast<int>(4);
  auto waiting = spawn(ex(), receive_one(rx));
  ASSERT_TRUE(eventually([&] { return tx.receivers_waiting() == 1; }));
  waiting.abort();
  EXPECT_TRUE(join(waiting).error().is_cancelled());
  tx.send(11);
  // The same receiver gets the message sent after the abort, so the cancelled wait neither took it
  // nor lost the receiver's place.
  EXPECT_EQ(run(receive_one(rx)), 11);
}

}  // namespace
}  // namespace brimlet::rt
