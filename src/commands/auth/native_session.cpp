#include "commands/auth/native_session.h"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "auth/oauth2_provider/token_access.h"
#include "logging/log.h"
#include "platform/web_auth.h"
#include "platform/window_chrome.h"
#include "rt/oneshot.h"
#include "rt/timeout.h"

namespace brimlet::commands::auth {
namespace {

using namespace std::chrono_literals;
using error::IpcError;
namespace chrome = platform::window_chrome;
namespace provider_ns = brimlet::auth::oauth2_provider;
template <typename T>
using Result = std::expected<T, IpcError>;

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth::web_signin";
constexpr std::string_view kScheme = "derarevu-dorodi";
constexpr auto kLimit = 300s;

// Sessions that keep the app windows inert now: only the last one to end gives them back their input.
std::mutex g_inert_mutex;
unsigned g_inert_holds = 0;

long long whole_seconds_since(const rt::Clock& clock, rt::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since).count();
}

// Waits for the session's ending on the main thread, and cancels the session that runs out of time.
asio::awaitable<Result<std::string>> run_session(platform::AppHandle app, std::string address, std::string anchor,
                                                 rt::Clock& clock, rt::Clock::time_point started) {
  auto channel = rt::oneshot<platform::web_auth::SessionResult>();
  auto sender = std::make_shared<rt::OneshotSender<platform::web_auth::SessionResult>>(std::move(channel.first));
  // The session lives on the main thread; its number comes back from there, and the cancellation of a session
  // that ran out of time goes there after its start, so it always finds the number set.
  auto session_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto posted = app.run_on_main_thread([sender, session_id, address, anchor] {
    session_id->store(platform::web_auth::run_web_auth_session(
        address, kScheme, anchor, [sender](platform::web_auth::SessionResult r) { (void)sender->send(std::move(r)); }));
  });
  sender.reset();
  if (!posted) {
    logging::warn(kTarget, "[oauth-native] main thread 로 올리지 못했다: {}", posted.error());
    co_return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", "main_thread_dispatch"));
  }
  auto receive = channel.second.receive();
  auto got = co_await rt::with_timeout(std::move(receive), kLimit, clock);
  if (!got) {
    logging::warn(kTarget, "[oauth-native] timeout scheme={} elapsed={}s — 세션 취소", kScheme,
                  whole_seconds_since(clock, started));
    (void)app.run_on_main_thread([session_id] {
      if (const auto id = session_id->load(); id != 0) platform::web_auth::cancel_if_active(id);
    });
    co_return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed",
                                                            fmt::format("timeout {}s", kLimit.count())));
  }
  if (!*got) {
    logging::warn(kTarget, "[oauth-native] 결과 없이 세션이 끝났다 elapsed={}s", whole_seconds_since(clock, started));
    co_return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", "sender_dropped"));
  }
  if (!**got) co_return std::unexpected((**got).error());
  co_return provider_ns::vavi_redirect_to_token_json(***got);
}

}  // namespace

asio::awaitable<Result<std::string>> run_native_session(platform::AppHandle app, std::string address, rt::Clock& clock,
                                                        rt::Clock::time_point signin_started) {
  std::optional<chrome::InertParentContent> guard;
  {
    std::lock_guard lock(g_inert_mutex);
    ++g_inert_holds;
    guard.emplace(chrome::InertParentContent::apply_all(app));
  }
  const auto started = clock.now();
  // The app window in front carries the session; with neither app window open it hangs on none.
  const std::optional<std::string> parent = chrome::app_parent_window(app);
  const std::string anchor = parent.value_or(std::string(platform::web_auth::kNoAnchor));

  auto out = co_await run_session(app, std::move(address), anchor, clock, started);

  bool last = false;
  {
    std::lock_guard lock(g_inert_mutex);
    const unsigned c = g_inert_holds;
    g_inert_holds = c > 0 ? c - 1 : 0;
    last = c <= 1;
    if (!last) {
      logging::debug(kTarget, "[oauth-native] 다른 세션이 진행 중이라 조작 차단을 유지한다");
      guard->disarm();
    }
    guard.reset();
  }
  // The sheet's window comes back to the front once no other session holds the windows.
  if (last && parent) {
    if (auto focused = app.focus_window(*parent); !focused)
      logging::debug(kTarget, "[oauth-native] 앱 창 포커스 실패 label={}: {}", *parent, focused.error());
  }

  const auto elapsed = whole_seconds_since(clock, signin_started);
  if (out) {
    logging::info(kTarget, "[oauth-hybrid] 요약 — 경로=native-session 결과=성공 경과={}s", elapsed);
  } else {
    const bool cancelled = out.error().message == "error.auth.oauth_cancelled";
    logging::warn(kTarget, "[oauth-hybrid] 요약 — 경로=native-session 결과={} 경과={}s 사유={}",
                  cancelled ? "취소" : "실패", elapsed, out.error().display());
  }
  co_return out;
}

}  // namespace brimlet::commands::auth
