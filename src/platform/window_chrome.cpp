#include "platform/window_chrome.h"

#include <mutex>

#include "logging/log.h"

namespace brimlet::platform::window_chrome {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::window_chrome";
// The app windows, in the order their content is made inert.
constexpr std::string_view kParents[] = {"main", "settings"};
constexpr std::string_view kParentsByPreference[] = {"settings", "main"};

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}

UrlOpener& opener() {
  static UrlOpener o;
  return o;
}

}  // namespace

std::string language_part(std::string_view locale) {
  return std::string(trim(locale.substr(0, locale.find_first_of("-_"))));
}

std::string sign_in_title(Lang lang) {
  switch (lang) {
    case Lang::en: return "Brimlet Sign in";
    case Lang::ja: return "Brimlet ログイン";
    case Lang::ko: break;
  }
  return "Brimlet 로그인";
}

std::optional<std::string> app_parent_window(const AppHandle& app) {
  // A modal child belongs to the settings window while it is open: that is where the user is looking.
  for (auto label : kParentsByPreference)
    if (app.window(label)) return std::string(label);
  return std::nullopt;
}

void center_on_app_window(AppHandle::WindowOptions& options, const AppHandle& app, double width, double height) {
  options.width = width;
  options.height = height;
  auto parent = app_parent_window(app);
  auto geometry = parent ? app.outer_geometry(*parent) : std::expected<OuterGeometry, std::string>(std::unexpected(""));
  // Without a frame to centre on (no app window, a failed read, a frame never laid out) the window system centres
  // the window on the screen; the origin would put it in a corner.
  if (!geometry || !(geometry->scale_factor > 0)) {
    options.centered = true;
    return;
  }
  const double scale = geometry->scale_factor;
  options.centered = false;
  options.x = geometry->x / scale + (geometry->width / scale - width) * 0.5;
  options.y = geometry->y / scale + (geometry->height / scale - height) * 0.5;
}

InertParentContent InertParentContent::apply_all(const AppHandle& app) {
  InertParentContent guard(app);
  auto handle = app;
  for (auto label : kParents) {
    if (!handle.window(label)) continue;
    if (auto made = handle.set_inert(label, true); !made) {
      logging::warn(kTarget, "[window] 앱 창 콘텐츠 차단 실패({}) — 그대로 진행: {}", label, made.error());
      continue;
    }
    logging::debug(kTarget, "[window] 앱 창 콘텐츠 조작 차단: {}", label);
    guard.held_.emplace_back(label);
  }
  return guard;
}

void InertParentContent::restore_now(const AppHandle& app) {
  auto handle = app;
  for (auto label : kParents) {
    if (handle.window(label)) (void)handle.set_inert(label, false);
  }
}

InertParentContent::InertParentContent(InertParentContent&& other) noexcept
    : app_(std::move(other.app_)), held_(std::move(other.held_)) {
  other.app_.reset();
  other.held_.clear();
}

InertParentContent& InertParentContent::operator=(InertParentContent&& other) noexcept {
  if (this != &other) {
    restore_held();
    app_ = std::move(other.app_);
    held_ = std::move(other.held_);
    other.app_.reset();
    other.held_.clear();
  }
  return *this;
}

InertParentContent::~InertParentContent() { restore_held(); }

void InertParentContent::disarm() noexcept {
  app_.reset();
  held_.clear();
}

void InertParentContent::restore_held() noexcept {
  if (!app_) return;
  for (const auto& label : held_) {
    if (auto restored = app_->set_inert(label, false); !restored) {
      logging::warn(kTarget, "[window] 앱 창 콘텐츠 복원 실패: {} — {}", label, restored.error());
    } else {
      logging::debug(kTarget, "[window] 앱 창 콘텐츠 조작 복원: {}", label);
    }
  }
  held_.clear();
  app_.reset();
}

void set_url_opener(UrlOpener o) {
  std::lock_guard lock(opener_mutex());
  opener() = std::move(o);
}

std::expected<void, std::string> open_url(std::string_view url) {
  UrlOpener o;
  {
    std::lock_guard lock(opener_mutex());
    o = opener();
  }
  if (!o) return std::unexpected(std::string("no opener for links"));
  return o(url);
}

}  // namespace brimlet::platform::window_chrome
