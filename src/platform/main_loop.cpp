#include "platform/main_loop.h"

namespace brimlet::platform {

void MainLoop::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

int MainLoop::run() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
      if (exit_code_) {
        queue_.clear();
        return *exit_code_;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void MainLoop::quit(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = exit_code;
  }
  wake_.notify_all();
}

bool MainLoop::quitting() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

}  // namespace brimlet::platform
