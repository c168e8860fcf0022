#include "app/dialog_save.h"
#include "app/dialog_options.h"

#include "commands/mail/attachment_files.h"
#include "commands/mail/compose_grants.h"
#include "logging/log.h"
#include "platform/file_panels.h"
#include "rt/blocking.h"

namespace brimlet::app {
namespace {

namespace fs = std::filesystem;
namespace plugins = platform::plugins;
constexpr std::string_view kSaveTarget = "brimlet_desktop_lib::dialog";

struct SaveOptions {
  std::optional<fs::path> start_folder;
  std::string default_name;
};

// The page's options object: "defaultPath" names the file offered and, when it holds a folder, where the panel
// opens (a bare name the user keeps is then taken there). Filters and the title only change what a person is shown.
std::expected<SaveOptions, std::string> read_save_options(const nlohmann::json& args) {
  SaveOptions out;
  auto options = dialog_options(args);
  if (!options) return std::unexpected(options.error());
  if (*options == nullptr) return out;
  const auto given = (*options)->find("defaultPath");
  if (given == (*options)->end() || given->is_null()) return out;
  if (!given->is_string()) return std::unexpected(std::string("invalid args `defaultPath`: expected a string"));
  const fs::path path(given->get<std::string>());
  out.default_name = path.filename().string();
  if (path.is_absolute()) out.start_folder = path.parent_path();
  return out;
}

asio::awaitable<plugins::PluginOutcome> save_panel(plugins::PluginCall call) {
  auto options = read_save_options(call.args);
  if (!options) co_return std::unexpected(options.error());
  auto work = [options = std::move(*options)] {
    return platform::show_save_panel(options.start_folder, options.default_name);
  };
  auto chosen = co_await rt::spawn_blocking(std::move(work));
  if (!chosen) co_return std::unexpected(chosen.error());
  if (!*chosen) co_return nlohmann::json(nullptr);
  logging::debug(kSaveTarget, "[dialog] save panel: a path chosen in window {}", call.window);
  commands::mail::grant_save_path(**chosen);
  co_return nlohmann::json(commands::mail::lossy_path_text(**chosen));
}

}  // namespace

void add_dialog_save_handler(plugins::PluginRouter& router) { router.add_async("plugin:dialog|save", save_panel); }

}  // namespace brimlet::app
