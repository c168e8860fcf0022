/*
 * Decides where each navigation of the main window goes and carries the decision out. The decision
 * depends only on the URL and the context passed in; the attached hook supplies the live gate
 * registry, opens refused addresses in the browser and tells the web view whether to go on.
 */
#include "app/navigation.h"

#include "app/build_info.h"
#include "app/open_url.h"
#include "gate/support.h"
#include "logging/log.h"
#include "startup_input/url.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::navigation";

bool matches_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The dot before the suffix is required: "mail.example.com" matches "example.com", while
  // "badexample.com" does not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> navigation_key(std::string_view text) { return gate::nav_allow::key(text); }

NavVerdict decide_navigation(std::string_view text, const NavContext& context) {
  auto url = startup_input::parse_absolute_url(text);
  if (!url) return NavVerdict::open_externally;
  // Comes before the scheme and host rules, so a registered notice page may be on any host. A
  // registry that cannot be used counts as not registered.
  if (auto key = navigation_key(text); key && context.gate_registered) {
    if (context.gate_registered(*key).value_or(false)) return NavVerdict::allow_gate_page;
  }
  // Schemes other than http and https stay in the web view; the host rules below concern web
  // addresses only.
  if (url->scheme != "http" && url->scheme != "https") return NavVerdict::allow_other_scheme;
  const std::string host = url->host.value_or(std::string());
  if (host == "localhost" || host.ends_with(".localhost")) return NavVerdict::allow_local_host;
  // Needs https: the same service host over plain http falls through to the browser.
  if (url->scheme == "https")
    for (const char* domain : context.service_domains)
      if (matches_domain(host, domain)) return NavVerdict::allow_service_page;
  return NavVerdict::open_externally;
}

void attach_main_navigation(const platform::AppHandle& app, std::string_view label) {
  platform::AppHandle::NavigationHooks hooks;
  hooks.decide = [](std::string_view text) {
    NavContext context{service_domains(),
                       [](const std::string& key) { return std::optional<bool>(gate::nav_allow::is_registered(key)); }};
    switch (decide_navigation(text, context)) {
      case NavVerdict::allow_gate_page:
        if (auto url = startup_input::parse_absolute_url(text))
          logging::debug(kTarget, "[GATE] 안내 HTML iframe 네비게이션 허용: {}", url->path);
        return true;
      case NavVerdict::allow_other_scheme:
      case NavVerdict::allow_local_host:
      case NavVerdict::allow_service_page:
        return true;
      case NavVerdict::open_externally:
        if (auto opened = open_url(text); !opened)
          logging::warn(kTarget, "[mail-link] 외부 브라우저 열기 실패: {}", opened.error());
        // The web view stays where it is even when the browser could not be started.
        return false;
    }
    // The switch covers each named verdict; this refuses a value outside them.
    return false;
  };
  hooks.page_load = [](std::string_view event, std::string_view text) {
    // Query and fragment may carry personal data: never logged.
    auto url = startup_input::parse_absolute_url(text);
    // Text that does not parse is not logged at all, since its query could not be cut off.
    if (!url) return;
    logging::info(kTarget, "[main_webview] page load {}: {}://{}{}", event, url->scheme, url->host.value_or(""),
                  url->path);
  };
  app.set_navigation_hooks(label, std::move(hooks));
}

}  // namespace brimlet::app
