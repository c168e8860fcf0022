// The sync commands over the IPC socket of a running instance: the interval command (an unknown account, a
// negative interval, a new interval), the status answer, the active folder, the network-return signal and the
// folder command's refusals. The account's server is not reachable; the commands must answer regardless.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_database.h"
#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::scalar;
using testing::start;

TEST(SyncCommands, IntervalStatusActiveFolderAndRefusals) {
  testing::Sandbox sandbox({.prefix = "brimlet-sync", .machine = "sync-machine",
                            .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL"}});
  auto instance = start(sandbox, "instance");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).value, Json::array());
  {
    auto conn = testing::open_app_db(sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(
        "INSERT INTO accounts (id, email, display_name, provider, is_default, is_main, sync_interval_secs, created_at, "
        "updated_at) VALUES ('acc-1', 'a@corp.test', 'A', 'imap', 1, 1, 300, '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z'), ('acc-2', 'b@corp.test', 'B', 'imap', 0, 0, 300, '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z');"
        "INSERT INTO folders (id, account_id, name, full_path, is_local, created_at, updated_at) VALUES "
        "('f-2', 'acc-2', 'INBOX', 'INBOX', 0, 'c', 'u'), ('f-local', 'acc-1', 'Local', 'Local', 1, 'c', 'u');"));
  }

  auto unknown = call(sandbox, "set_sync_interval", {{"accountId", "nope"}, {"intervalSecs", 60}});
  EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}}));

  EXPECT_EQ(call(sandbox, "set_sync_interval", {{"accountId", "acc-1"}, {"intervalSecs", -5}}).value, Json(nullptr));
  auto conn = testing::open_app_db(sandbox, 5000ms);
  EXPECT_EQ(scalar(conn, "SELECT sync_interval_secs FROM accounts WHERE id = 'acc-1'"), "0");
  auto status = call(sandbox, "get_sync_status", {{"accountId", "acc-1"}});
  EXPECT_EQ(status.value,
            Json({{"account_id", "acc-1"}, {"status", "idle"}, {"last_synced", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(call(sandbox, "set_sync_interval", {{"accountId", "acc-1"}, {"intervalSecs", 60}}).value, Json(nullptr));
  EXPECT_EQ(scalar(conn, "SELECT sync_interval_secs FROM accounts WHERE id = 'acc-1'"), "60");
  auto refused = call(sandbox, "set_sync_interval", {{"accountId", "acc-1"}, {"intervalSecs", "60"}});
  EXPECT_EQ(refused.code, 1) << "an ill-typed interval is refused by the command frame";

  EXPECT_EQ(call(sandbox, "set_active_mail_folder", {{"accountId", "acc-1"}, {"folderId", nullptr}}).value,
            Json(nullptr));
  EXPECT_EQ(call(sandbox, "set_active_mail_folder", {{"accountId", "acc-1"}, {"folderId", "f-local"}}).value,
            Json(nullptr));
  EXPECT_EQ(call(sandbox, "sync_on_network_reconnect", Json::object()).value, Json(nullptr));

  auto foreign = call(sandbox, "sync_folder", {{"accountId", "acc-1"}, {"folderId", "f-2"}});
  EXPECT_EQ(foreign.value, Json({{"code", "NOT_FOUND"}, {"message", "error.mail.not_found"}}));
  auto local = call(sandbox, "sync_folder", {{"accountId", "acc-1"}, {"folderId", "f-local"}});
  EXPECT_EQ(local.value["message"], "local-only folder: nothing to sync");
  EXPECT_EQ(local.value["success"], true);
}

}  // namespace
}  // namespace brimlet
