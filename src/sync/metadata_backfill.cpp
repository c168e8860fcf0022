#include "sync/metadata_backfill.h"
#include "sync/background.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "account/sync_profile.h"
#include "logging/log.h"
#include "mail/storage/priority_backfill.h"
#include "platform/change_events.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "settings/repo.h"
#include "sync/backfill_registry.h"
#include "sync/backfill_work.h"
#include "sync/locks.h"

namespace brimlet::sync::metadata_backfill {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::metadata_backfill";
using account::manager::SyncDomain;

struct ActiveTask {
  rt::CancellationToken token;
  std::uint64_t generation = 0;
  std::optional<rt::TaskHandle<void>> handle;
};

struct State {
  std::mutex mutex;
  std::unordered_map<std::string, ActiveTask> active;  // under mutex
  std::atomic<std::uint64_t> next_generation{1};
  std::atomic<bool> shutting_down{false};
};

State& state() {
  static auto* s = new State();
  return *s;
}

std::string scope_of(const std::string& account_id) { return "account:" + account_id; }

asio::awaitable<void> spawn_managed(std::optional<platform::AppHandle> app, std::string account_id,
                                    db::pool::PoolHandle pool, rt::CancellationToken account_token, ProviderKind kind,
                                    bool enabled, rt::CancellationToken task_token, rt::OneshotReceiver<bool> start,
                                    std::uint64_t generation) {
  auto started = co_await start.receive();
  if (started) {
    auto run = run_backfill();
    co_await run(std::move(app), account_id, std::move(pool), std::move(task_token), std::move(account_token), kind,
                 enabled);
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.active.find(account_id);
  if (it != s.active.end() && it->second.generation == generation && it->second.handle) s.active.erase(it);
}

// An IMAP account without the setting gets the priority probe only while unprobed rows exist; the idle mark
// keeps every round from querying again for an hour.
asio::awaitable<bool> priority_backfill_pending(db::pool::PoolHandle pool, const std::string& account_id) {
  auto& c = *clock();
  const auto mark = priority_idle(account_id);
  if (mark.idle_since) {
    const auto now = c.now();
    if (now < *mark.idle_since || now - *mark.idle_since < kPriorityIdleFor) co_return false;
  }
  auto batch = co_await mail::storage::next_priority_backfill_batch(pool, account_id, {}, 1);
  if (!batch) {
    logging::warn(kTarget, "[MetadataBackfill] priority 미확인 행 조회 실패 account={}: {}", account_id, batch.error());
    co_return false;
  }
  if (*batch) co_return true;
  mark_priority_idle(account_id, mark.generation, c.now());
  co_return false;
}

}  // namespace

std::string_view provider_kind_name(ProviderKind kind) { return kind == ProviderKind::Gmail ? "Gmail" : "Imap"; }

RunBackfill& run_backfill() {
  static auto* run = new RunBackfill(run_backfill_work);
  return *run;
}

rt::Clock*& clock() {
  static rt::Clock* c = &rt::system_clock();
  return c;
}

rt::Semaphore& batch_semaphore() {
  static auto* s = new rt::Semaphore(1);
  return *s;
}

asio::awaitable<bool> is_enabled(db::pool::PoolHandle pool, std::string account_id) {
  settings::SettingsRepo repo(pool);
  auto value = co_await repo.get(scope_of(account_id), std::string(kSettingKey));
  if (!value) {
    logging::warn(kTarget, "[MetadataBackfill] 활성화 표식 조회 실패 account={}: {}", account_id, value.error().message);
    co_return false;
  }
  co_return value->has_value() && **value == nlohmann::json(true);
}

asio::awaitable<void> enable_for_onboarding(db::pool::PoolHandle pool, std::string account_id) {
  settings::SettingsRepo repo(pool);
  auto written = co_await repo.set(scope_of(account_id), std::string(kSettingKey), nlohmann::json(true));
  if (!written) logging::warn(kTarget, "[MetadataBackfill] 활성화 표식 저장 실패 account={}: {}", account_id, written.error().message);
}

asio::awaitable<void> start_if_enabled(std::optional<platform::AppHandle> app, std::string account_id,
                                       db::pool::PoolHandle pool) {
  auto& s = state();
  if (s.shutting_down) co_return;
  const bool enabled = co_await is_enabled(pool, account_id);
  auto account_token = locks::account_cancel_token(account_id);
  if (account_token.is_cancelled()) co_return;
  auto profile = co_await account::manager::get_sync_profile(pool, account_id);
  if (!profile) {
    logging::warn(kTarget, "[MetadataBackfill] 계정 sync profile 없음 — 시작 생략 account={}", account_id);
    co_return;
  }
  if (!profile->enabled(SyncDomain::Mail) || !profile->allowed(SyncDomain::Mail)) co_return;
  const auto kind = profile->provider == "gmail" ? ProviderKind::Gmail : ProviderKind::Imap;
  if (!enabled) {
    if (kind == ProviderKind::Gmail) co_return;
    const bool pending = co_await priority_backfill_pending(pool, account_id);
    if (!pending) co_return;
  }
  if (account_token.is_cancelled()) co_return;

  rt::OneshotSender<bool> start_tx;
  {
    std::lock_guard lock(s.mutex);
    if (s.shutting_down) co_return;
    auto it = s.active.find(account_id);
    if (it != s.active.end()) {
      if (!it->second.handle) co_return;                 // torn down: no start until the account is revived
      if (!it->second.handle->finished()) co_return;     // running
      s.active.erase(it);
    }
    const auto generation = s.next_generation.fetch_add(1);
    rt::CancellationToken task_token;
    auto [tx, rx] = rt::oneshot<bool>();
    start_tx = std::move(tx);
    auto handle = rt::spawn(background_executor(), spawn_managed(app, account_id, pool, account_token, kind, enabled, task_token,
                                          std::move(rx), generation));
    s.active.emplace(account_id, ActiveTask{task_token, generation, std::move(handle)});
  }
  (void)start_tx.send(true);
}

void cancel_account(const std::string& account_id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.active.find(account_id);
  if (it == s.active.end()) return;
  it->second.token.cancel();
  logging::info(kTarget, "[MetadataBackfill] 취소 요청 — 진행 중 배치 뒤 정지 account={}", account_id);
}

asio::awaitable<void> stop_account(std::string account_id) {
  auto& s = state();
  std::optional<rt::TaskHandle<void>> handle;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.active.find(account_id);
    if (it == s.active.end()) co_return;
    it->second.token.cancel();
    generation = it->second.generation;
    handle = std::move(it->second.handle);
    it->second.handle.reset();
  }
  if (handle) {
    logging::info(kTarget, "[MetadataBackfill] 취소 후 종료 대기(teardown) account={}", account_id);
    co_await await_or_abort(account_id, std::move(*handle));
  }
  // The entry goes once its task is over, unless a newer task took its place meanwhile.
  std::lock_guard lock(s.mutex);
  auto it = s.active.find(account_id);
  if (it != s.active.end() && it->second.generation == generation) s.active.erase(it);
}

asio::awaitable<void> cancel_all() {
  auto& s = state();
  s.shutting_down = true;
  std::unordered_map<std::string, ActiveTask> moved;
  {
    std::lock_guard lock(s.mutex);
    moved.swap(s.active);
  }
  std::vector<rt::TaskHandle<void>> waits;
  for (auto& [id, task] : moved) {
    task.token.cancel();
    if (task.handle) waits.push_back(rt::spawn(background_executor(), await_or_abort(id, std::move(*task.handle))));
  }
  for (auto& w : waits) {
    auto joined = co_await w.join();
    (void)joined;
  }
}

asio::awaitable<void> await_or_abort(std::string account_id, rt::TaskHandle<void> handle) {
  auto joined = co_await handle.join_for(kAbortGrace, *clock());
  if (joined) co_return;
  logging::warn(kTarget, "[MetadataBackfill] 취소 유예 {}초 초과 — task abort account={}", kAbortGrace.count(), account_id);
  handle.abort();
  auto ended = co_await handle.join();
  (void)ended;
}

asio::awaitable<bool> cancellable_sleep(rt::Clock::duration duration, rt::CancellationToken task_token,
                                        rt::CancellationToken account_token) {
  auto& c = *clock();
  const auto deadline = c.now() + duration;
  auto woke = co_await rt::select(c.sleep_until(deadline), task_token.cancelled(), account_token.cancelled());
  co_return woke[0] && !task_token.is_cancelled() && !account_token.is_cancelled();
}

asio::awaitable<bool> mail_gate_open(db::pool::PoolHandle pool, std::string account_id) {
  auto profile = co_await account::manager::get_sync_profile(pool, account_id);
  co_return profile && profile->enabled(SyncDomain::Mail) && profile->allowed(SyncDomain::Mail);
}

std::chrono::milliseconds next_gmail_pause(std::chrono::milliseconds current) {
  using namespace std::chrono_literals;
  if (std::chrono::duration_cast<std::chrono::seconds>(current) < 5s) return 10s;
  return std::min<std::chrono::milliseconds>(current * 2, 40s);
}

void log_stopped(const std::string& account_id, ProviderKind kind, std::int64_t fetched, bool started) {
  if (started) {
    logging::info(kTarget, "[MetadataBackfill] 중단 — 배치 경계에서 정지 account={} provider={} fetched={}", account_id,
                  provider_kind_name(kind), fetched);
  } else {
    logging::debug(kTarget, "[MetadataBackfill] 배치 전 정지 account={} provider={}", account_id,
                   provider_kind_name(kind));
  }
}

void emit_mail_change(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                      std::int64_t fetched, bool complete) {
  if (!app) return;
  platform::emit_scoped_on_handle_with(
      *app, "mail", account_id,
      {{"phase", complete ? "metadata_backfill_complete" : "metadata_backfill"}, {"fetched", fetched}});
}

std::optional<EntryView> entry_of(const std::string& account_id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.active.find(account_id);
  if (it == s.active.end()) return std::nullopt;
  return EntryView{it->second.generation, it->second.handle.has_value()};
}

void reset_for_tests() { state().shutting_down = false; }

}  // namespace brimlet::sync::metadata_backfill
