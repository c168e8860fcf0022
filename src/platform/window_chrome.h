#pragma once
// What child windows of the app share: the window they attach to, their place on screen, their title language,
// the parent windows ignoring input while a modal child is open, and handing a link to the desktop's opener.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"
#include "window_title/lang.h"

namespace brimlet::platform::window_chrome {

using Lang = window_title::Lang;

// The text before the first "-" or "_", trimmed ("ko-KR" gives "ko").
std::string language_part(std::string_view locale);
// The sign-in windows' title in that language.
std::string sign_in_title(Lang lang);

// The settings window, else the main window, else none.
std::optional<std::string> app_parent_window(const AppHandle& app);
// Sets the position so that a window of this size sits centred on the app window; without one, or when its frame
// cannot be read, the window system centres it on the screen.
void center_on_app_window(AppHandle::WindowOptions& options, const AppHandle& app, double width, double height);

// The app windows ignore input while the guard lives; dropping it gives back their input to those it made inert
// (a window that failed, or that opened later, is not its to restore).
class InertParentContent {
 public:
  static InertParentContent apply_all(const AppHandle& app);
  static void restore_now(const AppHandle& app);
  InertParentContent(InertParentContent&& other) noexcept;
  InertParentContent& operator=(InertParentContent&& other) noexcept;
  InertParentContent(const InertParentContent&) = delete;
  InertParentContent& operator=(const InertParentContent&) = delete;
  ~InertParentContent();
  // The drop restores nothing (another modal child still needs the parents inert).
  void disarm() noexcept;
  // The windows it made inert, in order.
  const std::vector<std::string>& held() const noexcept { return held_; }

 private:
  explicit InertParentContent(AppHandle app) : app_(std::move(app)) {}
  void restore_held() noexcept;
  std::optional<AppHandle> app_;
  std::vector<std::string> held_;
};

// Hands the URL to the desktop's opener (set by the program at start; tests put a recorder there). Without one,
// nothing opens and the answer says so.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;
void set_url_opener(UrlOpener opener);
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace brimlet::platform::window_chrome
