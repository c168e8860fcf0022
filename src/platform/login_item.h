#pragma once
// Starting with the desktop session: an XDG autostart entry that runs this executable with "--autostart". The
// program keeps no record of its own; the entry on disk is the truth, read afresh every time.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimlet::platform::login_item {

inline constexpr std::string_view kEntryFileName = "com.brimlet.desktop.desktop";
inline constexpr std::string_view kAutostartArgument = "--autostart";

struct Status {
  bool supported = true;
  bool enabled = false;
  bool requires_approval = false;  // the desktop never holds an entry back for approval
};

// $XDG_CONFIG_HOME/autostart/com.brimlet.desktop.desktop.
std::expected<std::filesystem::path, std::string> entry_path();

// The entry that starts `executable` with "--autostart"; nullopt when the path cannot be carried by an entry.
std::optional<std::string> entry_text(const std::filesystem::path& executable);

// Enabled when the entry exists, its Exec names `executable` and it is not Hidden=true.
Status read_status(const std::filesystem::path& entry, const std::filesystem::path& executable);

// Writes the entry whole (temporary name, then rename) or removes it; a missing entry is already removed.
std::expected<void, std::string> set_enabled(const std::filesystem::path& entry, const std::filesystem::path& executable,
                                             bool enabled);

// The path this program was started from (see installed_executable): an entry keeps naming it after an update.
std::filesystem::path current_executable();

// "--autostart" anywhere after the first argument.
bool is_autostart_arguments(std::span<const std::string> args);
// The process-wide answer, kept from the arguments the process entry hands over once.
void remember_launch_arguments(std::span<const std::string> args);
bool is_autostart_launch();

}  // namespace brimlet::platform::login_item
