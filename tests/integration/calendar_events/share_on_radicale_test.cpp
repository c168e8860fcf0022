// Calendar sharing against the peers' Radicale, which has no calendar sharing: an invitation sent there is refused
// with the server's answer, nothing is announced, and the calendar and its resources stay as they were; a
// notification to delete is only ever deleted on the account's own server, and one already gone counts as deleted.
#include "event_commands_fixture.h"

#include "commands/areas.h"

namespace brimlet::commands {
namespace {

class ShareOnRadicale : public EventCommands {
 protected:
  void SetUp() override {
    EventCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    register_calendar_answers(registry);
    listen({"db:calendar_share_invitees_changed"});
  }
  Json share(const std::string& command, bool can_edit) {
    Json args = {{"accountId", account_id}, {"folderUrl", prefix + "work/"}, {"inviteeEmail", "ann@other.test"}};
    if (command != "remove_calendar_share_invitee") {
      args["folderDisplayName"] = "Work";
      args["canEdit"] = can_edit;
    }
    auto got = call(command, args);
    if (got) return Json({{"ok", Json::parse(got->dump())}});
    return Json::parse(got.error().value.dump());
  }
  std::size_t announcements() {
    std::size_t n = 0;
    for (const auto& line : seen()) n += line.starts_with("db:calendar_share_invitees_changed") ? 1 : 0;
    return n;
  }
};

TEST_F(ShareOnRadicale, ASendIsRefusedAndNothingIsDoneOrAnnounced) {
  const std::string id = create(timed("Shared later"));
  ASSERT_FALSE(id.empty());
  // The create answers before its push lands; the server's copy is read once it has.
  ASSERT_TRUE(pushed(id));
  const std::string before = server_text(id);
  ASSERT_FALSE(before.empty());
  for (const std::string command : {"send_calendar_share_invitation", "update_calendar_share_invitee_access"}) {
    const Json refused = share(command, true);
    SCOPED_TRACE(command + " " + refused.dump());
    ASSERT_FALSE(refused.contains("ok")) << "a server without sharing cannot have shared the calendar";
    EXPECT_TRUE(refused.dump().find("error.calendar_share_send.") != std::string::npos);
  }
  EXPECT_EQ(announcements(), 0u);
  EXPECT_EQ(server_text(id), before);
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE account_id = '" + account_id + "'"), "3");
  // Nothing shared is listed afterwards either.
  auto listed = call("list_calendar_share_invitees", {{"accountId", account_id}, {"folderUrl", prefix + "work/"}});
  if (listed) { EXPECT_EQ(listed->dump(), "[]"); }
}

TEST_F(ShareOnRadicale, ANotificationElsewhereIsRefusedAndOneAlreadyGoneCountsAsDeleted) {
  const auto before = script->sent().size();
  auto foreign = call("delete_calendar_share_notification",
                      {{"accountId", account_id}, {"notiUrl", "https://evil.test" + prefix + "notifications/n1.xml"}});
  ASSERT_FALSE(foreign) << "a notification on another origin is never deleted with this account's password";
  EXPECT_EQ(foreign.error().value["code"], "VALIDATION");
  EXPECT_EQ(foreign.error().value["message"], "error.calendar_share_send.invalid_url");
  EXPECT_EQ(script->sent().size(), before) << "nothing was sent";

  auto gone = call("delete_calendar_share_notification",
                   {{"accountId", account_id}, {"notiUrl", *base + prefix + "work/gone-notification.xml"}});
  EXPECT_TRUE(gone) << gone.error().value.dump();
  const auto sent = script->sent();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_TRUE(sent.back().starts_with("DELETE ")) << sent.back();
}

}  // namespace
}  // namespace brimlet::commands
