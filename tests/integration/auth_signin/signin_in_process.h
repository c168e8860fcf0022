#pragma once
// The sign-in commands in one process against the fake backend, suite and Google: one fake for the whole test
// program (its origins go into the environment before the first test), a migrated database and a headless app
// with its main window per test, and the helpers the sign-in tests share.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/app_state.h"
#include "platform/app_handle.h"
#include "platform/http/transport.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::testing {

// The test program's fake, started by its global environment.
FakeZeph& fake();

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::testing::run_on(rt::process_runtime().executor(), std::move(task));
}

// One GET without following redirects, from the test thread.
platform::http::Response fetch(const std::string& url);

class InProcessSignIn : public ::testing::Test {
 protected:
  InProcessSignIn();
  // Every sign-in, whatever its end, leaves the main window taking input.
  ~InProcessSignIn() override;

  std::string scalar(const std::string& sql);
  // The backend's provisioning for `email`: mail servers that refuse at once, plus `extra`.
  void provision(const std::string& email, nlohmann::json extra = nlohmann::json::object());
  // A main account whose configuration allows sub accounts.
  void main_account_allowing_subs();

  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<app::AppState> state;
};

}  // namespace brimlet::testing
