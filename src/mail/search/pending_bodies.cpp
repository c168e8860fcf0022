#include "mail/search/pending_bodies.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <utility>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/log.h"
#include "mail/search/index.h"
#include "mail/search/rebuild.h"
#include "mail/search/segment_merge.h"
#include "rt/task.h"

namespace brimlet::mail::search {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::search";

// One transaction takes bodies until it holds about this much text: a search that waits for the list takes large
// steps, since the index flushes one segment per transaction; the background step takes small ones, so that an
// open starting meanwhile finds the write lock free soon.
constexpr std::size_t kSearchBatchBytes = 1u << 20;
constexpr std::size_t kBackgroundBatchBytes = 128u << 10;
constexpr int kBatchRows = 32;

struct Waiting {
  std::string message_id;
  std::optional<std::string> text;
};

// One batch in one write transaction: the list is read under the write lock, so two runs never index one body
// twice.
struct BatchDone {
  std::int64_t cleared = 0;  // list entries removed; 0 once the list is empty
  std::int64_t indexed = 0;
};

asio::awaitable<std::expected<BatchDone, db::DbError>> index_batch(db::pool::PoolHandle pool,
                                                                   std::size_t budget) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  std::vector<Waiting> batch;
  {
    auto stmt = tx->conn().prepare(db::Cached{
        "SELECT p.message_id, (SELECT b.text FROM message_bodies b WHERE b.message_id = p.message_id AND "
        "b.is_loaded = 1) FROM fts_body_pending p LIMIT ?"});
    if (!stmt) co_return std::unexpected(stmt.error());
    stmt->bind_all(std::int64_t{kBatchRows});
    std::size_t bytes = 0;
    while (bytes < budget) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error());
      if (!*row) break;
      batch.push_back(Waiting{stmt->column_text(0), stmt->column_optional_text(1)});
      if (batch.back().text) bytes += batch.back().text->size();
    }
  }
  BatchDone result{static_cast<std::int64_t>(batch.size()), 0};
  for (const auto& waiting : batch) {
    // A body that has gone or has no text leaves the index as it is, as a save without text would.
    if (waiting.text) {
      if (auto done = update_fts_body_in_conn(tx->conn(), waiting.message_id, *waiting.text); !done)
        co_return std::unexpected(done.error());
      ++result.indexed;
    }
    if (auto done = db::execute(tx->conn(), db::Cached{"DELETE FROM fts_body_pending WHERE message_id = ?"},
                                waiting.message_id);
        !done)
      co_return std::unexpected(done.error());
  }
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error());
  co_return result;
}

struct RunState {
  bool again = false;
};

std::mutex& runs_mutex() {
  static std::mutex m;
  return m;
}
// Keyed by the pool: each store has its own list. An entry lives exactly as long as its run's frame.
std::map<const db::pool::Pool*, RunState>& runs() {
  static std::map<const db::pool::Pool*, RunState> map;
  return map;
}

// Owned by the run's frame, so the entry also goes when the runtime drops a run that never started.
class RunEntry {
 public:
  explicit RunEntry(const db::pool::Pool* key) : key_(key) {}
  RunEntry(RunEntry&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RunEntry& operator=(RunEntry&&) = delete;
  ~RunEntry() {
    if (!key_) return;
    std::lock_guard lock(runs_mutex());
    runs().erase(key_);
  }
  // Under the lock: true when a save asked again meanwhile; otherwise the entry goes now, in the same step, so a
  // request after this finds no run and starts one.
  bool go_again_or_end() {
    auto it = runs().find(key_);
    if (it != runs().end() && it->second.again) {
      it->second.again = false;
      return true;
    }
    end();
    return false;
  }
  // Under the lock.
  void end() {
    if (key_) runs().erase(key_);
    key_ = nullptr;
  }

 private:
  const db::pool::Pool* key_;
};

std::atomic<int> opens_in_progress{0};

// Polled rather than signalled: opens come and go far more often than the step waits, and a wake-up per open
// would cost every open for the sake of the rare run.
asio::awaitable<void> until_no_open() {
  if (opens_in_progress.load() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (opens_in_progress.load() > 0) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// With the list empty, one step of merging the index's segments when they are due; answers whether the run should
// come round again for the next step. Once begun, a merge goes on down to one segment even as the count falls
// below the threshold, so it does not stop with a half-merged tail.
asio::awaitable<bool> merge_step_when_idle(db::pool::PoolHandle pool, bool& merging) {
  if (fts_rebuild_running()) co_return false;  // it merges at its end
  if (!merging) {
    auto conn = co_await pool->acquire();
    if (!conn) co_return false;
    auto segments = read_index_segments(conn->get());
    if (!segments) {
      logging::warn(kTarget, "[FTS] segment record unreadable: {}", segments.error().text());
      co_return false;
    }
    if (!merge_due(*segments)) co_return false;
    logging::info(kTarget, "[FTS] merging {} segments ({} pages)", segments->count, segments->total_pages);
  }
  auto attempt = [&]() { return merge_index_step(pool); };
  auto step = co_await retry_with(attempt, is_sqlite_busy);
  if (!step) {
    logging::warn(kTarget, "[FTS] segment merge step failed: {}", step.error().text());
    merging = false;
    co_return false;
  }
  merging = step->changed && step->segments > 1;
  co_return step->changed;
}

asio::awaitable<void> background_run(db::pool::PoolHandle pool, RunEntry entry) {
  bool merging = false;
  for (;;) {
    co_await until_no_open();
    auto attempt = [&]() { return index_batch(pool, kBackgroundBatchBytes); };
    auto batch = co_await retry_with(attempt, is_sqlite_busy);
    if (batch && batch->cleared > 0) continue;
    const bool done = batch.has_value();
    if (!done) logging::warn(kTarget, "[FTS] 본문 색인 지연분 처리 실패: {}", batch.error().text());
    if (done) {
      // Bodies saved meanwhile go first: the loop takes them in before the next step.
      const bool again = co_await merge_step_when_idle(pool, merging);
      if (again) continue;
    }
    std::lock_guard lock(runs_mutex());
    // A failed run does not loop on its own failure; the next save, search or start tries again.
    if (!done || !entry.go_again_or_end()) {
      entry.end();
      co_return;
    }
  }
}

}  // namespace

std::expected<void, db::DbError> defer_body_index_in_conn(db::Connection& conn, const std::string& message_id) {
  auto done =
      db::execute(conn, db::Cached{"INSERT OR IGNORE INTO fts_body_pending (message_id) VALUES (?)"}, message_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

asio::awaitable<std::expected<std::int64_t, std::string>> index_pending_bodies(db::pool::PoolHandle pool) {
  std::int64_t indexed = 0;
  for (;;) {
    auto attempt = [&]() { return index_batch(pool, kSearchBatchBytes); };
    auto batch = co_await retry_with(attempt, is_sqlite_busy);
    if (!batch) co_return std::unexpected("error.database.insert_failed: fts " + batch.error().text());
    if (batch->cleared == 0) co_return indexed;
    indexed += batch->indexed;
  }
}

OpenInProgress::OpenInProgress() { opens_in_progress.fetch_add(1); }
OpenInProgress::~OpenInProgress() { opens_in_progress.fetch_sub(1); }

asio::awaitable<void> index_pending_before_search(db::pool::PoolHandle pool) {
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return;
    auto waiting = db::query_bool(conn->get(), db::Cached{"SELECT EXISTS (SELECT 1 FROM fts_body_pending)"});
    if (!waiting || !*waiting) co_return;
  }
  auto done = co_await index_pending_bodies(pool);
  if (!done) logging::warn(kTarget, "[FTS] 검색 전 본문 색인 실패: {}", done.error());
}

void schedule_pending_body_index(db::pool::PoolHandle pool, asio::any_io_executor executor) {
  {
    std::lock_guard lock(runs_mutex());
    auto [it, fresh] = runs().try_emplace(pool.get());
    if (!fresh) {
      it->second.again = true;
      return;
    }
  }
  RunEntry entry(pool.get());
  rt::spawn_detached(executor, background_run(std::move(pool), std::move(entry)), "search index of saved bodies");
}

std::size_t pending_body_runs() {
  std::lock_guard lock(runs_mutex());
  return runs().size();
}

}  // namespace brimlet::mail::search
