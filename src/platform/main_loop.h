#pragma once
// The main thread's loop: work items posted from any thread run one at a time on the thread that called run(),
// in the order they were posted, until quit() is called. Synchronous commands and window operations run here.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace brimlet::platform {

class MainLoop {
 public:
  using Work = std::function<void()>;

  // Queues work for the main thread. Work posted after quit() is dropped.
  void post(Work work);

  // Runs work items until quit(); returns the exit code given to quit(). Items still queued at quit are dropped.
  int run();

  // Ends run() after the item that is running now. The first exit code wins.
  void quit(int exit_code);

  bool quitting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::optional<int> exit_code_;
};

}  // namespace brimlet::platform
