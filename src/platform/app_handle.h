#pragma once
// The application handle: windows as records with labels, events to one window or to all, and event listeners
// inside the core. Headless: a window is a record (label, visible); what is delivered to windows goes to the
// delivery observers (the IPC transport pushes it to subscribed clients).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_menu.h"
#include "platform/print_job.h"

namespace brimlet::platform {

class WebView;
namespace notifications {
class NotificationService;
}

// A window's own colour scheme; without one it follows the desktop's.
enum class Theme { light, dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A title bar drawn over the page: no title text shows, the window buttons sit at (x, y) in logical units.
struct OverlayTitleBar {
  double x = 0;
  double y = 0;
  friend bool operator==(const OverlayTitleBar&, const OverlayTitleBar&) = default;
};

// Where a window stands as the window system reports it: physical pixels and the scale to logical units.
struct OuterGeometry {
  double scale_factor = 1;
  double x = 0, y = 0;
  double width = 0, height = 0;
};

struct WindowRecord {
  std::string label;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  std::string url;  // the page the window's web view shows (the last navigation it allowed)
  // What a window builder set; empty or zero for a plain window.
  std::string title;
  std::string user_agent;
  std::string init_script;  // runs in every page the window loads
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  std::optional<std::string> parent;
  bool inert = false;  // ignores input while a modal child is open
  double min_width = 0;
  double min_height = 0;
  bool centered = false;  // the window system placed it in the middle of the screen (x and y unused)
  std::optional<Theme> theme;
  std::optional<Rgba> background;  // of the window and its web view
  std::optional<OverlayTitleBar> overlay_title_bar;
  double zoom = 1;  // of the page
  double scale_factor = 1;
  // What the application's origin answered the last page load with: the entry and its policy header.
  std::string served_entry;
  std::optional<std::string> served_policy;
  bool drag_drop_enabled = true;  // the framework's own drop handler; off: only the page sees dropped files
  std::span<const unsigned char> icon;  // 32 x 32 RGBA; the application's default for a window without its own
};

enum class WindowEvent { close_requested, destroyed, files_dropped };

inline const char* window_event_name(WindowEvent e) noexcept {
  switch (e) {
    case WindowEvent::close_requested: return "CloseRequested";
    case WindowEvent::destroyed: return "Destroyed";
    case WindowEvent::files_dropped: break;
  }
  return "DragDrop";
}

// Operations a test can make the window system refuse, with the error text it answers.
// menu_item: making a menu item or submenu; menu_install: installing a menu bar.
enum class WindowOperation { build, show, focus, zoom, print, inert, menu_item, menu_install };

// One event as it leaves for the windows: `window` names the target, or is empty for every window. The payload
// keeps its members in the order it was built (records with a fixed member order build it that way).
struct EventDelivery {
  std::string event;
  const nlohmann::ordered_json* payload = nullptr;
  std::optional<std::string> window;
};

using ListenerId = std::uint64_t;

class WeakAppHandle;

class AppHandle {
 public:
  using Listener = std::function<void(const nlohmann::json& payload)>;
  using DeliveryObserver = std::function<void(const EventDelivery&)>;

  // A fresh application with no windows, no listeners and no observers.
  static AppHandle create();

  // Windows. Labels are unique; a new window starts invisible.
  std::expected<void, std::string> create_window(std::string_view label, std::string_view url = {});
  // A close asked for by the program or the user: the window's event handler hears close-requested, then the
  // window goes and the handler hears destroyed. A window whose closing is held (tests) stays and fails the call.
  std::expected<void, std::string> close_window(std::string_view label);

  // A window with everything a builder sets, shown and focused; its first page loads at once through its
  // navigation hooks.
  struct WindowOptions {
    std::string url;
    std::string title;
    std::string user_agent;
    std::string init_script;
    double width = 0;
    double height = 0;
    double x = 0;
    double y = 0;
    std::optional<std::string> parent;
    double min_width = 0;
    double min_height = 0;
    bool centered = false;  // the window system centres it on the screen; x and y are ignored
    std::optional<Theme> theme;
    std::optional<Rgba> background;
    std::optional<OverlayTitleBar> overlay_title_bar;
    bool drag_drop_enabled = true;
    std::span<const unsigned char> icon;  // none: the application's default
    bool visible = true;  // false: built hidden, shown later by the program
    // Hears "Started"/"Finished" of every page load, the first one included.
    std::function<void(std::string_view event, std::string_view url)> page_load;
  };
  using WindowEventHandler = std::function<void(WindowEvent)>;
  // The paths are those of a files_dropped event, empty otherwise.
  using WindowEventsHandler = std::function<void(WindowEvent, const std::vector<std::filesystem::path>& dropped)>;
  using AnyWindowHandler = std::function<void(std::string_view label, WindowEvent)>;
  std::expected<void, std::string> build_window(std::string_view label, WindowOptions options);
  // Replaces the window's event handler; handlers run on the closing thread, outside the handle's lock. This
  // form does not hear dropped files.
  void on_window_event(std::string_view label, WindowEventHandler handler) const;
  void on_window_events(std::string_view label, WindowEventsHandler handler) const;
  // The application's own handler: hears every window's events after that window's handler.
  ListenerId on_any_window_event(AnyWindowHandler handler) const;
  void stop_any_window_events(ListenerId id) const;
  // Tests: the user drops files onto the window.
  std::expected<void, std::string> drop_files(std::string_view label, std::vector<std::filesystem::path> paths);
  // Tests: the operation fails with `error` from now on (none: it works again).
  void fail_operation(WindowOperation operation, std::optional<std::string> error) const;
  std::optional<std::string> failure_of(WindowOperation operation) const;

  // The window's place as the window system reports it; a test may move it or make the reads fail.
  std::expected<OuterGeometry, std::string> outer_geometry(std::string_view label) const;
  std::expected<void, std::string> set_outer_geometry(std::string_view label, OuterGeometry geometry);
  void fail_geometry_reads(std::string_view label, std::optional<std::string> error) const;
  std::expected<void, std::string> set_zoom(std::string_view label, double factor);

  // The main thread: work handed over from any thread runs there. The program installs its main loop; a handle
  // without one (tests in one thread) runs the work on the caller. The poster answers false when the main thread
  // takes no more work.
  using MainThreadPoster = std::function<bool(std::function<void()> work)>;
  void set_main_thread(MainThreadPoster poster) const;
  std::expected<void, std::string> run_on_main_thread(std::function<void()> work) const;
  // Whether the calling code is main-thread work of a handle.
  static bool on_main_thread() noexcept;
  // Runs `work` on the main thread with the window's web view (the window's label names it there). Fails when
  // no window has the label or the main thread takes no work.
  std::expected<void, std::string> with_webview(std::string_view label, std::function<void(WebView&)> work) const;
  // The prints that ran, oldest first (the web view records them).
  void record_print_job(PrintJob job) const;
  std::vector<PrintJob> print_jobs() const;
  std::expected<void, std::string> set_inert(std::string_view label, bool inert);
  // A window whose close requests its own event handler answers: it hears close-requested and stays (the close
  // call succeeds); what happens instead is the handler's choice.
  void prevent_close(std::string_view label, bool prevented) const;
  // Tests: a window that ignores close requests (a web view that hangs).
  void hold_close(std::string_view label, bool held) const;
  // Tests: builders stop loading their first page, so that a test plays the page loads itself.
  void hold_page_loads(bool held) const;
  std::expected<void, std::string> show_window(std::string_view label);
  std::expected<void, std::string> hide_window(std::string_view label);
  std::expected<void, std::string> focus_window(std::string_view label);
  // Minimising keeps the window visible and shown in the dock; unminimising brings it back. Neither focuses.
  std::expected<void, std::string> minimize_window(std::string_view label);
  std::expected<void, std::string> unminimize_window(std::string_view label);
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<WindowRecord> windows() const;

  // Events. The name must be non-empty and use only letters, digits, '-', '/', ':' and '_'.
  // emit_all reaches every window and every core listener of that name with the same payload.
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::ordered_json& payload) const;
  // emit_to reaches the window with that label only (core listeners hear broadcasts, not window messages).
  std::expected<void, std::string> emit_to(std::string_view window_label, std::string_view event,
                                           const nlohmann::ordered_json& payload) const;

  // Core listeners run on the emitting thread and must return quickly.
  ListenerId listen(std::string_view event, Listener listener) const;
  void unlisten(ListenerId id) const;

  // Observers see every delivery to windows (the transport uses this); they run on the emitting thread.
  ListenerId observe_deliveries(DeliveryObserver observer) const;
  void stop_observing(ListenerId id) const;

  static bool is_valid_event_name(std::string_view event) noexcept;

  // The OS notification service registered at start-up; one per application.
  std::shared_ptr<notifications::NotificationService> notifications() const;

  // The application's menu bar: installing replaces the whole bar (tests: WindowOperation::menu_install fails).
  std::expected<void, std::string> set_menu(menu::MenuBar bar) const;
  std::optional<menu::MenuBar> menu() const;
  // The one handler of the application's menu: it hears the id of every custom item chosen, on the main thread.
  using MenuHandler = std::function<void(std::string_view item_id)>;
  void on_menu_event(MenuHandler handler) const;
  // Tests: the user chooses the custom item with that id in the installed bar. Fails when the bar has no such item.
  std::expected<void, std::string> choose_menu_item(std::string_view item_id) const;

  // The framework's exit request: `code` absent for an exit the platform raises itself (a signal, the session
  // ending), present when the program asks to exit. The requester (the shell's run-event handler) decides whether
  // it passes. Without a requester the request is dropped and false is returned.
  using ExitRequester = std::function<void(std::optional<int> code)>;
  void set_exit_requester(ExitRequester requester) const;
  bool request_exit(std::optional<int> code) const;

  // Navigation of a window's web view: the policy decides before every navigation (true: load it), the page-load
  // observer hears "Started"/"Finished". A window without a policy allows everything.
  struct NavigationHooks {
    std::function<bool(std::string_view url)> decide;
    std::function<void(std::string_view event, std::string_view url)> page_load;
  };
  void set_navigation_hooks(std::string_view label, NavigationHooks hooks) const;
  // What the web view of that window does when asked to load `url`: true when the page loads.
  bool navigate(std::string_view label, std::string_view url) const;
  // The page a window shows changes without the hooks hearing it (a page's own navigation the driver plays).
  bool change_url(std::string_view label, std::string_view url) const;

  // The handler of the application's own origin: every load of a page of it goes through the handler, and the
  // window's record keeps the entry and policy that answered. Nothing: the origin could not answer.
  struct ServedPage {
    std::string entry;
    std::optional<std::string> policy;
  };
  using PageServer = std::function<std::optional<ServedPage>(std::string_view url)>;
  using ContentTest = std::function<bool(std::string_view url)>;
  void set_page_server(PageServer server, ContentTest is_own_content) const;
  // The icon of every window built without one.
  void set_default_window_icon(std::span<const unsigned char> icon) const;

 // For the handle's own listeners and handlers: holding the handle there would keep the application alive
  // through its own callbacks.
  WeakAppHandle weak() const;

 private:
  void serve_page(std::string_view label, std::string_view url) const;
  friend class WeakAppHandle;
  struct Impl;
  explicit AppHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class WeakAppHandle {
 public:
  // None once the application is gone.
  std::optional<AppHandle> lock() const {
    auto impl = impl_.lock();
    if (!impl) return std::nullopt;
    return AppHandle(std::move(impl));
  }

 private:
  friend class AppHandle;
  explicit WeakAppHandle(std::weak_ptr<AppHandle::Impl> impl) : impl_(std::move(impl)) {}
  std::weak_ptr<AppHandle::Impl> impl_;
};

inline WeakAppHandle AppHandle::weak() const { return WeakAppHandle(impl_); }

}  // namespace brimlet::platform
