#include "app_exit/startup_exit.h"

#include <condition_variable>
#include <mutex>

namespace brimlet::app_exit {
namespace {

struct Watch {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
};

// Never destroyed: a signal may arrive while the process is already tearing its statics down.
Watch& watch() {
  static Watch* instance = new Watch;
  return *instance;
}

}  // namespace

void request_startup_exit() noexcept {
  Watch& w = watch();
  {
    std::lock_guard lock(w.mutex);
    w.requested = true;
  }
  w.wake.notify_all();
}

bool wait_unless_exit_requested(std::chrono::steady_clock::duration limit) {
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  return !w.wake.wait_for(lock, limit, [&] { return w.requested; });
}

}  // namespace brimlet::app_exit
