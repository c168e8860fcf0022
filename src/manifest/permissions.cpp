/*
 * Turns a constant table of command groups into permission manifests, and turns a reference to one
 * of their identifiers into the command keys it allows. build_manifests gives each listed command
 * an allow and a deny permission, and stores the default members as text without resolving them.
 * expand_allowed hands the finished map to the recursive expand_into, which follows sets, crossing
 * into another manifest where a member is qualified, until it reaches single permissions. A wrong
 * name in the table therefore shows up only when an expansion reaches it and yields nothing.
 */
#include "manifest/permissions.h"

#include <algorithm>
#include <initializer_list>

namespace brimlet::manifest {
namespace {

// One table row. Its two lists spell names differently: commands use underscores, default_members
// use the hyphenated identifiers derived from them, so renaming a command means editing both.
struct ManifestSource {
  std::string_view key;
  // An empty list, as for "core", leaves a manifest that holds a default set and no permissions of
  // its own.
  std::initializer_list<std::string_view> commands;
  // Copied unchecked into the default set; the order here is also the order of the expanded keys.
  // A member that matches no permission or set makes the expansion of the whole set fail, and that
  // of any set that includes it.
  std::initializer_list<std::string_view> default_members;
};

// The framework's own version command, named after the framework.
constexpr std::string_view kFrameworkVersionCommand = "platform_version";

// Commands in byte order; default sets in their own member order.
const ManifestSource kSources[] = {
    {"core", {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
      "name", kFrameworkVersionCommand, "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
      "set_dock_visibility", "supports_multiple_windows", "version"},
     {"allow-version", "allow-name", "allow-platform-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
      "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
      "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
      "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
      "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
      "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
      "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
      "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
      "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
      "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
      "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
      "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
      "toggle_maximize", "unmaximize", "unminimize"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
      "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
      "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
      "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
      "allow-theme", "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
      "allow-internal-toggle-maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
    {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
    {"log", {"log"}, {"allow-log"}},
    {"notifications",
     {"batch", "cancel", "cancel_all", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "list_distributors", "notify", "permission_state",
      "register_action_types", "register_for_push_notifications", "register_listener", "remove_active", "remove_all",
      "remove_listener", "request_permission", "set_click_listener_active", "set_distributor", "set_token", "show",
      "unregister_for_push_notifications"},
     {"allow-is-permission-granted", "allow-request-permission", "allow-register-for-push-notifications",
      "allow-unregister-for-push-notifications", "allow-notify", "allow-register-action-types",
      "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-cancel-all", "allow-get-pending",
      "allow-remove-active", "allow-remove-all", "allow-get-active", "allow-check-permissions", "allow-show",
      "allow-batch", "allow-list-channels", "allow-delete-channel", "allow-create-channel",
      "allow-permission-state", "allow-set-click-listener-active", "allow-list-distributors",
      "allow-set-distributor", "allow-set-token"}},
    {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
    {"updater", {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    {"window-state", {"filename", "restore_state", "save_window_state"},
     {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
};

// Maps a command name to the form used in identifiers: "emit_to" becomes "emit-to". Hyphens
// already present stay, so two names that differ only in this character would give the same
// identifier.
std::string hyphenated(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// Puts the command in allowed or denied according to `allow` and leaves the other list empty.
// Identifier and command are separate arguments because they need not match: "allow-ask" carries
// "message".
Permission one_command(std::string identifier, std::string_view command, bool allow) {
  Permission permission{std::move(identifier), {}, {}};
  (allow ? permission.allowed : permission.denied).emplace_back(command);
  return permission;
}

// Appends to `commands` the keys that one identifier allows, and returns false as soon as a part
// of it cannot be resolved. On false, `commands` may already hold keys from earlier members, so
// the caller must drop it, as expand_allowed does. Repeated keys are kept.
bool expand_into(const ManifestMap& manifests, std::string_view manifest_key, std::string_view identifier,
                 std::vector<std::string>& commands, int depth) {
  // Bounds the recursion, so that sets which name each other end in failure rather than endless
  // calls. The outer call has depth 0, so depth 8 still runs and 9 fails. The built-in table needs
  // only depth 2: "core" default, then "core:event" default, then "allow-listen".
  if (depth > 8) return false;
  // The map compares std::string keys without a transparent comparator, so the view has to be
  // copied into a string for the lookup.
  auto manifest = manifests.find(std::string(manifest_key));
  if (manifest == manifests.end()) return false;
  const PermissionManifest& m = manifest->second;
  const PermissionSet* set = nullptr;
  if (identifier == "default" && m.default_set) set = &*m.default_set;
  // An entry in `sets` wins over default_set if it is also named "default". Since sets are tried
  // before permissions, a set also hides a permission of the same name.
  if (auto found = m.sets.find(std::string(identifier)); found != m.sets.end()) set = &found->second;
  if (set != nullptr) {
    for (const auto& member : set->members) {
      // A qualified member names another manifest: its key is everything before the last colon.
      auto colon = member.rfind(':');
      // An unqualified member stays in the current manifest. The cut is at the last colon because
      // keys contain colons themselves: "core:path:default" gives key "core:path" and identifier
      // "default", while a cut at the first would look for "path:default" in "core".
      bool ok = colon == std::string::npos
                    ? expand_into(manifests, manifest_key, member, commands, depth + 1)
                    : expand_into(manifests, std::string_view(member).substr(0, colon),
                                  std::string_view(member).substr(colon + 1), commands, depth + 1);
      // One unresolved member fails the entire set, so a partial list is not passed off as the
      // full one.
      if (!ok) return false;
    }
    return true;
  }
  auto permission = m.permissions.find(std::string(identifier));
  if (permission == m.permissions.end()) return false;
  // Only `allowed` is read, so "deny-emit" resolves successfully but adds no key, and it does not
  // remove a key that another member added. The key uses this level's manifest_key, so commands
  // reached through "core" are filed under their own group.
  for (const auto& command : permission->second.allowed) commands.push_back(command_key(manifest_key, command));
  return true;
}

}  // namespace

// Drops the five characters of "core:", so "core:app" with "version" gives "plugin:app|version".
// Plain "core" lacks the colon and, like "deep-link", is used whole. A group listed both with and
// without the prefix would share its keys.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  std::string_view group = manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

// Builds a fresh map from the table on each call. A new row in kSources is enough for a new group,
// unless one of its permissions stands for a differently named command, as in the dialog step.
ManifestMap build_manifests() {
  ManifestMap manifests;
  for (const auto& source : kSources) {
    PermissionManifest manifest;
    manifest.default_set = PermissionSet{"default", "", {source.default_members.begin(), source.default_members.end()}};
    for (auto command : source.commands) {
      const std::string name = hyphenated(command);
      // For "emit_to" this pair adds "allow-emit-to" and "deny-emit-to". emplace keeps an existing
      // entry, so if two commands gave the same identifier, the first would stand.
      manifest.permissions.emplace("allow-" + name, one_command("allow-" + name, command, true));
      manifest.permissions.emplace("deny-" + name, one_command("deny-" + name, command, false));
    }
    if (source.key == "dialog") {
      // Asking and confirming are kinds of message box: their permissions stand for the message command.
      for (std::string_view kind : {"ask", "confirm"}) {
        // Expanding "allow-ask" gives "plugin:dialog|message", the same key as "allow-message", so
        // the expanded list no longer shows which of them was granted.
        manifest.permissions.emplace("allow-" + std::string(kind), one_command("allow-" + std::string(kind), "message", true));
        manifest.permissions.emplace("deny-" + std::string(kind), one_command("deny-" + std::string(kind), "message", false));
      }
    }
    manifests.emplace(std::string(source.key), std::move(manifest));
  }
  return manifests;
}

// A reference that exists but allows nothing, such as a deny permission, gives an empty list and
// not nullopt. "core:event" with "default" gives the keys for listen, unlisten, emit and emit_to,
// in that order.
std::optional<std::vector<std::string>> expand_allowed(const ManifestMap& manifests, std::string_view manifest_key,
                                                       std::string_view identifier) {
  std::vector<std::string> commands;
  if (!expand_into(manifests, manifest_key, identifier, commands, 0)) return std::nullopt;
  return commands;
}

}  // namespace brimlet::manifest
