#include "platform/web_auth.h"

#include <memory>
#include <mutex>
#include <optional>

#include "logging/log.h"
#include "platform/app_handle.h"

namespace brimlet::platform::web_auth {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::native_web_auth";

struct Active {
  std::uint64_t id = 0;
  std::shared_ptr<std::optional<Deliver>> slot;  // taken by the first delivery
};

struct State {
  std::mutex mutex;
  SessionDriver driver;
  std::optional<Active> active;
  std::uint64_t next_id = 1;
};

State& state() {
  static State s;
  return s;
}

// The slot hands the sender out once, whatever order the ending, a replacement and a cancel come in.
std::optional<Deliver> take(const std::shared_ptr<std::optional<Deliver>>& slot) {
  std::lock_guard lock(state().mutex);
  std::optional<Deliver> out = std::move(*slot);
  slot->reset();
  return out;
}

}  // namespace

void set_session_driver(SessionDriver driver) {
  std::lock_guard lock(state().mutex);
  state().driver = std::move(driver);
}

std::uint64_t run_web_auth_session(std::string_view url, std::string_view scheme, std::string_view anchor,
                                   Deliver deliver) {
  if (!AppHandle::on_main_thread()) {
    logging::warn(kTarget, "[oauth-native] main thread 가 아니라 세션을 시작할 수 없다");
    deliver(std::unexpected(error::IpcError::network_with_detail("error.auth.oauth_callback_failed", "not_main_thread")));
    return 0;
  }
  auto& s = state();
  std::optional<Active> replaced;
  SessionDriver driver;
  auto slot = std::make_shared<std::optional<Deliver>>(std::move(deliver));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s.mutex);
    replaced = std::move(s.active);
    s.active.reset();
    id = s.next_id++;
    s.active = Active{id, slot};
    driver = s.driver;
  }
  if (replaced) {
    logging::info(kTarget, "[oauth-native] 진행 중 세션 id={} 을 새 요청으로 대체 — 취소", replaced->id);
    if (auto d = take(replaced->slot)) (*d)(std::unexpected(error::IpcError::validation("error.auth.oauth_cancelled")));
    if (driver.cancel) driver.cancel(replaced->id);
  }
  auto clear = [id] {
    std::lock_guard lock(state().mutex);
    if (state().active && state().active->id == id) state().active.reset();
  };
  Deliver once = [slot, clear](SessionResult result) {
    if (auto d = take(slot)) (*d)(std::move(result));
    clear();
  };
  logging::info(kTarget, "[oauth-native] 시작 scheme={} anchor={} id={}", scheme, anchor, id);
  if (!driver.start || !driver.start(url, scheme, id, once)) {
    logging::warn(kTarget, "[oauth-native] start 실패 scheme={} id={}", scheme, id);
    once(std::unexpected(error::IpcError::network_with_detail("error.auth.oauth_callback_failed", "start_failed")));
  }
  return id;
}

void cancel_if_active(std::uint64_t id) {
  std::optional<Active> cancelled;
  SessionDriver driver;
  {
    std::lock_guard lock(state().mutex);
    if (!state().active || state().active->id != id) return;
    cancelled = std::move(state().active);
    state().active.reset();
    cancelled->slot->reset();  // the waiting side has given up: nothing is delivered
    driver = state().driver;
  }
  if (driver.cancel) driver.cancel(id);
}

std::size_t active_sessions() {
  std::lock_guard lock(state().mutex);
  return state().active ? 1 : 0;
}

}  // namespace brimlet::platform::web_auth
