#pragma once
// The download folder: the device's chosen folder while it is usable, else the desktop's Downloads folder (from
// the XDG user-dirs file, else ~/Downloads), which is created when missing.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

asio::awaitable<std::expected<ResolvedDownloadDir, error::IpcError>> resolve_download_dir(db::pool::PoolHandle pool);

}  // namespace brimlet::commands::mail
