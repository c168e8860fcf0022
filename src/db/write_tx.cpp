#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "db/fifo_wait.h"
#include "db/pool.h"
#include "db/write_health.h"
#include "logging/log.h"

namespace brimlet::db::pool {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::pool";
using Clock = std::chrono::steady_clock;

}  // namespace

// A counting semaphore with one permit and first-in-first-out waiters.
struct BackgroundWritePermit::Gate {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    detail::FifoWaiter wake;
    bool granted = false;
  };
  std::mutex mutex;
  bool taken = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  void release() {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      taken = false;
      return;
    }
    auto next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    next->wake.grant();
  }
};

namespace {

// Pool identity to its gate; weak, so a gate lives only while a background writer holds or waits for it.
std::mutex g_gates_mutex;
std::map<const ConnectOptions*, std::weak_ptr<BackgroundWritePermit::Gate>> g_gates;

std::shared_ptr<BackgroundWritePermit::Gate> gate_for(const ConnectOptions* identity) {
  std::lock_guard lock(g_gates_mutex);
  std::erase_if(g_gates, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = g_gates.find(identity); it != g_gates.end()) {
    if (auto gate = it->second.lock()) return gate;
  }
  auto gate = std::make_shared<BackgroundWritePermit::Gate>();
  g_gates[identity] = gate;
  return gate;
}

}  // namespace

std::size_t background_gate_entries() {
  std::lock_guard lock(g_gates_mutex);
  return g_gates.size();
}

BackgroundWritePermit& BackgroundWritePermit::operator=(BackgroundWritePermit&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->release();
    gate_ = std::move(other.gate_);
    identity_ = std::move(other.identity_);
  }
  return *this;
}

BackgroundWritePermit::~BackgroundWritePermit() {
  if (gate_) gate_->release();
}

Transaction::~Transaction() { rollback(); }

DbResult<void> Transaction::commit() {
  auto done = conn_->exec("COMMIT");
  if (!done) return done;
  write_health::note_written();
  open_ = false;
  conn_.release();
  return {};
}

void Transaction::rollback() noexcept {
  if (open_) {
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    open_ = false;
  }
  conn_.release();
}

bool is_slow_write(std::chrono::nanoseconds elapsed) noexcept { return elapsed >= std::chrono::milliseconds(300); }

void log_write_duration(std::string_view stage, std::chrono::nanoseconds elapsed, bool success) {
  auto level = (!success || is_slow_write(elapsed)) ? logging::Level::warn : logging::Level::trace;
  logging::log(level, kTarget, "[db] write stage={} elapsed_us={} success={}", stage,
               std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), success ? "true" : "false");
}

namespace {

enum class Writer { foreground, background, unmarked };

// SQLite's busy handler waits for another connection's write lock by sleeping on the calling thread, which is a
// runtime worker here: the worker then serves nothing else, and with two workers a writer queued behind a long
// calendar transaction left none to answer the socket. So the connection's busy timeout is set aside for the
// BEGIN, and the wait, just as long, is a timer's; the transaction's own statements keep the timeout.
asio::awaitable<DbResult<void>> begin_waiting_off_thread(Connection& conn, std::string_view begin_sql) {
  auto configured = query_int(conn, "PRAGMA busy_timeout");
  if (!configured) co_return std::unexpected(configured.error());
  const std::int64_t timeout_ms = configured->value_or(0);
  if (timeout_ms <= 0) co_return conn.exec(begin_sql);
  const std::string restore = "PRAGMA busy_timeout = " + std::to_string(timeout_ms);
  if (auto off = conn.exec("PRAGMA busy_timeout = 0"); !off) co_return off;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  DbResult<void> began = conn.exec(begin_sql);
  while (!began && began.error().kind == DbError::Kind::sqlite && began.error().code == SQLITE_BUSY &&
         Clock::now() < until) {
    timer.expires_after(std::min<Clock::duration>(pause, until - Clock::now()));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
    began = conn.exec(begin_sql);
  }
  if (auto back = conn.exec(restore); !back) {
    if (began) (void)conn.exec("ROLLBACK");
    co_return back;
  }
  co_return began;
}

asio::awaitable<DbResult<MeasuredTransaction>> begin_with(PoolHandle pool, std::string_view begin_sql, bool timed,
                                                          Writer writer) {
  auto t0 = Clock::now();
  auto conn = co_await pool->acquire();
  auto acquire = Clock::now() - t0;
  if (timed) log_write_duration("pool_acquire", acquire, conn.has_value());
  if (!conn) co_return std::unexpected(conn.error());
  auto t1 = Clock::now();
  if (writer == Writer::foreground) pool->note_foreground_writer(1);
  auto began = co_await begin_waiting_off_thread(conn->get(), begin_sql);
  if (writer == Writer::foreground) pool->note_foreground_writer(-1);
  auto begin = Clock::now() - t1;
  if (timed) log_write_duration("sqlite_begin", begin, began.has_value());
  if (!began) co_return std::unexpected(began.error());
  co_return MeasuredTransaction{Transaction(std::move(*conn)), acquire, begin};
}

// A waiting writer looks at the lock again only every few to 20 ms: a background writer that took the lock again
// right after its commit would keep it from ever getting in. So the background writer waits while ordinary
// writers wait, up to the busy timeout they would wait themselves.
asio::awaitable<void> let_foreground_writers_go_first(Pool& pool) {
  if (pool.foreground_writers_waiting() == 0) co_return;
  const auto until = Clock::now() + kBusyTimeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (pool.foreground_writers_waiting() > 0 && Clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(2));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

asio::awaitable<DbResult<MeasuredTransaction>> begin_immediate_measured(PoolHandle pool) {
  co_return co_await begin_with(std::move(pool), "BEGIN IMMEDIATE", true, Writer::foreground);
}

asio::awaitable<DbResult<Transaction>> begin_immediate(PoolHandle pool) {
  auto measured = co_await begin_with(std::move(pool), "BEGIN IMMEDIATE", true, Writer::foreground);
  if (!measured) co_return std::unexpected(measured.error());
  co_return std::move(measured->tx);
}

asio::awaitable<DbResult<Transaction>> begin_deferred(PoolHandle pool) {
  auto measured = co_await begin_with(std::move(pool), "BEGIN", false, Writer::unmarked);
  if (!measured) co_return std::unexpected(measured.error());
  co_return std::move(measured->tx);
}

asio::awaitable<DbResult<BackgroundTransaction>> begin_background_immediate(PoolHandle pool) {
  auto identity = pool->connect_options();
  auto gate = gate_for(identity.get());
  auto executor = co_await asio::this_coro::executor;
  auto t0 = Clock::now();
  std::shared_ptr<BackgroundWritePermit::Gate::Waiter> waiter;
  {
    std::lock_guard lock(gate->mutex);
    if (!gate->taken) {
      gate->taken = true;
    } else {
      waiter = std::make_shared<BackgroundWritePermit::Gate::Waiter>(executor);
      gate->waiters.push_back(waiter);
    }
  }
  bool admitted = true;
  if (waiter) {
    co_await waiter->wake.wait(pool->settings().acquire_timeout);
    std::lock_guard lock(gate->mutex);
    if (!waiter->granted) {
      std::erase(gate->waiters, waiter);
      admitted = false;
    }
  }
  auto admission = Clock::now() - t0;
  log_write_duration("background_admission", admission, admitted);
  if (!admitted) co_return std::unexpected(DbError::timed_out());
  BackgroundWritePermit permit(std::move(gate), std::move(identity));
  co_await let_foreground_writers_go_first(*pool);
  auto measured = co_await begin_with(std::move(pool), "BEGIN IMMEDIATE", true, Writer::background);
  if (!measured) co_return std::unexpected(measured.error());  // the permit goes back as it is dropped
  co_return BackgroundTransaction{std::move(measured->tx), std::move(permit), admission, measured->acquire,
                                  measured->begin};
}

}  // namespace brimlet::db::pool
