/*
 * Builds the pieces of a menu bar as plain values and renders a finished bar as text. The makers
 * first ask the app handle whether making a menu item fails, and return that error before they
 * look at their own arguments. Nothing is stored here: the caller gathers items into submenus and
 * submenus into a MenuBar, which describe walks in order.
 */
#include "platform/app_menu.h"

#include <fmt/core.h>

#include <array>

#include "platform/app_handle.h"

namespace brimlet::platform::menu {
namespace {

std::optional<std::string> menu_failure(const AppHandle& app) { return app.failure_of(WindowOperation::menu_item); }

bool is_modifier(std::string_view part) {
  constexpr std::array<std::string_view, 7> kModifiers = {"CmdOrCtrl", "CommandOrControl", "Cmd", "Ctrl",
                                                          "Alt",       "Shift",            "Super"};
  for (auto m : kModifiers)
    if (part == m) return true;
  return false;
}

// Modifiers, then one key: a single printable character or a named key of letters and digits ("F5", "Enter").
bool is_accelerator(std::string_view text) {
  if (text.empty()) return false;
  // The key may itself be '+' or '-' ("CmdOrCtrl+-"), so the last part is cut off first.
  std::size_t key_start = text.size() - 1;
  while (key_start > 0 && text[key_start - 1] != '+') --key_start;
  // For "Ctrl+F5" the scan stops at index 5 and the key is "F5"; for "Ctrl++" it stops at the last
  // '+', which is then the key. "Ctrl+" has no '+' before its last character, so the whole text
  // becomes the key and its '+' fails the letters-and-digits test.
  const std::string_view key = text.substr(key_start);
  if (key.size() > 1) {
    for (char c : key)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  } else if (static_cast<unsigned char>(key[0]) <= 0x20 || static_cast<unsigned char>(key[0]) >= 0x7F) {
    return false;
  }
  // What is left is empty or ends in '+', because the scan stopped there. A key alone, such as
  // "F5", therefore passes.
  std::string_view modifiers = text.substr(0, key_start);
  while (!modifiers.empty()) {
    const auto plus = modifiers.find('+');
    if (plus == std::string_view::npos) return false;  // every modifier is followed by '+'
    if (!is_modifier(modifiers.substr(0, plus))) return false;
    modifiers.remove_prefix(plus + 1);
  }
  return true;
}

}  // namespace

std::string_view standard_name(Standard standard) noexcept {
  switch (standard) {
    case Standard::about: return "about";
    case Standard::hide: return "hide";
    case Standard::hide_others: return "hide_others";
    case Standard::show_all: return "show_all";
    case Standard::undo: return "undo";
    case Standard::redo: return "redo";
    case Standard::cut: return "cut";
    case Standard::copy: return "copy";
    case Standard::paste: return "paste";
    case Standard::select_all: return "select_all";
    case Standard::minimize: return "minimize";
    case Standard::maximize: return "maximize";
    case Standard::fullscreen: return "fullscreen";
    case Standard::close_window: return "close_window";
    // Leaves the switch for the return below it, so that a value outside the enumerators also gets
    // a name.
    case Standard::bring_all_to_front: break;
  }
  return "bring_all_to_front";
}

std::expected<Item, std::string> custom_item(const AppHandle& app, std::string_view id, std::string_view text,
                                             std::optional<std::string_view> accelerator) {
  if (auto failed = menu_failure(app)) return std::unexpected(*failed);
  if (id.empty()) return std::unexpected(std::string("a menu item needs an id"));
  // Checked after the id, since this message quotes it.
  if (text.empty()) return std::unexpected(fmt::format("menu item `{}` needs a text", id));
  // Leaving the accelerator out is fine, but one that is present and empty is refused, as
  // is_accelerator rejects empty text.
  if (accelerator && !is_accelerator(*accelerator))
    return std::unexpected(fmt::format("menu item `{}`: not an accelerator: {}", id, *accelerator));
  Item item;
  item.kind = Item::Kind::custom;
  item.id = std::string(id);
  item.text = std::string(text);
  if (accelerator) item.accelerator = std::string(*accelerator);
  return item;
}

std::expected<Item, std::string> standard_item(const AppHandle& app, Standard standard, std::string_view text) {
  if (auto failed = menu_failure(app)) return std::unexpected(*failed);
  Item item;
  item.kind = Item::Kind::standard;
  // describe dereferences this field for each item of the standard kind, so such an item must have
  // it set.
  item.standard = standard;
  item.text = std::string(text);
  return item;
}

std::expected<Item, std::string> separator(const AppHandle& app) {
  if (auto failed = menu_failure(app)) return std::unexpected(*failed);
  return Item{};
}

std::expected<Submenu, std::string> submenu(const AppHandle& app, std::string_view title, std::vector<Item> items) {
  if (auto failed = menu_failure(app)) return std::unexpected(*failed);
  return Submenu{std::string(title), std::move(items)};
}

std::string describe(const MenuBar& bar) {
  std::string text;
  for (const auto& sub : bar.submenus) {
    text += fmt::format("[{}]\n", sub.title);
    for (const auto& item : sub.items) {
      switch (item.kind) {
        case Item::Kind::custom:
          // An item "quit" with "CmdOrCtrl+Q" and the text "Quit" gives "  custom quit CmdOrCtrl+Q
          // Quit"; without an accelerator a "-" holds its place.
          text += fmt::format("  custom {} {} {}\n", item.id, item.accelerator.value_or("-"), item.text);
          break;
        case Item::Kind::standard:
          text += fmt::format("  standard {} {}\n", standard_name(*item.standard), item.text);
          break;
        case Item::Kind::separator: text += "  ---\n"; break;
      }
    }
  }
  return text;
}

}  // namespace brimlet::platform::menu
