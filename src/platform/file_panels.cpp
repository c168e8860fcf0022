/*
 * Answers file panels from a policy and a list file. Each panel first asks confirmed, then reads
 * the list through scripted_paths, and turns an empty list into the same empty optional as a
 * cancelled panel. The error side of the results is used just for paths that stay relative where
 * an absolute one is needed. The list is read again for each panel, so nothing is carried from one
 * to the next.
 */
#include "platform/file_panels.h"

#include <fstream>

#include "logging/log.h"
#include "platform/dialogs.h"
#include "platform/environment.h"

namespace brimlet::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::platform::file_panels";

// The action is button 0, so "first" or the action's own label confirms and "last" cancels. choose
// runs with its default turn 0: panels use the first answer of the policy and do not advance the
// dialogs' counter.
bool confirmed(const std::string& title, const std::string& action) {
  DialogRequest request{title, "", {action, "Cancel"}};
  return DialogPolicy::from_environment().choose(request) == 0;
}

std::vector<fs::path> scripted_paths() {
  std::vector<fs::path> out;
  auto list = env_value("BRIMLET_PANEL_PATHS");
  if (!list) return out;
  // A file that cannot be opened makes the first getline fail, which leaves the list empty.
  std::ifstream in(*list, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A list with CRLF line ends keeps the '\r' after getline, and it would become part of the
    // path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

std::expected<std::optional<std::vector<fs::path>>, std::string> show_open_panel() {
  if (!confirmed("Open", "Open")) return std::optional<std::vector<fs::path>>();
  auto paths = scripted_paths();
  logging::debug(kTarget, "[panel] open panel answered {} path(s)", paths.size());
  if (paths.empty()) return std::optional<std::vector<fs::path>>();
  return std::optional<std::vector<fs::path>>(std::move(paths));
}

std::expected<std::optional<fs::path>, std::string> show_open_panel_one(const PanelFilter& filter) {
  std::string extensions;
  for (const auto& e : filter.extensions) extensions += (extensions.empty() ? "" : ",") + e;
  logging::debug(kTarget, "[panel] open panel (one file, filter {}: {})", filter.name, extensions);
  if (!confirmed("Open", "Open")) return std::optional<fs::path>();
  auto paths = scripted_paths();
  if (paths.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(paths.front()));
}

std::expected<std::optional<fs::path>, std::string> show_save_panel(const std::optional<fs::path>& start_folder,
                                                                    const std::string& default_name) {
  if (!confirmed("Save " + default_name, "Save")) return std::optional<fs::path>();
  auto paths = scripted_paths();
  if (paths.empty()) return std::optional<fs::path>();
  fs::path chosen = paths.front();
  // "a.txt" with start folder "/x" becomes "/x/a.txt"; an absolute answer is kept. The check below
  // still fails when the start folder is absent or itself relative.
  if (chosen.is_relative() && start_folder) chosen = *start_folder / chosen;
  if (chosen.is_relative()) return std::unexpected(std::string("the save panel answered a relative path"));
  return std::optional<fs::path>(std::move(chosen));
}

std::expected<std::optional<fs::path>, std::string> show_folder_panel(const std::optional<fs::path>& start_folder) {
  if (!confirmed("Choose a folder", "Choose")) return std::optional<fs::path>();
  auto paths = scripted_paths();
  logging::debug(kTarget, "[panel] folder panel opened in {} answered {} path(s)",
                 start_folder ? start_folder->string() : std::string("(none)"), paths.size());
  if (paths.empty()) return std::optional<fs::path>();
  // Unlike the save panel, a relative answer is not joined to the start folder.
  if (paths.front().is_relative()) return std::unexpected(std::string("the folder panel answered a relative path"));
  return std::optional<fs::path>(paths.front());
}

}  // namespace brimlet::platform
