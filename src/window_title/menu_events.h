#pragma once
// What choosing one of the program's own menu items does. Everything goes to the main window's page, whichever
// window is in front; only quitting is handled here, through the quit handshake with the page.
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace brimlet::window_title {

struct MenuEffect {
  enum class Kind { emit_to_main, quit };
  Kind kind = Kind::emit_to_main;
  std::string event;                 // emit_to_main: the event's name
  std::optional<std::string> text;   // its payload: this JSON string, or null when absent
  bool raise_main = false;           // the main window is shown, unminimised and focused first
  friend bool operator==(const MenuEffect&, const MenuEffect&) = default;
};

// None for an id that is not one of ours.
std::optional<MenuEffect> menu_effect(std::string_view item_id);

// The application's menu handler: carries out menu_effect; a failed emit or window step is ignored.
void handle_menu_event(const platform::AppHandle& app, std::string_view item_id);

}  // namespace brimlet::window_title
