// `get_message_headers` before it reaches a server: a store that cannot say whether the message has a Gmail id
// answers the database's error instead of treating the message as one without (and sending it down the IMAP path).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/registry.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands {
namespace {

class MessageHeadersCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.test', 'A', 'imap', 'c', 'u')");
    // A message with no server copy recorded: no folder, no UID, no Gmail id.
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
                     "('m', 'acc', 't', 'synced', 'c', 'u')");
    register_mail_headers(registry);
  }
  Outcome headers(const std::string& id) {
    const auto* entry = registry.find("get_message_headers");
    if (!entry || !entry->async) throw std::runtime_error("get_message_headers is not registered");
    const nlohmann::json args{{"messageId", id}};
    CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), {}};
    return rt::block_on(runtime.executor(), entry->async(context, Args("get_message_headers", args)));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
  Registry registry;
  rt::Runtime runtime{2};
};

TEST_F(MessageHeadersCommand, AFailedGmailIdReadIsTheDatabasesError) {
  auto absent = headers("m");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().value, nlohmann::json({{"code", "NOT_FOUND"}, {"message", "error.mail.not_found"}}));

  // The message row still loads (its columns are read by name), but the Gmail id can no longer be read.
  test::exec(pool, "ALTER TABLE messages RENAME COLUMN remote_id TO remote_id_unreadable");
  auto failed = headers("m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value["code"], "DATABASE") << failed.error().value.dump();
  EXPECT_EQ(failed.error().value["message"], "error.database.query_failed");
  EXPECT_NE(failed.error().value.value("detail", "").find("remote_id"), std::string::npos)
      << failed.error().value.dump();
}

}  // namespace
}  // namespace brimlet::commands
