#include "db/pool.h"

#include <asio/this_coro.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "config/files.h"
#include "db/checkpointer.h"
#include "db/fifo_wait.h"
#include "db/lock_wait_watch.h"
#include "db/new_database.h"
#include "db/statistics_reload.h"
#include "logging/log.h"
#include "rt/timeout.h"

namespace brimlet::db {

asio::awaitable<void> detail::FifoWaiter::wait(std::chrono::steady_clock::duration timeout) {
  // Whether the grant or the deadline came first is the owner's to read, under its lock; so is an abort of the
  // waiting task, which ends the wait like the deadline does.
  try {
    (void)co_await rt::with_timeout(wake_.notified(), timeout);
  } catch (const std::system_error&) {
  }
}

asio::awaitable<bool> detail::FifoTurns::take(std::chrono::steady_clock::duration timeout) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!taken_) {
      taken_ = true;
      co_return true;
    }
    waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
  }
  co_await waiter->wake.wait(timeout);
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return true;
  std::erase(waiters_, waiter);
  co_return false;
}

void detail::FifoTurns::hand_on() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    taken_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->wake.grant();
}

std::size_t detail::FifoTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace brimlet::db

namespace brimlet::db::pool {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::pool";
using Clock = std::chrono::steady_clock;

// Per database (by the identity of its connection options): how many times new planner statistics were written.
std::mutex g_statistics_mutex;
std::map<const ConnectOptions*, std::uint64_t> g_statistics;

std::uint64_t statistics_generation(const ConnectOptions* identity) {
  std::lock_guard lock(g_statistics_mutex);
  auto found = g_statistics.find(identity);
  return found == g_statistics.end() ? 0 : found->second;
}

DbResult<Connection> open_connection(const ConnectOptions& options) {
  auto conn = Connection::open(options.path, false, true);
  if (!conn) return conn;
  if (options.key) {
    if (auto keyed = conn->apply_raw_key(options.key->hex()); !keyed) return std::unexpected(keyed.error());
  }
  if (options.apply_pragmas) {
    // A 32 MiB page cache (the default is 2 MiB): every page read back from the file is decrypted and its HMAC
    // checked, and a mail sync's batch dirties index pages all over the file. The log is checkpointed by the
    // pool's own thread (Checkpointer) every 8192 pages (32 MiB, under the journal limit) instead of 1000, which
    // a single header batch already exceeds: pages written by consecutive batches are then copied into the
    // database once, with fewer syncs. The busy timeout comes first: switching to WAL reads the file, and another
    // process that just opened it (recovering its log) holds it exclusively for a moment.
    auto set_up = conn->exec(
        "PRAGMA busy_timeout = " + std::to_string(kBusyTimeout.count()) +
        "; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; "
        "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 67108864; PRAGMA cache_size = -32768;");
    if (!set_up) return std::unexpected(set_up.error());
  }
  return conn;
}

}  // namespace

struct PooledConnection::Slot {
  Connection conn;
  Clock::time_point created;
  Clock::time_point last_used;
  std::uint64_t statistics = 0;  // the pool's statistics generation this connection's planner has loaded
  std::unique_ptr<detail::LockWaitWatch> lock_waits;  // last: it leaves the connection before the connection closes
};

struct Pool::Waiter {
  detail::FifoWaiter wake;
  PooledConnection::SlotPtr handed;
  bool may_open = false;
  bool served = false;
};

struct Pool::State {
  mutable std::mutex mutex;
  std::deque<PooledConnection::SlotPtr> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::size_t open = 0;
  bool closed = false;
};

void PooledConnection::SlotDeleter::operator()(Slot* slot) const noexcept { delete slot; }

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, SlotPtr slot)
    : pool_(std::move(pool)), slot_(std::move(slot)), conn_(&slot_->conn) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), slot_(std::move(other.slot_)), conn_(other.conn_) {
  other.conn_ = nullptr;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
    conn_ = other.conn_;
    other.conn_ = nullptr;
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (pool_ && slot_) pool_->give_back(std::move(slot_));
  pool_.reset();
  conn_ = nullptr;
}

Pool::Pool(std::shared_ptr<const ConnectOptions> options, PoolSettings settings)
    : options_(std::move(options)),
      settings_(settings),
      state_(std::make_unique<State>()),
      write_turns_(std::make_shared<detail::FifoTurns>()),
      outside_writers_waiting_(std::make_shared<std::atomic<int>>(0)) {
  if (options_->apply_pragmas && options_->path != ":memory:") {
    checkpointer_ = std::make_unique<Checkpointer>([options = options_] { return open_connection(*options); },
                                                   settings_.checkpoint_pages);
  }
}

Pool::~Pool() {
  std::lock_guard lock(g_statistics_mutex);
  g_statistics.erase(options_.get());
}

void statistics_changed(const PoolHandle& pool) {
  std::lock_guard lock(g_statistics_mutex);
  ++g_statistics[pool->connect_options().get()];
}

DbResult<Connection> Pool::connect() const {
  auto conn = open_connection(*options_);
  if (!conn) return conn;
  conn->set_statement_cache_capacity(settings_.statement_cache_capacity);
  if (checkpointer_) checkpointer_->watch(*conn);
  return conn;
}

PooledConnection::SlotPtr Pool::new_slot(Connection conn, std::chrono::steady_clock::time_point now,
                                         std::uint64_t statistics) const {
  auto slot = PooledConnection::SlotPtr(new PooledConnection::Slot{std::move(conn), now, now, statistics, nullptr});
  if (options_->apply_pragmas)
    slot->lock_waits = std::make_unique<detail::LockWaitWatch>(slot->conn.raw(), outside_writers_waiting_, kBusyTimeout);
  return slot;
}

DbResult<PoolHandle> Pool::open(ConnectOptions options, PoolSettings settings) {
  auto pool = PoolHandle(new Pool(std::make_shared<const ConnectOptions>(std::move(options)), settings));
  auto first = pool->connect();
  if (!first) return std::unexpected(first.error());
  auto now = Clock::now();
  std::lock_guard lock(pool->state_->mutex);
  pool->state_->open = 1;
  pool->state_->idle.push_back(pool->new_slot(std::move(*first), now, 0));
  return pool;
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

void Pool::close() {
  std::deque<PooledConnection::SlotPtr> dropped;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->idle);
    state_->open -= dropped.size();
    waiters.swap(state_->waiters);
    for (auto& w : waiters) w->served = true;
  }
  for (auto& w : waiters) w->wake.grant();
  dropped.clear();
  if (checkpointer_) checkpointer_->stop();
}

std::uint64_t Pool::checkpoints_run() const { return checkpointer_ ? checkpointer_->runs() : 0; }

void Pool::give_back(PooledConnection::SlotPtr slot) {
  // A transaction left open by its owner is rolled back before anyone else sees the connection, and a statement
  // left part-way (one outliving the lease) is reset: it would otherwise keep its read snapshot, and the next user
  // would read the database as it was then.
  if (int stray = slot->conn.reset_busy_statements(); stray > 0)
    logging::debug(kTarget, "[db] 반납된 커넥션의 진행 중 statement {}개 초기화", stray);
  if (slot->conn.in_transaction()) (void)slot->conn.exec("ROLLBACK");
  if (slot->lock_waits) slot->lock_waits->settle();
  slot->last_used = Clock::now();
  const auto now = slot->last_used;
  std::shared_ptr<Waiter> wake;
  PooledConnection::SlotPtr drop;
  std::vector<PooledConnection::SlotPtr> stale;  // closed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    bool retire = state_->closed || slot->last_used - slot->created >= settings_.max_lifetime;
    if (retire) {
      drop = std::move(slot);
      --state_->open;
      if (!state_->closed && !state_->waiters.empty()) {
        wake = state_->waiters.front();
        state_->waiters.pop_front();
        wake->may_open = true;
        wake->served = true;
        ++state_->open;
      }
    } else if (!state_->waiters.empty()) {
      wake = state_->waiters.front();
      state_->waiters.pop_front();
      wake->handed = std::move(slot);
      wake->served = true;
    } else {
      // The connection used last goes out first: its page cache holds the pages just read or written, and no
      // other connection's write has made it stale. Handing connections out in turn instead would give every read
      // a cache that the last write, made on another connection, emptied, so each page would be read back and
      // decrypted again. The least recently used ones gather at the back and are closed there once idle too long.
      state_->idle.push_front(std::move(slot));
      while (state_->idle.size() > 1 && now - state_->idle.back()->last_used >= settings_.idle_timeout) {
        stale.push_back(std::move(state_->idle.back()));
        state_->idle.pop_back();
        --state_->open;
      }
    }
    if (wake) wake->wake.grant();
  }
}

asio::awaitable<DbResult<PooledConnection>> Pool::acquire() {
  const auto started = Clock::now();
  auto self = shared_from_this();
  PooledConnection::SlotPtr slot;
  bool may_open = false;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return std::unexpected(DbError::closed());
    if (state_->waiters.empty() && !state_->idle.empty()) {
      slot = std::move(state_->idle.front());
      state_->idle.pop_front();
    } else if (state_->waiters.empty() && state_->open < settings_.max_connections) {
      ++state_->open;
      may_open = true;
    } else {
      waiter = std::make_shared<Waiter>();
      state_->waiters.push_back(waiter);
    }
  }
  if (waiter) {
    co_await waiter->wake.wait(settings_.acquire_timeout);
    std::lock_guard lock(state_->mutex);
    if (!waiter->served) {
      std::erase(state_->waiters, waiter);
      co_return std::unexpected(DbError::timed_out());
    }
    if (state_->closed && !waiter->handed) co_return std::unexpected(DbError::closed());
    slot = std::move(waiter->handed);
    may_open = waiter->may_open;
  }
  const auto now = Clock::now();
  // Connections past their lifetime or idle too long are replaced; a connection that fails its test too.
  if (slot && (now - slot->created >= settings_.max_lifetime || now - slot->last_used >= settings_.idle_timeout ||
               !query_int(slot->conn, Cached{"SELECT 1"}))) {
    slot.reset();
    may_open = true;
  }
  if (!slot && may_open) {
    // Read before the open: statistics written meanwhile are then loaded again at the next hand-out.
    const auto statistics = statistics_generation(options_.get());
    auto conn = connect();
    if (!conn) {
      std::shared_ptr<Waiter> wake;
      {
        std::lock_guard lock(state_->mutex);
        --state_->open;
        if (!state_->waiters.empty()) {
          wake = state_->waiters.front();
          state_->waiters.pop_front();
          wake->may_open = true;
          wake->served = true;
          ++state_->open;
          wake->wake.grant();
        }
      }
      co_return std::unexpected(conn.error());
    }
    slot = new_slot(std::move(*conn), now, statistics);
  }
  if (const auto statistics = statistics_generation(options_.get()); slot->statistics != statistics) {
    if (auto reloaded = slot->conn.exec("ANALYZE sqlite_schema"); reloaded)
      slot->statistics = statistics;
    else
      logging::warn(kTarget, "[db] 커넥션 통계 재적재 실패(다음 획득 때 재시도): {}", reloaded.error().text());
  }
  const auto waited = Clock::now() - started;
  if (waited >= settings_.slow_acquire) {
    logging::info(kTarget, "[db] 커넥션 획득 지연 {}ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  co_return PooledConnection(std::move(self), std::move(slot));
}

DbResult<PoolHandle> create_pool(const std::filesystem::path& data_root, const encryption::DbKey& key) {
  (void)config::create_private_dirs(data_root);
  const auto path = data_root / "brimlet.db";
  logging::info(kTarget, "[db] 커넥션 풀 생성 — 모드: encrypted");
  // A missing file is built whole before the pool opens it (never half-made by a crash); it and its WAL and
  // shared-memory files are private.
  std::error_code missing;
  if (!std::filesystem::exists(path, missing) && !missing) {
    if (auto built = build_new_database(path, key); !built) {
      logging::error(kTarget, "[db] 커넥션 풀 생성 실패 — 모드: encrypted: {}", built.error().text());
      return std::unexpected(built.error());
    }
  }
  restrict_file_mode(path.string());
  ConnectOptions options{path.string(), key, true};
  auto pool = Pool::open(std::move(options));
  if (!pool) {
    logging::error(kTarget, "[db] 커넥션 풀 생성 실패 — 모드: encrypted: {}", pool.error().text());
    return pool;
  }
  for (const char* suffix : {"-wal", "-shm"}) restrict_file_mode(path.string() + suffix);
  return pool;
}

asio::awaitable<DbResult<std::size_t>> run_on_every_connection(PoolHandle pool, std::string sql) {
  std::vector<PooledConnection> held;
  const auto n = pool->settings().max_connections;
  for (std::size_t i = 0; i < n; ++i) {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return std::unexpected(stmt.error());
    if (auto ran = stmt->run(); !ran) co_return std::unexpected(ran.error());
    held.push_back(std::move(*conn));
  }
  co_return n;
}

}  // namespace brimlet::db::pool
