/*
 * Answers the page's open-panel call. The options are checked before a panel appears, the panel
 * runs on the blocking pool, and each chosen path is granted before its text goes back to the
 * page. A refused option or a panel failure ends the call with an error text, and a panel that
 * yields no choice answers null.
 */
#include "app/dialog_open.h"
#include "app/dialog_options.h"

#include "commands/mail/attachment_files.h"
#include "commands/mail/compose_grants.h"
#include "logging/log.h"
#include "platform/file_panels.h"
#include "rt/blocking.h"

namespace brimlet::app {
namespace {

namespace plugins = platform::plugins;
constexpr std::string_view kTarget = "brimlet_desktop_lib::dialog";

struct OpenOptions {
  bool multiple = false;
  platform::PanelFilter filter;
};

// The page's options object: "multiple" (boolean), "filters" (the first one's name and extensions narrow what a
// person is shown). A folder pick is not offered here.
std::expected<OpenOptions, std::string> read_options(const nlohmann::json& args) {
  OpenOptions out;
  auto given = dialog_options(args);
  if (!given) return std::unexpected(given.error());
  // Without options the defaults stand: a single pick and an empty filter.
  if (*given == nullptr) return out;
  const auto& options = **given;
  if (auto multiple = options.find("multiple"); multiple != options.end() && !multiple->is_null()) {
    if (!multiple->is_boolean()) return std::unexpected(std::string("invalid args `multiple`: expected a boolean"));
    out.multiple = multiple->get<bool>();
  }
  // Refused outright, because a file panel would answer something other than the folder the page
  // asked for. A `directory` that is false or not a boolean is passed over.
  if (auto directory = options.find("directory"); directory != options.end() && directory->is_boolean() &&
                                                   directory->get<bool>())
    return std::unexpected(plugins::unsupported_text("plugin:dialog|open directory"));
  // A `filters` that is no array, or an empty one, is passed over without an error, unlike a wrong
  // `multiple`.
  if (auto filters = options.find("filters");
      filters != options.end() && filters->is_array() && !filters->empty() && filters->front().is_object()) {
    const auto& first = filters->front();
    out.filter.name = first.value("name", std::string());
    if (auto extensions = first.find("extensions"); extensions != first.end() && extensions->is_array())
      for (const auto& e : *extensions)
        if (e.is_string()) out.filter.extensions.push_back(e.get<std::string>());
  }
  return out;
}

asio::awaitable<plugins::PluginOutcome> open_panel(plugins::PluginCall call) {
  auto options = read_options(call.args);
  if (!options) co_return std::unexpected(options.error());
  // Captures copies, since `options` is read again after the panel to pick the answer's shape.
  auto work = [multiple = options->multiple, filter = options->filter]()
      -> std::expected<std::optional<std::vector<std::filesystem::path>>, std::string> {
    if (multiple) return platform::show_open_panel();
    auto one = platform::show_open_panel_one(filter);
    if (!one) return std::unexpected(one.error());
    // No choice is an empty optional, kept apart from an error so that the page gets null and not
    // a failure.
    if (!*one) return std::optional<std::vector<std::filesystem::path>>();
    return std::optional<std::vector<std::filesystem::path>>(std::vector{**one});
  };
  auto chosen = co_await rt::spawn_blocking(std::move(work));
  if (!chosen) co_return std::unexpected(chosen.error());
  if (!*chosen) co_return nlohmann::json(nullptr);
  logging::debug(kTarget, "[dialog] open panel: {} file(s) chosen in window {}", (*chosen)->size(), call.window);
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& path : **chosen) {
    // The grant takes the path itself, not the text made from it for the page.
    commands::mail::grant_compose_paths(path);
    paths.push_back(commands::mail::lossy_path_text(path));
  }
  // A single pick answers a bare string, "/home/u/a.vcf", and a multiple pick an array, even for
  // one file: ["/home/u/a.vcf"].
  if (!options->multiple) co_return paths.front();
  co_return paths;
}

}  // namespace

void add_dialog_open_handler(plugins::PluginRouter& router) { router.add_async("plugin:dialog|open", open_panel); }

}  // namespace brimlet::app
