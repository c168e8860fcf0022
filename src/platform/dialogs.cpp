/*
 * Picks a dialog's button from a policy text instead of a click. The text is split at "|", the
 * part for the dialog's turn is tried as a position word and then as a label, and buttons that
 * cancel are the fallback. show_dialog reads the variable afresh on each call and draws its turn
 * from one counter for the process; choose itself keeps no state.
 */
#include "platform/dialogs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "ascii/ascii.h"
#include "logging/log.h"

namespace brimlet::platform {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::platform::dialogs";

bool equals_ignoring_case(std::string_view a, std::string_view b) { return ascii::ieq(a, b); }

std::optional<std::size_t> find_label(const std::vector<std::string>& buttons, std::string_view label) {
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (equals_ignoring_case(buttons[i], label)) return i;
  return std::nullopt;
}

// The answer of one turn in "a|b|c"; the last answer holds for every later turn.
std::string_view answer_for_turn(std::string_view policy, std::size_t turn) {
  // For "ok|cancel", turn 0 gives "ok" and turn 1 gives "cancel"; turn 5 also gives "cancel",
  // since the loop stops where no bar is left. substr takes npos as "the rest".
  for (std::size_t i = 0;; ++i) {
    const auto bar = policy.find('|');
    if (bar == std::string_view::npos || i == turn) return policy.substr(0, bar);
    policy.remove_prefix(bar + 1);
  }
}

}  // namespace

DialogPolicy DialogPolicy::from_environment() {
  const char* value = std::getenv("BRIMLET_DIALOG_POLICY");
  return DialogPolicy(value != nullptr ? value : "cancel");
}

std::size_t DialogPolicy::choose(const DialogRequest& request, std::size_t turn) const {
  const auto& buttons = request.buttons;
  if (buttons.empty()) return 0;
  const std::string_view answer = answer_for_turn(policy_, turn);
  if (answer == "first") return 0;
  if (answer == "last") return buttons.size() - 1;
  if (!answer.empty() && answer != "cancel")
    if (auto i = find_label(buttons, answer)) return *i;
  // An index past the last button is ignored and the search by label goes on.
  if (request.cancel_button && *request.cancel_button < buttons.size()) return *request.cancel_button;
  if (auto i = find_label(buttons, "cancel")) return *i;
  if (auto i = find_label(buttons, "quit")) return *i;
  return buttons.size() - 1;
}

std::size_t show_dialog(const DialogRequest& request) {
  // Atomic, so that dialogs shown from several threads draw different turns.
  static std::atomic<std::size_t> turns{0};
  std::size_t chosen = DialogPolicy::from_environment().choose(request, turns++);
  logging::info(kTarget, "[dialog] {} — {} → {}", request.title, request.message,
                chosen < request.buttons.size() ? request.buttons[chosen] : std::string("(none)"));
  return chosen;
}

}  // namespace brimlet::platform
