#pragma once
// The download folder: the device's chosen folder while it is usable, else the desktop's Downloads folder (from
// the XDG user-dirs file, else ~/Downloads), which is created when missing.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::mail {

struct ResolvedDownloadDir {
  std::filesystem::path path;
  std::optional<std::string> custom;
  bool fell_back = false;
};

// Non-empty, absolute, an existing folder (links followed).
bool is_usable_dir(const std::string& path);

// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." or absolute), else $HOME/Downloads.
std::expected<std::filesystem::path, std::string> os_download_dir();

// A resolved folder that no download may go to: one with a hidden folder on its path (~/.ssh, ~/.config/autostart),
// or one inside the configuration, data or state folders of the desktop (XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_STATE_HOME or their defaults) or the program's data root. Files put there are read as keys, start-up
// entries or settings, never as downloads.
bool is_hidden_or_configuration_dir(const std::filesystem::path& resolved);

// The name a file saved into the download folder takes: leading dots dropped, so a save never creates a hidden
// file there (a shell's start file, a key list); `fallback` when nothing is left.
std::string visible_download_name(std::string_view name, std::string_view fallback);

// The chosen folder is written only by the folder panel; a stored value that is unusable or lies in a hidden or
// configuration folder falls back to the OS download folder.
asio::awaitable<std::expected<ResolvedDownloadDir, error::IpcError>> resolve_download_dir(db::pool::PoolHandle pool);

}  // namespace brimlet::commands::mail
