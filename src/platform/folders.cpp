/*
 * Works out the program's folders from the XDG variables and creates folders with owner-only
 * access. The path functions touch no disk: each takes its base from xdg_base, which falls back to
 * a folder under HOME, and an error from there is passed on. Creation is separate and comes in two
 * strengths: ensure_dir repairs wide permissions, while ensure_private_dir refuses the folder.
 */
#include "platform/folders.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace brimlet::platform {
namespace {

constexpr const char* kAppDir = "brimlet";

// An XDG variable counts only when it holds an absolute path; a relative one is ignored as the base directory
// rules require.
std::optional<std::filesystem::path> xdg_var(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, since its first character is the terminator, so it counts
  // as unset.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::expected<std::filesystem::path, std::string> home() {
  if (auto h = xdg_var("HOME")) return *h;
  return std::unexpected(std::string("HOME is not set to an absolute path"));
}

// HOME is needed only when the variable gives no path, so a missing HOME is no error while the
// variable is set.
std::expected<std::filesystem::path, std::string> xdg_base(const char* name, const char* home_relative) {
  if (auto v = xdg_var(name)) return *v;
  auto h = home();
  if (!h) return std::unexpected(h.error());
  return *h / home_relative;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppDir;
}

std::expected<std::filesystem::path, std::string> app_cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / kAppDir;
}

std::expected<std::filesystem::path, std::string> log_dir() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / kAppDir / "logs";
}

std::expected<std::filesystem::path, std::string> crash_dir() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / kAppDir / "crashes";
}

std::expected<std::filesystem::path, std::string> config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

std::expected<std::filesystem::path, std::string> data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::expected<std::filesystem::path, std::string> runtime_dir() {
  if (auto v = xdg_var("XDG_RUNTIME_DIR")) return *v / kAppDir;
  // /tmp is shared by all users, so the user id in the name keeps their folders apart.
  return std::filesystem::path(fmt::format("/tmp/brimlet-{}", static_cast<unsigned>(::geteuid())));
}

std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message()));
  // The mode is given at creation, so the folder is at no moment open to others. EEXIST also
  // covers a file of that name, which is why the type is checked next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  (void)tighten_to_owner(dir);
  return {};
}

// stat follows a symlink, so the target is what gets checked and changed.
bool tighten_to_owner(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  // Keeps the owner's bits as they are and drops the rest: 0755 becomes 0700, and 0550 becomes
  // 0500.
  return ::chmod(dir.c_str(), st.st_mode & 0700) == 0;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  // lstat: a symlink planted by someone else must not redirect the socket elsewhere.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot inspect {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  // Another user who owns the folder could replace what is in it whatever its mode, so the owner
  // is checked as well as the permissions.
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user (uid {})", dir.string(), st.st_uid));
  // Nothing is tightened here: 0755 & 077 is 055, so such a folder is refused and its mode
  // reported.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is reachable by group or others (mode {:o})", dir.string(),
                                       st.st_mode & 07777));
  return {};
}

std::filesystem::path ipc_socket_path(const std::filesystem::path& runtime) { return runtime / "ipc.sock"; }

}  // namespace brimlet::platform
