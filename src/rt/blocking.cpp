#include "rt/blocking.h"

namespace brimlet::rt::detail {

asio::thread_pool& blocking_pool() {
  // Never destroyed: work still running at exit must not be joined during static destruction.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

}  // namespace brimlet::rt::detail
