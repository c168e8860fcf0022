#pragma once
// The quit handshake: the web UI in the main window is asked to wind the application down ("app:exit_requested"),
// acknowledges, saves and ends the process itself; when it does not acknowledge within 2 s a watchdog quits
// without it.
#include <cstdint>
#include <string_view>

#include "app_exit/seams.h"
#include "platform/app_handle.h"

namespace brimlet::app_exit {

// Starts one quit request ("menu": the app menu's Quit; "guard": an exit request the gate held back).
void request_quit(const platform::AppHandle& app, std::string_view source);

// The main window acknowledged request `seq` (and every earlier one).
void ack_exit_requested(std::uint64_t seq);

// A forced quit's checkpoint: true when the main window has acknowledged `seq` meanwhile, in which case the exit is
// handed back to it.
bool yield_to_late_ack(std::uint64_t seq, std::string_view stage);

// The forced-quit notice in a language: {title, body}.
struct Notice {
  std::string title;
  std::string body;
};
Notice force_quit_notice(Lang lang, std::string_view display_name);

}  // namespace brimlet::app_exit
