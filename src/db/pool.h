#pragma once
// The one connection pool over the encrypted database, and the write discipline on top of it: ordinary writers
// open "BEGIN IMMEDIATE" transactions; bulk writers without a waiting user pass a per-pool admission gate first.
// Every write transaction opened here first takes the pool's write turn, in the order the writers asked for it.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/encryption.h"
#include "db/sqlite.h"

namespace brimlet::db::detail {
class FifoTurns;
class LockWaitWatch;
}

namespace brimlet::db::pool {

// How long a statement of a pooled connection waits for another connection's lock (SQLite's busy timeout).
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

struct PoolSettings {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds slow_acquire{300};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
  // A commit that leaves this many frames in the write-ahead log (4 KiB pages) has the log copied back into the
  // database file on the pool's checkpoint thread (pools that apply the pragmas).
  int checkpoint_pages = 8192;
  // Prepared statements each connection keeps for reuse (Connection::prepare(Cached)).
  std::size_t statement_cache_capacity = 64;
};

// How every connection of a pool is opened. Its address is the pool's identity for the admission gate, and it
// stays the same for the pool's lifetime.
struct ConnectOptions {
  std::string path;                              // file path, or ":memory:"
  std::optional<encryption::DbKey> key;          // applied before any other statement
  bool apply_pragmas = true;                     // WAL, foreign keys, busy timeout, synchronous, journal limit
};

class Pool;
class Checkpointer;
using PoolHandle = std::shared_ptr<Pool>;

// The pool's one write turn, held from before "BEGIN IMMEDIATE" to the COMMIT or ROLLBACK. Writers that wait for
// it are queued in arrival order and woken when it is theirs: a writer left to SQLite's busy handler looks at the
// lock again only every few to 100 ms, and one that wrote back to back (a pull) kept an edit waiting for seconds.
class WriteTurn {
 public:
  WriteTurn() = default;
  explicit WriteTurn(std::shared_ptr<detail::FifoTurns> turns) : turns_(std::move(turns)) {}
  WriteTurn(WriteTurn&&) noexcept = default;
  WriteTurn& operator=(WriteTurn&& other) noexcept;
  ~WriteTurn() { release(); }
  // Hands the turn to the next writer in the queue (once; a turn not held does nothing).
  void release() noexcept;

 private:
  std::shared_ptr<detail::FifoTurns> turns_;
};

// A leased connection; returning it to the pool resets any statement left part-way and rolls back any transaction
// left open.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() noexcept { return *conn_; }
  Connection* operator->() noexcept { return conn_; }
  Connection& get() noexcept { return *conn_; }
  void release();

 private:
  friend class Pool;
  struct Slot;
  struct SlotDeleter {
    void operator()(Slot* slot) const noexcept;
  };
  using SlotPtr = std::unique_ptr<Slot, SlotDeleter>;
  PooledConnection(std::shared_ptr<Pool> pool, SlotPtr slot);
  std::shared_ptr<Pool> pool_;
  SlotPtr slot_;
  Connection* conn_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  ~Pool();
  // Opens one connection at once (so a key that does not open the file fails here) and keeps it idle.
  static DbResult<PoolHandle> open(ConnectOptions options, PoolSettings settings = {});

  asio::awaitable<DbResult<PooledConnection>> acquire();
  std::shared_ptr<const ConnectOptions> connect_options() const noexcept { return options_; }
  const PoolSettings& settings() const noexcept { return settings_; }
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  // Checkpoints the pool's thread has run (none while no commit reached the threshold).
  std::uint64_t checkpoints_run() const;
  // Refuses new acquisitions, drops the idle connections and stops the checkpoint thread (closing its connection).
  void close();
  // Waits for the write turn, behind the writers that asked before; a timed-out wait answers as SQLite's busy
  // timeout did ("database is locked"), so callers see the failure they always saw.
  asio::awaitable<DbResult<WriteTurn>> take_write_turn(std::chrono::steady_clock::duration timeout = kBusyTimeout);
  // Ordinary writers waiting for the write turn or for the lock, and statements of the pool's connections waiting
  // for the lock outside a write transaction; a background writer that holds the lock in slices commits its slice
  // when one waits.
  int foreground_writers_waiting() const noexcept {
    return foreground_writers_waiting_.load() + outside_writers_waiting_->load();
  }
  // Those statements alone: they stand in no queue, so a background transaction lets them in before it begins.
  int outside_writers_waiting() const noexcept { return outside_writers_waiting_->load(); }
  // Writers of any kind queued behind the turn's holder.
  std::size_t writers_queued() const;
  void note_foreground_writer(int delta) noexcept { foreground_writers_waiting_.fetch_add(delta); }

  struct State;
  struct Waiter;

 private:
  friend class PooledConnection;
  Pool(std::shared_ptr<const ConnectOptions> options, PoolSettings settings);
  DbResult<Connection> connect() const;
  PooledConnection::SlotPtr new_slot(Connection conn, std::chrono::steady_clock::time_point now,
                                     std::uint64_t statistics) const;
  void give_back(PooledConnection::SlotPtr slot);

  std::shared_ptr<const ConnectOptions> options_;
  PoolSettings settings_;
  // Before the connections' state: every pooled connection signals it, so it goes last.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<State> state_;
  std::shared_ptr<detail::FifoTurns> write_turns_;
  std::atomic<int> foreground_writers_waiting_{0};
  // Shared with each connection's busy handler, which may outlive the pool by a moment.
  std::shared_ptr<std::atomic<int>> outside_writers_waiting_;
};

// The pool of the application database at <data_root>/brimlet.db under the key. The folder is created private,
// the database file 0600 (its WAL and shared-memory files inherit that mode).
DbResult<PoolHandle> create_pool(const std::filesystem::path& data_root, const encryption::DbKey& key);

// Runs the statement once on each of the pool's connections, holding all of them until the end so that every
// acquisition yields a different one. Returns the number of connections.
asio::awaitable<DbResult<std::size_t>> run_on_every_connection(PoolHandle pool, std::string sql);

// An open transaction on one pooled connection; dropped without commit it rolls back.
class Transaction {
 public:
  Transaction() = default;
  explicit Transaction(PooledConnection conn, WriteTurn turn = {})
      : conn_(std::move(conn)), turn_(std::move(turn)), open_(true) {}
  Transaction(Transaction&& other) noexcept
      : conn_(std::move(other.conn_)), turn_(std::move(other.turn_)), open_(std::exchange(other.open_, false)) {}
  Transaction& operator=(Transaction&& other) noexcept {
    if (this != &other) {
      rollback();
      conn_ = std::move(other.conn_);
      turn_ = std::move(other.turn_);
      open_ = std::exchange(other.open_, false);
    }
    return *this;
  }
  ~Transaction();

  Connection& conn() noexcept { return *conn_; }
  DbResult<void> commit();
  void rollback() noexcept;

 private:
  PooledConnection conn_;
  WriteTurn turn_;  // given back right after the COMMIT or ROLLBACK
  bool open_ = false;
};

struct MeasuredTransaction {
  Transaction tx;
  std::chrono::nanoseconds acquire{};
  std::chrono::nanoseconds begin{};
};

// Holding it keeps the pool's single background slot; dropping it lets the next background writer in.
class BackgroundWritePermit {
 public:
  BackgroundWritePermit() = default;
  BackgroundWritePermit(BackgroundWritePermit&&) noexcept = default;
  BackgroundWritePermit& operator=(BackgroundWritePermit&&) noexcept;
  ~BackgroundWritePermit();
  struct Gate;
  BackgroundWritePermit(std::shared_ptr<Gate> gate, std::shared_ptr<const ConnectOptions> identity)
      : gate_(std::move(gate)), identity_(std::move(identity)) {}

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<const ConnectOptions> identity_;
};

struct BackgroundTransaction {
  Transaction tx;
  BackgroundWritePermit permit;
  std::chrono::nanoseconds admission{};
  std::chrono::nanoseconds acquire{};
  std::chrono::nanoseconds begin{};
};

asio::awaitable<DbResult<Transaction>> begin_immediate(PoolHandle pool);
asio::awaitable<DbResult<MeasuredTransaction>> begin_immediate_measured(PoolHandle pool);
asio::awaitable<DbResult<BackgroundTransaction>> begin_background_immediate(PoolHandle pool);
// "BEGIN IMMEDIATE" on a connection whose writer holds the write turn already (a WriteRun): a lock held outside
// the turn is waited for on a timer, as for every writer.
asio::awaitable<DbResult<void>> begin_in_held_turn(Connection& conn);
// A plain deferred "BEGIN", for the migrations and the start-up repairs.
asio::awaitable<DbResult<Transaction>> begin_deferred(PoolHandle pool);

// The one log line for timed write stages: warning when failed or 300 ms or more, trace otherwise.
void log_write_duration(std::string_view stage, std::chrono::nanoseconds elapsed, bool success);
// Whether the duration reaches the warning threshold (exposed for tests).
bool is_slow_write(std::chrono::nanoseconds elapsed) noexcept;

// Live admission gates (tests check that dead entries go away).
std::size_t background_gate_entries();

}  // namespace brimlet::db::pool
