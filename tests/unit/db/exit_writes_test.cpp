// Store writes still running on the blocking pool when the process ends keep SQLCipher's heap and page cipher to
// their last write: the test runs itself again as a child that ends while such writes are under way, and reads
// back how they went.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db/sqlite.h"
#include "rt/blocking.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/test_child.h"

namespace brimlet::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildDb = "BRIMLET_EXIT_WRITER_DB";
constexpr const char* kKey = "4a7c0f6e9b2d8a1c3e5f7081a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5";
constexpr int kWrites = 400;

std::atomic<int> g_ok{0}, g_failed{0};
std::atomic<bool> g_finished{false};
std::string g_report;

// Registered before the child's first store use, so it runs after the exit handlers that use registers; the
// half-second gives writes still running the time to meet what those handlers freed.
void report_at_exit() {
  std::this_thread::sleep_for(500ms);
  std::ofstream(g_report) << g_ok.load() << ' ' << g_failed.load() << ' ' << g_finished.load() << '\n';
}

void write_all(Connection conn) {
  for (int i = 0; i < kWrites; ++i) {
    auto done = conn.exec("BEGIN; INSERT INTO t (v) VALUES (randomblob(3000)); COMMIT;");
    if (!done) (void)conn.exec("ROLLBACK");
    (done ? g_ok : g_failed)++;
  }
  g_finished = true;
}

asio::awaitable<void> write_on_the_pool(std::string path) {
  auto work = [path] {
    auto conn = Connection::open(path, false, true);
    if (!conn || !conn->apply_raw_key(kKey) || !conn->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v BLOB)")) {
      g_failed++;
      return;
    }
    write_all(std::move(*conn));
  };
  co_await rt::spawn_blocking(std::move(work));
}

TEST(ExitWrites, StoreWritesRunningWhileTheProcessEndsStillEncryptTheirPages) {
  if (const char* db = std::getenv(kChildDb)) {
    g_report = std::string(db) + ".report";
    std::atexit(report_at_exit);
    rt::Runtime runtime{1};
    auto writing = rt::spawn(runtime.executor(), write_on_the_pool(db));
    std::this_thread::sleep_for(50ms);
    return;  // the process ends with the writes under way
  }
  const fs::path dir = fs::temp_directory_path() / ("brimlet-exit-writer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "store.db").string();
  const pid_t child = testing_support::spawn_test_child("ExitWrites.*", std::string(kChildDb) + "=" + db);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  int ok = -1, failed = -1, finished = 0;
  std::ifstream(db + ".report") >> ok >> failed >> finished;
  EXPECT_EQ(ok, kWrites);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(finished);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brimlet::db
