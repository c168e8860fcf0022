/*
 * Keeps two process-wide records, the badge count under a mutex and the number of activations in
 * an atomic, so that threads can read either one while another changes it.
 */
#include "platform/app_presence.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace brimlet::platform::app_presence {
namespace {

std::mutex g_badge_lock;
std::optional<std::uint32_t> g_badge;
std::atomic<std::uint64_t> g_activations{0};

}  // namespace

std::expected<void, std::string> set_badge_count(const AppHandle& app, std::string_view label, std::uint32_t count) {
  // The window only has to exist; the count is stored for the process, and a failure leaves the
  // old one.
  if (!app.window(label)) return std::unexpected(fmt::format("no window labelled `{}`", label));
  std::lock_guard lock(g_badge_lock);
  g_badge = count == 0 ? std::nullopt : std::optional<std::uint32_t>(count);
  return {};
}

std::optional<std::uint32_t> badge_count() {
  std::lock_guard lock(g_badge_lock);
  return g_badge;
}

void activate() { g_activations.fetch_add(1); }
std::uint64_t activations() { return g_activations.load(); }

}  // namespace brimlet::platform::app_presence
