#pragma once
// The application handle: windows as records with labels, events to one window or to all, and event listeners
// inside the core. Headless: a window is a record (label, visible); what is delivered to windows goes to the
// delivery observers (the IPC transport pushes it to subscribed clients).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::platform {

struct WindowRecord {
  std::string label;
  bool visible = false;
  bool focused = false;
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
};

enum class WindowEvent { close_requested, destroyed };

inline const char* window_event_name(WindowEvent e) noexcept {
  return e == WindowEvent::close_requested ? "CloseRequested" : "Destroyed";
}

// One event as it leaves for the windows: `window` names the target, or is empty for every window. The payload
// keeps its members in the order it was built (records with a fixed member order build it that way).
struct EventDelivery {
  std::string event;
  const nlohmann::ordered_json* payload = nullptr;
  std::optional<std::string> window;
};

using ListenerId = std::uint64_t;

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

  // A window with everything a builder sets; its first page loads at once through its navigation hooks.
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
  };
  using WindowEventHandler = std::function<void(WindowEvent)>;
  std::expected<void, std::string> build_window(std::string_view label, WindowOptions options);
  // Replaces the window's event handler; handlers run on the closing thread, outside the handle's lock.
  void on_window_event(std::string_view label, WindowEventHandler handler) const;
  std::expected<void, std::string> set_inert(std::string_view label, bool inert);
  // Tests: a window that ignores close requests (a web view that hangs).
  void hold_close(std::string_view label, bool held) const;
  // Tests: builders stop loading their first page, so that a test plays the page loads itself.
  void hold_page_loads(bool held) const;
  std::expected<void, std::string> show_window(std::string_view label);
  std::expected<void, std::string> hide_window(std::string_view label);
  std::expected<void, std::string> focus_window(std::string_view label);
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

 private:
  struct Impl;
  explicit AppHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace brimlet::platform
