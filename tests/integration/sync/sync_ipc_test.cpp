// The sync commands over the IPC socket of a running instance: the interval command (an unknown account, a
// negative interval, a new interval), the status answer, the active folder, the network-return signal and the
// folder command's refusals. The user signed in and added a second mailbox before; the accounts' server is not
// reachable now, and the commands must answer regardless.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/mail_program.h"

namespace brimlet {
namespace {

using Json = nlohmann::json;
using testing::call;

class SyncCommands : public testing::MailProgramTest {
 protected:
  SyncCommands() { user_is_added = true; }
};

TEST_F(SyncCommands, IntervalStatusActiveFolderAndRefusals) {
  // The main account's folder that lives on this machine alone, and the added account's INBOX.
  const std::string local =
      q("SELECT id FROM folders WHERE account_id = '" + main_account + "' AND is_local = 1 ORDER BY id LIMIT 1");
  const std::string foreign_inbox = folder_id("INBOX");
  ASSERT_NE(local, "<none>");
  ASSERT_NE(foreign_inbox, "<none>");
  relay.reset();  // the server is gone: every connection is refused
  launch();

  auto unknown = call(*sandbox, "set_sync_interval", {{"accountId", "nope"}, {"intervalSecs", 60}});
  EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}}));

  const auto interval = [&] {
    return q("SELECT sync_interval_secs FROM accounts WHERE id = '" + main_account + "'");
  };
  EXPECT_EQ(call(*sandbox, "set_sync_interval", {{"accountId", main_account}, {"intervalSecs", -5}}).value,
            Json(nullptr));
  EXPECT_EQ(interval(), "0");
  auto status = call(*sandbox, "get_sync_status", {{"accountId", main_account}});
  EXPECT_EQ(status.value,
            Json({{"account_id", main_account}, {"status", "idle"}, {"last_synced", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(call(*sandbox, "set_sync_interval", {{"accountId", main_account}, {"intervalSecs", 60}}).value,
            Json(nullptr));
  EXPECT_EQ(interval(), "60");
  auto refused = call(*sandbox, "set_sync_interval", {{"accountId", main_account}, {"intervalSecs", "60"}});
  EXPECT_EQ(refused.code, 1) << "an ill-typed interval is refused by the command frame";

  EXPECT_EQ(call(*sandbox, "set_active_mail_folder", {{"accountId", main_account}, {"folderId", nullptr}}).value,
            Json(nullptr));
  EXPECT_EQ(call(*sandbox, "set_active_mail_folder", {{"accountId", main_account}, {"folderId", local}}).value,
            Json(nullptr));
  EXPECT_EQ(call(*sandbox, "sync_on_network_reconnect", Json::object()).value, Json(nullptr));

  auto foreign = call(*sandbox, "sync_folder", {{"accountId", main_account}, {"folderId", foreign_inbox}});
  EXPECT_EQ(foreign.value, Json({{"code", "NOT_FOUND"}, {"message", "error.mail.not_found"}}));
  auto stored_only = call(*sandbox, "sync_folder", {{"accountId", main_account}, {"folderId", local}});
  EXPECT_EQ(stored_only.value["message"], "local-only folder: nothing to sync");
  EXPECT_EQ(stored_only.value["success"], true);
}

}  // namespace
}  // namespace brimlet
