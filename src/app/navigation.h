#pragma once
// The main window's navigation policy: its web view stays on the application's own pages, the local asset hosts,
// the service's https pages and the notice pages the start gate registered; any other web address opens in the
// user's browser instead.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace brimlet::app {

enum class NavVerdict { allow_gate_page, allow_other_scheme, allow_local_host, allow_service_page, open_externally };

struct NavContext {
  std::span<const char* const> service_domains;
  // Membership in the start gate's registry of notice-page keys; nullopt when the registry cannot be used.
  std::function<std::optional<bool>(const std::string& key)> gate_registered;
};

// The rules in order; the first that applies decides. Pure: the caller acts on the verdict.
NavVerdict decide_navigation(std::string_view url, const NavContext& context);

// A URL's navigation key: scheme "://" lower-case host and path (no port, query or fragment); none without a host.
std::optional<std::string> navigation_key(std::string_view url);

// Attaches the policy and the page-load log to the window `label`.
void attach_main_navigation(const platform::AppHandle& app, std::string_view label);

}  // namespace brimlet::app
