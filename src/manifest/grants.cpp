/*
 * Decides which framework and plugin commands a page may call. The granted keys are a fixed list,
 * already resolved, from which the table is built with one identical entry per key. A check then
 * looks for the key among the denials, next among the grants, and last matches the window and the
 * page's origin against the key's entries. Whatever is not listed is refused.
 */
#include "manifest/grants.h"

#include <fnmatch.h>

#include <array>

namespace brimlet::manifest {
namespace {

// The web UI's grants, in byte order: what the capability's references resolve to in the manifests.
constexpr std::string_view kGrantedKeys[] = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|platform_version",
    "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|open", "plugin:dialog|save",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:log|log",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:notifications|check_permissions", "plugin:notifications|get_active",
    "plugin:notifications|is_permission_granted", "plugin:notifications|notify",
    "plugin:notifications|register_action_types", "plugin:notifications|register_listener",
    "plugin:notifications|remove_active", "plugin:notifications|remove_listener",
    "plugin:notifications|request_permission", "plugin:notifications|set_click_listener_active",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|print",
    "plugin:webview|set_webview_zoom", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|close",
    "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|destroy",
    "plugin:window|get_all_windows", "plugin:window|hide", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|set_focus", "plugin:window|set_theme", "plugin:window|set_title",
    "plugin:window|show", "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
};

// The references by name, such as "dialog" with "allow-open" beside the key "plugin:dialog|open".
// Neither the table nor the check reads this list: a permission added here takes effect only once
// its keys stand in kGrantedKeys too, and one removed here stays granted until they are gone
// there.
constexpr CapabilityReference kCapability[] = {
    {"core", "default"},
    {"core:webview", "allow-print"},
    {"core:webview", "allow-set-webview-zoom"},
    {"core:window", "allow-close"},
    {"core:window", "allow-destroy"},
    {"core:window", "allow-hide"},
    {"core:window", "allow-set-focus"},
    {"core:window", "allow-set-theme"},
    {"core:window", "allow-set-title"},
    {"core:window", "allow-show"},
    {"core:window", "allow-start-dragging"},
    {"dialog", "allow-open"},
    {"dialog", "allow-save"},
    {"log", "default"},
    {"notifications", "allow-check-permissions"},
    {"notifications", "allow-get-active"},
    {"notifications", "allow-is-permission-granted"},
    {"notifications", "allow-notify"},
    {"notifications", "allow-register-action-types"},
    {"notifications", "allow-register-listener"},
    {"notifications", "allow-remove-active"},
    {"notifications", "allow-remove-listener"},
    {"notifications", "allow-request-permission"},
    {"notifications", "allow-set-click-listener-active"},
    {"process", "allow-restart"},
    {"updater", "default"},
};

}  // namespace

// The view covers a constant array, so it stays valid for the whole run.
std::span<const CapabilityReference> capability_references() { return kCapability; }

// Fills only the allowed side; the denied map stays empty and application_commands_checked keeps
// its default of false.
GrantTable build_grant_table() {
  GrantTable table;
  // The entry reads: local content only, every window label, no webview. A key listed twice would
  // be kept once, since emplace leaves an existing key alone.
  for (auto key : kGrantedKeys)
    table.allowed.emplace(std::string(key), std::vector<GrantEntry>{GrantEntry{true, {"*"}, {}}});
  return table;
}

// With the built table, "plugin:log|log" from window "main" is granted to own content, because "*"
// matches the label. The same call from other content is refused, as the key's only entry is
// local. A key outside the list, such as "plugin:log|other", is refused for everyone.
bool grants(const GrantTable& table, std::string_view key, std::string_view window, bool own_content) {
  // A denial goes before any grant, and the key's presence alone is enough: the windows and
  // local_only of a denied entry are not looked at, so a denial cannot be limited to one window.
  if (table.denied.contains(std::string(key))) return false;
  // Keys match whole and by exact bytes; patterns apply to window labels only.
  auto found = table.allowed.find(std::string(key));
  if (found == table.allowed.end()) return false;
  // fnmatch needs a terminated string, which a string_view does not promise.
  const std::string label(window);
  // One fitting entry is enough, so a further entry can only widen a grant. The webviews of an
  // entry play no part here.
  for (const auto& entry : found->second) {
    if (entry.local_only && !own_content) continue;
    // fnmatch returns 0 on a match, and an error counts as no match. A pattern "mail-*" would fit
    // "mail-2" but not "main"; an entry without patterns grants nothing.
    for (const auto& pattern : entry.windows)
      if (::fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace brimlet::manifest
