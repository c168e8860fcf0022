#include "platform/plugins/builtin.h"

#include <cmath>

#include "logging/excerpt.h"
#include "logging/log.h"

namespace brimlet::platform::plugins {
namespace {

// The page's log lines carry this target, apart from the core's own.
constexpr std::string_view kWebviewTarget = "webview";

std::optional<logging::Level> page_level(const nlohmann::json& level) {
  // The page's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
  if (!level.is_number_integer()) return std::nullopt;
  switch (level.get<int>()) {
    case 1: return logging::Level::trace;
    case 2: return logging::Level::debug;
    case 3: return logging::Level::info;
    case 4: return logging::Level::warn;
    case 5: return logging::Level::error;
    default: return std::nullopt;
  }
}

// The window a query is about: the one it names, else the caller's.
std::expected<WindowRecord, std::string> queried_window(const AppHandle& app, const PluginCall& call) {
  std::string label = call.window;
  if (call.args.is_object()) {
    if (auto named = call.args.find("label"); named != call.args.end()) {
      if (!named->is_string()) return std::unexpected(std::string("invalid args `label`: expected a string"));
      label = named->get<std::string>();
    }
  }
  auto record = app.window(label);
  if (!record) return std::unexpected("window not found: " + logging::excerpt(label));
  return *record;
}

nlohmann::json physical_size(double width, double height, double scale) {
  return {{"width", static_cast<std::uint32_t>(std::lround(width * scale))},
          {"height", static_cast<std::uint32_t>(std::lround(height * scale))}};
}

void add_window_query(PluginRouter& router, AppHandle app, const char* command,
                      std::function<nlohmann::json(const AppHandle&, const WindowRecord&)> answer) {
  router.add(std::string("plugin:window|") + command,
             [app, answer = std::move(answer)](const PluginCall& call) -> PluginOutcome {
               auto record = queried_window(app, call);
               if (!record) return std::unexpected(record.error());
               return answer(app, *record);
             });
}

}  // namespace

void add_builtin_handlers(PluginRouter& router, const manifest::AppContext& context, AppHandle app) {
  const std::string name = context.package.name;
  const std::string version = context.package.version_text;
  const std::string identifier = context.config.identifier;
  router.add("plugin:app|name", [name](const PluginCall&) -> PluginOutcome { return nlohmann::json(name); });
  router.add("plugin:app|version", [version](const PluginCall&) -> PluginOutcome { return nlohmann::json(version); });
  router.add("plugin:app|identifier",
             [identifier](const PluginCall&) -> PluginOutcome { return nlohmann::json(identifier); });

  router.add("plugin:log|log", [](const PluginCall& call) -> PluginOutcome {
    if (!call.args.is_object()) return std::unexpected(std::string("invalid args: expected an object"));
    auto level = page_level(call.args.value("level", nlohmann::json()));
    auto message = call.args.find("message");
    if (!level) return std::unexpected(std::string("invalid args `level`: expected 1 to 5"));
    if (message == call.args.end() || !message->is_string())
      return std::unexpected(std::string("invalid args `message`: expected a string"));
    logging::write(*level, kWebviewTarget, message->get<std::string>());
    return nlohmann::json(nullptr);
  });

  add_window_query(router, app, "title", [](const AppHandle&, const WindowRecord& w) { return nlohmann::json(w.title); });
  add_window_query(router, app, "inner_size", [](const AppHandle&, const WindowRecord& w) {
    return physical_size(w.width, w.height, w.scale_factor);
  });
  router.add("plugin:window|outer_size", [app](const PluginCall& call) -> PluginOutcome {
    auto record = queried_window(app, call);
    if (!record) return std::unexpected(record.error());
    // Headless windows have no frame: the outside is what the window system reports of the window.
    auto geometry = app.outer_geometry(record->label);
    if (!geometry) return std::unexpected(geometry.error());
    return physical_size(geometry->width, geometry->height, 1);
  });
  add_window_query(router, app, "scale_factor",
                   [](const AppHandle&, const WindowRecord& w) { return nlohmann::json(w.scale_factor); });
  add_window_query(router, app, "is_visible",
                   [](const AppHandle&, const WindowRecord& w) { return nlohmann::json(w.visible); });
  add_window_query(router, app, "is_focused",
                   [](const AppHandle&, const WindowRecord& w) { return nlohmann::json(w.focused); });
  add_window_query(router, app, "theme", [](const AppHandle&, const WindowRecord& w) {
    // A window without a theme of its own follows the desktop, which headless is light.
    return nlohmann::json(w.theme == Theme::dark ? "dark" : "light");
  });
}

}  // namespace brimlet::platform::plugins
