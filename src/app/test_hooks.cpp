/*
 * Posts an endless sleeping loop to the process runtime only when the variable is exactly "1"; any
 * other value leaves the runtime alone. Sleeping holds the worker without using processor time.
 */
#include "app/test_hooks.h"

#include <asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "logging/log.h"
#include "rt/runtime.h"

namespace brimlet::app {

void start_test_hooks() {
  const char* unstoppable = std::getenv("BRIMLET_TEST_UNSTOPPABLE_WORK");
  if (unstoppable && std::string_view(unstoppable) == "1") {
    logging::warn("brimlet_desktop_lib", "[test] 멈추지 않는 작업 하나를 worker 에 올림");
    asio::post(rt::process_runtime().executor(), [] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
}

}  // namespace brimlet::app
