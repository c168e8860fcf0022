#include "commands/auth/signin_window.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "ascii/ascii.h"
#include "commands/auth/signin_script.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "platform/window_chrome.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "startup_input/url.h"

namespace brimlet::commands::auth {
namespace {

using namespace std::chrono_literals;
using error::IpcError;
namespace oauth2 = brimlet::auth::oauth2;
namespace chrome = platform::window_chrome;
using Outcome = std::expected<oauth2::OAuthCallbackResult, IpcError>;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth::signin_window";

std::string lower(const std::string& s) { return ascii::lower(s); }

asio::awaitable<Outcome> wait_closed(std::shared_ptr<rt::Notify> closed) {
  co_await closed->notified();
  logging::debug(kTarget, "[oauth-listener] 사용자 창 닫기 감지 — 콜백 대기 중단");
  co_return std::unexpected(IpcError::validation("error.auth.oauth_cancelled"));
}

asio::awaitable<Outcome> race(const oauth2::OAuthFlowState& flow, oauth2::ClickCounter clicks,
                              std::shared_ptr<rt::Notify> closed, rt::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto listen_op = oauth2::wait_for_callback(flow, std::move(clicks), clock);
  auto closed_op = wait_closed(std::move(closed));
  auto limit_op = clock.sleep_for(120s);
  auto [order, listen_error, listen_value, closed_error, closed_value, limit_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(listen_op), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(closed_op), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(limit_op), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)limit_error;
  if (order[0] == 0 && !listen_error) co_return std::move(listen_value);
  if (order[0] == 1 && !closed_error) co_return std::move(closed_value);
  if (order[0] == 0 && listen_error) std::rethrow_exception(listen_error);
  co_return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", "timeout 120s"));
}

// A page address as the log may show it: queries reduced to their keys, and the flow's secret (the listener's
// route prefix, which the injected script's addresses carry) masked.
std::string loggable_address(std::string_view url, std::string_view secret) {
  std::string out = logging::redact::redact_url(url);
  if (secret.empty()) return out;
  for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) out.replace(at, secret.size(), "***");
  return out;
}

}  // namespace

bool sign_in_navigation(std::string_view url, std::uint16_t port, std::string_view secret, const SignInFlags& flags) {
  auto parsed = startup_input::parse_absolute_url(url);
  const std::string scheme = parsed ? parsed->scheme : std::string();
  logging::debug(kTarget, "[oauth-win] navigate scheme={} → {}", scheme, loggable_address(url, secret));
  if (!parsed) return true;
  const std::string marker = "/" + std::string(secret) + "/oauth-external";
  const std::string host = parsed->host.value_or("");
  if ((host == "127.0.0.1" || host == "localhost") && parsed->path == marker) {
    (void)port;
    std::optional<std::string> target;
    for (auto& [k, v] : startup_input::query_pairs(parsed->query))
      if (k == "url") {
        target = v;
        break;
      }
    auto link = target ? startup_input::parse_absolute_url(*target) : std::nullopt;
    if (link && (link->scheme == "http" || link->scheme == "https") && link->host && !link->host->empty()) {
      logging::info(kTarget, "[oauth-win] 새 창 링크 → OS 브라우저: {}", logging::redact::redact_url(*target));
      if (auto opened = chrome::open_url(*target); !opened)
        logging::warn(kTarget, "[oauth-win] 새 창 링크 브라우저 열기 실패: {}", opened.error());
    } else {
      logging::warn(kTarget, "[oauth-win] 새 창 링크가 허용 스킴(http/https)이 아니어서 무시: {}", loggable_address(url, secret));
    }
    return false;
  }
  if (lower(parsed->path).find("/auth/authorized/") != std::string::npos && !flags.completion_reached->exchange(true))
    logging::info(kTarget, "[oauth-hybrid] 체크포인트② ZEPH landing 완료 페이지 도달 — vaviHandler 브릿지 토큰 전달 대기");
  return true;
}

asio::awaitable<void> leave_loading_page(platform::AppHandle app, SignInFlags flags, std::string address, rt::Clock& clock) {
  int waited = 0;
  while (!flags.loading_finished->load() && waited < 2000) {
    co_await clock.sleep_for(50ms);
    waited += 50;
  }
  if (!flags.loading_finished->load())
    logging::warn(kTarget, "[oauth-win] 로딩 페이지 Finished 미수신 ({}ms) — 그대로 auth URL 로 이동", waited);
  for (int attempt = 1;; ++attempt) {
    if (attempt > 8) {
      logging::error(kTarget, "[oauth-win] auth URL 로드를 {}회 시도 후에도 시작하지 못했다 — 창은 로딩 화면에 머문다", 8);
      co_return;
    }
    if (flags.flow_finished->load()) co_return;
    const char* refused = !app.window(kSignInWindowLabel)           ? "the window is gone"
                          : !app.navigate(kSignInWindowLabel, address) ? "the web view refused the page"
                                                                       : nullptr;
    if (refused) {
      logging::error(kTarget, "[oauth-win] auth URL 이동 실패 (#{}): {}", attempt, refused);
      co_return;
    }
    logging::debug(kTarget, "[oauth-win] auth URL 이동 시도 #{}", attempt);
    for (int ms = 0;;) {
      co_await clock.sleep_for(100ms);
      ms += 100;
      if (flags.sign_in_started->load() || flags.flow_finished->load()) {
        logging::debug(kTarget, "[oauth-win] auth URL 로드 시작 확인 ({}ms, 시도 #{})", ms, attempt);
        co_return;
      }
      if (ms >= 6000) {
        logging::warn(kTarget, "[oauth-win] auth URL 로드가 {}ms 내 시작되지 않음 (시도 #{}/{}) — WKWebView 네비게이션 유실 추정", 6000, attempt, 8);
        break;
      }
    }
  }
}

asio::awaitable<Outcome> run_oauth_webview_flow(platform::AppHandle app, oauth2::OAuthFlowState flow,
                                                std::string sign_in_address, std::string locale, rt::Clock& clock) {
  SignInFlags flags;
  auto clicks = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto closed = std::make_shared<rt::Notify>();
  const std::string script = injected_signin_script(flow.port, flow.secret);
  auto target = startup_input::parse_absolute_url(sign_in_address);
  if (!target) co_return std::unexpected(IpcError::internal_with_detail("error.auth.oauth_callback_failed", "relative URL without a base"));

  if (app.window(kSignInWindowLabel)) {
    logging::info(kTarget, "[oauth-win] 진행 중이던 OAuth 창을 닫고 새 요청으로 대체한다");
    (void)app.close_window(kSignInWindowLabel);
    int waited = 0;
    while (waited < 2000 && app.window(kSignInWindowLabel)) {
      co_await clock.sleep_for(50ms);
      waited += 50;
    }
    if (app.window(kSignInWindowLabel)) {
      logging::error(kTarget, "[oauth-win] 이전 OAuth 창이 {}ms 내 닫히지 않음 — 새 요청 거부", waited);
      co_return std::unexpected(IpcError::validation("error.auth.oauth_in_progress"));
    }
    logging::debug(kTarget, "[oauth-win] 이전 OAuth 창 소멸 확인 ({}ms)", waited);
  }

  platform::AppHandle::WindowOptions options;
  options.url = "oauth-loading.html?lo=" + chrome::language_part(locale);
  options.title = chrome::sign_in_title(chrome::Lang::from_locale(locale));
  options.user_agent = std::string(kSignInUserAgent);
  options.init_script = script;
  chrome::center_on_app_window(options, app, 532, 700);
  options.parent = chrome::app_parent_window(app);
  platform::AppHandle::NavigationHooks hooks;
  const std::uint16_t port = flow.port;
  const std::string secret = flow.secret;
  hooks.decide = [port, secret, flags](std::string_view url) { return sign_in_navigation(url, port, secret, flags); };
  hooks.page_load = [app, flags, secret](std::string_view event, std::string_view url) {
    logging::debug(kTarget, "[oauth-win] page_load {} → {}", event, loggable_address(url, secret));
    const bool loading = url.find("oauth-loading.html") != std::string_view::npos;
    if (event == "Finished") {
      if (loading) flags.loading_finished->store(true);
      auto handle = app;
      (void)handle.focus_window(kSignInWindowLabel);
    } else if (!loading) {
      flags.sign_in_started->store(true);
    }
  };
  app.set_navigation_hooks(kSignInWindowLabel, hooks);
  app.on_window_event(kSignInWindowLabel, [app, flags, closed](platform::WindowEvent event) {
    const bool by_program = flags.closed_by_program->load();
    logging::debug(kTarget, "[oauth-win] {} closed_by_program={}", platform::window_event_name(event), by_program);
    chrome::InertParentContent::restore_now(app);
    if (!by_program) closed->notify_one();
  });
  if (auto built = app.build_window(kSignInWindowLabel, std::move(options)); !built)
    co_return std::unexpected(IpcError::internal_with_detail("error.auth.oauth_callback_failed", built.error()));
  auto inert = chrome::InertParentContent::apply_all(app);
  auto executor = co_await asio::this_coro::executor;
  rt::spawn_detached(executor, leave_loading_page(app, flags, sign_in_address, clock), "sign-in window: leave the loading page");

  auto outcome = co_await race(flow, clicks, closed, clock);
  flow.listener->close();
  if (!outcome) logging::debug(kTarget, "[oauth-win] wait_for_callback 실패 — 창 닫음: {}", outcome.error().message);
  else logging::debug(kTarget, "[oauth-win] 콜백 수신 완료 — 창 닫음");
  flags.flow_finished->store(true);
  flags.closed_by_program->store(true);
  (void)app.close_window(kSignInWindowLabel);
  co_return outcome;
}

}  // namespace brimlet::commands::auth
