/*
 * Runs the window in which the user waits for the messenger to confirm the sign-in. Opening it
 * clears away a window left under the same label, installs the hooks, builds the window on a local
 * page and then moves it to the launch page. The hooks report through flags shared with
 * RuraDodeWaiting: the local page has loaded, a messenger link was opened, the window was closed.
 * A window failure is logged and returned as false, so polling can go on without the window.
 */
#include "commands/auth/parleva_waiting.h"

#include <fmt/core.h>

#include <chrono>

#include "logging/log.h"
#include "logging/redact.h"
#include "platform/window_chrome.h"
#include "startup_input/url.h"

namespace brimlet::commands::auth {
namespace {

using namespace std::chrono_literals;
namespace chrome = platform::window_chrome;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth::parleva_waiting";

// A link that would leave the window for the app itself or for the messenger is never loaded inside it.
bool is_own_scheme(std::string_view scheme) { return scheme == "quorvane" || scheme == "brimlet"; }

// Text that does not parse gives an empty scheme, which matches neither own scheme.
std::string scheme_of(std::string_view url) {
  auto parsed = startup_input::parse_absolute_url(url);
  return parsed ? parsed->scheme : std::string();
}

}  // namespace

// Turning window.open into a navigation of this window brings a messenger link before the `decide`
// hook, which blocks the load and opens the link outside. Other calls reach the native function
// with their arguments unchanged.
const std::string_view kWaitingInitScript = R"JS((function () {
  var nativeOpen = window.open;
  window.open = function (url) {
    if (typeof url === 'string' && url.indexOf('quorvane:') === 0) {
      window.location.href = url;
      return null;
    }
    return nativeOpen.apply(window, arguments);
  };
})();)JS";

std::expected<RuraDodeParams, error::IpcError> extract_rura_dode_params(std::string_view url) {
  auto fail = [] { return error::IpcError::auth_with_detail("error.auth.oauth_callback_failed", "launch_id 추출 실패"); };
  auto parsed = startup_input::parse_absolute_url(url);
  if (!parsed) return std::unexpected(fail());
  const auto pairs = startup_input::query_pairs(parsed->query);
  RuraDodeParams out;
  // An empty launch_id is accepted, so this flag, not the value, tells whether the parameter was
  // there.
  bool found = false;
  for (const auto& [name, value] : pairs) {
    if (name == "launch_id") {
      out.launch_id = value;
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(fail());
  for (const auto& [name, value] : pairs) {
    if (name == "deeplink") {
      out.deeplink = value;
      break;
    }
  }
  return out;
}

std::string short_launch_id(std::string_view id) {
  std::size_t at = 0;
  for (int chars = 0; chars < 8 && at < id.size(); ++chars) {
    // Steps over one lead byte and then its UTF-8 continuation bytes (10xxxxxx): ten ASCII letters
    // are cut to 8 bytes, ten Hangul syllables to 24.
    ++at;
    while (at < id.size() && (static_cast<unsigned char>(id[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(id.substr(0, at));
}

std::expected<void, std::string> ensure_openable_url(std::string_view url, std::string_view scheme) {
  auto parsed = startup_input::parse_absolute_url(url);
  if (!parsed) return std::unexpected(std::string("URL 파싱 실패: relative URL without a base"));
  // The host is required for web URLs only; a "quorvane:" link may come without one.
  if ((parsed->scheme == "http" || parsed->scheme == "https") && (!parsed->host || parsed->host->empty()))
    return std::unexpected(std::string("URL 파싱 실패: empty host"));
  if (parsed->scheme != scheme) return std::unexpected(fmt::format("스킴 불일치 (기대={}, 실제={})", scheme, parsed->scheme));
  return {};
}

RuraDodeWaiting::RuraDodeWaiting(std::string_view id, std::string_view loc, std::string_view url,
                                 std::optional<std::string> link)
    : launch_id(id), locale(loc), launch_url(url), deeplink(std::move(link)) {}

std::string waiting_first_page(std::string_view locale) {
  return fmt::format("oauth-loading.html?lo={}&mode=messenger", chrome::language_part(locale));
}

// Asks for the closing and drops the result. A caller that needs the label free must watch
// app.window afterwards, as open_rura_dode_waiting_window does.
void close_parleva_waiting_window(const platform::AppHandle& app, std::string_view reason) {
  if (!app.window(kParlevaWaitingLabel)) return;
  logging::debug(kTarget, "[parleva-wait] webview 창 닫음 (사유: {})", reason);
  auto handle = app;
  (void)handle.close_window(kParlevaWaitingLabel);
}

void open_messenger_deeplink(std::string_view link, std::string_view launch8, const SharedFlag& opened) {
  if (auto ok = ensure_openable_url(link, "quorvane"); !ok) {
    logging::warn(kTarget, "[parleva-wait][{}] 딥링크 거부({}) — 열지 않는다", launch8, ok.error());
    return;
  }
  if (auto done = chrome::open_url(link); !done) {
    logging::warn(kTarget, "[parleva-wait][{}] 메신저 딥링크 실행 실패: {}", launch8, done.error());
    return;
  }
  opened->store(true);
  logging::debug(kTarget, "[parleva-wait][{}] 메신저 딥링크 대행 실행", launch8);
}

asio::awaitable<bool> open_rura_dode_waiting_window(platform::AppHandle app, const RuraDodeWaiting& waiting,
                                                    rt::Clock& clock) {
  const std::string launch8 = waiting.launch8();
  // The window's callbacks can outlive this coroutine and `waiting`, so they capture these shared
  // pointers, which keep the flags alive.
  SharedFlag closed = waiting.closed_by_user;
  SharedFlag painted = waiting.loading_painted;
  SharedFlag opened = waiting.deeplink_opened;

  if (app.window(kParlevaWaitingLabel)) {
    logging::info(kTarget, "[parleva-wait][{}] 이전 로그인 시도의 대기 창을 닫고 새 요청으로 대체한다", launch8);
    close_parleva_waiting_window(app, "stale 대체");
    int waited = 0;
    // Checks up to 40 times, 50 ms apart, that the old window is gone, because the new one takes
    // the same label. If it stays, the sign-in goes on by polling alone.
    while (waited < 2000 && app.window(kParlevaWaitingLabel)) {
      co_await clock.sleep_for(50ms);
      waited += 50;
    }
    if (app.window(kParlevaWaitingLabel)) {
      logging::error(kTarget, "[parleva-wait][{}] 이전 창이 {}ms 내 닫히지 않음 — 이번 시도는 대기 창 없이 폴링만 계속",
                     launch8, waited);
      co_return false;
    }
    logging::debug(kTarget, "[parleva-wait][{}] 이전 창 소멸 확인 ({}ms)", launch8, waited);
  } else {
    logging::debug(kTarget, "[parleva-wait][{}] 이전 창 없음 — 신규 생성", launch8);
  }

  platform::AppHandle::WindowOptions options;
  options.url = waiting_first_page(waiting.locale);
  options.title = chrome::sign_in_title(chrome::Lang::from_locale(waiting.locale));
  options.init_script = std::string(kWaitingInitScript);
  chrome::center_on_app_window(options, app, 532, 700);
  options.parent = chrome::app_parent_window(app);

  platform::AppHandle::NavigationHooks hooks;
  hooks.decide = [launch8, opened](std::string_view url) {
    const std::string scheme = scheme_of(url);
    if (is_own_scheme(scheme)) {
      logging::debug(kTarget, "[parleva-wait][{}] navigate 차단 scheme={}", launch8, scheme);
      if (scheme == "quorvane") open_messenger_deeplink(url, launch8, opened);
      return false;
    }
    logging::debug(kTarget, "[parleva-wait][{}] navigate scheme={} → {}", launch8, scheme, logging::redact::redact_url(url));
    return true;
  };
  hooks.page_load = [painted](std::string_view event, std::string_view url) {
    if (event == "Finished" && url.find("oauth-loading.html") != std::string_view::npos) painted->store(true);
  };
  // The hooks go in before build_window so that the first page's load event is not missed; without
  // it the paint wait below would run its full 2 s.
  app.set_navigation_hooks(kParlevaWaitingLabel, hooks);
  app.on_window_event(kParlevaWaitingLabel, [app, launch8, closed](platform::WindowEvent) {
    // The exchange limits the log line to the first event, while restore_now runs on each one.
    if (!closed->exchange(true))
      logging::debug(kTarget, "[parleva-wait][{}] 창 닫힘 감지 → 폴링 취소 신호", launch8);
    chrome::InertParentContent::restore_now(app);
  });
  if (auto built = app.build_window(kParlevaWaitingLabel, std::move(options)); !built) {
    logging::warn(kTarget, "[parleva-wait][{}] 대기 창 생성 실패 — 로그인은 계속: {}", launch8, built.error());
    co_return false;
  }
  logging::info(kTarget, "[parleva-wait][{}] 대기 창 표시 — 메신저 인증 대기", launch8);

  int elapsed = 0;
  // Waits at most 80 steps of 25 ms. Running out of time is not a failure: the window moves to the
  // launch page either way.
  while (!painted->load() && elapsed < 2000) {
    co_await clock.sleep_for(25ms);
    elapsed += 25;
  }
  // A false result from here on leaves the window open on its local page, so false does not mean
  // that no window exists.
  auto target = startup_input::parse_absolute_url(waiting.launch_url);
  if (!target) {
    logging::warn(kTarget, "[parleva-wait][{}] 대기 페이지 URL 파싱 실패 — 이동 생략: {}", launch8, "relative URL without a base");
    co_return false;
  }
  if (!app.navigate(kParlevaWaitingLabel, waiting.launch_url)) {
    logging::warn(kTarget, "[parleva-wait][{}] 대기 페이지 이동 실패: {}", launch8, "the web view refused the page");
    co_return false;
  }
  logging::info(kTarget, "[parleva-wait][{}] 대기 페이지로 이동 (로컬 페인트 {}ms)", launch8, elapsed);
  co_return true;
}

asio::awaitable<void> ensure_rura_dode_waiting_window(platform::AppHandle app, const RuraDodeWaiting& waiting,
                                                      std::atomic<bool>& once, std::string_view status_view,
                                                      bool has_step_url, rt::Clock& clock) {
  // The flag is taken before the window is looked at, so the single attempt is used up even when
  // the window is still there.
  if (once.exchange(true)) co_return;
  const std::string status(status_view);
  const std::string launch8 = waiting.launch8();
  if (has_step_url)
    logging::debug(kTarget, "[parleva-wait][{}] {} 서버 제공 단계 URL 수신", launch8, status);
  else
    logging::warn(kTarget, "[parleva-wait][{}] {} 인데 서버가 단계 URL 을 주지 않음", launch8, status);
  if (app.window(kParlevaWaitingLabel)) {
    logging::info(kTarget, "[parleva-wait][{}] {} — 대기 창이 그대로 단계를 이어받는다", launch8, status);
    co_return;
  }
  logging::warn(kTarget, "[parleva-wait][{}] {} 인데 대기 창이 없음 — 다시 띄운다", launch8, status);
  // The earlier window may have set this flag; left true, it would skip the paint wait for the new
  // one.
  waiting.loading_painted->store(false);
  const bool reopened = co_await open_rura_dode_waiting_window(app, waiting, clock);
  if (!reopened)
    logging::error(kTarget, "[parleva-wait][{}] {} 대기 창 복구 실패 — 사용자가 이 단계를 통과할 수단이 없다(폴링은 계속)",
                   launch8, status);
}

}  // namespace brimlet::commands::auth
