/*
 * Runs body downloads as detached tasks and tracks them in a table keyed by account. A launch
 * checks the table and the sync profile, replaces what entry is there and spawns the loop with a
 * fresh token, all under the table mutex. When the loop returns, the task takes the same mutex and
 * removes its own entry if the generation still matches. Cancelling signals the token and drops
 * the entry at once, so a task can outlive its place in the table.
 */
#include "sync/bg_body.h"
#include "sync/background.h"

#include "logging/log.h"

namespace brimlet::sync::bg_body {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::bg_body";

asio::awaitable<void> start_inner(std::shared_ptr<BgBodyTable> table, BodyLoop loop,
                                  std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                  std::string account_id, rt::CancellationToken token, std::uint64_t generation,
                                  bool kick);

}  // namespace

BodyLoop unavailable_body_loop() {
  return [](std::optional<platform::AppHandle>, db::pool::PoolHandle, std::string account_id, rt::CancellationToken,
            bool) -> asio::awaitable<void> {
    logging::warn(kTarget, "[BgBody] error.sync.bg_body_unavailable: body download not wired account={}", account_id);
    co_return;
  };
}

BgBodyManager::BgBodyManager(BodyLoop loop, ProfileReader profile, std::optional<asio::any_io_executor> executor)
    : loop_(std::move(loop)), profile_(std::move(profile)), executor_(std::move(executor)) {
  if (!profile_) profile_ = account::manager::get_sync_profile;
}

asio::awaitable<std::optional<std::uint64_t>> BgBodyManager::generation_of(std::string account_id) {
  auto guard = co_await table_->mutex.lock();
  auto it = table_->entries.find(account_id);
  if (it == table_->entries.end()) co_return std::nullopt;
  co_return it->second.generation;
}

asio::awaitable<void> BgBodyManager::launch(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                            std::string account_id, bool kick) {
  auto guard = co_await table_->mutex.lock();
  auto& entries = table_->entries;
  if (kick) {
    auto it = entries.find(account_id);
    if (it != entries.end()) {
      // An entry can outlast its task: the removal comes after the loop, so a loop that throws
      // skips it. Such a finished entry does not block a kick, while a handle that is not valid
      // counts as still running.
      if (!it->second.task.valid() || !it->second.task.finished()) {
        logging::debug(kTarget, "[BgBody] 실행 중 — 킥 건너뜀: {}", account_id);
        co_return;
      }
      logging::debug(kTarget, "[BgBody] 종료된 handle 회수 후 재시작: {}", account_id);
    }
  }
  // Read under the table lock, so that two launches for one account can never start two tasks.
  auto profile = co_await profile_(pool, account_id);
  // A missing profile counts as mail switched off; otherwise both flags must hold.
  if (!profile || !profile->enabled(account::manager::SyncDomain::Mail) ||
      !profile->allowed(account::manager::SyncDomain::Mail)) {
    logging::debug(kTarget, "[BgBody] 메일 sync off 또는 계정 부재 — 시작 생략: {}", account_id);
    co_return;
  }
  if (auto it = entries.find(account_id); it != entries.end()) {
    it->second.token.cancel();
    logging::debug(kTarget, "[BgBody] 이전 작업 취소 후 재시작: {}", account_id);
    entries.erase(it);  // the old task is not awaited: it ends when its loop sees the cancellation
  }
  rt::CancellationToken token;
  // The counter is shared by all accounts and yields the value before the increment: the first
  // launch gets 0, the next 1, whatever their accounts.
  const std::uint64_t generation = generation_->fetch_add(1);
  const auto executor = executor_ ? *executor_ : background_executor();
  // Spawned with the mutex still held: even a loop that returns at once must wait for it before
  // looking up its entry, which by then is in place. The token is passed as a copy here, and the
  // table keeps the other for cancelling.
  auto task = rt::spawn(executor, start_inner(table_, loop_, std::move(app), std::move(pool), account_id, token, generation, kick));
  entries.emplace(account_id, BgBodyHandle{std::move(token), std::move(task), generation});
}

namespace {

// The task body. It owns shares of the table and the loop, so it never needs the manager.
asio::awaitable<void> start_inner(std::shared_ptr<BgBodyTable> table, BodyLoop loop,
                                  std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                  std::string account_id, rt::CancellationToken token, std::uint64_t generation,
                                  bool kick) {
  co_await loop(std::move(app), std::move(pool), account_id, std::move(token), kick);
  auto guard = co_await table->mutex.lock();
  auto it = table->entries.find(account_id);
  // If generation 4 was cancelled and 5 launched in its place, the late end of 4 finds 5 here and
  // leaves it. After a plain cancel there is no entry at all.
  if (it != table->entries.end() && it->second.generation == generation) {
    table->entries.erase(it);
    logging::debug(kTarget, "[BgBody] 태스크 종료: {}", account_id);
  }
}

}  // namespace

asio::awaitable<void> BgBodyManager::cancel(std::string account_id) {
  auto guard = co_await table_->mutex.lock();
  auto it = table_->entries.find(account_id);
  if (it == table_->entries.end()) co_return;
  it->second.token.cancel();
  logging::info(kTarget, "[BgBody] 취소 요청: {}", account_id);
  table_->entries.erase(it);
}

asio::awaitable<void> BgBodyManager::cancel_all() {
  auto guard = co_await table_->mutex.lock();
  auto entries = std::move(table_->entries);
  // A moved-from map is only in some valid state, so it is emptied explicitly.
  table_->entries.clear();
  for (auto& [account_id, handle] : entries) {
    handle.token.cancel();
    logging::info(kTarget, "[BgBody] 전체 취소: {}", account_id);
  }
}

}  // namespace brimlet::sync::bg_body
