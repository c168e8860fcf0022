/*
 * Keeps the process's mutexes and cancellation tokens by account, so that unrelated callers who
 * know the same ids meet on the same object. Each registry has its own std::mutex, held for the
 * map access alone; the shared pointer or token handed out is used after it is released.
 */
#include "sync/locks.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace brimlet::sync::locks {
namespace {

// Account "a1" and name "mail" give "a1:mail".
std::string key_of(std::string_view account_id, std::string_view name) {
  std::string key;
  key.reserve(account_id.size() + 1 + name.size());
  key.append(account_id);
  key.push_back(':');
  key.append(name);
  return key;
}

// One keyed map of async mutexes. Function-local statics: created on first use, alive until the process ends.
class MutexRegistry {
 public:
  std::shared_ptr<rt::Mutex> get(std::string key) {
    std::lock_guard lock(mutex_);
    // operator[] inserts an empty pointer for a new key, and the mutex is made under the same
    // lock, so two first callers cannot end up with different mutexes.
    auto& slot = entries_[std::move(key)];
    if (!slot) slot = std::make_shared<rt::Mutex>();
    return slot;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<rt::Mutex>> entries_;
};

MutexRegistry& account_locks() {
  static MutexRegistry* registry = new MutexRegistry();  // never destroyed: holders may outlive static teardown
  return *registry;
}

// Kept apart from the account locks, so a folder whose id equals a lock name, such as "mail", does
// not share that lock's mutex.
MutexRegistry& folder_locks() {
  static MutexRegistry* registry = new MutexRegistry();
  return *registry;
}

struct TokenRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, rt::CancellationToken> tokens;
};

TokenRegistry& account_cancel() {
  static TokenRegistry* registry = new TokenRegistry();
  return *registry;
}

}  // namespace

rt::CancellationToken account_cancel_token(std::string_view account_id) {
  auto& registry = account_cancel();
  std::lock_guard lock(registry.mutex);
  auto found = registry.tokens.find(std::string(account_id));
  // Lookup and insertion happen under one lock, so concurrent first requests share one token.
  if (found == registry.tokens.end()) found = registry.tokens.emplace(std::string(account_id), rt::CancellationToken()).first;
  return found->second;
}

rt::CancellationToken renew_account_cancel_token(std::string_view account_id) {
  rt::CancellationToken fresh;
  auto& registry = account_cancel();
  std::lock_guard lock(registry.mutex);
  // Also covers an account that had no token yet.
  registry.tokens.insert_or_assign(std::string(account_id), fresh);
  return fresh;
}

std::shared_ptr<rt::Mutex> domain_sync_lock(std::string_view account_id, std::string_view lock_name) {
  return account_locks().get(key_of(account_id, lock_name));
}

std::vector<std::shared_ptr<rt::Mutex>> dav_pass_locks(std::string_view account_id) {
  return {domain_sync_lock(account_id, kCalendar), domain_sync_lock(account_id, kContacts)};
}

std::shared_ptr<rt::Mutex> folder_sync_lock(std::string_view account_id, std::string_view folder_id) {
  return folder_locks().get(key_of(account_id, folder_id));
}

}  // namespace brimlet::sync::locks
