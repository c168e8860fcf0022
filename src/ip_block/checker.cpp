#include "ip_block/checker.h"

#include <mutex>

#include "ip_block/service.h"
#include "logging/log.h"
#include "rt/broadcast.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace brimlet::ip_block::checker {
namespace {

using models::IpBlockVerdict;
constexpr std::string_view kTarget = "brimlet_desktop_lib::ip_block";

struct InFlight {
  std::uint64_t id = 0;
  rt::BroadcastSender<IpBlockVerdict> sender;
};

struct State {
  std::mutex mutex;
  rt::Clock::time_point backoff_deadline{};  // monotonic; the epoch means none
  std::optional<rt::Clock::time_point> last_start;
  std::optional<IpBlockVerdict> last_verdict;
  std::optional<InFlight> in_flight;
  std::uint64_t counter = 0;
  std::uint64_t generation = 0;
  Services services;
};

State& state() {
  static State s;
  return s;
}

// Services without a clock of their own run on the system clock.
rt::Clock& clock_or_system(rt::Clock* clock) { return clock != nullptr ? *clock : rt::system_clock(); }

rt::Clock& clock_of(const Services& services) { return clock_or_system(services.clock); }

// Owned by the running check: clears the in-flight mark when the check ends without publishing.
struct InFlightGuard {
  std::uint64_t id;
  bool armed = true;
  ~InFlightGuard() {
    if (!armed) return;
    {
      std::lock_guard lock(state().mutex);
      if (state().in_flight && state().in_flight->id == id) state().in_flight.reset();
    }
    logging::warn(kTarget, "[IpBlock] 검사가 판정 없이 종료 — in-flight 표시 해제");
  }
};

asio::awaitable<void> run(std::uint64_t id, std::uint64_t generation, rt::BroadcastSender<IpBlockVerdict> sender,
                          CheckBody body, rt::Clock* clock) {
  InFlightGuard guard{id};
  IpBlockVerdict verdict = IpBlockVerdict::Unknown;
  if (body) {
    auto checked = co_await body();
    verdict = checked;
  }
  {
    std::lock_guard lock(state().mutex);
    auto& s = state();
    if (s.in_flight && s.in_flight->id == id) s.in_flight.reset();
    s.last_verdict = verdict;
    if (s.generation == generation) {
      const bool inconclusive = verdict == IpBlockVerdict::Unknown || verdict == IpBlockVerdict::Unresolvable;
      s.backoff_deadline = inconclusive ? clock_or_system(clock).now() + kBackoff
                                        : rt::Clock::time_point{};
    } else {
      logging::debug(kTarget, "[IpBlock] 검사 중 backoff 해제됨 — 재설정 안 함");
    }
  }
  sender.send(verdict);
  logging::info(kTarget, "[IpBlock] 판정: {}", models::verdict_name(verdict));
  guard.armed = false;
}

}  // namespace

void install(Services services) {
  std::lock_guard lock(state().mutex);
  state().services = std::move(services);
}

void install_backend(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                     platform::AppHandle app) {
  install(Services{[pool, client, app] { return service::run_check(pool, client, app); }, nullptr});
}

asio::awaitable<IpBlockVerdict> check(bool bypass_backoff) {
  logging::debug(kTarget, "[CMD] check_ip_blocked bypass_backoff={}", bypass_backoff);
  std::optional<rt::BroadcastReceiver<IpBlockVerdict>> receiver;
  rt::Clock* clock = nullptr;
  // The check task is spawned after the lock is released: it may run inline and take the lock itself.
  std::optional<asio::awaitable<void>> task;
  {
    std::lock_guard lock(state().mutex);
    auto& s = state();
    clock = s.services.clock;
    if (s.in_flight) {
      receiver.emplace(s.in_flight->sender.subscribe());
      logging::debug(kTarget, "[IpBlock] 진행 중인 검사에 합류: bypass={}", bypass_backoff);
    } else {
      const auto now = clock_of(s.services).now();
      const bool inside = bypass_backoff ? (s.last_start && now < *s.last_start + kMinimumGap)
                                         : now < s.backoff_deadline;
      if (inside) {
        if (bypass_backoff) {
          const auto last = s.last_verdict.value_or(IpBlockVerdict::Unknown);
          logging::info(kTarget, "[IpBlock] 최소 간격 내 — 검사 생략, 이전 판정: {}", models::verdict_name(last));
          co_return last;
        }
        logging::debug(kTarget, "[IpBlock] backoff 중 — 검사 생략");
        co_return IpBlockVerdict::Unknown;
      }
      s.backoff_deadline = now + kBackoff;
      s.last_start = now;
      s.last_verdict.reset();
      const std::uint64_t id = ++s.counter;
      auto channel = rt::broadcast<IpBlockVerdict>(1);
      receiver.emplace(channel.first.subscribe());
      s.in_flight = InFlight{id, channel.first};
      task.emplace(run(id, s.generation, std::move(channel.first), s.services.body, s.services.clock));
    }
  }
  if (task) rt::spawn_detached(std::move(*task), "ip block check");
  auto waiting = receiver->receive();
  rt::Clock& wait_clock = clock_or_system(clock);
  auto got = co_await rt::with_timeout(std::move(waiting), kWaitLimit, wait_clock);
  if (!got) {
    logging::warn(kTarget, "[IpBlock] ipcheck await timeout: limit={}s", kWaitLimit.count());
    co_return IpBlockVerdict::Unknown;
  }
  if (!*got) {
    logging::warn(kTarget, "[IpBlock] 결과 채널 닫힘");
    co_return IpBlockVerdict::Unknown;
  }
  co_return **got;
}

void reset_backoff() {
  logging::debug(kTarget, "[CMD] reset_ip_block_backoff");
  std::lock_guard lock(state().mutex);
  state().backoff_deadline = rt::Clock::time_point{};
  state().last_start.reset();
  ++state().generation;
}

std::uint64_t checks_started() {
  std::lock_guard lock(state().mutex);
  return state().counter;
}

void testing::reset_state() {
  std::lock_guard lock(state().mutex);
  auto& s = state();
  s.backoff_deadline = {};
  s.last_start.reset();
  s.last_verdict.reset();
  s.in_flight.reset();
  ++s.generation;
}

}  // namespace brimlet::ip_block::checker
