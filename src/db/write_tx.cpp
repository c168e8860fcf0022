#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "db/fifo_wait.h"
#include "db/lock_wait_watch.h"
#include "db/pool.h"
#include "db/write_health.h"
#include "logging/log.h"

namespace brimlet::db::pool {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::pool";
using Clock = std::chrono::steady_clock;

}  // namespace

// One permit, first-in-first-out waiters.
struct BackgroundWritePermit::Gate {
  detail::FifoTurns turns;
  void release() { turns.hand_on(); }
};

WriteTurn& WriteTurn::operator=(WriteTurn&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = std::move(other.turns_);
  }
  return *this;
}

void WriteTurn::release() noexcept {
  if (auto turns = std::exchange(turns_, nullptr)) turns->hand_on();
}

std::size_t Pool::writers_queued() const { return write_turns_->waiting(); }

asio::awaitable<DbResult<WriteTurn>> Pool::take_write_turn(std::chrono::steady_clock::duration timeout) {
  auto turns = write_turns_;
  auto taken = co_await turns->take(timeout);
  if (!taken) co_return std::unexpected(DbError::from_sqlite(SQLITE_BUSY, "database is locked"));
  co_return WriteTurn(std::move(turns));
}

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
  turn_.release();
  conn_.release();
  return {};
}

void Transaction::rollback() noexcept {
  if (open_) {
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    open_ = false;
  }
  turn_.release();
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

// A busy wait in SQLite sleeps on the calling thread, which is a runtime worker here: the worker then serves nothing
// else, and with two workers a writer behind a long transaction left none to answer the socket. The write turn keeps
// the pool's own writers from meeting at BEGIN; a writer outside the turn (or another process) can still hold the
// lock then, so the BEGIN asks without sleeping and the wait, just as long, is a timer's.
asio::awaitable<DbResult<void>> begin_waiting_off_thread(Connection& conn, std::string_view begin_sql) {
  const auto attempt = [&] {
    detail::NoSleepOnBusy no_sleep;
    return conn.exec(begin_sql);
  };
  const auto until = Clock::now() + kBusyTimeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  DbResult<void> began = attempt();
  while (!began && began.error().kind == DbError::Kind::sqlite && began.error().code == SQLITE_BUSY &&
         Clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(1));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    began = attempt();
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
  // The turn is taken with the connection in hand: a holder of the turn never waits for a connection that a
  // writer queued behind it holds.
  if (writer == Writer::foreground) pool->note_foreground_writer(1);
  WriteTurn turn;
  std::optional<DbError> refused;
  if (writer != Writer::unmarked) {
    auto taken = co_await pool->take_write_turn();
    if (taken) turn = std::move(*taken);
    else refused = taken.error();
  }
  // Not a conditional expression: GCC 12 destroys a temporary of a conditional that holds a co_await too early.
  DbResult<void> began;
  if (refused) {
    began = std::unexpected(*refused);
  } else {
    began = co_await begin_waiting_off_thread(conn->get(), begin_sql);
  }
  if (writer == Writer::foreground) pool->note_foreground_writer(-1);
  auto begin = Clock::now() - t1;
  if (timed) log_write_duration("sqlite_begin", begin, began.has_value());
  if (!began) co_return std::unexpected(began.error());
  co_return MeasuredTransaction{Transaction(std::move(*conn), std::move(turn)), acquire, begin};
}

// Writers queued for the turn are ahead of a background writer already; statements waiting in the busy handler
// are in no queue, and a background writer that began again right after its commit would take the lock from
// under them each time. So it waits for them first, up to the time they would wait themselves.
asio::awaitable<void> let_outside_writers_in(Pool& pool) {
  if (pool.outside_writers_waiting() == 0) co_return;
  const auto until = Clock::now() + kBusyTimeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (pool.outside_writers_waiting() > 0 && Clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(1));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

asio::awaitable<DbResult<void>> begin_in_held_turn(Connection& conn) {
  auto began = co_await begin_waiting_off_thread(conn, "BEGIN IMMEDIATE");
  co_return began;
}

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
  auto t0 = Clock::now();
  const bool admitted = co_await gate->turns.take(pool->settings().acquire_timeout);
  auto admission = Clock::now() - t0;
  log_write_duration("background_admission", admission, admitted);
  if (!admitted) co_return std::unexpected(DbError::timed_out());
  BackgroundWritePermit permit(std::move(gate), std::move(identity));
  co_await let_outside_writers_in(*pool);
  auto measured = co_await begin_with(std::move(pool), "BEGIN IMMEDIATE", true, Writer::background);
  if (!measured) co_return std::unexpected(measured.error());  // the permit goes back as it is dropped
  co_return BackgroundTransaction{std::move(measured->tx), std::move(permit), admission, measured->acquire,
                                  measured->begin};
}

}  // namespace brimlet::db::pool
