// A Gmail account from sign-in to older mail through the running program against the fake's Gmail API: the
// account added beside the main account, its labels as folders, the first synchronisation of 90 days, a history
// pass and older mail fetched a hundred at a time, refused while a pass runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kMessagesPath = "/google/gmail/v1/users/me/messages";
constexpr int kRecent = 1234;
constexpr int kOlder = 300;

// A text member, "" when absent or null.
std::string text_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class GmailAccountIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    SandboxOptions o{.prefix = "brimlet-gmailacct", .machine = "gmail-account-machine",
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL", "BRIMLET_WEB_AUTH"}};
    o.env = fake.environment();
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    o.env["BRIMLET_WEB_AUTH"] = "follow";
    auto peers = testing::mail_peers();
    if (!peers) GTEST_SKIP() << "needs the mail_peers fixture (the main account's server)";
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers->smtps_port);
    sandbox = std::make_unique<Sandbox>(o);
    // The user signed in with a password before (the main account the Gmail account is added beside).
    const auto main = testing::on_first_instance(*sandbox, [&](const testing::Process& events) {
      return testing::sign_in_main_account(*sandbox, fake, *peers, events,
                                           "gmail-main-" + std::to_string(::getpid()) + "@corp.test");
    });
    ASSERT_FALSE(main.empty());
    fake.set_appconfig(email, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                            {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
    fill_mailbox();
    instance = start(*sandbox, "instance");
  }

  // 1,234 messages of the last 70 days and 300 between 100 and 400 days old; a third unread, every seventh under
  // the user label alone.
  void fill_mailbox() {
    const long long now = now_ms();
    Json messages = Json::array();
    for (int i = 0; i < kRecent + kOlder; ++i) {
      Json labels = Json::array({"INBOX"});
      if (i % 3 == 0) labels.push_back("UNREAD");
      if (i % 7 == 0) labels = Json::array({"Label_1", "UNREAD"});
      const long long age = i < kRecent ? (i % 70) * 86'400'000LL + i * 1000LL
                                        : (100 + (i - kRecent)) * 86'400'000LL;
      messages.push_back({{"id", "m" + std::to_string(i)}, {"labelIds", labels}, {"internalDate", now - age}});
    }
    for (std::size_t at = 0; at < messages.size(); at += 200) {
      Json part = Json::array();
      for (std::size_t i = at; i < std::min(messages.size(), at + 200); ++i) part.push_back(messages[i]);
      fake.set_gmail_mailbox({{"email", email}, {"messages", part}, {"history_id", 5000}, {"append", at > 0},
                              {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
    }
  }

  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  std::string count_of(const std::string& where) {
    return q("SELECT COUNT(*) FROM messages WHERE account_id = '" + account + "'" + where);
  }
  // The fake's own (messages, unread) of a label, the older mail left out until it has been fetched, and the
  // program's folder counts of the same label.
  std::pair<std::string, std::string> fake_counts(const std::string& label, bool with_older = false) {
    long long total = 0, unread = 0;
    const Json state = fake.gmail_state(email);
    for (const auto& entry : state.at("messages").items()) {
      const std::string& id = entry.key();
      if (!with_older && id.starts_with("m") && std::stoi(id.substr(1)) >= kRecent) continue;
      const auto& labels = entry.value().at("labelIds");
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
      ++total;
      unread += std::find(labels.begin(), labels.end(), "UNREAD") != labels.end();
    }
    return {std::to_string(total), std::to_string(unread)};
  }
  std::pair<std::string, std::string> local_counts(const std::string& path) {
    const std::string where = " FROM folders WHERE account_id = '" + account + "' AND full_path = '" + path + "'";
    return {q("SELECT total" + where), q("SELECT unread" + where)};
  }
  Json folder_named(const Json& folders, const std::string& path) {
    for (const auto& f : folders)
      if (text_of(f, "full_path") == path) return f;
    return nullptr;
  }
  std::size_t listing_requests() {
    std::size_t n = 0;
    for (const auto& r : fake.journal())
      if (r.path == kMessagesPath) ++n;
    return n;
  }
  Called progressive() { return call(*sandbox, "sync_account_progressive", {{"accountId", account}}); }

  const std::string email = "gina@gmail.example";
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string account;
};

TEST_F(GmailAccountIpc, SignInFoldersFirstWindowHistoryAndOlderMail) {
  auto signed_in =
      call(*sandbox, "start_oauth_login", {{"request", {{"email", email}, {"provider", "gmail"}, {"sub_add", true}}}});
  ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
  account = signed_in.value.value("account_id", "");
  ASSERT_FALSE(account.empty()) << signed_in.value.dump();

  // The labels arrive as folders once the account's first discovery has listed them, and the local Outbox beside
  // them once the sign-in's follow-ups have made it (under load, after the labels).
  Json folders;
  auto has_outbox = [&] {
    for (const auto& f : folders)
      if (text_of(f, "folder_type") == "outbox") return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    auto listed = call(*sandbox, "list_folders", {{"accountId", account}});
    folders = listed.value;
    return listed.code == 0 && !folder_named(folders, "Label_1").is_null() && has_outbox();
  }, 30s)) << folders.dump();
  const Json all_mail = folder_named(folders, "____ALL_MAIL____");
  ASSERT_FALSE(all_mail.is_null()) << folders.dump();
  EXPECT_EQ(text_of(all_mail, "folder_type"), "all_mail");
  EXPECT_EQ(text_of(folder_named(folders, "INBOX"), "folder_type"), "inbox");
  EXPECT_EQ(text_of(folder_named(folders, "SENT"), "folder_type"), "sent");
  EXPECT_EQ(text_of(folder_named(folders, "TRASH"), "folder_type"), "trash");
  EXPECT_EQ(text_of(folder_named(folders, "Label_1"), "name"), "Projects");
  bool outbox = false;
  for (const auto& f : folders) {
    outbox |= text_of(f, "folder_type") == "outbox";
    for (const char* hidden : {"CHAT", "UNREAD", "STARRED", "CATEGORY_PERSONAL"})
      EXPECT_NE(text_of(f, "full_path"), hidden) << folders.dump();
  }
  EXPECT_TRUE(outbox) << folders.dump();

  // The first window: the 90 days' messages, counts as the server has them, the cursor read before the listing.
  fake.clear_journal();
  auto first = progressive();
  ASSERT_EQ(first.code, 0) << first.value.dump();
  EXPECT_EQ(first.value.value("success", false), true) << first.value.dump();
  const std::string folder_count = std::to_string(first.value.value("mailboxes_synced", -1));
  EXPECT_EQ(text_of(first.value, "message"), "gmail sync: " + folder_count + " folders, 1234 messages");
  EXPECT_EQ(count_of(""), std::to_string(kRecent));
  EXPECT_EQ(local_counts("Label_1"), fake_counts("Label_1"));
  EXPECT_EQ(local_counts("INBOX"), fake_counts("INBOX"));
  EXPECT_EQ(q("SELECT json_extract(value, '$') FROM settings WHERE scope = 'account:" + account +
              "' AND key = 'gmailHistoryId'"),
            "5000");
  EXPECT_LE(fake.max_in_flight(), 4);

  // A history pass: 20 added, 10 deleted, 15 relabelled, and one added and deleted again that never shows.
  Json added = Json::array();
  for (int i = 0; i < 20; ++i)
    added.push_back({{"id", "n" + std::to_string(i)}, {"labelIds", {"INBOX", "UNREAD"}}, {"internalDate", now_ms()}});
  added.push_back({{"id", "gone"}, {"labelIds", {"INBOX"}}, {"internalDate", now_ms()}});
  Json deleted = Json::array({"gone"});
  for (int i = 1; i <= 10; ++i) deleted.push_back("m" + std::to_string(i));
  Json relabelled = Json::object();
  for (int i = 20; i < 35; ++i) relabelled["m" + std::to_string(i)] = Json::array({"INBOX", "Label_1"});
  fake.gmail_change({{"email", email}, {"add", added}, {"delete", deleted}, {"relabel", relabelled}});
  auto second = progressive();
  ASSERT_EQ(second.code, 0) << second.value.dump();
  // 20 added, 11 deleted (the one added and deleted again counts as deleted), 15 relabelled.
  EXPECT_EQ(text_of(second.value, "message"), "gmail sync: " + folder_count + " folders, 46 messages");
  EXPECT_EQ(count_of(""), std::to_string(kRecent + 20 - 10));
  EXPECT_EQ(count_of(" AND remote_id = 'gone'"), "0");
  EXPECT_EQ(local_counts("Label_1"), fake_counts("Label_1"));

  // Older mail: nothing is asked of the server while a pass holds the account.
  const std::string all_mail_id = text_of(all_mail, "id");
  // The pass lists the labels under the account's lock, then waits on a slow history answer.
  fake.clear_journal();
  fake.script(FakeMatch{.path = "/google/gmail/v1/users/me/history"}, {{.delay = 5000ms}});
  auto running = std::async(std::launch::async, [&] { return progressive(); });
  ASSERT_TRUE(eventually([&] { return !fake.journal_for("/google/gmail/v1/users/me/labels").empty(); }, 20s));
  const std::size_t before = listing_requests();
  auto refused = call(*sandbox, "fetch_older_messages", {{"accountId", account}, {"folderId", all_mail_id}});
  ASSERT_EQ(refused.code, 0) << refused.value.dump();
  EXPECT_EQ(refused.value.value("sync_in_progress", false), true) << refused.value.dump();
  EXPECT_EQ(refused.value.value("fetched", -1), 0);
  EXPECT_EQ(listing_requests(), before);
  ASSERT_EQ(running.get().code, 0);

  // Then a hundred a call until the 300 older messages are in.
  std::vector<std::pair<long long, bool>> rounds;
  for (int call_no = 0; call_no < 5; ++call_no) {
    auto older = call(*sandbox, "fetch_older_messages", {{"accountId", account}, {"folderId", all_mail_id}});
    ASSERT_EQ(older.code, 0) << older.value.dump();
    rounds.emplace_back(older.value.value("fetched", -1LL), older.value.value("has_more", true));
    if (!rounds.back().second) break;
  }
  ASSERT_GE(rounds.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rounds[i].first, 100) << i;
  EXPECT_FALSE(rounds.back().second);
  EXPECT_LE(rounds.size(), 4u);
  EXPECT_EQ(count_of(""), std::to_string(kRecent + 20 - 10 + kOlder));
  EXPECT_EQ(local_counts("Label_1"), fake_counts("Label_1", true));
  EXPECT_EQ(local_counts("INBOX"), fake_counts("INBOX", true));
}

}  // namespace
}  // namespace brimlet::testing
