/*
 * Decides which folder downloads go to and what visible name a file gets there. The stored setting
 * is read first; a blocking job then tests that folder and, if it will not do, finds and creates
 * the desktop's own. Folders are compared in canonical form, so a link cannot hide that its target
 * lies in a hidden or configuration folder. A custom folder that fails the tests leads to a
 * fallback, and an error is returned only when the desktop's folder cannot be found or created.
 */
#include "commands/mail/download_dir.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

#include "commands/mail/attachment_files.h"
#include "data_root/data_root.h"
#include "logging/log.h"
#include "platform/environment.h"
#include "rt/blocking.h"
#include "settings/repo.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::download_dir";

// Text made only of white space gives an empty string, which the callers treat as no value.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// The folders of settings and program data, resolved where they exist.
std::vector<fs::path> configuration_dirs() {
  std::vector<fs::path> out;
  const auto home = platform::env_value("HOME");
  auto add = [&](std::string_view variable, std::string_view below_home) {
    std::optional<fs::path> dir;
    // A variable that is set but empty counts as unset and gives way to the folder below HOME.
    // With no HOME either, nothing is added.
    if (auto set = platform::env_value(std::string(variable).c_str()); set && !set->empty()) dir = fs::path(*set);
    else if (home) dir = fs::path(*home) / below_home;
    if (!dir) return;
    std::error_code ec;
    if (auto resolved = fs::canonical(*dir, ec); !ec) out.push_back(std::move(resolved));
  };
  add("XDG_CONFIG_HOME", ".config");
  add("XDG_DATA_HOME", ".local/share");
  add("XDG_STATE_HOME", ".local/state");
  if (auto data = data_root::get()) {
    std::error_code ec;
    if (auto resolved = fs::canonical(*data, ec); !ec) out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace

bool is_hidden_or_configuration_dir(const fs::path& resolved) {
  for (const auto& part : resolved) {
    const std::string& text = part.native();
    // A lone "." and ".." are not hidden names. /home/u/.ssh/keys is caught at its ".ssh" part,
    // wherever in the path that stands.
    if (text.size() > 1 && text.front() == '.' && text != "..") return true;
  }
  // Catches configuration folders without a dot in their path: with XDG_CONFIG_HOME=/srv/conf, the
  // folder /srv/conf itself is refused here.
  for (const auto& dir : configuration_dirs())
    if (starts_with_components(resolved, dir)) return true;
  return false;
}

// "..profile" becomes "profile", and "..." becomes the fallback, which is returned as given and so
// must not start with a dot itself.
std::string visible_download_name(std::string_view name, std::string_view fallback) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return std::string(name.empty() ? fallback : name);
}

bool is_usable_dir(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<fs::path, std::string> os_download_dir() {
  auto home = platform::env_value("HOME");
  if (!home) return std::unexpected(std::string("HOME is not set"));
  fs::path config = platform::env_value("XDG_CONFIG_HOME").value_or(*home + "/.config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  // A file that is missing or has no usable entry ends the loop without a return, which leads to
  // Downloads below HOME.
  while (std::getline(in, line)) {
    line = trim(line);
    if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    // 17 is the length of "XDG_DOWNLOAD_DIR=". From XDG_DOWNLOAD_DIR="$HOME/Files" this leaves the
    // quoted value, then $HOME/Files, and the cut of 6 leaves Files. The slash has to go too,
    // because joining a path with an absolute one would drop the home folder.
    std::string value = line.substr(17);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME/")) return fs::path(*home) / value.substr(6);
    if (value.starts_with('/')) return fs::path(value);
  }
  return fs::path(*home) / "Downloads";
}

asio::awaitable<std::expected<ResolvedDownloadDir, error::IpcError>> resolve_download_dir(db::pool::PoolHandle pool) {
  settings::SettingsRepo repo(std::move(pool));
  auto stored = co_await repo.get("device", "downloadDirectory");
  std::optional<std::string> custom;
  if (!stored) {
    logging::warn(kTarget, "[download_dir] 설정 읽기 실패 — 미설정으로 간주: {}", stored.error().message);
  } else if (*stored && (*stored)->is_string()) {
    std::string text = trim((*stored)->get<std::string>());
    if (!text.empty()) custom = std::move(text);
  }
  // The job owns a copy of the setting, as it runs away from this coroutine; stat, canonical and
  // folder creation can all block.
  auto work = [custom]() -> std::expected<ResolvedDownloadDir, error::IpcError> {
    if (custom && is_usable_dir(*custom)) {
      std::error_code ec;
      const fs::path resolved = fs::canonical(fs::path(*custom), ec);
      // The canonical form serves only the check; the path returned keeps the stored spelling.
      if (!ec && !is_hidden_or_configuration_dir(resolved)) return ResolvedDownloadDir{fs::path(*custom), custom, false};
      logging::warn(kTarget, "[download_dir] custom folder is hidden or holds settings, falling back to the OS "
                             "download folder");
    } else if (custom) {
      logging::warn(kTarget, "[download_dir] 사용자 지정 경로를 쓸 수 없어 OS 다운로드 폴더로 폴백");
    }
    auto os = os_download_dir();
    if (!os) return std::unexpected(error::IpcError::internal_with_detail("error.file.write_failed", os.error()));
    std::error_code ec;
    fs::create_directories(*os, ec);
    if (ec) return std::unexpected(error::IpcError::internal_with_detail("error.file.write_failed", ec.message()));
    // A stored /mnt/usb that is not there gives the desktop's folder, custom still /mnt/usb and
    // fell_back true. The setting is not erased, so it takes effect again once the folder is back.
    return ResolvedDownloadDir{*os, custom, custom.has_value()};
  };
  auto resolved = co_await rt::spawn_blocking(std::move(work));
  if (resolved) {
    logging::debug(kTarget, "[download_dir] resolved={} custom={} fell_back={}", resolved->path.string(),
                   resolved->custom.has_value(), resolved->fell_back);
  }
  co_return resolved;
}

}  // namespace brimlet::commands::mail
