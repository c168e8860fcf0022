#pragma once
// Bookkeeping around server pushes of drafts, process-wide: the last successful push of each draft (automatic
// pushes of one draft at most once per 30 s), the drafts with an automatic push scheduled (a burst of autosaves
// schedules one), and the count of pushes and discards running (the quit handshake waits on it). Times come from
// an injectable monotonic clock. Also the gates of an automatic push and the "draft-push" event.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "rt/clock.h"

namespace brimlet::mail::outbox {

inline constexpr std::chrono::seconds kAutoPushInterval{30};
inline constexpr std::int64_t kAutoPushSizeLimit = 20'971'520;
inline constexpr std::chrono::milliseconds kIdlePoll{20};

class DraftPushBook {
 public:
  explicit DraftPushBook(rt::Clock& clock = rt::system_clock()) : clock_(&clock) {}

  rt::Clock& clock() const noexcept { return *clock_.load(); }
  // Tests swap the clock before any push runs.
  void set_clock(rt::Clock& clock) noexcept { clock_.store(&clock); }

  // LAST_DRAFT_PUSH
  void record_push(const std::string& message_id);
  std::optional<rt::Clock::time_point> last_push(const std::string& message_id) const;
  // The ids whose last push lies at least the interval back (in whole seconds), or that have none; input order.
  std::vector<std::string> due_for_auto_push(const std::vector<std::string>& ids) const;
  // Removes the last push and the scheduled mark.
  void forget(const std::string& message_id);

  // PENDING_AUTO_PUSH: true when the id was not marked before (test and insert under one lock).
  bool mark_auto_push_pending(const std::string& message_id);
  void clear_auto_push_pending(const std::string& message_id);
  bool auto_push_pending(const std::string& message_id) const;

  // DRAFT_PUSH_IN_FLIGHT
  std::uint64_t in_flight() const noexcept { return in_flight_.load(); }
  void add_in_flight() noexcept { in_flight_.fetch_add(1); }
  void sub_in_flight() noexcept { in_flight_.fetch_sub(1); }

 private:
  std::atomic<rt::Clock*> clock_;
  mutable std::mutex last_mutex_;
  std::map<std::string, rt::Clock::time_point> last_push_;
  mutable std::mutex pending_mutex_;
  std::set<std::string> pending_;
  std::atomic<std::uint64_t> in_flight_{0};
};

// The process's book; never destroyed (detached pushes may still run at exit).
DraftPushBook& draft_push_book();

// One count of DRAFT_PUSH_IN_FLIGHT, given back when the guard goes, also when the coroutine frame holding it is
// destroyed unfinished. Move-only; `release` gives the count back early, `reacquire` takes it again.
class InFlightGuard {
 public:
  explicit InFlightGuard(DraftPushBook& book = draft_push_book()) : book_(&book) { book_->add_in_flight(); }
  InFlightGuard(InFlightGuard&& other) noexcept
      : book_(std::exchange(other.book_, nullptr)), held_(std::exchange(other.held_, false)) {}
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  InFlightGuard(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }
  void release() noexcept {
    if (book_ && held_) book_->sub_in_flight();
    held_ = false;
  }
  void reacquire() noexcept {
    if (book_ && !held_) book_->add_in_flight();
    held_ = book_ != nullptr;
  }

 private:
  DraftPushBook* book_;
  bool held_ = true;
};

void record_draft_push(const std::string& message_id);
void forget_draft_push(const std::string& message_id);
void clear_auto_push_pending(const std::string& message_id);
std::uint64_t draft_push_in_flight();

// True as soon as nothing is in flight; false when the limit passes first (polls every 20 ms on the book's clock).
asio::awaitable<bool> wait_draft_push_idle(std::chrono::milliseconds limit);

struct MissingAttachment {
  std::string filename;
  std::optional<std::string> local_path;
};

// Bytes of all body texts plus the stored sizes of all attachment rows; the database error's text on failure.
asio::awaitable<std::expected<std::int64_t, std::string>> draft_mime_size_estimate(db::pool::PoolHandle pool,
                                                                                  std::string message_id);
// Below the limit, or the estimate failed (logged).
asio::awaitable<bool> draft_under_auto_push_limit(db::pool::PoolHandle pool, std::string message_id);
// File attachments whose file is not on disk (inline images are not checked); empty when the listing fails.
asio::awaitable<std::vector<MissingAttachment>> draft_missing_attachments(db::pool::PoolHandle pool,
                                                                          std::string message_id);
// The ids, in input order, whose automatic push may run now: outside the throttle, small enough, files present.
asio::awaitable<std::vector<std::string>> filter_auto_pushable_drafts(db::pool::PoolHandle pool,
                                                                      std::vector<std::string> ids);

// "draft-push" to every window through the queue's application handle; nothing while it is not set.
// No outcome: "started"; an outcome: "finished" with "ok".
void emit_draft_push(const std::string& account_id, const std::string& message_id, std::optional<bool> ok);
void emit_draft_push_skipped(const std::string& account_id, const std::string& message_id,
                             const std::vector<MissingAttachment>& missing);

// One push as the windows see it: "started", the push (holding one in-flight count), "finished" with its outcome.
asio::awaitable<std::expected<void, std::string>> reported_push(std::string account_id, std::string message_id,
                                                                asio::awaitable<std::expected<void, std::string>> push);

// Gives the exit path the count and the wait.
void install_draft_push_exit_seams();

}  // namespace brimlet::mail::outbox
