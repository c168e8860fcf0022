/*
 * Keeps the HTML of pending print jobs in one process-wide map keyed by window label, and opens
 * the windows that show them. open_print_window draws a fresh label, stores the HTML and then
 * builds the window, with a guard object removing the entry unless the build succeeded. Once the
 * window stands, the entry stays until it is taken or discarded by label. Access to the map goes
 * through one mutex, while the label counter is a separate atomic.
 */
#include "commands/mail/print_window.h"

#include <atomic>
#include <map>
#include <mutex>

#include "window_title/app_lang.h"
#include "logging/log.h"
#include "native_print/native_print.h"

namespace brimlet::commands::mail {
namespace {

using error::IpcError;
using Lang = window_title::Lang;

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::print_window";
constexpr std::string_view kUnknown = "error.internal.unknown";
constexpr std::string_view kPrefix = "print-";

std::atomic<std::uint64_t> g_print_window_seq{0};

struct Payloads {
  std::mutex mutex;
  // std::less<> lets the map be searched with a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> by_label;
};

Payloads& payloads() {
  static Payloads p;
  return p;
}

std::string print_title(Lang lang) {
  switch (lang) {
    case Lang::en: return "Print";
    case Lang::ja: return "印刷";
    // Korean shares the return after the switch, which also covers a value outside the
    // enumerators.
    case Lang::ko: break;
  }
  return "인쇄";
}

}  // namespace

// fetch_add returns the value before the increment, so the first label is print-0 and concurrent
// callers get different numbers.
std::string next_print_window_label() { return std::string(kPrefix) + std::to_string(g_print_window_seq.fetch_add(1)); }

bool is_print_window_label(std::string_view label) { return label.size() >= kPrefix.size() && label.starts_with(kPrefix); }

void store_print_payload(std::string label, std::string html) {
  std::lock_guard lock(payloads().mutex);
  payloads().by_label.insert_or_assign(std::move(label), std::move(html));
}

std::optional<std::string> take_print_payload(std::string_view label) {
  std::lock_guard lock(payloads().mutex);
  auto it = payloads().by_label.find(label);
  if (it == payloads().by_label.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored string.
  std::string html = std::move(it->second);
  payloads().by_label.erase(it);
  return html;
}

void discard_print_payload(std::string_view label) {
  std::lock_guard lock(payloads().mutex);
  // Finding nothing is normal here: the page may have taken the HTML already.
  if (auto it = payloads().by_label.find(label); it != payloads().by_label.end()) payloads().by_label.erase(it);
}

PendingPrintPayload::~PendingPrintPayload() {
  if (label_) discard_print_payload(*label_);
}

asio::awaitable<std::expected<void, IpcError>> open_print_window(desktop::WindowHost host, std::string html,
                                                                 std::optional<std::string> title) {
  const std::string label = next_print_window_label();
  store_print_payload(label, std::move(html));
  // Also covers a call abandoned while it waits for the language: the HTML never outlives its chance of a page.
  PendingPrintPayload pending(label);
  std::string chosen_title;
  // A given title is used even when empty; only an absent one costs the language lookup.
  if (title) {
    chosen_title = std::move(*title);
  } else {
    const Lang lang = co_await window_title::app_lang(host.pool);
    chosen_title = print_title(lang);
  }
  desktop::ChildWindow window;
  window.label = label;
  window.url = "/print";
  window.title = std::move(chosen_title);
  window.width = 800;
  window.height = 600;
  window.min_width = 400;
  window.min_height = 300;
  auto built = co_await desktop::build_child_window(host, std::move(window));
  if (!built) co_return std::unexpected(IpcError::internal_with_detail(std::string(kUnknown), built.error()));
  // Reached only after a successful build; a failed one leaves the guard armed and the HTML is
  // discarded.
  pending.release();
  co_return std::expected<void, IpcError>{};
}

std::expected<void, IpcError> native_print_window(const platform::AppHandle& app, std::string label) {
  // A label that names no window is an id naming nothing, as a print page that closed meanwhile would send.
  if (!app.window(label)) return std::unexpected(IpcError::not_found("error.window.not_found"));
  // The callback holds its own copy of label because it may run after this function has returned.
  // Whether printing started is only logged; an error answer means the hand-over itself failed.
  auto handed = app.with_webview(label, [label](platform::WebView& view) {
    const bool started = native_print::run_native_print(&view, label);
    logging::debug(kTarget, "[native_print_window] label={} started={}", label, started);
  });
  if (!handed) return std::unexpected(IpcError::internal_with_detail(std::string(kUnknown), handed.error()));
  return {};
}

void reset_print_windows_for_tests() {
  g_print_window_seq = 0;
  std::lock_guard lock(payloads().mutex);
  payloads().by_label.clear();
}

}  // namespace brimlet::commands::mail
