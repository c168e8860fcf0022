// The main of every test executable: GoogleTest's, with one last step that stops the process runtime while the
// libraries its workers used are still up. Left to static destruction, the workers end after OpenSSL's exit
// cleanup has already dropped the per-thread state (random generators, error queues) it frees for each thread
// that ends, and LeakSanitizer reports that state at every exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "logging/setup.h"
#include "rt/blocking.h"
#include "rt/runtime.h"

namespace {

class StopProcessRuntime : public ::testing::Environment {
 public:
  void TearDown() override {
    if (brimlet::rt::has_process_runtime()) brimlet::rt::process_runtime().shutdown();
    // As the program ends: blocking work a test left running (an abandoned request, a store write) ends before the
    // libraries' exit handlers free what it uses.
    brimlet::rt::wait_for_blocking_work(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
};

// CI keeps only a failing test's output, and the loopback IMAP server's log leaves with its folder: when a test of a
// program that used the servers fails, the server's own warnings and errors written meanwhile go out with it.
class PeerComplaintsOnFailure : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto path = log_path()) {
      std::ifstream log(*path, std::ios::binary | std::ios::ate);
      if (log) start_ = log.tellg();
    }
  }

  void TearDown() override {
    auto path = log_path();
    if (!path || !::testing::UnitTest::GetInstance()->Failed()) return;
    std::ifstream log(*path, std::ios::binary);
    log.seekg(start_);
    int printed = 0;
    for (std::string line; std::getline(log, line) && printed < 40;) {
      if (line.find(": Info: ") != std::string::npos) continue;
      if (printed++ == 0) std::fprintf(stderr, "The IMAP server's warnings and errors during this run:\n");
      std::fprintf(stderr, "  %s\n", line.substr(0, 400).c_str());
    }
  }

 private:
  static std::optional<std::string> log_path() {
    const char* dir = std::getenv("BRIMLET_PEERS_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::string(dir) + "/imap/dovecot.log";
  }

  std::streamoff start_ = 0;
};

// CI shows the head of a failing test's output, and the program's info lines (one store's migrations alone are
// seventy) push the failure itself out of it: tests log warnings and errors only, unless BRIMLET_LOG or the general
// variable asks for more.
void quiet_program_log() {
  namespace logging = brimlet::logging;
  if (std::getenv(logging::kLogVariable) != nullptr || std::getenv(logging::kGeneralLogVariable) != nullptr) return;
  logging::set_program_level(logging::Level::warn);
}

// Service-record lookups go to the machine's resolver unless told otherwise, and how fast that gives up (at once
// with no network, seconds behind a silent one) decided how far a pass got before failing. Tests ask a loopback port
// where nothing listens, so every machine answers as one without network does; a test of discovery names its own.
void hermetic_name_servers() { ::setenv("BRIMLET_DISCOVERY_DNS_SERVERS", "127.0.0.1:9", 0); }

}  // namespace

int main(int argc, char** argv) {
  quiet_program_log();
  hermetic_name_servers();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new StopProcessRuntime);
  ::testing::AddGlobalTestEnvironment(new PeerComplaintsOnFailure);
  return RUN_ALL_TESTS();
}
