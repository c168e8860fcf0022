// The IDLE loop's decisions, driven by events without a session: before IDLE, after a wait and its DONE, after a
// fetch pass; the failure window; the flag range and the body prefetch choice.
#include <gtest/gtest.h>

#include "mail/idle/cycle.h"

namespace brimlet::mail::idle {
namespace {

using namespace std::chrono_literals;

// Hand-built inputs go into the loop's decision functions, and the returned choice is compared
// with a table. The functions follow the loop's own path: decide_before_idle, decide_after_wait
// once the wait and its DONE are over, then decide_after_pass. FailureWindow, choose_flag_range
// and choose_body_targets supply the backoff, the UID range and the bodies to load. Time comes
// from literal durations or a ManualClock, so no test sleeps, and many rows exist to pin which
// condition wins when two apply.
TEST(IdleCycle, BeforeIdleHonoursOnlyRequestsOnSessionsThirtySecondsOrOlder) {
  struct Case {
    bool cancelled, requested;
    std::chrono::seconds age;
    BeforeIdle expected;
  };
  const Case cases[] = {
      {true, true, 100s, BeforeIdle::EndLoop},     // cancellation wins over everything
      {false, true, 30s, BeforeIdle::Reconnect},   // the boundary is inclusive
      {false, true, 29s, BeforeIdle::EnterIdle},   // a request on a young session is dropped
      {false, false, 900s, BeforeIdle::EnterIdle},
  };
  for (const auto& c : cases) {
    // The ages differ from row to row, so the age alone identifies a failing case.
    SCOPED_TRACE(c.age.count());
    EXPECT_EQ(decide_before_idle(c.cancelled, c.requested, c.age), c.expected);
  }
}

TEST(IdleCycle, AfterWaitCoversEveryOutcomeAndDoneResult) {
  using W = WaitOutcome;
  using D = DoneResult;
  using A = AfterWait;
  struct Case {
    const char* what;
    // In order: how the wait ended, how DONE ended, cancelled, reconnect requested, and the age of
    // the session.
    WaitEnd end;
    AfterWait expected;
  };
  // An interruption is sorted by its flags: cancelled ends the loop, a request is weighed against
  // the session's age, and neither means the stream ended. A DONE that did not complete overrides
  // the normal result, so news that would lead to Fetch becomes FailureSleepDropped. Cancellation
  // still ends the loop in that case.
  const Case cases[] = {
      {"news", {W::NewData, D::Completed, false, false, 5s}, A::Fetch},
      {"12 minutes without news", {W::TimedOut, D::Completed, false, false, 720s}, A::ReconnectCountedLogout},
      {"wait error", {W::Error, D::Completed, false, false, 5s}, A::FailureSleepDropped},
      {"cancelled while idling", {W::Interrupted, D::Completed, true, false, 5s}, A::EndLoopLogout},
      {"request on a 10 s session", {W::Interrupted, D::Completed, false, true, 10s}, A::KeepSession},
      {"request on a 5 min session", {W::Interrupted, D::Completed, false, true, 300s}, A::ReconnectRequested},
      {"stream ended", {W::Interrupted, D::Completed, false, false, 300s}, A::ReconnectStreamEnded},
      {"DONE lost after news", {W::NewData, D::TimedOut, false, false, 5s}, A::FailureSleepDropped},
      {"DONE failed after the timer", {W::TimedOut, D::Failed, false, false, 720s}, A::FailureSleepDropped},
      {"DONE lost after interruption", {W::Interrupted, D::TimedOut, false, true, 300s},
       A::ReconnectUncountedDropped},
      {"DONE lost after cancellation", {W::Interrupted, D::Failed, true, false, 300s}, A::EndLoopDropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide_after_wait(c.end), c.expected);
  }
  // An interrupted wait gives DONE 5 s, against 30 s after news or a timeout.
  EXPECT_EQ(done_limit(W::Interrupted), 5s);
  EXPECT_EQ(done_limit(W::NewData), 30s);
  EXPECT_EQ(done_limit(W::TimedOut), 30s);
}

TEST(IdleCycle, FetchPassesRunAtMostTwiceAndReconnectOnlyWhenTheSessionIsLost) {
  struct Case {
    const char* what;
    // In order: the error text if the pass failed, whether the session became unusable, whether
    // EXISTS arrived meanwhile, and the pass number from 0.
    PassEnd end;
    AfterPass after;
    PassNote note;
  };
  // The error is sorted by its text, so a change to the wording of these messages can change the
  // decision. News earns a second pass only after a clean pass 0: the unusable row and the plain
  // failure both have news pending and still do not get one.
  const Case cases[] = {
      {"clean, quiet", {std::nullopt, false, false, 0}, AfterPass::Publish, PassNote::None},
      {"EXISTS during pass 0", {std::nullopt, false, true, 0}, AfterPass::AnotherPass, PassNote::None},
      {"EXISTS during pass 1", {std::nullopt, false, true, 1}, AfterPass::Publish, PassNote::None},
      {"body fetch poisoned", {std::nullopt, true, true, 0}, AfterPass::PublishReconnect, PassNote::Unusable},
      {"cancelled", {"sync.cancelled: account stopped", false, false, 0}, AfterPass::PublishReconnect,
       PassNote::Cancelled},
      {"timed out", {"error.network.imap_timeout: uid_fetch (120s)", false, false, 0}, AfterPass::PublishReconnect,
       PassNote::Poisoned},
      {"unparsable", {"error.mail.fetch_failed: during parsing of FETCH", false, false, 0},
       AfterPass::PublishReconnect, PassNote::Poisoned},
      {"plain failure keeps the session", {"INBOX 조회 실패: no row", false, true, 0}, AfterPass::Publish,
       PassNote::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [after, note] = decide_after_pass(c.end);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(note, c.note);
  }
}

TEST(IdleCycle, FailureWindowForgetsAttemptsAMinuteOld) {
  rt::ManualClock clock;
  FailureWindow window;
  // Nine attempts at the same instant stay just below the threshold; the tenth, recorded at 59 s,
  // reaches it.
  for (int i = 0; i < 9; ++i) window.record(clock.now());
  EXPECT_FALSE(window.backoff_due(clock.now()));
  clock.advance(59s);
  window.record(clock.now());
  EXPECT_TRUE(window.backoff_due(clock.now()));  // ten attempts inside the last minute
  clock.advance(1s);                             // the first nine are now 60 s old
  EXPECT_FALSE(window.backoff_due(clock.now()));
  // What is left is the attempt from second 59, now 1 s old.
  EXPECT_EQ(window.size(), 1u);
}

TEST(IdleCycle, FlagRangeSweepsSmallOrStaleInboxesWhole) {
  rt::ManualClock clock;
  const auto now = clock.now();
  struct Case {
    std::int64_t max_uid;
    std::optional<std::chrono::seconds> swept_ago;
    const char* range;
    bool full;
  };
  // The window covers the newest 500 UIDs, both ends included: 800 gives 800 - 500 + 1 = 301, and
  // 501 gives 2. So 500 is the largest value that is swept whole regardless of the last sweep.
  const Case cases[] = {
      {500, 10s, "1:500", true},            // small INBOX: always whole
      {800, std::nullopt, "1:800", true},    // no sweep yet in this loop
      {800, 600s, "1:800", true},            // the last sweep is 600 s old
      {800, 100s, "301:800", false},         // recent window of 500 UIDs
      {501, 100s, "2:501", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::optional<rt::Clock::time_point> last;
    // Left empty when the case has no earlier sweep, which is how the function learns that none
    // has run.
    if (c.swept_ago) last = now - *c.swept_ago;
    const auto got = choose_flag_range(c.max_uid, last, now);
    EXPECT_EQ(got.range, c.range);
    EXPECT_EQ(got.full, c.full);
    // The labels are Korean for "whole" and "recent window" and are compared exactly.
    EXPECT_EQ(got.label(), c.full ? "전체" : "최근 윈도우");
  }
}

TEST(IdleCycle, BodyPrefetchTakesTheTwentyHighestUids) {
  std::vector<SavedRow> saved;
  // 7 and 36 share no factor, so the UIDs 1 to 35 each occur once but out of order: m1 gets 7, m5
  // gets 35, m6 gets 6. Taking the first or last 20 rows would therefore fail.
  for (int uid = 1; uid <= 35; ++uid) saved.push_back(SavedRow{"m" + std::to_string(uid), (uid * 7) % 36});
  const auto chosen = choose_body_targets(saved, saved.size());
  ASSERT_EQ(chosen.targets.size(), 20u);
  // 35 saved rows less the 20 chosen leave 15; the chosen UIDs run from 35 down to 16.
  EXPECT_EQ(chosen.carried_over, 15u);
  EXPECT_EQ(chosen.targets.front().uid, 35);
  EXPECT_EQ(chosen.targets.back().uid, 16);
  EXPECT_TRUE(std::is_sorted(chosen.targets.begin(), chosen.targets.end(),
                             [](const SavedRow& a, const SavedRow& b) { return a.uid > b.uid; }));
}

}  // namespace
}  // namespace brimlet::mail::idle
