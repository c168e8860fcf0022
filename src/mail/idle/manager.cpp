/*
 * Keeps at most one registered IDLE task for an account and remembers how the last one ended.
 * start() puts a handle in the table and spawns run_idle_task(), which awaits the body, records
 * its exit and then removes the handle if it is still its own. Stopping marks the account, takes
 * the handle out and cancels without waiting, so a task may still be winding up after it has left
 * the table. The restart questions are answered from both tables together.
 */
#include "mail/idle/manager.h"

#include <map>
#include <utility>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/idle/loop.h"
#include "rt/mutex.h"
#include "rt/task.h"

namespace brimlet::mail::idle {

// Shared by all managers in the process; start() takes the next number, so a task can tell its own
// handle from a successor's.
std::atomic<std::uint64_t> GENERATION{0};

std::string_view exit_name(IdleExit exit) {
  switch (exit) {
    case IdleExit::Auth: return "Auth";
    case IdleExit::Unsupported: return "Unsupported";
    case IdleExit::Stopped: return "Stopped";
    case IdleExit::Other: return "Other";
  }
  return "Other";
}

namespace {

// Being in the table is what makes an account count as running; the task holds its own copies of
// the token and the signal.
struct IdleHandle {
  rt::CancellationToken cancel;
  std::shared_ptr<ReconnectSignal> reconnect;
  rt::TaskHandle<void> join;  // dropping it detaches the task; nothing aborts it
  std::uint64_t generation = 0;
};

// A failed read counts as an empty provider: such an account still gets a task, whose connects then fail and back
// off.
asio::awaitable<std::string> read_provider(db::pool::PoolHandle pool, const std::string& account_id) {
  if (!pool) co_return std::string();
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::string();
  auto stmt = conn->get().prepare("SELECT provider FROM accounts WHERE id = ?");
  if (!stmt) co_return std::string();
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row || !*row) co_return std::string();
  co_return stmt->column_text(0);
}

}  // namespace

// Both tables are shared with the running tasks, which outlive a stop. Lock order: handles before exits.
struct IdleManager::Tables {
  rt::Mutex handles_lock;
  std::map<std::string, IdleHandle> handles;
  rt::Mutex exits_lock;
  std::map<std::string, IdleExit> exits;

  asio::awaitable<void> record_exit(const std::string& account_id, IdleExit exit) {
    auto guard = co_await exits_lock.lock();
    auto it = exits.find(account_id);
    if (it != exits.end() && it->second == IdleExit::Stopped) co_return;  // a stop outranks the task's own end
    exits[account_id] = exit;
  }

  // Overwrites whatever is there, unlike record_exit(); the mark then lasts until start() erases
  // it.
  asio::awaitable<void> mark_stopped(const std::string& account_id) {
    auto guard = co_await exits_lock.lock();
    exits[account_id] = IdleExit::Stopped;
  }

  asio::awaitable<std::optional<IdleExit>> read_exit(const std::string& account_id) {
    auto guard = co_await exits_lock.lock();
    auto it = exits.find(account_id);
    if (it == exits.end()) co_return std::nullopt;
    co_return it->second;
  }
};

namespace {

asio::awaitable<void> run_idle_task(std::shared_ptr<IdleManager::Tables> tables, IdleTaskBody body,
                                    IdleTaskContext context, std::uint64_t generation) {
  // Copied out first, because the context is moved into the body.
  const std::string account_id = context.account_id;
  IdleExit exit = IdleExit::Other;
  try {
    exit = co_await body(std::move(context));
  } catch (const std::exception& e) {
    logging::error(kIdleTarget, "[IDLE] 루프 예외 종료: {} ({})", account_id, e.what());
  }
  // Recorded before the handle goes, so that whoever finds the handle gone can already find the
  // exit. record_exit() has released exits_lock by the time handles_lock is taken, which keeps the
  // lock order.
  co_await tables->record_exit(account_id, exit);
  auto guard = co_await tables->handles_lock.lock();
  auto it = tables->handles.find(account_id);
  // If the account was stopped and started again meanwhile, the table holds the successor: a task
  // with generation 4 then finds 5 and leaves it alone.
  if (it != tables->handles.end() && it->second.generation == generation) {
    tables->handles.erase(it);
    logging::info(kIdleTarget, "[IDLE] 루프 종료: {} (사유={})", account_id, exit_name(exit));
  }
}

IdleTaskBody default_body() {
  // A plain function, not a coroutine: the context dies when it returns, so idle_loop() has to
  // take its own copies by value. The empty deps select the installed neighbours and the system
  // clock.
  return [](IdleTaskContext context) -> asio::awaitable<IdleExit> {
    IdleLoopDeps program_neighbours;
    return idle_loop(context.app, context.account_id, context.pool, context.cancel, context.signal,
                     std::move(program_neighbours));
  };
}

}  // namespace

IdleManager::IdleManager() : IdleManager(default_body()) {}

IdleManager::IdleManager(IdleTaskBody body, std::optional<asio::any_io_executor> executor)
    : tables_(std::make_shared<Tables>()), body_(std::move(body)), executor_(std::move(executor)) {}

// Cancels nothing. Running tasks share tables_ and go on after the manager is gone, so stop_all()
// has to come first where they should end.
IdleManager::~IdleManager() = default;

asio::awaitable<IdleStartOutcome> IdleManager::start(db::pool::PoolHandle pool, platform::AppHandle app,
                                                     std::string account_id) {
  const auto provider = co_await read_provider(pool, account_id);
  if (provider == "gmail") {
    logging::debug(kIdleTarget, "[IDLE] gmail 계정 — IDLE 스킵 account={}", account_id);
    co_return IdleStartOutcome::SkippedGmail;
  }
  // Held to the end, so of two concurrent starts one gets AlreadyRunning. A task that ends at once
  // also has to wait for this lock, and so finds its handle in the table when it comes to erase
  // it.
  auto handles_guard = co_await tables_->handles_lock.lock();
  if (tables_->handles.contains(account_id)) {
    logging::info(kIdleTarget, "[IDLE] 이미 실행 중: {}", account_id);
    co_return IdleStartOutcome::AlreadyRunning;
  }
  // The old exit record goes before the task starts: a task that ends at once records its own exit, which must
  // not be wiped afterwards.
  {
    auto exits_guard = co_await tables_->exits_lock.lock();
    tables_->exits.erase(account_id);
  }
  IdleHandle handle;
  handle.reconnect = std::make_shared<ReconnectSignal>();
  handle.generation = GENERATION.fetch_add(1);
  IdleTaskContext context{std::move(pool), std::move(app), account_id, handle.cancel, handle.reconnect};
  const auto executor = executor_ ? *executor_ : rt::process_executor();
  handle.join = rt::spawn(executor, run_idle_task(tables_, body_, std::move(context), handle.generation));
  tables_->handles.emplace(account_id, std::move(handle));
  co_return IdleStartOutcome::Started;
}

asio::awaitable<void> IdleManager::stop(std::string account_id) {
  auto handles_guard = co_await tables_->handles_lock.lock();
  co_await tables_->mark_stopped(account_id);
  // The account is marked even without a task. With the handle out, start() can succeed at once
  // while the cancelled task is still finishing.
  auto node = tables_->handles.extract(account_id);
  if (node) {
    node.mapped().cancel.cancel();
    logging::info(kIdleTarget, "[IDLE] 중단 요청: {}", account_id);
  }
}

asio::awaitable<void> IdleManager::mark_stopped(std::string account_id) { co_await tables_->mark_stopped(account_id); }

asio::awaitable<void> IdleManager::stop_all() {
  auto handles_guard = co_await tables_->handles_lock.lock();
  auto taken = std::exchange(tables_->handles, {});
  for (auto& [account_id, handle] : taken) {
    co_await tables_->mark_stopped(account_id);
    handle.cancel.cancel();
    logging::info(kIdleTarget, "[IDLE] 전체 중단: {}", account_id);
  }
}

asio::awaitable<void> IdleManager::record_exit(std::string account_id, IdleExit exit) {
  co_await tables_->record_exit(account_id, exit);
}

// Auth, Unsupported and Stopped give Skip; Other or no record gives Restart. The exit in a
// Signalled or Restart answer is a filler. Holding handles_lock over both lookups keeps a start
// from slipping in between.
asio::awaitable<ReconnectDecision> IdleManager::reconnect_or_restart_decision(std::string account_id) {
  auto handles_guard = co_await tables_->handles_lock.lock();
  auto it = tables_->handles.find(account_id);
  if (it != tables_->handles.end()) {
    it->second.reconnect->request();
    logging::info(kIdleTarget, "[IDLE] 재연결 요청 전달: {}", account_id);
    co_return ReconnectDecision{ReconnectDecision::Kind::Signalled, IdleExit::Other};
  }
  const auto recorded = co_await tables_->read_exit(account_id);
  if (recorded && *recorded != IdleExit::Other) {
    co_return ReconnectDecision{ReconnectDecision::Kind::Skip, *recorded};
  }
  co_return ReconnectDecision{ReconnectDecision::Kind::Restart, IdleExit::Other};
}

// Looser than the decision above: a recorded Auth or Stopped does not hold the restart back, but
// Unsupported does.
asio::awaitable<bool> IdleManager::needs_restart_after_auth(std::string account_id) {
  auto handles_guard = co_await tables_->handles_lock.lock();
  if (tables_->handles.contains(account_id)) co_return false;
  const auto recorded = co_await tables_->read_exit(account_id);
  co_return !(recorded && *recorded == IdleExit::Unsupported);
}

asio::awaitable<bool> IdleManager::has_task(std::string account_id) {
  auto handles_guard = co_await tables_->handles_lock.lock();
  co_return tables_->handles.contains(account_id);
}

// Takes just exits_lock. Empty can mean never started or still running, as start() erases the old
// record.
asio::awaitable<std::optional<IdleExit>> IdleManager::recorded_exit(std::string account_id) {
  co_return co_await tables_->read_exit(account_id);
}

}  // namespace brimlet::mail::idle
