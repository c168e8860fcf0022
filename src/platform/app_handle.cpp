/*
 * Keeps an application's windows as in-memory records and carries events between them, the
 * program's handlers and the delivery observers. Copies of a handle share one Impl, whose mutex
 * guards the window list, the registered callbacks and the switches that make operations fail.
 * Calls that run callbacks follow one pattern: take the lock, copy what is needed, release it, run
 * the callback, then lock and look the window up again before writing. Building a window ends in
 * navigate, which asks the policy, records the address, serves the page and then reports the load.
 * Work for the main thread goes through the installed poster, or runs on the caller when there is
 * none.
 */
#include "platform/app_handle.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/notifications.h"
#include "platform/webview.h"

namespace brimlet::platform {
namespace {

// One flag per thread, so a thread that merely calls into a handle while main-thread work runs
// elsewhere still reads false. Set and restored around the work in run_on_main_thread.
thread_local bool t_main_thread_work = false;

}  // namespace

// The mutex is not recursive: code that holds it must use failure and find, and must not call
// AppHandle methods, tell or deliver, which lock it themselves.
struct AppHandle::Impl {
  mutable std::mutex mutex;
  std::vector<WindowRecord> windows;
  // Keyed by id, and ids grow, so listeners of one event run in the order their ids were handed
  // out. The pair holds the event name and the callback.
  std::map<ListenerId, std::pair<std::string, Listener>> listeners;
  std::map<ListenerId, DeliveryObserver> observers;
  // One counter serves listeners, observers and any-window handlers, so an id of one kind does not
  // turn up in another. It is atomic because ids are drawn before the lock is taken.
  std::atomic<ListenerId> next_id{1};
  ExitRequester exit_requester;
  // The transparent std::less<> lets these label maps be searched with a string_view, without
  // building a string for each lookup.
  std::map<std::string, NavigationHooks, std::less<>> navigation;
  std::map<std::string, WindowEventsHandler, std::less<>> window_events;
  std::map<ListenerId, AnyWindowHandler> any_window_events;
  // Held and prevented both keep the window open, but a held close returns an error while a
  // prevented one reports success.
  std::map<std::string, bool, std::less<>> close_held;
  std::map<std::string, bool, std::less<>> close_prevented;
  std::map<WindowOperation, std::string> failures;
  std::map<std::string, std::string, std::less<>> geometry_failures;
  MainThreadPoster main_thread;
  std::vector<PrintJob> print_jobs;
  bool page_loads_held = false;
  PageServer page_server;
  ContentTest own_content;
  // A view, not a copy: the icon bytes must outlive this object and the window records that carry
  // the same span.
  std::span<const unsigned char> default_icon;
  std::optional<menu::MenuBar> menu_bar;
  MenuHandler menu_handler;
  // Made with the application and not replaced afterwards, which is why notifications() can read
  // it without the lock.
  std::shared_ptr<notifications::NotificationService> notification_service =
      std::make_shared<notifications::NotificationService>();

  // The caller must hold the mutex; failure_of is the form for callers that do not. The text is
  // returned as a copy, so it stays valid after the lock is released.
  std::optional<std::string> failure(WindowOperation op) {
    auto it = failures.find(op);
    return it == failures.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  // The window's own handler first, then the application's.
  void tell(std::string_view label, WindowEvent event, const WindowEventsHandler& own,
            const std::vector<std::filesystem::path>& dropped) {
    // Runs without the lock, and `own` should be a copy taken earlier: a reference into
    // window_events could dangle once the handler replaces itself or the window closes.
    if (own) own(event, dropped);
    std::vector<AnyWindowHandler> everyone;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, handler] : any_window_events) everyone.push_back(handler);
    }
    // The application's handlers get the label and the event but not the dropped paths; those go
    // to the window's own handler only.
    for (const auto& handler : everyone) handler(label, event);
  }

  // The caller must hold the mutex for the search and for as long as it uses the pointer: adding
  // or erasing a window can move the records in the vector.
  WindowRecord* find(std::string_view label) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
  }

  // Callbacks are copied out and run without the lock, so that a listener may emit or listen in turn.
  void deliver(const EventDelivery& delivery, bool to_listeners) {
    // For a message to one window to_listeners is false, so this stays empty and only the
    // observers run.
    std::vector<Listener> matching;
    std::vector<DeliveryObserver> observing;
    {
      std::lock_guard lock(mutex);
      if (to_listeners)
        for (const auto& [id, entry] : listeners)
          if (entry.first == delivery.event) matching.push_back(entry.second);
      for (const auto& [id, observer] : observers) observing.push_back(observer);
    }
    // Observers come before core listeners, so a delivery is on its way to the windows before a
    // listener can emit a follow-up event in response.
    for (const auto& observer : observing) observer(delivery);
    // Leaves before the payload is converted, so a delivery nobody in the core listens to does not
    // pay for the copy.
    if (matching.empty()) return;
    const nlohmann::json payload(*delivery.payload);  // listeners look members up by name; order is for windows
    for (const auto& listener : matching) listener(payload);
  }
};

namespace {

// Finds the window and changes it under one lock, so the record cannot vanish in between. `change`
// runs with the mutex held and must not call back into the handle. The state comes in as `auto&`
// because Impl is a private type that a free function cannot name.
template <typename Change>
std::expected<void, std::string> change_window(std::mutex& mutex, auto& impl, std::string_view label, Change change) {
  std::lock_guard lock(mutex);
  WindowRecord* w = impl.find(label);
  if (w == nullptr) return std::unexpected(fmt::format("no window labelled `{}`", label));
  change(*w);
  return {};
}

}  // namespace

AppHandle AppHandle::create() { return AppHandle(std::make_shared<Impl>()); }

std::shared_ptr<notifications::NotificationService> AppHandle::notifications() const {
  return impl_->notification_service;
}

// Records the window without loading anything: no hooks run, no page is served, and the window
// stays invisible and unfocused. build_window is the path that does those things.
std::expected<void, std::string> AppHandle::create_window(std::string_view label, std::string_view url) {
  if (label.empty()) return std::unexpected(std::string("a window needs a label"));
  std::lock_guard lock(impl_->mutex);
  if (impl_->find(label) != nullptr) return std::unexpected(fmt::format("a window labelled `{}` already exists", label));
  WindowRecord record;
  record.label = std::string(label);
  record.url = std::string(url);
  record.icon = impl_->default_icon;
  impl_->windows.push_back(std::move(record));
  return {};
}

// Runs in two locked steps with the handlers between them, because a handler may call
// prevent_close or hold_close while it hears close_requested and the second step must see that
// choice.
std::expected<void, std::string> AppHandle::close_window(std::string_view label) {
  WindowEventsHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->find(label) == nullptr) return std::unexpected(fmt::format("no window labelled `{}`", label));
    // The copy serves both events: the map entry is erased before destroyed is told. A handler
    // installed while close_requested runs is therefore not the one that hears destroyed.
    if (auto it = impl_->window_events.find(label); it != impl_->window_events.end()) handler = it->second;
  }
  impl_->tell(label, WindowEvent::close_requested, handler, {});
  {
    std::lock_guard lock(impl_->mutex);
    // Checked before prevented, so a window with both set returns the error.
    if (auto held = impl_->close_held.find(label); held != impl_->close_held.end() && held->second)
      return std::unexpected(fmt::format("window `{}` did not close", label));
    if (auto prevented = impl_->close_prevented.find(label);
        prevented != impl_->close_prevented.end() && prevented->second)
      return {};
    // Searched afresh, since the list may have changed while the handlers ran without the lock.
    auto it = std::find_if(impl_->windows.begin(), impl_->windows.end(),
                           [&](const WindowRecord& w) { return w.label == label; });
    // Another close finished first and told destroyed itself; ending here keeps the event from
    // being heard twice.
    if (it == impl_->windows.end()) return {};
    impl_->windows.erase(it);
    // Hooks and handler go with the window, so a later window under the same label does not
    // inherit them.
    impl_->navigation.erase(std::string(label));
    impl_->window_events.erase(std::string(label));
  }
  impl_->tell(label, WindowEvent::destroyed, handler, {});
  return {};
}

std::expected<void, std::string> AppHandle::build_window(std::string_view label, WindowOptions options) {
  if (label.empty()) return std::unexpected(std::string("a window needs a label"));
  bool load_now = false;
  {
    std::lock_guard lock(impl_->mutex);
    // The refusal set by fail_operation comes before the duplicate and parent checks, so its text
    // wins. None of these early returns has changed any state.
    if (auto failed = impl_->failure(WindowOperation::build)) return std::unexpected(*failed);
    if (impl_->find(label) != nullptr)
      return std::unexpected(fmt::format("a window labelled `{}` already exists", label));
    if (options.parent && impl_->find(*options.parent) == nullptr)
      return std::unexpected(fmt::format("no parent window labelled `{}`", *options.parent));
    WindowRecord record;
    record.label = std::string(label);
    record.title = std::move(options.title);
    record.user_agent = std::move(options.user_agent);
    record.init_script = std::move(options.init_script);
    record.width = options.width;
    record.height = options.height;
    record.x = options.x;
    record.y = options.y;
    record.parent = std::move(options.parent);
    record.min_width = options.min_width;
    record.min_height = options.min_height;
    record.centered = options.centered;
    record.theme = options.theme;
    record.background = options.background;
    record.overlay_title_bar = options.overlay_title_bar;
    record.drag_drop_enabled = options.drag_drop_enabled;
    record.icon = options.icon.empty() ? impl_->default_icon : options.icon;
    // Anyone who can see the window sees its address: a window listed before its first load began had none.
    record.url = options.url;
    // Zeroed so that outer_geometry does not report a position the window system was never asked
    // for.
    if (record.centered) record.x = record.y = 0;
    record.visible = options.visible;
    // A new window comes up in front, with the focus, as on a desktop; a hidden one waits for its show.
    if (options.visible) {
      // Keeps at most one window focused: the others lose it before the new one takes it.
      for (auto& w : impl_->windows) w.focused = false;
      record.focused = true;
    }
    impl_->windows.push_back(std::move(record));
    // Stored before the first navigation, so the observer hears that load too. This replaces hooks
    // already set for the label, a policy included; without a page_load, hooks set earlier stay
    // and take part in the first load.
    if (options.page_load) {
      NavigationHooks hooks;
      hooks.page_load = std::move(options.page_load);
      impl_->navigation.insert_or_assign(std::string(label), std::move(hooks));
    }
    // Read under the lock but acted on after it, because navigate locks the same mutex and runs
    // callbacks.
    load_now = !impl_->page_loads_held;
  }
  // The result is dropped: a policy that refuses the first page does not undo the window, which is
  // already in the list.
  if (load_now) (void)navigate(label, options.url);
  return {};
}

void AppHandle::on_window_event(std::string_view label, WindowEventHandler handler) const {
  WindowEventsHandler wrapped;
  // An empty handler must stay empty. Wrapped in a lambda it would look callable to tell, and
  // calling it would throw std::bad_function_call.
  if (handler)
    wrapped = [handler = std::move(handler)](WindowEvent event, const std::vector<std::filesystem::path>&) {
      if (event != WindowEvent::files_dropped) handler(event);
    };
  on_window_events(label, std::move(wrapped));
}

// The label is not checked, so a handler can be installed before its window is built. An empty
// handler silences the window.
void AppHandle::on_window_events(std::string_view label, WindowEventsHandler handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->window_events.insert_or_assign(std::string(label), std::move(handler));
}

ListenerId AppHandle::on_any_window_event(AnyWindowHandler handler) const {
  ListenerId id = impl_->next_id++;
  std::lock_guard lock(impl_->mutex);
  impl_->any_window_events.emplace(id, std::move(handler));
  return id;
}

// An unknown id is ignored. A tell that has already copied the handlers may still run this one
// after the call returns.
void AppHandle::stop_any_window_events(ListenerId id) const {
  std::lock_guard lock(impl_->mutex);
  impl_->any_window_events.erase(id);
}

// Fails only when no window has the label; a window with drag and drop turned off reports success
// without telling any handler.
std::expected<void, std::string> AppHandle::drop_files(std::string_view label,
                                                       std::vector<std::filesystem::path> paths) {
  WindowEventsHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    const WindowRecord* record = impl_->find(label);
    if (record == nullptr) return std::unexpected(fmt::format("no window labelled `{}`", label));
    // Without the framework's drop handler the drop is the page's alone.
    if (!record->drag_drop_enabled) return {};
    if (auto it = impl_->window_events.find(label); it != impl_->window_events.end()) handler = it->second;
  }
  impl_->tell(label, WindowEvent::files_dropped, handler, paths);
  return {};
}

void AppHandle::fail_operation(WindowOperation operation, std::optional<std::string> error) const {
  std::lock_guard lock(impl_->mutex);
  if (error) impl_->failures.insert_or_assign(operation, std::move(*error));
  else impl_->failures.erase(operation);
}

std::optional<std::string> AppHandle::failure_of(WindowOperation operation) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failure(operation);
}

// Records hold logical units and the result is in physical pixels: at scale 2, a window at x 100
// with width 800 reads as x 200 and width 1600. A failure set for the label is answered before the
// window is looked up.
std::expected<OuterGeometry, std::string> AppHandle::outer_geometry(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->geometry_failures.find(label); it != impl_->geometry_failures.end())
    return std::unexpected(it->second);
  const WindowRecord* w = impl_->find(label);
  if (w == nullptr) return std::unexpected(fmt::format("no window labelled `{}`", label));
  const double s = w->scale_factor;
  return OuterGeometry{s, w->x * s, w->y * s, w->width * s, w->height * s};
}

std::expected<void, std::string> AppHandle::set_outer_geometry(std::string_view label, OuterGeometry geometry) {
  // Written as a negated comparison so that NaN is refused along with zero and negative values;
  // the divisions below rely on it.
  if (!(geometry.scale_factor > 0)) return std::unexpected(std::string("a scale factor must be positive"));
  return change_window(impl_->mutex, *impl_, label, [&geometry](WindowRecord& w) {
    // The reverse of outer_geometry: physical x 300 at scale 1.5 is stored as 200. The scale is
    // stored too, so reading back multiplies by the same factor.
    const double s = geometry.scale_factor;
    w.scale_factor = s;
    w.x = geometry.x / s;
    w.y = geometry.y / s;
    w.width = geometry.width / s;
    w.height = geometry.height / s;
    // The window now has an explicit position, while centered means that x and y are unused.
    w.centered = false;
  });
}

void AppHandle::fail_geometry_reads(std::string_view label, std::optional<std::string> error) const {
  std::lock_guard lock(impl_->mutex);
  if (error) impl_->geometry_failures.insert_or_assign(std::string(label), std::move(*error));
  else if (auto it = impl_->geometry_failures.find(label); it != impl_->geometry_failures.end())
    impl_->geometry_failures.erase(it);
}

std::expected<void, std::string> AppHandle::set_zoom(std::string_view label, double factor) {
  // failure_of releases the lock before change_window takes it again; calling it with the mutex
  // held would deadlock.
  if (auto failed = failure_of(WindowOperation::zoom)) return std::unexpected(*failed);
  return change_window(impl_->mutex, *impl_, label, [factor](WindowRecord& w) { w.zoom = factor; });
}

void AppHandle::set_main_thread(MainThreadPoster poster) const {
  std::lock_guard lock(impl_->mutex);
  impl_->main_thread = std::move(poster);
}

// Without a poster the work has finished when this returns. With one, success means only that the
// poster accepted the work, so a caller must not count on its effects yet.
std::expected<void, std::string> AppHandle::run_on_main_thread(std::function<void()> work) const {
  MainThreadPoster poster;
  {
    std::lock_guard lock(impl_->mutex);
    poster = impl_->main_thread;
  }
  auto as_main = [work = std::move(work)] {
    // The old value is put back rather than false, so work that runs further work inline still
    // counts as main-thread work once the inner call returns.
    const bool was = t_main_thread_work;
    t_main_thread_work = true;
    work();
    t_main_thread_work = was;
  };
  if (!poster) {
    as_main();
    return {};
  }
  if (!poster(std::move(as_main))) return std::unexpected(std::string("the main thread takes no more work"));
  return {};
}

bool AppHandle::on_main_thread() noexcept { return t_main_thread_work; }

// The window is checked twice: here, so the caller gets an error at once, and again when the work
// runs, where a missing window just drops the work.
std::expected<void, std::string> AppHandle::with_webview(std::string_view label,
                                                         std::function<void(WebView&)> work) const {
  if (!window(label)) return std::unexpected(fmt::format("no window labelled `{}`", label));
  // Holds a copy of the handle, which keeps the application's state alive until the work has run,
  // and a copy of the label, since the caller's string_view may be gone by then.
  return run_on_main_thread([app = *this, label = std::string(label), work = std::move(work)] {
    // The window may have gone while the work waited for its turn.
    if (!app.window(label)) return;
    WebView view(app, label);
    work(view);
  });
}

void AppHandle::record_print_job(PrintJob job) const {
  std::lock_guard lock(impl_->mutex);
  impl_->print_jobs.push_back(std::move(job));
}

std::vector<PrintJob> AppHandle::print_jobs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->print_jobs;
}

// Passing false stores false instead of removing the entry, so close_window tests the value as
// well as the presence.
void AppHandle::prevent_close(std::string_view label, bool prevented) const {
  std::lock_guard lock(impl_->mutex);
  impl_->close_prevented.insert_or_assign(std::string(label), prevented);
}

void AppHandle::hold_close(std::string_view label, bool held) const {
  std::lock_guard lock(impl_->mutex);
  impl_->close_held.insert_or_assign(std::string(label), held);
}

void AppHandle::hold_page_loads(bool held) const {
  std::lock_guard lock(impl_->mutex);
  impl_->page_loads_held = held;
}

// Touches the address only; served_entry and served_policy keep the last answer until serve_page
// runs for the window.
bool AppHandle::change_url(std::string_view label, std::string_view url) const {
  std::lock_guard lock(impl_->mutex);
  WindowRecord* w = impl_->find(label);
  if (w == nullptr) return false;
  w->url = std::string(url);
  return true;
}

std::expected<void, std::string> AppHandle::show_window(std::string_view label) {
  if (auto failed = failure_of(WindowOperation::show)) return std::unexpected(*failed);
  return change_window(impl_->mutex, *impl_, label, [](WindowRecord& w) { w.visible = true; });
}

// Hiding gives the focus up without passing it on, so no window may be focused afterwards.
std::expected<void, std::string> AppHandle::hide_window(std::string_view label) {
  return change_window(impl_->mutex, *impl_, label, [](WindowRecord& w) {
    w.visible = false;
    w.focused = false;
  });
}

std::expected<void, std::string> AppHandle::set_inert(std::string_view label, bool inert) {
  {
    std::lock_guard lock(impl_->mutex);
    if (auto failed = impl_->failure(WindowOperation::inert)) return std::unexpected(*failed);
  }
  return change_window(impl_->mutex, *impl_, label, [inert](WindowRecord& w) { w.inert = inert; });
}

// Changes all the records, not one, so it takes the lock itself instead of using change_window.
// The target is looked up before any focus is cleared: an unknown label leaves the current focus
// alone.
std::expected<void, std::string> AppHandle::focus_window(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  if (auto failed = impl_->failure(WindowOperation::focus)) return std::unexpected(*failed);
  WindowRecord* target = impl_->find(label);
  if (target == nullptr) return std::unexpected(fmt::format("no window labelled `{}`", label));
  for (auto& w : impl_->windows) w.focused = false;
  // Focusing also shows a hidden window. The minimized flag is left as it is.
  target->visible = true;
  target->focused = true;
  return {};
}

std::expected<void, std::string> AppHandle::minimize_window(std::string_view label) {
  return change_window(impl_->mutex, *impl_, label, [](WindowRecord& w) {
    w.minimized = true;
    w.focused = false;
  });
}

std::expected<void, std::string> AppHandle::unminimize_window(std::string_view label) {
  return change_window(impl_->mutex, *impl_, label, [](WindowRecord& w) { w.minimized = false; });
}

std::expected<void, std::string> AppHandle::set_menu(menu::MenuBar bar) const {
  std::lock_guard lock(impl_->mutex);
  if (auto failed = impl_->failure(WindowOperation::menu_install)) return std::unexpected(*failed);
  impl_->menu_bar = std::move(bar);
  return {};
}

std::optional<menu::MenuBar> AppHandle::menu() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->menu_bar;
}

void AppHandle::on_menu_event(MenuHandler handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->menu_handler = std::move(handler);
}

// A known item without a handler counts as success; an error means no bar, no such custom item, or
// a main thread that takes no more work.
std::expected<void, std::string> AppHandle::choose_menu_item(std::string_view item_id) const {
  MenuHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->menu_bar) return std::unexpected(std::string("no menu is installed"));
    bool found = false;
    // Only custom items directly inside a submenu match; an item of another kind is not found even
    // when its id is the same.
    for (const auto& sub : impl_->menu_bar->submenus)
      for (const auto& item : sub.items)
        if (item.kind == menu::Item::Kind::custom && item.id == item_id) found = true;
    if (!found) return std::unexpected(fmt::format("the menu has no item `{}`", item_id));
    handler = impl_->menu_handler;
  }
  if (!handler) return {};
  // The work may run after this call has returned, when the caller's string_view may no longer be
  // valid.
  const std::string id(item_id);
  return run_on_main_thread([handler, id] { handler(id); });
}

// Returns a snapshot: later changes to the window do not show in it, and it can be used without
// the lock.
std::optional<WindowRecord> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  const WindowRecord* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  return *w;
}

std::vector<WindowRecord> AppHandle::windows() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->windows;
}

// Compares explicit ASCII ranges, so the answer does not depend on the locale. For example
// `app:file/open-1` passes, while `app.open` and `two words` do not.
bool AppHandle::is_valid_event_name(std::string_view event) noexcept {
  if (event.empty()) return false;
  return std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::expected<void, std::string> AppHandle::emit_all(std::string_view event,
                                                     const nlohmann::ordered_json& payload) const {
  if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name `{}`", event));
  // The delivery only points at the payload. That holds because deliver runs its callbacks before
  // it returns; an observer that needs the payload later must copy it.
  impl_->deliver(EventDelivery{std::string(event), &payload, std::nullopt}, true);
  return {};
}

std::expected<void, std::string> AppHandle::emit_to(std::string_view window_label, std::string_view event,
                                                    const nlohmann::ordered_json& payload) const {
  if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name `{}`", event));
  // The lock is released again before the delivery, so the window may close in between and
  // observers can still see an event for it.
  if (!window(window_label)) return std::unexpected(fmt::format("no window labelled `{}`", window_label));
  impl_->deliver(EventDelivery{std::string(event), &payload, std::string(window_label)}, false);
  return {};
}

// The name is not checked here, but emit_all refuses invalid names, so a listener registered under
// one is never called.
ListenerId AppHandle::listen(std::string_view event, Listener listener) const {
  ListenerId id = impl_->next_id++;
  std::lock_guard lock(impl_->mutex);
  impl_->listeners.emplace(id, std::make_pair(std::string(event), std::move(listener)));
  return id;
}

// As with the window handlers, a delivery already under way on another thread may still call the
// listener once.
void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(impl_->mutex);
  impl_->listeners.erase(id);
}

ListenerId AppHandle::observe_deliveries(DeliveryObserver observer) const {
  ListenerId id = impl_->next_id++;
  std::lock_guard lock(impl_->mutex);
  impl_->observers.emplace(id, std::move(observer));
  return id;
}

void AppHandle::stop_observing(ListenerId id) const {
  std::lock_guard lock(impl_->mutex);
  impl_->observers.erase(id);
}

void AppHandle::set_exit_requester(ExitRequester requester) const {
  std::lock_guard lock(impl_->mutex);
  impl_->exit_requester = std::move(requester);
}

// True means that a requester was asked, not that the exit went through. It is called outside the
// lock, so it can close windows through the handle.
bool AppHandle::request_exit(std::optional<int> code) const {
  ExitRequester requester;
  {
    std::lock_guard lock(impl_->mutex);
    requester = impl_->exit_requester;
  }
  if (!requester) return false;
  requester(code);
  return true;
}

// Both are replaced under one lock, so serve_page cannot pair a new server with an old content
// test.
void AppHandle::set_page_server(PageServer server, ContentTest is_own_content) const {
  std::lock_guard lock(impl_->mutex);
  impl_->page_server = std::move(server);
  impl_->own_content = std::move(is_own_content);
}

// Windows copy the span when they are made, so this changes only windows made later.
void AppHandle::set_default_window_icon(std::span<const unsigned char> icon) const {
  std::lock_guard lock(impl_->mutex);
  impl_->default_icon = icon;
}

// Both callbacks run without the lock, then the record is looked up again, since the window may
// have closed meanwhile.
void AppHandle::serve_page(std::string_view label, std::string_view url) const {
  PageServer server;
  ContentTest own;
  {
    std::lock_guard lock(impl_->mutex);
    server = impl_->page_server;
    own = impl_->own_content;
  }
  std::optional<ServedPage> served;
  // The order matters: both callbacks must be present before `own` is called, and an empty address
  // is not passed to it.
  const bool ours = server && own && !url.empty() && own(url);
  if (ours) served = server(url);
  std::lock_guard lock(impl_->mutex);
  if (auto* record = impl_->find(label)) {
    // Cleared when the page is foreign or the server had no answer, so the record does not keep
    // the previous page's entry and policy.
    record->served_entry = served ? served->entry : std::string();
    record->served_policy = served ? served->policy : std::nullopt;
  }
}

void AppHandle::set_navigation_hooks(std::string_view label, NavigationHooks hooks) const {
  std::lock_guard lock(impl_->mutex);
  impl_->navigation.insert_or_assign(std::string(label), std::move(hooks));
}

bool AppHandle::navigate(std::string_view label, std::string_view url) const {
  NavigationHooks hooks;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->find(label) == nullptr) return false;
    if (auto it = impl_->navigation.find(label); it != impl_->navigation.end()) hooks = it->second;
  }
  // A refusal returns before anything is written, so the window keeps its current address and
  // served page.
  if (hooks.decide && !hooks.decide(url)) return false;
  // Looks the window up again, because the policy ran without the lock and the window may have
  // closed meanwhile.
  if (!change_url(label, url)) return false;
  // Done before the page-load hook, so an observer that reads the window on "Started" already
  // finds the new address, entry and policy.
  serve_page(label, url);
  if (hooks.page_load) {
    hooks.page_load("Started", url);
    hooks.page_load("Finished", url);
  }
  return true;
}

}  // namespace brimlet::platform
