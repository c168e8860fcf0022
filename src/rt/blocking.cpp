#include "rt/blocking.h"

#include <condition_variable>

namespace brimlet::rt::detail {
namespace {

struct RunningWork {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

// Never destroyed, like the pool: work may still end during static destruction.
RunningWork& running() {
  static auto* work = new RunningWork;
  return *work;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  // Never destroyed: work still running at exit must not be joined during static destruction.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

void blocking_work_started() noexcept {
  std::lock_guard lock(running().mutex);
  ++running().count;
}

void blocking_work_ended() noexcept {
  auto& work = running();
  std::lock_guard lock(work.mutex);
  if (--work.count == 0) work.idle.notify_all();
}

}  // namespace brimlet::rt::detail

namespace brimlet::rt {

bool wait_for_blocking_work(std::chrono::steady_clock::time_point deadline) {
  auto& work = detail::running();
  std::unique_lock lock(work.mutex);
  return work.idle.wait_until(lock, deadline, [&work] { return work.count == 0; });
}

}  // namespace brimlet::rt
