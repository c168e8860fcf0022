#pragma once
// How many sessions that change the server one account may hold at once: two, shared by every IMAP mutation path
// of the program (the operation queue, the Sent-copy append, draft clean-up and push, folder commands). The
// semaphores live for the whole process, so the limit holds across every caller.
#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rt/semaphore.h"

namespace brimlet::sync::imap_provider {

inline constexpr std::size_t kSessionPermitsPerAccount = 2;

// Account id to its semaphore, created with two permits on first request and never removed or closed.
struct SemaphoreMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<rt::Semaphore>> semaphores;
};

SemaphoreMap& MUTATION_SESSION_SEMAPHORES();
SemaphoreMap& ADHOC_SESSION_SEMAPHORES();

std::shared_ptr<rt::Semaphore> session_semaphore(SemaphoreMap& map, const std::string& account_id);

// Waits without a time limit; callers that must stop on cancellation race it against the account's token.
asio::awaitable<rt::SemaphorePermit> acquire_mutation_session_permit(std::string account_id);

}  // namespace brimlet::sync::imap_provider
