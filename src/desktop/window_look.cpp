/*
 * Reads a window's saved theme and zoom from the device settings and puts them on the window
 * options or the open window. Both go through one reader that turns a failure into no value, then
 * through a pure check that accepts known values only. The theme goes into the options before the
 * window is built, while the zoom is set by label on a window that exists.
 */
#include "desktop/window_look.h"

#include <nlohmann/json.hpp>

#include <array>

#include "settings/repo.h"

namespace brimlet::desktop::window_look {
namespace {

// Factors are compared exactly, so a stored 0.67 matches and 0.670001 does not; a new zoom step
// has to be added here before it can be restored.
constexpr std::array<double, 9> kZoomFactors = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5};
constexpr platform::Rgba kLightBackground{255, 255, 255, 255};
constexpr platform::Rgba kDarkBackground{30, 33, 38, 255};

asio::awaitable<std::optional<nlohmann::json>> read_device(db::pool::PoolHandle pool, std::string key) {
  if (!pool) co_return std::nullopt;
  settings::SettingsRepo repo(std::move(pool));
  auto stored = co_await repo.get("device", std::move(key));
  if (!stored) co_return std::nullopt;
  co_return std::move(*stored);
}

}  // namespace

std::optional<platform::Theme> theme_from_setting(const std::optional<nlohmann::json>& value) {
  // The type is checked first because get_ref throws on a JSON value that is not a string.
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text == "light") return platform::Theme::light;
  if (text == "dark") return platform::Theme::dark;
  return std::nullopt;
}

asio::awaitable<std::optional<platform::Theme>> saved_window_theme(db::pool::PoolHandle pool) {
  auto value = co_await read_device(std::move(pool), "theme");
  co_return theme_from_setting(value);
}

void apply_window_theme(platform::AppHandle::WindowOptions& options, std::optional<platform::Theme> theme) {
  // Without a theme neither the theme nor the background is touched; with one, both are set
  // together so that they cannot disagree.
  if (!theme) return;
  options.theme = theme;
  options.background = *theme == platform::Theme::dark ? kDarkBackground : kLightBackground;
}

void apply_overlay_title_bar(platform::AppHandle::WindowOptions& options, double x, double y) {
  options.overlay_title_bar = platform::OverlayTitleBar{x, y};
}

std::optional<double> zoom_from_setting(const std::optional<nlohmann::json>& value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double factor = value->get<double>();
  // A factor of 1 needs no call on the window. An integer 1 in the JSON ends here too, since it is
  // converted to double first.
  if (factor == 1.0) return std::nullopt;
  for (double allowed : kZoomFactors)
    if (factor == allowed) return factor;
  return std::nullopt;
}

asio::awaitable<void> apply_saved_zoom(db::pool::PoolHandle pool, platform::AppHandle app, std::string label) {
  auto value = co_await read_device(std::move(pool), "zoomLevel");
  if (auto factor = zoom_from_setting(value)) (void)app.set_zoom(label, *factor);
}

}  // namespace brimlet::desktop::window_look
