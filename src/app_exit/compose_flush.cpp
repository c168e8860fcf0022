/*
 * Asks each window with unsaved compose text to save before the exit, and counts those that did
 * not confirm. Windows report into a dirty set; a flush drops closed ones, takes a new sequence
 * number, registers a waiter per label, emits the request and waits. Acknowledgements come back
 * through `ack_compose_flush`, matched by label and sequence number. The dirty set and the waiters
 * have separate mutexes, never held together or across a suspension. A separate wait covers draft
 * uploads still in flight.
 */
#include "app_exit/compose_flush.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "app_exit/seams.h"
#include "logging/log.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace brimlet::app_exit {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::app_exit";
constexpr auto kFlushLimit = std::chrono::seconds(5);
constexpr auto kDraftLimit = std::chrono::milliseconds(5000);

struct FlushAck {
  bool ok = false;
  std::string reason;
};

std::mutex g_dirty_mutex;
std::set<std::string, std::less<>> g_dirty;

std::atomic<std::uint64_t> g_flush_seq{0};

// One per label. Destroying the sender unsent closes the channel, which the waiting side reports
// as `replaced`.
struct Waiter {
  std::uint64_t seq = 0;
  rt::OneshotSender<FlushAck> sender;
};
std::mutex g_waiters_mutex;
std::map<std::string, Waiter, std::less<>> g_waiters;

enum class WaitEnd { answered, replaced, timed_out };

// The default end is `timed_out`, so a wait whose task yields no result is treated like a silent
// window.
struct WaitResult {
  WaitEnd end = WaitEnd::timed_out;
  FlushAck ack;
  std::int64_t elapsed_ms = 0;
};

std::int64_t millis_since(rt::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(seams().clock->now() - start).count();
}

asio::awaitable<WaitResult> wait_for_answer(rt::OneshotReceiver<FlushAck> receiver) {
  rt::Clock& clock = *seams().clock;
  const auto start = clock.now();
  auto answer = co_await rt::with_timeout(receiver.receive(), kFlushLimit, clock);
  WaitResult result;
  result.elapsed_ms = millis_since(start);
  // The outer result is empty when the limit ran out, the inner one when the sender went away
  // without an answer.
  if (!answer) {
    result.end = WaitEnd::timed_out;
  } else if (!*answer) {
    result.end = WaitEnd::replaced;
  } else {
    result.end = WaitEnd::answered;
    result.ack = std::move(**answer);
  }
  co_return result;
}

}  // namespace

void report_compose_dirty(std::string_view label, bool dirty) {
  std::lock_guard lock(g_dirty_mutex);
  if (dirty) {
    g_dirty.emplace(label);
  } else if (auto it = g_dirty.find(label); it != g_dirty.end()) {
    g_dirty.erase(it);
  }
}

std::vector<std::string> dirty_labels() {
  std::lock_guard lock(g_dirty_mutex);
  return {g_dirty.begin(), g_dirty.end()};
}

void ack_compose_flush(std::string_view label, std::uint64_t seq, bool ok, std::string_view reason) {
  {
    std::lock_guard lock(g_waiters_mutex);
    // Both must match: once flush 2 has taken a label over, a late answer to flush 1 is logged and
    // leaves flush 2 waiting.
    if (auto it = g_waiters.find(label); it != g_waiters.end() && it->second.seq == seq) {
      auto sender = std::move(it->second.sender);
      g_waiters.erase(it);
      if (sender.send(FlushAck{ok, std::string(reason)})) return;
    }
  }
  logging::info(kTarget, "[app_exit] 대기 없는 flush ack 무시 label={} seq={} ok={} reason={}", label, seq, ok, reason);
}

asio::awaitable<FlushOutcome> flush_dirty_compose(platform::AppHandle app) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(g_dirty_mutex);
    // A window closed without reporting false is not asked any more.
    std::erase_if(g_dirty, [&](const std::string& label) { return !app.window(label).has_value(); });
    labels.assign(g_dirty.begin(), g_dirty.end());
  }
  const std::uint64_t seq = ++g_flush_seq;
  logging::info(kTarget, "[app_exit] flush 시작 seq={} 대상 {}개 {}", seq, labels.size(), labels);

  std::uint32_t unsaved = 0;
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::pair<std::string, rt::TaskHandle<WaitResult>>> waits;
  for (const auto& label : labels) {
    auto [sender, receiver] = rt::oneshot<FlushAck>();
    {
      // Registered before the request is emitted, so even an immediate answer finds its waiter.
      std::lock_guard lock(g_waiters_mutex);
      // A newer flush takes the label over; the older waiter sees its channel closed.
      g_waiters.insert_or_assign(label, Waiter{seq, std::move(sender)});
    }
    const nlohmann::ordered_json payload{{"seq", seq}, {"label", label}};
    if (auto sent = app.emit_to(label, "compose:flush_requested", payload); !sent) {
      logging::warn(kTarget, "[app_exit] flush 요청 emit 실패 label={} seq={}: {}", label, seq, sent.error());
      // The lock was free during the emit, so a newer flush may own this entry by now; only this
      // flush's own is removed.
      std::lock_guard lock(g_waiters_mutex);
      if (auto it = g_waiters.find(label); it != g_waiters.end() && it->second.seq == seq) g_waiters.erase(it);
      ++unsaved;
      continue;
    }
    // Each wait is its own task, so the limits overlap: three silent windows cost about five
    // seconds, not fifteen.
    waits.emplace_back(label, rt::spawn(executor, wait_for_answer(std::move(receiver))));
  }

  std::vector<std::pair<std::string, WaitResult>> results;
  for (auto& [label, task] : waits) {
    auto joined = co_await task.join();
    results.emplace_back(label, joined ? std::move(*joined) : WaitResult{});
  }
  {
    // Timed-out waiters are still in the map, as only an answer removes them. Matching on the
    // sequence number spares those of a newer flush.
    std::lock_guard lock(g_waiters_mutex);
    std::erase_if(g_waiters, [seq](const auto& entry) { return entry.second.seq == seq; });
  }

  // Of four windows, one that saved, one that answered not ok, one silent but open and one closed
  // meanwhile, `unsaved` counts two: the refusal and the silent one.
  for (const auto& [label, result] : results) {
    switch (result.end) {
      case WaitEnd::replaced:
        logging::info(kTarget, "[app_exit] flush waiter 교체됨 label={} seq={}", label, seq);
        ++unsaved;
        break;
      case WaitEnd::timed_out:
        if (app.window(label)) {
          logging::warn(kTarget, "[app_exit] flush timeout label={} seq={} {}ms", label, seq, result.elapsed_ms);
          ++unsaved;
        } else {
          logging::info(kTarget, "[app_exit] flush 중 닫힌 창 제외 label={} seq={}", label, seq);
        }
        break;
      case WaitEnd::answered:
        logging::info(kTarget, "[app_exit] flush ack label={} seq={} ok={} reason={} {}ms", label, seq,
                      result.ack.ok, result.ack.reason, result.elapsed_ms);
        if (!result.ack.ok) ++unsaved;
        break;
    }
  }
  co_return FlushOutcome{seq, unsaved};
}

asio::awaitable<DraftWait> wait_for_draft_uploads() {
  DraftWait wait;
  wait.count = seams().draft_push_in_flight();
  // With nothing in flight `idle` is never set, so callers check `count` first.
  if (wait.count == 0) co_return wait;
  const auto start = seams().clock->now();
  auto idle = co_await rt::with_timeout(seams().wait_draft_push_idle(kDraftLimit), kDraftLimit, *seams().clock);
  // True only if the wait ended within the limit and itself reported idle.
  wait.idle = idle.has_value() && *idle;
  wait.elapsed_ms = millis_since(start);
  co_return wait;
}

// Running out of time is only logged; the caller goes on either way.
asio::awaitable<void> settle_draft_push_before_exit(std::string stage) {
  DraftWait wait = co_await wait_for_draft_uploads();
  if (wait.count == 0) co_return;
  logging::info(kTarget, "[app_exit] {} 전 draft 업로드 대기 시작 {}건 → {} {}ms", stage, wait.count,
                wait.idle ? "완료" : "timeout", wait.elapsed_ms);
}

}  // namespace brimlet::app_exit
