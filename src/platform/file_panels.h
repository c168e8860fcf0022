#pragma once
// The native open and save panels, headless. Nobody is there to choose, so the answer is scripted: the panel's
// buttons go through the dialog policy (BRIMLET_DIALOG_POLICY; by default it cancels), and a confirmed panel
// answers the paths listed, one per line, in the file that BRIMLET_PANEL_PATHS names. Lines are taken as bytes:
// a chosen path need not be UTF-8. A confirmed panel without a readable, non-empty list answers as cancelled.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::platform {

// Several files, in the list's order; nothing when cancelled.
std::expected<std::optional<std::vector<std::filesystem::path>>, std::string> show_open_panel();

// A file-type filter as the panel offers it: a name and the extensions it shows (without the dot).
struct PanelFilter {
  std::string name;
  std::vector<std::string> extensions;
};
// One file: the list's first line. The filter only narrows what a person is shown; callers still check the
// answer's extension. Nothing when cancelled.
std::expected<std::optional<std::filesystem::path>, std::string> show_open_panel_one(const PanelFilter& filter);

// The list's first line; a bare name is taken inside `start_folder` (the folder the panel opened in), as when the
// user only types a name. Nothing when cancelled.
std::expected<std::optional<std::filesystem::path>, std::string> show_save_panel(
    const std::optional<std::filesystem::path>& start_folder, const std::string& default_name);

// One folder: the list's first line, absolute; nothing when cancelled.
std::expected<std::optional<std::filesystem::path>, std::string> show_folder_panel(
    const std::optional<std::filesystem::path>& start_folder);

}  // namespace brimlet::platform
