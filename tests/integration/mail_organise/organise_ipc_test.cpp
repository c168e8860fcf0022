// The organising commands over `brimlet call`, with the real program on an IMAP account on Dovecot behind the
// relay: the answers, the events a window hears, and what a second session sees on the server once the queue has
// drained; then the same with the server cut off (blackhole) until a reconnect, and with a kill in between.
#include <gtest/gtest.h>

#include <set>

#include "mail/imap_client/flags_search.h"
#include "mail/op_queue/imap_ops.h"
#include "support/mail_program.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;

class OrganiseIpc : public testing::MailProgramTest {
 protected:
  // The events client subscribes on its own schedule: emit a settings change until it shows up.
  void listen() {
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::eventually([&] {
      call(*sandbox, "set_setting", {{"scope", "general"}, {"key", "zoomLevel"}, {"value", 1}});
      return events->out().find("db:settings_changed") != std::string::npos;
    }));
  }
  // Payloads of the account's "db:mail_changed" events so far.
  std::vector<Json> mail_changed() {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == "db:mail_changed" && e["payload"].value("account_id", "") == account)
        out.push_back(e["payload"]);
    return out;
  }
  static bool applied(const Json& payload) { return payload.value("phase", "") == "op_queue_applied"; }

  std::set<std::string> flags_on_server(const std::string& path, std::uint32_t uid) {
    on_server(path);  // logs the checker in and selects the folder
    auto flags = run(mail::imap_client::fetch_flags(*checker, std::to_string(uid)));
    EXPECT_TRUE(flags && flags->size() == 1);
    if (!flags || flags->empty()) return {};
    return {flags->front().flags.begin(), flags->front().flags.end()};
  }
  std::set<std::string> ids_on_server(const std::string& path) {
    std::set<std::string> out;
    for (const auto& [id, uids] : on_server(path)) out.insert(id);
    return out;
  }

  void launch_synced(int inbox) {
    launch();
    ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == std::to_string(inbox); }, 60s))
        << instance->err();
  }

  std::unique_ptr<testing::Process> events;
};

TEST_F(OrganiseIpc, MoveAnswersMovedAndTheDrainIsAnnounced) {
  ASSERT_NO_FATAL_FAILURE(seed("INBOX", 3));
  launch_synced(3);
  listen();
  const auto ids = messages_in("INBOX");
  ASSERT_EQ(ids.size(), 3u);

  // Into the folder it is in: null, and nothing written, queued or emitted.
  const auto before = mail_changed().size();
  auto same = call(*sandbox, "move_message", {{"messageId", ids[2]}, {"targetFolderId", folder_id("INBOX")}});
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.value, Json(nullptr));
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops"), "0");

  auto moved = call(*sandbox, "move_messages",
                    {{"messageIds", {ids[0], ids[1]}}, {"targetFolderId", folder_id("Archive")}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  ASSERT_EQ(moved.value.size(), 2u);
  for (const auto& r : moved.value) EXPECT_EQ(r["outcome"]["status"], "moved") << r.dump();

  ASSERT_TRUE(testing::eventually([&] {
    auto seen = mail_changed();
    return std::any_of(seen.begin() + before, seen.end(), applied);
  }, 60s));
  // The command's own announcement (once), then the queue's (once); the sync's rounds may announce in between.
  const auto seen = mail_changed();
  const Json plain{{"account_id", account}};
  const auto command = std::find(seen.begin() + before, seen.end(), plain);
  EXPECT_EQ(std::count(seen.begin() + before, seen.end(), plain), 1);
  EXPECT_LT(command - seen.begin(), std::find_if(seen.begin() + before, seen.end(), applied) - seen.begin());
  EXPECT_EQ(std::count_if(seen.begin() + before, seen.end(), applied), 1);

  EXPECT_EQ(ids_on_server("Archive"), (std::set<std::string>{"app-0@example.test", "app-1@example.test"}));
  EXPECT_EQ(ids_on_server("INBOX"), (std::set<std::string>{"app-2@example.test"}));
  EXPECT_TRUE(drained());
  EXPECT_EQ(synced_in("Archive"), "2");
}

TEST_F(OrganiseIpc, ReadFlaggedAndDeleteReachTheServerKeepingKeywords) {
  ASSERT_NO_FATAL_FAILURE(seed("INBOX", 2));
  on_server("INBOX");
  ASSERT_TRUE(run(mail::op_queue::uid_commands::uid_store(*checker, "1", "+FLAGS ($NotSeen)")));
  launch_synced(2);
  const auto ids = messages_in("INBOX");
  ASSERT_EQ(ids.size(), 2u);

  struct Step {
    const char* command;
    Json args;
    std::set<std::string> present, absent;  // on the first message afterwards
  };
  // The fetched flags name a keyword as the sync records it.
  const std::string keyword = R"(Custom("$NotSeen"))";
  const std::vector<Step> steps = {
      {"mark_as_unread", {{"messageId", ids[0]}}, {keyword}, {"Seen"}},
      {"mark_as_read", {{"messageId", ids[0]}}, {keyword, "Seen"}, {}},
      {"mark_as_flagged", {{"messageId", ids[0]}, {"flagged", true}}, {keyword, "Seen", "Flagged"}, {}},
      {"set_messages_read", {{"messageIds", ids}, {"read", false}}, {keyword, "Flagged"}, {"Seen"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    auto answer = call(*sandbox, step.command, step.args);
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    ASSERT_TRUE(testing::eventually([&] {
      return q("SELECT COUNT(*) FROM message_bridge WHERE flags_dirty <> 0") == "0";
    }, 60s));
    auto flags = flags_on_server("INBOX", 1);
    std::string shown;
    for (const auto& f : flags) shown += f + " ";
    for (const auto& f : step.present) EXPECT_TRUE(flags.contains(f)) << shown;
    for (const auto& f : step.absent) EXPECT_FALSE(flags.contains(f)) << shown;
  }
  EXPECT_FALSE(flags_on_server("INBOX", 2).contains("Seen"));

  auto deleted = call(*sandbox, "delete_messages", {{"items", {{{"message_id", ids[1]}}}}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  EXPECT_EQ(deleted.value[0]["outcome"]["outcome"], "trashed") << deleted.value.dump();
  EXPECT_TRUE(drained());
  EXPECT_EQ(ids_on_server("Trash"), (std::set<std::string>{"app-1@example.test"}));
  EXPECT_EQ(ids_on_server("INBOX"), (std::set<std::string>{"app-0@example.test"}));
}

TEST_F(OrganiseIpc, TrashedAndDeletedForGoodWhileCutOffTakesOnlyThatCopy) {
  ASSERT_NO_FATAL_FAILURE(seed("INBOX", 1));
  ASSERT_NO_FATAL_FAILURE(seed("Trash", 1));  // an older copy with the same Message-ID, already in Trash
  launch_synced(1);
  ASSERT_TRUE(testing::eventually([&] { return synced_in("Trash") == "1"; }, 60s));
  const auto inbox = messages_in("INBOX");
  ASSERT_EQ(inbox.size(), 1u);

  relay->blackhole(true);
  auto trashed = call(*sandbox, "delete_messages", {{"items", {{{"message_id", inbox[0]}}}}});
  ASSERT_EQ(trashed.code, 0) << trashed.value.dump();
  EXPECT_EQ(trashed.value[0]["outcome"]["outcome"], "trashed") << trashed.value.dump();
  auto forever = call(*sandbox, "delete_messages",
                      {{"items", {{{"message_id", inbox[0]}, {"source_folder_id", folder_id("Trash")}}}}});
  ASSERT_EQ(forever.code, 0) << forever.value.dump();
  EXPECT_EQ(forever.value[0]["outcome"]["outcome"], "permanently_deleted") << forever.value.dump();

  relay->blackhole(false);
  ASSERT_EQ(call(*sandbox, "sync_on_network_reconnect", Json::object()).code, 0);
  ASSERT_TRUE(drained(150s)) << q("SELECT group_concat(op_kind || ':' || COALESCE(last_error, '')) FROM mail_pending_ops");
  EXPECT_TRUE(on_server("INBOX").empty());
  // The older copy keeps its UID; the one the user deleted is gone.
  EXPECT_EQ(on_server("Trash")["app-0@example.test"], (std::vector<std::uint32_t>{1}));
}

TEST_F(OrganiseIpc, MoveWhileCutOffThenKilledLandsOnce) {
  ASSERT_NO_FATAL_FAILURE(seed("INBOX", 2));
  launch_synced(2);
  const auto ids = messages_in("INBOX");
  relay->blackhole(true);
  auto moved = call(*sandbox, "move_messages", {{"messageIds", ids}, {"targetFolderId", folder_id("Archive")}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  crash();
  relay->blackhole(false);
  launch();
  ASSERT_TRUE(drained());
  once_in("Archive", {"app-0@example.test", "app-1@example.test"}, {"INBOX"});
}

}  // namespace
}  // namespace brimlet
