/*
 * Picks one of two session drivers from the environment when installed. The follow driver starts a
 * detached coroutine on the process runtime, which requests one address after another and hands a
 * link or an error to `deliver` on each way out. The browser driver is given two hooks, one that
 * opens the address and one that registers the callback scheme's handler, once per scheme.
 */
#include "app/web_auth_session.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/open_url.h"
#include "ascii/ascii.h"
#include "logging/log.h"
#include "platform/http/redirect.h"
#include "platform/http/transport.h"
#include "platform/installed_executable.h"
#include "platform/web_auth_desktop.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kSessionTarget = "brimlet_desktop_lib::auth::native_web_auth";
constexpr unsigned kFollowHops = 10;

namespace web_auth = platform::web_auth;

error::IpcError callback_failed(std::string detail) {
  return error::IpcError::network_with_detail("error.auth.oauth_callback_failed", std::move(detail));
}

// The scheme must be followed directly by a colon, and its case is ignored. With scheme `app`,
// `APP:/cb` matches, while `apple:/cb` has `l` at index 3 and fails. The size test keeps that
// index inside the link.
bool in_scheme(std::string_view link, std::string_view scheme) {
  if (link.size() <= scheme.size() || link[scheme.size()] != ':') return false;
  return ascii::istarts_with(link, scheme);
}

// GETs `url` and its redirects, each hop read by hand, until one points into the callback scheme.
asio::awaitable<void> follow_to_callback(std::string url, std::string scheme, web_auth::Deliver deliver) {
  auto settings = platform::http::settings_from_environment(std::chrono::seconds(10), std::chrono::seconds(30));
  // With automatic following, the transport would consume the redirects itself and the callback
  // link could not be picked out below.
  settings.follow_redirects = false;
  auto transport = platform::http::HttpTransport::create(std::move(settings));
  if (!transport) {
    deliver(std::unexpected(callback_failed("http: " + transport.error())));
    co_return;
  }
  // Hops 0 to 10 allow at most eleven requests; `plan_redirect` gets the same limit and may end
  // the chain sooner.
  for (unsigned hop = 0; hop <= kFollowHops; ++hop) {
    platform::http::Request request;
    request.url = url;
    auto answer = co_await (*transport)->send(std::move(request));
    if (!answer) {
      deliver(std::unexpected(callback_failed("follow: " + answer.error().text)));
      co_return;
    }
    const auto location = platform::http::find_header(answer->headers(), "Location");
    if (!platform::http::is_redirect_status(answer->status()) || !location) {
      logging::warn(kSessionTarget, "[oauth-native] follow: callback 없이 끝남 status={}", answer->status());
      deliver(std::unexpected(callback_failed("empty_callback_url")));
      co_return;
    }
    // Tested before the next hop is planned, so the callback link is delivered as received and
    // never requested.
    if (in_scheme(*location, scheme)) {
      deliver(std::string(*location));
      co_return;
    }
    auto next = platform::http::plan_redirect(url, "GET", answer->status(), *location, hop, kFollowHops);
    if (!next) {
      deliver(std::unexpected(callback_failed("follow: " + next.error())));
      co_return;
    }
    url = next->url;
  }
  deliver(std::unexpected(callback_failed("follow: too many redirects")));
}

// A variable that is unset, empty or relative is ignored. With HOME=/home/u and no XDG_DATA_HOME
// the result is /home/u/.local/share; without HOME it starts at the root.
std::filesystem::path home_dir(const char* variable, const char* fallback) {
  if (const char* set = std::getenv(variable); set != nullptr && *set == '/') return set;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / fallback;
}

// The scheme's handler is written when a browser session first needs it (once per scheme and process).
void register_once(std::string_view scheme) {
  // Held until the registration ends, so a second session for the same scheme waits for the first
  // one's attempt instead of overtaking it.
  static std::mutex mutex;
  static std::set<std::string> done;
  std::lock_guard lock(mutex);
  // The scheme is marked before the attempt, so a failed registration also counts and is only
  // logged.
  if (!done.insert(std::string(scheme)).second) return;
  // The path captured at start: after an update the running image's own link names the deleted old file, and the
  // browser's hand-over would start nothing.
  const auto program = platform::installed_executable();
  if (program.empty()) {
    logging::warn(kSessionTarget, "[oauth-native] 실행 파일 경로를 알 수 없어 scheme 등록 생략");
    return;
  }
  auto written = web_auth::register_scheme_handler(scheme, program, home_dir("XDG_DATA_HOME", ".local/share") / "applications",
                                                   home_dir("XDG_CONFIG_HOME", ".config") / "mimeapps.list");
  if (!written) logging::warn(kSessionTarget, "[oauth-native] scheme 등록 실패: {}", written.error());
  else logging::info(kSessionTarget, "[oauth-native] scheme 등록 {}", written->string());
}

}  // namespace

void install_web_auth_session() {
  const char* policy = std::getenv("BRIMLET_WEB_AUTH");
  if (policy != nullptr && std::string_view(policy) == "follow") {
    web_auth::set_session_driver(web_auth::follow_session_driver(
        [](std::string url, std::string scheme, web_auth::Deliver deliver) {
          // The strings and `deliver` are moved into the coroutine, which goes on after this
          // lambda has returned.
          rt::spawn_detached(rt::process_runtime().executor(),
                             follow_to_callback(std::move(url), std::move(scheme), std::move(deliver)),
                             "web-auth follow");
        }));
    return;
  }
  web_auth::set_session_driver(web_auth::browser_session_driver(
      [](std::string url) { return open_url_or_record(url); }, [](std::string_view scheme) { register_once(scheme); }));
}

}  // namespace brimlet::app
