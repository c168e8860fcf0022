#include "platform/login_item.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/desktop_entry.h"
#include "platform/folders.h"
#include "platform/installed_executable.h"

namespace brimlet::platform::login_item {
namespace {

std::atomic<bool> g_launched_at_login{false};

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> entry_path() {
  auto base = config_home();
  if (!base) return std::unexpected(base.error());
  return *base / "autostart" / std::string(kEntryFileName);
}

std::optional<std::string> entry_text(const std::filesystem::path& executable) {
  auto exec = desktop_entry::exec_line({executable.string(), std::string(kAutostartArgument)});
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brimlet\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status read_status(const std::filesystem::path& entry, const std::filesystem::path& executable) {
  Status status;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(entry, ec)) return status;
  auto keys = desktop_entry::read_main_group(read_small_file(entry));
  if (keys["Hidden"] == "true") return status;
  auto exec = keys.find("Exec");
  if (exec == keys.end()) return status;
  auto arguments = desktop_entry::parse_exec(exec->second);
  status.enabled = arguments && !arguments->empty() && arguments->front() == executable.string();
  return status;
}

std::expected<void, std::string> set_enabled(const std::filesystem::path& entry, const std::filesystem::path& executable,
                                             bool enabled) {
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(entry, ec);
    if (ec) return std::unexpected(entry.string() + ": " + ec.message());
    return {};
  }
  auto text = entry_text(executable);
  if (!text) return std::unexpected("the executable's path cannot be written into an autostart entry");
  return desktop_entry::write_atomically(entry, *text);
}

std::filesystem::path current_executable() { return installed_executable(); }

bool is_autostart_arguments(std::span<const std::string> args) {
  return args.size() >= 2 && std::find(args.begin() + 1, args.end(), kAutostartArgument) != args.end();
}

void remember_launch_arguments(std::span<const std::string> args) { g_launched_at_login = is_autostart_arguments(args); }

bool is_autostart_launch() { return g_launched_at_login.load(); }

}  // namespace brimlet::platform::login_item
