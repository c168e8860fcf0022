#pragma once
// One fake backend and one process runtime for the whole test program: the backend's base addresses are read
// once per process, and the session's renewal gate runs its work on the process runtime. Each test gets its own
// database and accounts and resets the fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/credential.h"
#include "auth/rework/wall_clock.h"
#include "platform/app_handle.h"
#include "platform/http/client.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::testing {

FakeZeph& fake();
std::shared_ptr<platform::http::ZephHttpClient> client();

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::testing::run_on(rt::process_runtime().executor(), std::move(task));
}

// Events heard on an application handle.
class EventLog {
 public:
  explicit EventLog(platform::AppHandle app, std::vector<std::string> names);
  int count(const std::string& name, const std::string& account_id) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
  };
  // Shared with the listeners, which may hear a late event after the log is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest();
  ~SessionTest() override;

  void exec(const std::string& sql);
  std::string scalar(const std::string& sql);
  // An account row; `is_main` makes it the main account.
  void add_account(const std::string& id, const std::string& email, bool is_main = true,
                   const std::string& provider = "imap", const std::string& created = "2026-01-01T00:00:00Z");
  // The backend pair as the registration stores it (encrypted).
  void store_pair(const std::string& account_id, const std::string& access, const std::string& refresh);
  std::string stored_access(const std::string& account_id);
  std::string stored_refresh(const std::string& account_id);
  // Wall time as the session sees it, fixed at `t` (Unix seconds).
  void set_wall(std::int64_t t);
  std::size_t mutations(const std::string& operation) const;

  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
};

}  // namespace brimlet::testing
