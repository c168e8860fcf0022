#pragma once
// A migrated encrypted database with two accounts and one calendar folder each, inserted directly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../db/db_test_support.h"
#include "caldav/push_gate.h"
#include "db/sqlite.h"

namespace brimlet::test {

// Marks a test writes on a clock of its own were written by this process: it started on that clock, at `started`.
struct ProcessStartedOn {
  explicit ProcessStartedOn(std::chrono::sys_seconds started) { caldav::push_gate::testing::set_process_start(started); }
  ~ProcessStartedOn() { caldav::push_gate::testing::set_process_start(std::nullopt); }
  ProcessStartedOn(const ProcessStartedOn&) = delete;
  ProcessStartedOn& operator=(const ProcessStartedOn&) = delete;
};

class CalendarStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = migrated_pool(dir.path());
    exec(pool,
         "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
         "('acc', 'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
         "('gacc', 'g@example.org', 'G', 'gmail', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    exec(pool,
         "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
         "('cal', 'acc', 'Work', '/dav/cal/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
         "('gcal', 'gacc', 'Main', 'g@example.org', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }

  // Runs `body` with the single row of `sql`.
  template <typename F>
  void with_row(const std::string& sql, F&& body) {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn);
    auto stmt = conn->get().prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().text();
    auto row = stmt->step();
    ASSERT_TRUE(row && *row) << sql;
    body(*stmt);
  }

  std::string q(const std::string& sql) { return scalar(pool, sql); }

  TempDir dir;
  db::pool::PoolHandle pool;
};

}  // namespace brimlet::test
