#pragma once
// The program's folders, from the XDG base directories: application data, logs and the private runtime folder
// that holds the IPC socket.
#include <expected>
#include <filesystem>
#include <string>

namespace brimlet::platform {

// $XDG_DATA_HOME/brimlet, default ~/.local/share/brimlet. Not created here.
std::expected<std::filesystem::path, std::string> app_data_dir();

// $XDG_CACHE_HOME/brimlet, default ~/.cache/brimlet. Not created here.
std::expected<std::filesystem::path, std::string> app_cache_dir();

// $XDG_STATE_HOME/brimlet/logs, default ~/.local/state/brimlet/logs. Not created here.
std::expected<std::filesystem::path, std::string> log_dir();

// $XDG_STATE_HOME/brimlet/crashes: records of fatal signals waiting for the next start. Not created here.
std::expected<std::filesystem::path, std::string> crash_dir();

// $XDG_CONFIG_HOME, default ~/.config: the desktop's own configuration (autostart entries).
std::expected<std::filesystem::path, std::string> config_home();

// $XDG_DATA_HOME, default ~/.local/share: where the desktop looks for application entries.
std::expected<std::filesystem::path, std::string> data_home();

// $XDG_RUNTIME_DIR/brimlet, fallback /tmp/brimlet-<uid>. Not created here.
std::expected<std::filesystem::path, std::string> runtime_dir();

// Creates the folder (and its parents) if needed; the last component is made 0700, and an existing one of this
// user that the group or others can reach is tightened to 0700.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);

// Takes the group's and others' access away from a folder of this user (mail, keys and the database live in it).
// A folder of another user, or one that cannot be read, is left as it is; false then.
bool tighten_to_owner(const std::filesystem::path& dir);

// Creates the folder 0700 if needed and refuses one that is not a real folder owned by this user or that the
// group or others can reach: anything placed there (the socket) must be reachable by this user alone.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// The socket of the running instance inside the runtime folder.
std::filesystem::path ipc_socket_path(const std::filesystem::path& runtime);

}  // namespace brimlet::platform
