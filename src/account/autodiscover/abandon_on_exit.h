#pragma once
// Tells a blocking request running on another thread to stop once the step awaiting it is dropped (cancelled),
// so that it does not run on for nobody.
#include <atomic>
#include <memory>

namespace brimlet::account::autodiscover {

struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~AbandonOnExit() { flag->store(true); }
};

}  // namespace brimlet::account::autodiscover
