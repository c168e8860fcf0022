// Scale of the bulk road: a whole 10,000-message folder marked read and moved through the list-scope command,
// each within the time the web UI waits for an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "commands/search/bulk.h"
#include "organise_fixture.h"

namespace brimlet::commands::search {
namespace {

using test::exec;
using test::run;

class Scale : public test::OrganiseTest {};

// The bounds are the optimised build's: the unoptimised sanitizer build still walks the whole road and checks
// what it did, without the clock and memory bounds.
#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

TEST_F(Scale, TenThousandMessageFolderReadAndMove) {
  exec(pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
             "INSERT INTO messages (id, account_id, message_id, thread_id, date, created_at, updated_at) SELECT "
             "'m' || i, 'acc', '<m' || i || '@x>', 't' || i, '2024-01-01T00:00:00+00:00', '2024', '2024' FROM n");
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) SELECT id, 'inbox', CAST(substr(id, 2) AS "
             "INTEGER) FROM messages");
  ::brimlet::mail::search::ListScopeRequest scope;
  scope.list.folder_id = "inbox";
  scope.list.per_page = 50;

  auto started = std::chrono::steady_clock::now();
  auto read = run(run_list_bulk_action(ctx, scope, {SearchBulkAction::SetRead{true}}));
  const auto read_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->applied, 10000u);
  if (kTimed) {
    EXPECT_LT(read_ms, 5000) << "set_read took " << read_ms << " ms";
  }

  started = std::chrono::steady_clock::now();
  auto moved = run(run_list_bulk_action(ctx, scope, {SearchBulkAction::Move{"archive"}}));
  const auto move_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->applied, 10000u);
  if (kTimed) {
    EXPECT_LT(move_ms, 5000) << "move took " << move_ms << " ms";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'move'"), 10);
  std::cout << "RESULT set_read_10000_ms=" << read_ms << " move_10000_ms=" << move_ms << "\n";
}

// Peak resident memory of this process so far (VmHWM), in bytes.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(Scale, HundredThousandMessageReadScopeStaysSmall) {
  if (!kTimed) GTEST_SKIP() << "peak memory is measured in the optimised build";
  exec(pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
             "INSERT INTO messages (id, account_id, message_id, thread_id, date, created_at, updated_at) SELECT "
             "'m' || i, 'acc', '<m' || i || '@x>', 't' || i, '2024-01-01T00:00:00+00:00', '2024', '2024' FROM n");
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) SELECT id, 'inbox', CAST(substr(id, 2) AS "
             "INTEGER) FROM messages");
  ::brimlet::mail::search::ListScopeRequest scope;
  scope.list.folder_id = "inbox";
  scope.list.per_page = 50;
  auto read = run(run_list_bulk_action(ctx, scope, {SearchBulkAction::SetRead{true}}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->applied, 100000u);
  const auto peak = peak_resident_bytes();
  EXPECT_LT(peak, 300ull << 20) << "peak resident " << (peak >> 20) << " MB";
  std::cout << "RESULT set_read_100000_peak_mb=" << (peak >> 20) << "\n";
}

}  // namespace
}  // namespace brimlet::commands::search
