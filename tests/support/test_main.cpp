// The main of every test executable: GoogleTest's, with one last step that stops the process runtime while the
// libraries its workers used are still up. Left to static destruction, the workers end after OpenSSL's exit
// cleanup has already dropped the per-thread state (random generators, error queues) it frees for each thread
// that ends, and LeakSanitizer reports that state at every exit.
#include <gtest/gtest.h>

#include "rt/runtime.h"

namespace {

class StopProcessRuntime : public ::testing::Environment {
 public:
  void TearDown() override {
    if (brimlet::rt::has_process_runtime()) brimlet::rt::process_runtime().shutdown();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new StopProcessRuntime);
  return RUN_ALL_TESTS();
}
