#pragma once
// Message dialogs, answered headlessly by a policy: nobody is there to click, so the answer must be predictable
// and safe. BRIMLET_DIALOG_POLICY chooses it: "first" or "last" picks by position, any other text picks the button
// with that label (ASCII case ignored). Several answers separated by "|" answer the dialogs of the process in turn,
// the last one every dialog after it. Without the variable, or when nothing matches, the dialog answers like a
// user who cancels: the dialog's cancel button, else the button labelled Cancel or Quit, else the last button.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::platform {

struct DialogRequest {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // at least one
  std::optional<std::size_t> cancel_button;  // what dismissing the dialog (Escape) answers
};

class DialogPolicy {
 public:
  // The policy named by BRIMLET_DIALOG_POLICY.
  static DialogPolicy from_environment();
  explicit DialogPolicy(std::string policy) : policy_(std::move(policy)) {}

  // The index of the chosen button for the process's dialog number `turn` (from 0); 0 when the request has no
  // buttons.
  std::size_t choose(const DialogRequest& request, std::size_t turn = 0) const;

 private:
  std::string policy_;
};

// Shows the dialog (headless: logs it, answered as the process's next turn) and returns the chosen button's index.
std::size_t show_dialog(const DialogRequest& request);

}  // namespace brimlet::platform
