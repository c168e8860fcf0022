#pragma once
// A migrated database and a process runtime (the sync code spawns its background tasks there) for the sync tests.
#include <gtest/gtest.h>

#include "../db/db_test_support.h"
#include "rt/runtime.h"
#include "sync/background.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::testing {

class SyncDbTest : public rt::testing::RtTest {
 protected:
  static void SetUpTestSuite() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  SyncDbTest() { set_background_executor(ex()); }
  ~SyncDbTest() override { set_background_executor(std::nullopt); }

  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
};

}  // namespace brimlet::sync::testing
