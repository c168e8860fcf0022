/*
 * Answers what the IDLE loop should do next from plain values alone. The current time and the
 * session's age come in as arguments, so no function here reads a clock. Only FailureWindow keeps
 * state between calls; the other functions give the same answer for the same input.
 */
#include "mail/idle/cycle.h"

#include <algorithm>

#include <fmt/core.h>

#include "mail/imap_client/frame.h"
#include "sync/sync_error.h"

namespace brimlet::mail::idle {

void FailureWindow::prune(rt::Clock::time_point now) {
  // An entry exactly 60 s old is already out.
  std::erase_if(entries_, [now](rt::Clock::time_point at) { return now - at >= kFailureWindowAge; });
}

bool FailureWindow::backoff_due(rt::Clock::time_point now) {
  // Without pruning first, old attempts would still count towards the threshold.
  prune(now);
  return entries_.size() >= kBackoffThreshold;
}

BeforeIdle decide_before_idle(bool cancelled, bool requested, rt::Clock::duration age) {
  if (cancelled) return BeforeIdle::EndLoop;
  if (requested && age >= kFreshSessionAge) return BeforeIdle::Reconnect;
  return BeforeIdle::EnterIdle;
}

AfterWait decide_after_wait(const WaitEnd& end) {
  const bool interrupted = end.outcome == WaitOutcome::Interrupted;
  // A DONE that did not complete outweighs the wait's own outcome: even new data is not fetched
  // then, since the session is to be dropped.
  if (end.done != DoneResult::Completed) {
    if (!interrupted) return AfterWait::FailureSleepDropped;
    return end.cancelled ? AfterWait::EndLoopDropped : AfterWait::ReconnectUncountedDropped;
  }
  switch (end.outcome) {
    case WaitOutcome::Error: return AfterWait::FailureSleepDropped;
    case WaitOutcome::TimedOut: return AfterWait::ReconnectCountedLogout;
    case WaitOutcome::NewData: return AfterWait::Fetch;
    case WaitOutcome::Interrupted: break;
  }
  if (end.cancelled) return AfterWait::EndLoopLogout;
  // Neither cancelled nor requested leaves the end of the stream as the cause of the interruption.
  if (!end.requested) return AfterWait::ReconnectStreamEnded;
  return end.age < kFreshSessionAge ? AfterWait::KeepSession : AfterWait::ReconnectRequested;
}

std::pair<AfterPass, PassNote> decide_after_pass(const PassEnd& end) {
  if (end.error) {
    if (sync::provider::is_cancelled_text(*end.error)) return {AfterPass::PublishReconnect, PassNote::Cancelled};
    if (imap_client::poisons_session(*end.error)) return {AfterPass::PublishReconnect, PassNote::Poisoned};
    return {AfterPass::Publish, PassNote::Failed};  // the session stays; the next notification retries
  }
  if (end.unusable) return {AfterPass::PublishReconnect, PassNote::Unusable};
  // Only pass 0 can ask for a repeat, so a busy mailbox cannot keep the loop fetching.
  if (end.saw_mailbox_change && end.pass == 0) return {AfterPass::AnotherPass, PassNote::None};
  return {AfterPass::Publish, PassNote::None};
}

std::string_view FlagRange::label() const { return full ? "전체" : "최근 윈도우"; }

FlagRange choose_flag_range(std::int64_t max_uid, std::optional<rt::Clock::time_point> last_full_sweep,
                            rt::Clock::time_point now) {
  const bool sweep_stale = !last_full_sweep || now - *last_full_sweep >= kFullFlagSweepEvery;
  // With `max_uid` 500 the range is 1:500 and full; with 501 and a recent sweep it is 2:501, again
  // 500 UIDs.
  if (max_uid < kFlagWindow + 1 || sweep_stale) return FlagRange{fmt::format("1:{}", max_uid), true};
  const auto low = std::max<std::int64_t>(max_uid - (kFlagWindow - 1), 1);
  return FlagRange{fmt::format("{}:{}", low, max_uid), false};
}

BodyTargets choose_body_targets(std::vector<SavedRow> saved, std::size_t saved_count) {
  std::stable_sort(saved.begin(), saved.end(), [](const SavedRow& a, const SavedRow& b) { return a.uid > b.uid; });
  if (saved.size() > kBodyPrefetchLimit) saved.resize(kBodyPrefetchLimit);
  BodyTargets out;
  // Counted after the cut: 25 saved rows give 20 targets and 5 carried over. The comparison keeps
  // the unsigned subtraction from wrapping.
  out.carried_over = saved_count > saved.size() ? saved_count - saved.size() : 0;
  out.targets = std::move(saved);
  return out;
}

std::string show_optional(std::optional<std::int64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace brimlet::mail::idle
