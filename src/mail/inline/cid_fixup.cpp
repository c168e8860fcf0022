/*
 * Works through messages with inline attachments that carry a content id, in message id order, and
 * applies the decisions batch by batch. After reading the start state, the loop selects the
 * candidates behind the cursor, plans each one, applies the batch and takes over the cursor that
 * came back, until a selection is empty and the completion step runs. Changed accounts gather in a
 * set and reach the change callback at intervals, not per batch. Cancellation is checked between
 * batches, so a batch once begun is not cut short by the token.
 */
#include "mail/inline/cid_fixup.h"

#include <fmt/core.h>

#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/select.h"
#include "rt/task.h"

namespace brimlet::mail::inline_cid_fixup {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::inline_cid_fixup";
constexpr std::chrono::seconds kStartDelay{8};
constexpr std::chrono::seconds kAnnounceEvery{10};
// Counted per message within one run: the fourth time a batch hands the same id back for another
// judgement, the run stops.
constexpr int kMaxRejudges = 4;

// Grouping gives one row per message, so a message with three inline attachments counts once
// against the limit ?2. The strict comparison with ?1 together with the ordering is what makes the
// last id usable as a cursor; changing either would skip or repeat messages. Null and blank
// content ids are filtered out.
constexpr std::string_view kSelectionSql =
    "SELECT a.message_id AS message_id, m.account_id AS account_id FROM attachments a JOIN messages m ON m.id = "
    "a.message_id JOIN message_bodies b ON b.message_id = a.message_id WHERE a.message_id > ?1 AND a.is_inline = 1 "
    "AND TRIM(COALESCE(a.content_id, '')) <> '' AND m.body_fetched = 1 AND m.sync_status = 'synced' AND "
    "b.is_loaded = 1 GROUP BY a.message_id ORDER BY a.message_id LIMIT ?2";

// Function-local statics are built on first use, so a reporter can be set from another file's
// static initialisation without depending on its order.
std::mutex& reporter_lock() {
  static std::mutex m;
  return m;
}
std::function<void(const CompletionReport&)>& reporter() {
  static std::function<void(const CompletionReport&)> r;
  return r;
}

void report_completion(const CompletionReport& report) {
  // The reporter runs on a copy outside the lock, so it may itself call set_completion_reporter;
  // with the non-recursive mutex held, that would deadlock.
  std::function<void(const CompletionReport&)> r;
  {
    std::lock_guard lock(reporter_lock());
    r = reporter();
  }
  if (r) r(report);
}

std::string labelled(std::string_view label, const db::DbError& error) {
  return fmt::format("{}: {}", label, error.text());
}

// Collects the whole batch before returning, so this statement is gone by the time the batch is
// planned and applied. A failing step discards the rows read so far.
asio::awaitable<std::expected<std::vector<Candidate>, std::string>> select_candidates(const db::pool::PoolHandle& pool,
                                                                                       const std::string& cursor,
                                                                                       std::uint64_t limit) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(labelled("대상 조회", conn.error()));
  auto stmt = conn->get().prepare(kSelectionSql);
  if (!stmt) co_return std::unexpected(labelled("대상 조회", stmt.error()));
  stmt->bind(1, cursor).bind(2, static_cast<std::int64_t>(limit));
  std::vector<Candidate> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(labelled("대상 조회", row.error()));
    if (!*row) break;
    out.push_back(Candidate{stmt->column_text(0), stmt->column_text(1)});
  }
  co_return out;
}

// The state read before the first batch: nothing to do (done), or the cursor and the candidate count.
struct Start {
  bool done = false;
  std::string cursor;
  std::uint64_t candidates = 0;
};

asio::awaitable<std::expected<Start, std::string>> read_start(const db::pool::PoolHandle& pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(labelled("_data_fixups 준비", conn.error()));
  // Comes before the queries below because they read this table and would fail on a database that
  // has never had it.
  if (auto made = conn->get().exec("CREATE TABLE IF NOT EXISTS _data_fixups (name TEXT PRIMARY KEY, applied_at TEXT "
                                   "NOT NULL DEFAULT (datetime('now')))");
      !made)
    co_return std::unexpected(labelled("_data_fixups 준비", made.error()));
  auto done = db::query_bool(conn->get(), "SELECT COUNT(*) > 0 FROM _data_fixups WHERE name = ?", kFixupName);
  if (!done) co_return std::unexpected(labelled("적용 이력 조회", done.error()));
  Start start;
  if (*done) {
    start.done = true;
    co_return start;
  }
  {
    // The cursor is stored inside the row's name, behind the prefix. SQL substr counts from 1, so
    // with a prefix of 7 characters the cursor starts at character 8, hence ?1 + 1. If several
    // such rows exist, the highest name wins; without one the cursor stays empty.
    auto stmt = conn->get().prepare(
        "SELECT substr(name, ?1 + 1) FROM _data_fixups WHERE substr(name, 1, ?1) = ?2 ORDER BY name DESC LIMIT 1");
    if (!stmt) co_return std::unexpected(labelled("커서 조회", stmt.error()));
    stmt->bind(1, static_cast<std::int64_t>(kCursorPrefix.size())).bind(2, kCursorPrefix);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(labelled("커서 조회", row.error()));
    if (*row) start.cursor = stmt->column_optional_text(0).value_or("");
  }
  // Wraps the same selection with its limit lifted to the largest integer, so the count follows
  // the same filter as the batches. After a resume it covers only what lies behind the cursor.
  auto count = db::query_int(conn->get(), fmt::format("SELECT COUNT(*) FROM ({})", kSelectionSql), start.cursor,
                             std::numeric_limits<std::int64_t>::max());
  if (!count) co_return std::unexpected(labelled("대상 집계", count.error()));
  start.candidates = static_cast<std::uint64_t>(count->value_or(0));
  co_return start;
}

// Waits for the duration or the token, whichever comes first.
asio::awaitable<void> pause_or_cancel(rt::Clock& clock, rt::Clock::duration d, const rt::CancellationToken& token) {
  // Does not tell which of the two ended the wait; callers look at the token again afterwards.
  co_await rt::select(token.cancelled(), clock.sleep_for(d));
}

// For log text: a and b become ["a", "b"], and the ids go in unescaped.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", ids[i]);
  return out + "]";
}

}  // namespace

void set_completion_reporter(std::function<void(const CompletionReport&)> r) {
  std::lock_guard lock(reporter_lock());
  reporter() = std::move(r);
}

rt::CancellationToken cancel_token() {
  static const rt::CancellationToken token;
  return token;
}

asio::awaitable<std::expected<void, std::string>> run(ChangeCallback on_change, db::pool::PoolHandle pool,
                                                      FixupConfig config, rt::CancellationToken token) {
  using Ok = std::expected<void, std::string>;
  auto start = co_await read_start(pool);
  if (!start) co_return std::unexpected(start.error());
  if (start->done) co_return Ok{};
  std::string cursor = start->cursor;
  const bool resumed = !cursor.empty();
  // Measures real elapsed time for the report, whereas pauses and announcements follow the
  // configured clock, which may be a different one.
  const auto started = std::chrono::steady_clock::now();
  logging::info(kTarget, "[inline-cid-fixup] 시작 — 대상 메시지 {}건{}", start->candidates,
                resumed ? " (이전 실행 커서부터 재개)" : "");

  rt::Clock& clock = *config.clock;
  std::uint64_t attachments_total = 0, messages_total = 0, batches = 0;
  std::set<std::string> pending;
  auto announced_at = clock.now();
  std::map<std::string, int> rejudged;
  // Clearing the set after the call means an account is announced again only if a later batch
  // changes it. An empty set causes no call.
  auto announce = [&] {
    if (pending.empty()) return;
    if (on_change) on_change(pending);
    pending.clear();
  };

  while (true) {
    if (token.is_cancelled()) {
      announce();
      logging::info(kTarget, "[inline-cid-fixup] 중단 — 지금까지 첨부 {}건·메시지 {}건, 다음 부팅에 이어서 진행",
                    attachments_total, messages_total);
      co_return Ok{};
    }
    auto candidates = co_await select_candidates(pool, cursor, config.batch_size);
    if (!candidates) co_return std::unexpected(candidates.error());
    if (candidates->empty()) {
      if (auto finished = co_await finish(pool); !finished) co_return std::unexpected(finished.error());
      announce();
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
      logging::info(kTarget, "[inline-cid-fixup] 완료 — 미참조 cid 첨부 {}건을 일반 첨부로, 메시지 {}건, {}ms",
                    attachments_total, messages_total, elapsed);
      // The totals start at zero in each run, so after a resume they leave out what earlier runs
      // changed. A run that changed no message reports nothing.
      if (messages_total > 0)
        report_completion(CompletionReport{messages_total, attachments_total, elapsed, start->candidates, resumed});
      co_return Ok{};
    }

    std::vector<Plan> plans;
    std::vector<std::string> ids;
    for (const Candidate& candidate : *candidates) {
      // Every candidate goes into ids, even if planning finds nothing to do: three candidates with
      // one plan give three ids and one plan. apply_batch thus learns the full extent of the
      // batch.
      ids.push_back(candidate.message_id);
      auto plan = co_await plan_message(pool, candidate);
      if (!plan) co_return std::unexpected(plan.error());
      if (*plan) plans.push_back(std::move(**plan));
    }
    auto applied = co_await apply_batch(pool, std::move(plans), ids, cursor);
    if (!applied) co_return std::unexpected(applied.error());

    attachments_total += applied->attachments_changed;
    messages_total += applied->messages_changed;
    pending.insert(applied->changed_accounts.begin(), applied->changed_accounts.end());
    // Taken from the result, not from the last id selected, since the batch may hold messages that
    // must be judged again.
    cursor = applied->cursor;
    ++batches;
    logging::debug(kTarget, "[inline-cid-fixup] 배치 {} — 메시지 {}건 판정, 첨부 {}건 변경, 본문 교체로 재판정 {}건, cursor={}",
                   batches, candidates->size(), applied->attachments_changed, applied->rejudge.size(), cursor);

    std::vector<std::string> unsettled;
    for (const auto& id : applied->rejudge)
      if (++rejudged[id] >= kMaxRejudges) unsettled.push_back(id);
    // Returns without calling finish. Going on could loop forever on a message whose body changes
    // before each judgement is applied.
    if (!unsettled.empty()) {
      announce();
      logging::warn(kTarget,
                    "[inline-cid-fixup] 본문이 계속 바뀌어 판정을 확정하지 못함 (메시지 {}) — 완료 기록 없이 멈추고 "
                    "다음 부팅에 재시도. 지금까지 첨부 {}건·메시지 {}건",
                    quoted_list(unsettled), attachments_total, messages_total);
      co_return Ok{};
    }
    // Checked only after a batch. With changes at 4 s and batches ending at 9 s and 12 s, the
    // first announcement comes at 12 s and the next not before 22 s.
    if (!pending.empty() && clock.now() - announced_at >= kAnnounceEvery) {
      announce();
      announced_at = clock.now();
    }
    if (config.pause.count() > 0) co_await pause_or_cancel(clock, config.pause, token);
  }
}

void run_in_background(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool) {
  // The lambda captures nothing on purpose: parameters are kept in the coroutine frame, while
  // captures would die with the lambda object when this function returns, long before the delay is
  // over.
  auto task = [](std::optional<platform::AppHandle> app, db::pool::PoolHandle pool) -> asio::awaitable<void> {
    const rt::CancellationToken token = cancel_token();
    co_await pause_or_cancel(rt::system_clock(), kStartDelay, token);
    // Cancelled during the delay, the task ends before touching the database.
    if (token.is_cancelled()) co_return;
    ChangeCallback on_change = [app](const std::set<std::string>& accounts) {
      if (!app) return;
      for (const auto& account : accounts)
        platform::emit_scoped_on_handle_with(*app, "mail", account, nlohmann::json{{"phase", "inline_cid_fixup"}});
    };
    const FixupConfig config;
    auto outcome = co_await run(std::move(on_change), pool, config, token);
    if (!outcome)
      logging::warn(kTarget, "[inline-cid-fixup] 정리 실패 (다음 부팅에 커서부터 재시도): {}", outcome.error());
  };
  rt::spawn_detached(task(std::move(app), std::move(pool)), "inline cid fix-up");
}

}  // namespace brimlet::mail::inline_cid_fixup
