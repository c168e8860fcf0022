/*
 * Hands out a shared rt::Mutex for an account id from a process-wide map; the std::mutex guards
 * only the map access, never the wait for an account's lock.
 */
#include "auth/oauth2/refresh_locks.h"

#include <mutex>
#include <unordered_map>

namespace brimlet::auth::oauth2 {
namespace {

struct Locks {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<rt::Mutex>> map;
};

Locks& locks() {
  static Locks l;
  return l;
}

}  // namespace

std::shared_ptr<rt::Mutex> get_refresh_lock(const std::string& account_id) {
  std::lock_guard guard(locks().mutex);
  auto& slot = locks().map[account_id];
  if (!slot) slot = std::make_shared<rt::Mutex>();
  return slot;
}

void forget_refresh_lock(const std::string& account_id) {
  std::lock_guard guard(locks().mutex);
  // Drops only the map's reference: a task already holding the shared_ptr keeps a live mutex.
  locks().map.erase(account_id);
}

bool has_refresh_lock(const std::string& account_id) {
  std::lock_guard guard(locks().mutex);
  return locks().map.contains(account_id);
}

}  // namespace brimlet::auth::oauth2
