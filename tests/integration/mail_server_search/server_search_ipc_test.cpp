// The server search through the program, on an IMAP account of the test Dovecot: mail the local copy lacks is
// found by UID SEARCH, saved once and announced; scopes that cover nothing complete with nothing; refused
// arguments start nothing.
#include <gtest/gtest.h>

#include "mail/imap_client/mutations.h"
#include "support/mail_program.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;

class ServerSearchIpc : public testing::MailProgramTest {
 protected:
  void listen() {
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events));
  }
  std::vector<Json> heard(const std::string& event, const std::string& search_id) {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == event && e["payload"].value("search_id", "") == search_id) out.push_back(e["payload"]);
    return out;
  }
  std::size_t mail_changed_by_search() {
    std::size_t n = 0;
    for (const auto& e : testing::event_lines(*events))
      n += e.value("event", "") == "db:mail_changed" && e["payload"].value("phase", "") == "server_search";
    return n;
  }
  // `count` messages appended straight to the server; every tenth one has "needle" in its subject.
  void append(const std::string& folder, int count) {
    on_server("INBOX");
    for (int i = 0; i < count; ++i) {
      const bool needle = i % 10 == 0;
      const std::string message = "From: sender" + std::to_string(i % 7) + "@example.test\r\nTo: " + user +
                                  "@example.test\r\nSubject: " + (needle ? "the needle " : "hay ") + std::to_string(i) +
                                  "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <srch-" + folder + std::to_string(i) +
                                  "@example.test>\r\n\r\nbody " + std::to_string(i) + "\r\n";
      auto done = run(mail::imap_client::append_message_at(*checker, folder, {"\\Seen"}, message, std::nullopt));
      ASSERT_TRUE(done) << done.error();
    }
  }
  // The search's completion, waited for.
  Json search(const Json& args) {
    auto started = call(*sandbox, "start_server_search", args);
    EXPECT_EQ(started.code, 0) << started.value.dump();
    const std::string id = started.value.value("search_id", "");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    last_id = id;
    EXPECT_TRUE(testing::eventually([&] { return !heard("search:server_complete", id).empty(); }, 60s))
        << instance->err();
    auto done = heard("search:server_complete", id);
    return done.empty() ? Json() : done.front();
  }

  std::unique_ptr<testing::Process> events;
  std::string last_id;
};

TEST_F(ServerSearchIpc, MissingHitsOfAFolderAreFoundSavedOnceAndAnnounced) {
  seed("Archive", 1);
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("Archive") == "1"; }, 60s)) << instance->err();
  listen();
  append("Archive", 300);
  const std::string archive = folder_id("Archive");
  const Json folder_scope = {{"tag", "folder"}, {"folder_id", archive}};

  auto done = search({{"query", "needle"}, {"accountId", account}, {"scope", folder_scope}});
  EXPECT_EQ(done["total_new"], 30);
  EXPECT_TRUE(done["failed_accounts"].empty());
  EXPECT_EQ(done["account_id"], account);
  auto progress = heard("search:server_progress", last_id);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["server_hits"], 30);
  EXPECT_EQ(progress[0]["new_count"], 30);
  EXPECT_EQ(progress[0]["folder_id"], archive);
  EXPECT_TRUE(testing::eventually([&] { return mail_changed_by_search() == 1; }, 10s));
  EXPECT_EQ(synced_in("Archive"), "31");
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages m JOIN message_bridge b ON b.message_id = m.id WHERE b.folder_id = '" +
              archive + "' AND m.subject LIKE 'the needle %'"),
            "30");

  auto again = search({{"query", "needle"}, {"accountId", account}, {"scope", folder_scope}});
  EXPECT_EQ(again["total_new"], 0);
  EXPECT_EQ(heard("search:server_progress", last_id).at(0)["server_hits"], 30);
  EXPECT_EQ(synced_in("Archive"), "31");

  auto blank = search({{"query", "   "}, {"accountId", account}, {"scope", folder_scope}});
  EXPECT_EQ(blank["total_new"], 0);
  EXPECT_EQ(heard("search:server_progress", last_id).at(0)["server_hits"], 0);
  EXPECT_EQ(mail_changed_by_search(), 1u);
}

TEST_F(ServerSearchIpc, ScopesThatCoverNothingCompleteWithNothingAndBadArgumentsStartNothing) {
  seed("Trash", 0);
  seed("Archive", 1);
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("Archive") == "1"; }, 60s)) << instance->err();
  listen();
  append("Trash", 10);  // deleted mail is no search hit: the account scope leaves Trash out
  append("Archive", 10);

  auto whole = search({{"query", "needle"}, {"accountId", account}, {"scope", {{"tag", "account"}}}});
  EXPECT_EQ(whole["total_new"], 1);
  auto role = search({{"query", "needle"}, {"accountId", account}, {"scope", {{"tag", "role"}, {"role", " TRASH "}}}});
  EXPECT_EQ(role["total_new"], 1);

  const std::string local = q("SELECT id FROM folders WHERE account_id = '" + account + "' AND is_local = 1 LIMIT 1");
  ASSERT_FALSE(local.empty());
  for (const std::string& folder : {local, std::string("folder-of-nobody")}) {
    auto none = search({{"query", "needle"}, {"accountId", account}, {"scope", {{"tag", "folder"}, {"folder_id", folder}}}});
    EXPECT_EQ(none["total_new"], 0);
    EXPECT_TRUE(heard("search:server_progress", last_id).empty());
  }

  auto capital = call(*sandbox, "start_server_search", {{"query", "x"}, {"accountId", account}, {"scope", {{"tag", "Account"}}}});
  EXPECT_NE(capital.code, 0);
  auto merged = call(*sandbox, "start_server_search",
                     {{"query", "x"}, {"accountId", account}, {"accountIds", {account, "acc-other"}},
                      {"scope", {{"tag", "folder"}, {"folder_id", folder_id("Archive")}}}});
  EXPECT_NE(merged.code, 0);
  EXPECT_NE(merged.value.dump().find("error.mail.unified_folder_not_mergeable"), std::string::npos) << merged.value.dump();
  EXPECT_NE(merged.value.dump().find("VALIDATION"), std::string::npos) << merged.value.dump();
  EXPECT_EQ(call(*sandbox, "cancel_server_search", {{"searchId", "unknown"}}).value, Json(nullptr));
  EXPECT_EQ(call(*sandbox, "continue_server_search", {{"searchId", last_id}}).value, Json(false));
}

}  // namespace
}  // namespace brimlet
