// A fresh install as a new user meets it: the program starts on an empty data folder (its start-up statistics are
// taken on the empty store), an IMAP account's first round stores a small INBOX, then a few thousand messages come
// in and are synchronised, all without a restart. The statistics follow the store's growth by themselves, and the
// searches and the folder list answer what the store holds. (Their times are bench_mail_lists' fresh-install
// case; the plans that keep them short whatever the statistics say are the unit test FreshStorePlans.)
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/stats.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::eventually;
using testing::scalar;

class FreshInstall : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    if (IsSkipped()) return;
    user = "fresh-search-" + std::to_string(::getpid());
    auto options = testing::password_sign_in_sandbox(fake, peers, "brimlet-fresh-search", "fresh-search-machine");
    options.env.erase("BRIMLET_DIALOG_POLICY");
    options.drop_env.push_back("BRIMLET_DIALOG_POLICY");
    options.patience = 150s;
    sandbox.emplace(std::move(options));
    instance = testing::start(*sandbox, "instance");
    ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).value, Json::array());
    // The user signs in first; the test's account is added beside the main account.
    testing::Process events(*sandbox, {"events"}, "sign-in-events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, events)) << events.err();
    ASSERT_FALSE(testing::sign_in_main_account(*sandbox, fake, peers, events, user + "-main@example.test").empty());
  }
  // Messages "Seed message 0" .. written straight into the user's INBOX, dated a week back.
  void seed(int count) {
    const std::string command = "/usr/bin/python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-maildir.py " +
                                peers.maildir_root + " " + user + " INBOX " + std::to_string(count) +
                                " --age-days 7 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string q(const std::string& sql) {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  long long stored(const std::string& folder) {
    auto n = q("SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + folder + "'");
    return n.starts_with("error") ? 0 : std::stoll(n);
  }

  std::string user;
  testing::FakeZeph fake;
  std::optional<testing::Sandbox> sandbox;
  std::unique_ptr<testing::Process> instance;
};

TEST_F(FreshInstall, StatisticsFollowTheGrowingStoreAndSearchesAnswerWithoutARestart) {
  seed(20);
  const auto account = testing::add_dovecot_account(*sandbox, peers, user, "mailpw");
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(call(*sandbox, "sync_on_network_reconnect", Json::object()).code, 0);
  std::string inbox;
  ASSERT_TRUE(eventually([&] {
    inbox = q("SELECT id FROM folders WHERE account_id = '" + account + "' AND LOWER(folder_type) = 'inbox'");
    return inbox != "<none>" && !inbox.starts_with("error") && stored(inbox) >= 20;
  }, 60s));
  ASSERT_EQ(call(*sandbox, "set_setting",
                 {{"scope", "account:" + account}, {"key", "onboardingPending"}, {"value", false}}).code,
            0);
  // What the first start left: no figures for the mail store.
  EXPECT_EQ(q("SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'messages'"), "0");

  constexpr int kMore = 2480;
  seed(kMore);
  EXPECT_EQ(call(*sandbox, "sync_folder", {{"accountId", account}, {"folderId", inbox}}).code, 0);
  ASSERT_TRUE(eventually([&] { return stored(inbox) == 20 + kMore; }, 120s)) << stored(inbox);
  // The store outgrew the start-up figures: they were taken again while the program ran.
  EXPECT_TRUE(eventually([&] {
    auto n = q("SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = 'messages'");
    return !n.starts_with("error") && n != "<none>" && std::atoll(n.c_str()) >= db::stats::kMinAnalysedMessages;
  }, 30s)) << q("SELECT group_concat(idx || '=' || stat, ' ') FROM sqlite_stat1 WHERE tbl = 'messages'");

  auto search = [&](const std::string& text, bool in_folder) {
    Json request{{"query", text}, {"account_id", account}};
    if (in_folder) request["folder_id"] = inbox;
    auto page = call(*sandbox, "search_threads", {{"request", request}});
    EXPECT_EQ(page.code, 0) << page.value.dump();
    return page.value;
  };
  for (bool in_folder : {false, true}) {
    auto rare = search("Seed message 1234", in_folder);
    ASSERT_EQ(rare.size(), 1u) << rare.dump();
    EXPECT_EQ(rare[0]["subject"], "Seed message 1234");
    EXPECT_EQ(search("Seed", in_folder).size(), 50u);
    EXPECT_EQ(search("qzxwv", in_folder), Json::array());
  }
  auto listed = call(*sandbox, "list_messages", {{"request", {{"folder_id", inbox}, {"per_page", 50}}}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  EXPECT_EQ(listed.value.size(), 50u);
  auto counted = call(*sandbox, "count_list_scope",
                      {{"scope", {{"list", {{"folder_id", inbox}, {"per_page", 50}}}, {"thread", false}}}});
  EXPECT_EQ(counted.value, Json(20 + kMore));
}

}  // namespace
}  // namespace brimlet
