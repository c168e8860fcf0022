// A collection's first token is asked for only once the account has been left alone: every pass lock free and no
// change of the user sent, for the whole quiet span; a temporary failure is asked again after a back-off.
#include "caldav/first_tokens.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::caldav::first_tokens {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits up to `limit` for the task to end; the moment it was seen ended.
template <typename T>
std::optional<Clock::time_point> seen_ended(const rt::TaskHandle<T>& task, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (task.finished()) return Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The user's last change sent to a server as the step reads it, set by the test.
struct Commands {
  std::atomic<std::int64_t> last{0};
  void now() { last = rt::system_clock().now().time_since_epoch().count(); }
  std::function<std::optional<rt::Clock::time_point>()> reader() {
    return [this]() -> std::optional<rt::Clock::time_point> {
      if (last == 0) return std::nullopt;
      return rt::Clock::time_point(rt::Clock::duration(last.load()));
    };
  }
};

TEST(FirstTokenHold, AsksOnlyOnceEveryPassLockStayedFreeAndNotForAStoppedAccount) {
  rt::Runtime runtime(2);
  auto calendar = std::make_shared<rt::Mutex>(), contacts = std::make_shared<rt::Mutex>();
  rt::CancellationToken cancel;
  Commands commands;
  const AccountHold account{"acc", calendar, cancel, {calendar, contacts}, commands.reader()};

  // The contacts pass runs, and a user's calendar sync waits behind the calendar pass.
  auto contacts_pass = rt::block_on(runtime.executor(), contacts->lock());
  auto calendar_pass = rt::block_on(runtime.executor(), calendar->lock());
  auto users_sync = rt::spawn(runtime.executor(), [](std::shared_ptr<rt::Mutex> lock) -> asio::awaitable<void> {
    auto guard = co_await lock->lock();
    co_await rt::system_clock().sleep_for(300ms);
  }(calendar));
  auto step = rt::spawn(runtime.executor(), account_idle(account, 500ms));
  std::this_thread::sleep_for(400ms);
  contacts_pass.unlock();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(step.finished()) << "asked while a pass still held its lock";
  calendar_pass.unlock();  // the user's sync takes the lock and holds it 300 ms
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(step.finished()) << "asked while the user's sync ran";
  ASSERT_TRUE(seen_ended(users_sync, 5s));
  const auto sync_ended = Clock::now();
  const auto asked = seen_ended(step, 5s);
  ASSERT_TRUE(asked) << "never asked once the passes had ended";
  // The locks are looked at every 100 ms: the quiet counts from the last look that found one held.
  EXPECT_GE(*asked - sync_ended, 300ms) << "asked before the locks stayed free";
  auto answered = rt::block_on(runtime.executor(), step.join());
  ASSERT_TRUE(answered);
  EXPECT_TRUE(*answered);

  // Stopping the account ends a step that waits, without asking.
  auto held = rt::block_on(runtime.executor(), calendar->lock());
  auto stopped = rt::spawn(runtime.executor(), account_idle(account, 200ms));
  std::this_thread::sleep_for(200ms);
  cancel.cancel();
  ASSERT_TRUE(seen_ended(stopped, 5s));
  auto given_up = rt::block_on(runtime.executor(), stopped.join());
  ASSERT_TRUE(given_up);
  EXPECT_FALSE(*given_up);
}

// Changes the user sends (pushes, which take no pass lock) keep the account busy as much as a pass does.
TEST(FirstTokenHold, EveryChangeOfTheUserRestartsTheQuiet) {
  rt::Runtime runtime(2);
  auto calendar = std::make_shared<rt::Mutex>();
  Commands commands;
  const AccountHold account{"acc", calendar, rt::CancellationToken{}, {calendar}, commands.reader()};
  auto step = rt::spawn(runtime.executor(), account_idle(account, 400ms));
  Clock::time_point last_change{};
  for (int i = 0; i < 6; ++i) {
    commands.now();
    last_change = Clock::now();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(step.finished()) << "asked 200 ms after a change";
  }
  const auto asked = seen_ended(step, 5s);
  ASSERT_TRUE(asked);
  EXPECT_GE(*asked - last_change, 400ms);
}

// Passes too short for a look to find their lock held (an unchanged sync may take a few milliseconds) still keep the
// account busy.
TEST(FirstTokenHold, PassesShorterThanALookRestartTheQuiet) {
  rt::Runtime runtime(2);
  auto calendar = std::make_shared<rt::Mutex>();
  Commands changes;
  const AccountHold account{"short", calendar, rt::CancellationToken{}, {calendar}, changes.reader()};
  auto step = rt::spawn(runtime.executor(), account_idle(account, 400ms));
  Clock::time_point last_pass{};
  for (int i = 0; i < 8; ++i) {
    {
      auto pass = rt::block_on(runtime.executor(), calendar->lock());
      std::this_thread::sleep_for(2ms);
    }
    last_pass = Clock::now();
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(step.finished()) << "asked 150 ms after a pass";
  }
  const auto asked = seen_ended(step, 5s);
  ASSERT_TRUE(asked);
  EXPECT_GE(*asked - last_pass, 300ms);
}

TEST(FirstTokenHold, BackOffGrowsFromAQuarterOfTheIdleSpanToTwiceIt) {
  const std::chrono::milliseconds idle{120'000};
  EXPECT_EQ(backoff_after(1, idle), 30s);
  EXPECT_EQ(backoff_after(2, idle), 60s);
  EXPECT_EQ(backoff_after(3, idle), 120s);
  EXPECT_EQ(backoff_after(4, idle), 240s);
  EXPECT_EQ(backoff_after(5, idle), 240s);
  EXPECT_EQ(backoff_after(40, idle), 240s);
}


client::FirstToken answer_of(client::FirstToken::Kind kind, int status) { return {kind, {}, status, "scripted"}; }

// A server that answers 503, then not at all, then that it keeps no tokens: the step asks three times, waiting its
// back-off between them, and stops there. Two collections of one account never ask at once.
TEST(FirstTokenHold, TemporaryFailuresAreAskedAgainAndTheAccountsCollectionsTakeTurns) {
  ::setenv("BRIMLET_DAV_FIRST_TOKEN_IDLE_MS", "40", 1);
  ASSERT_EQ(idle_before_asking(), 40ms);
  rt::Runtime runtime(4);
  auto calendar = std::make_shared<rt::Mutex>();
  Commands commands;
  const AccountHold account{"turns", calendar, rt::CancellationToken{}, {calendar}, commands.reader()};
  using Kind = client::FirstToken::Kind;

  std::vector<client::FirstToken> script{answer_of(Kind::temporary, 503), answer_of(Kind::temporary, 0),
                                         answer_of(Kind::none_kept, 405)};
  std::atomic<int> asked{0};
  AskFirstToken scripted = [&]() -> asio::awaitable<client::FirstToken> {
    const int n = asked++;
    co_return script.at(static_cast<std::size_t>(std::min(n, 2)));
  };
  const sync_tokens::Collection one{sync_tokens::Store::Calendars, "one"};
  auto outcome = rt::block_on(runtime.executor(), take_first_token(nullptr, scripted, one, account, "test"));
  EXPECT_EQ(outcome, Outcome::none_kept);
  EXPECT_EQ(asked.load(), 3);

  std::atomic<int> in_flight{0}, most{0};
  AskFirstToken slow = [&]() -> asio::awaitable<client::FirstToken> {
    const int now = ++in_flight;
    most = std::max(most.load(), now);
    co_await rt::system_clock().sleep_for(150ms);
    --in_flight;
    co_return answer_of(Kind::refused, 404);
  };
  auto first = rt::spawn(runtime.executor(),
                         take_first_token(nullptr, slow, {sync_tokens::Store::Calendars, "a"}, account, "test"));
  auto second = rt::spawn(runtime.executor(),
                          take_first_token(nullptr, slow, {sync_tokens::Store::AddressBooks, "b"}, account, "test"));
  ASSERT_TRUE(seen_ended(first, 5s));
  ASSERT_TRUE(seen_ended(second, 5s));
  EXPECT_EQ(most.load(), 1) << "two first-token requests of one account at once";
}


// Six temporary failures in a row do not end the step: it asks again once the account has been idle, with no
// change to the collection, and takes what the recovered server answers.
TEST(FirstTokenHold, AfterSixTemporaryFailuresTheStepAsksAgainOnceIdle) {
  ::setenv("BRIMLET_DAV_FIRST_TOKEN_IDLE_MS", "40", 1);
  ASSERT_EQ(idle_before_asking(), 40ms);
  rt::Runtime runtime(2);
  auto calendar = std::make_shared<rt::Mutex>();
  Commands changes;
  const AccountHold account{"recovering", calendar, rt::CancellationToken{}, {calendar}, changes.reader()};
  using Kind = client::FirstToken::Kind;
  std::atomic<int> asked{0};
  AskFirstToken scripted = [&]() -> asio::awaitable<client::FirstToken> {
    const int n = ++asked;
    co_return n <= kTemporaryFailuresAllowed ? answer_of(Kind::temporary, 503) : answer_of(Kind::none_kept, 405);
  };
  auto outcome = rt::block_on(runtime.executor(),
                              take_first_token(nullptr, scripted, {sync_tokens::Store::Calendars, "r"}, account, "test"));
  EXPECT_EQ(outcome, Outcome::none_kept);
  EXPECT_EQ(asked.load(), kTemporaryFailuresAllowed + 1);
}

// Who may start a step after its last one ended: after a listing the store did not match, or a refusal, only a pull
// that read the collection (an unchanged pass leaves the same store); after a step that failed (stopped, say), or one
// that stored its token, either; a server that keeps no tokens is not asked again.
TEST(FirstTokenHold, WhatMayStartAStepAfterTheLastOneEnded) {
  // A claimed step runs on the program's runtime.
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  struct Case {
    const char* name;
    Outcome ended;
    bool unchanged_may, pull_may;
  };
  const Case cases[] = {{"unmatched", Outcome::unmatched, false, true},
                        {"refused", Outcome::refused, false, true},
                        {"failed", Outcome::failed, true, true},
                        {"stored", Outcome::stored, true, true},
                        {"none kept", Outcome::none_kept, false, false}};
  // A claimed step that ends with `outcome`, waited for.
  const auto end_with = [](const sync_tokens::Collection& collection, Outcome outcome) {
    run_claimed(collection, [](Outcome o) -> asio::awaitable<Outcome> { co_return o; }(outcome), "test");
    const auto until = Clock::now() + 5s;
    while (running() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return running() == 0;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sync_tokens::Collection collection{sync_tokens::Store::AddressBooks, "claims-" + std::to_string(++n)};
    ASSERT_TRUE(claim(collection, Start::unchanged));
    EXPECT_FALSE(claim(collection, Start::after_pull)) << "two steps of one collection";
    ASSERT_TRUE(end_with(collection, c.ended));
    bool claimed = claim(collection, Start::unchanged);
    EXPECT_EQ(claimed, c.unchanged_may);
    if (!claimed) {
      claimed = claim(collection, Start::after_pull);
      EXPECT_EQ(claimed, c.pull_may);
    }
    if (claimed) {
      ASSERT_TRUE(end_with(collection, Outcome::failed));
    }
  }
}

}  // namespace
}  // namespace brimlet::caldav::first_tokens
