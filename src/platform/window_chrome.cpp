#include "platform/window_chrome.h"

#include <mutex>

namespace brimlet::platform::window_chrome {
namespace {

constexpr std::string_view kParents[] = {"main", "settings"};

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

void set_parents_inert(const AppHandle& app, bool inert) {
  auto handle = app;
  for (auto label : kParents) (void)handle.set_inert(label, inert);
}

}  // namespace

std::string language_part(std::string_view locale) {
  return std::string(trim(locale.substr(0, locale.find_first_of("-_"))));
}

Lang lang_from_locale(std::string_view locale) {
  const auto part = language_part(locale);
  if (part == "en") return Lang::english;
  if (part == "ja") return Lang::japanese;
  return Lang::korean;
}

std::string sign_in_title(Lang lang) {
  switch (lang) {
    case Lang::english: return "Brimlet Sign in";
    case Lang::japanese: return "Brimlet ログイン";
    case Lang::korean: break;
  }
  return "Brimlet 로그인";
}

std::optional<std::string> app_parent_window(const AppHandle& app) {
  for (auto label : kParents)
    if (app.window(label)) return std::string(label);
  return std::nullopt;
}

void center_on_app_window(AppHandle::WindowOptions& options, const AppHandle& app, double width, double height) {
  options.width = width;
  options.height = height;
  options.x = 0;
  options.y = 0;
  if (auto parent = app_parent_window(app)) {
    if (auto w = app.window(*parent)) {
      options.x = w->x + (w->width - width) / 2;
      options.y = w->y + (w->height - height) / 2;
    }
  }
}

InertParentContent InertParentContent::apply_all(const AppHandle& app) {
  set_parents_inert(app, true);
  return InertParentContent(app);
}

void InertParentContent::restore_now(const AppHandle& app) { set_parents_inert(app, false); }

InertParentContent::InertParentContent(InertParentContent&& other) noexcept : app_(std::move(other.app_)) {
  other.app_.reset();
}

InertParentContent& InertParentContent::operator=(InertParentContent&& other) noexcept {
  if (this != &other) {
    if (app_) restore_now(*app_);
    app_ = std::move(other.app_);
    other.app_.reset();
  }
  return *this;
}

InertParentContent::~InertParentContent() {
  if (app_) restore_now(*app_);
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
