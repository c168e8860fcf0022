#include "data_root/data_root.h"

#include <mutex>

#include "logging/log.h"
#include "platform/folders.h"

namespace brimlet::data_root {
namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_root;
}  // namespace

bool set(std::filesystem::path root) {
  std::lock_guard lock(g_mutex);
  if (g_root) {
    logging::warn("brimlet_desktop_lib::data_root", "[data-root] init 이 두 번 불렸다 — 처음 값을 유지");
    return false;
  }
  // The folder may come from an earlier version or a copy with loose permissions; it holds the database and mail.
  (void)platform::tighten_to_owner(root);
  g_root = std::move(root);
  return true;
}

std::optional<std::filesystem::path> get() {
  std::lock_guard lock(g_mutex);
  return g_root;
}

}  // namespace brimlet::data_root
