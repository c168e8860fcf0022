#pragma once
// The application's menu bar as the window system holds it: submenus of items that the program handles itself
// (an id, a text, an optional accelerator) and of the desktop's standard items (undo, copy, hide, minimise...),
// which the window system performs on its own. Headless: the installed bar is a record, and a test chooses an
// item by its id as a user would click it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::platform {

class AppHandle;

namespace menu {

// The desktop's standard items; each has its usual shortcut, which the window system supplies.
enum class Standard {
  about, hide, hide_others, show_all, undo, redo, cut, copy, paste, select_all, minimize, maximize, fullscreen,
  close_window, bring_all_to_front
};
std::string_view standard_name(Standard standard) noexcept;

struct Item {
  enum class Kind { custom, standard, separator };
  Kind kind = Kind::separator;
  std::string id;                          // custom items only
  std::optional<Standard> standard;        // standard items only
  std::string text;                        // empty for a separator
  std::optional<std::string> accelerator;  // custom items only, e.g. "CmdOrCtrl+Q"
  friend bool operator==(const Item&, const Item&) = default;
};

struct Submenu {
  std::string title;
  std::vector<Item> items;
  friend bool operator==(const Submenu&, const Submenu&) = default;
};

struct MenuBar {
  std::vector<Submenu> submenus;
  friend bool operator==(const MenuBar&, const MenuBar&) = default;
};

// Making one piece through the window system; each fails with the window system's error (tests:
// WindowOperation::menu_item). A custom item needs an id and a text; an accelerator is modifiers ("CmdOrCtrl",
// "Cmd", "Ctrl", "Alt", "Shift", "Super") and one key, joined by '+'.
std::expected<Item, std::string> custom_item(const AppHandle& app, std::string_view id, std::string_view text,
                                             std::optional<std::string_view> accelerator);
std::expected<Item, std::string> standard_item(const AppHandle& app, Standard standard, std::string_view text);
std::expected<Item, std::string> separator(const AppHandle& app);
std::expected<Submenu, std::string> submenu(const AppHandle& app, std::string_view title, std::vector<Item> items);

// One line per submenu and item, in order: "[title]", "  custom <id> <accelerator or -> <text>",
// "  standard <name> <text>", "  ---".
std::string describe(const MenuBar& bar);

}  // namespace menu
}  // namespace brimlet::platform
