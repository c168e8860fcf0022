#pragma once
// One-shot repair of stored mail: inline attachment rows whose Content-ID the stored HTML never refers to become
// ordinary attachments, and their message's attachment mark is recomputed. Runs in batches with a cursor in
// `_data_fixups`, so an interrupted run resumes, and records its completion there.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/clock.h"

namespace brimlet::mail::inline_cid_fixup {

inline constexpr std::string_view kFixupName = "inline_unreferenced_cid_v1";
inline constexpr std::string_view kCursorPrefix = "inline_unreferenced_cid_v1:cursor:";
inline constexpr std::size_t kMaxHtmlBytes = 5'242'880;

struct Candidate {
  std::string message_id;
  std::string account_id;
};

struct InlineRow {
  std::string id;
  std::string content_id;
  std::optional<std::string> local_path;
};

struct Plan {
  std::string message_id;
  std::string account_id;
  std::string body_id;
  std::vector<std::string> attachment_ids;
};

struct Applied {
  std::set<std::string> changed_accounts;
  std::uint64_t attachments_changed = 0;
  std::uint64_t messages_changed = 0;
  std::set<std::string> rejudge;
  std::string cursor;
};

struct FixupConfig {
  std::uint64_t batch_size = 50;
  std::chrono::milliseconds pause{150};
  // The clock of the pause and of the announcement interval (a manual clock in tests).
  rt::Clock* clock = &rt::system_clock();
};

// What a completed run that changed mail reports (the crash reporter's informational event).
struct CompletionReport {
  std::uint64_t messages_changed = 0;
  std::uint64_t attachments_changed = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t candidates = 0;
  bool resumed = false;
};
// Installed by the crash reporting when it exists; nothing is reported without one.
void set_completion_reporter(std::function<void(const CompletionReport&)> reporter);

using ChangeCallback = std::function<void(const std::set<std::string>& account_ids)>;

// The repair's process-wide token; the final exit cancels it.
rt::CancellationToken cancel_token();

// Spawns the background task: waits 8 seconds (or the token), runs, logs a failure. Without an application
// handle nothing is announced.
void run_in_background(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool);

asio::awaitable<std::expected<void, std::string>> run(ChangeCallback on_change, db::pool::PoolHandle pool,
                                                      FixupConfig config, rt::CancellationToken token);

// Steps of a run, exposed for tests.
asio::awaitable<std::expected<std::optional<Plan>, std::string>> plan_message(db::pool::PoolHandle pool,
                                                                              Candidate candidate);
asio::awaitable<std::expected<Applied, std::string>> apply_batch(db::pool::PoolHandle pool, std::vector<Plan> plans,
                                                                 std::vector<std::string> candidate_ids,
                                                                 std::string cursor);
asio::awaitable<std::expected<void, std::string>> finish(db::pool::PoolHandle pool);

}  // namespace brimlet::mail::inline_cid_fixup
