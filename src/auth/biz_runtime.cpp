/*
 * Keeps one optional application handle behind one mutex: the first store wins, each access locks
 * before it touches the slot, and readers get a copy, so nobody holds a reference after the lock
 * is released.
 */
#include "auth/biz_runtime.h"

#include <mutex>

namespace brimlet::auth::biz_runtime {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::optional<platform::AppHandle>& slot() {
  static std::optional<platform::AppHandle> handle;
  return handle;
}

}  // namespace

bool set_app_handle(platform::AppHandle handle) {
  std::lock_guard lock(mutex());
  if (slot()) return false;
  slot() = std::move(handle);
  return true;
}

std::optional<platform::AppHandle> app_handle() {
  std::lock_guard lock(mutex());
  return slot();
}

void testing::clear_app_handle() {
  std::lock_guard lock(mutex());
  slot().reset();
}

}  // namespace brimlet::auth::biz_runtime
