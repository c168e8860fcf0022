/*
 * Creates one semaphore per account on demand in two process-wide maps and hands out mutation
 * permits from the first.
 */
#include "sync/imap_provider/mutation_permits.h"

namespace brimlet::sync::imap_provider {

SemaphoreMap& MUTATION_SESSION_SEMAPHORES() {
  static SemaphoreMap map;
  return map;
}

SemaphoreMap& ADHOC_SESSION_SEMAPHORES() {
  static SemaphoreMap map;
  return map;
}

std::shared_ptr<rt::Semaphore> session_semaphore(SemaphoreMap& map, const std::string& account_id) {
  std::lock_guard lock(map.mutex);
  // A new account starts with a null slot, filled under the same mutex, so simultaneous first
  // callers share one semaphore.
  auto& slot = map.semaphores[account_id];
  if (!slot) slot = std::make_shared<rt::Semaphore>(kSessionPermitsPerAccount);
  return slot;
}

asio::awaitable<rt::SemaphorePermit> acquire_mutation_session_permit(std::string account_id) {
  auto semaphore = session_semaphore(MUTATION_SESSION_SEMAPHORES(), account_id);
  auto permit = co_await semaphore->acquire();
  co_return permit;
}

}  // namespace brimlet::sync::imap_provider
