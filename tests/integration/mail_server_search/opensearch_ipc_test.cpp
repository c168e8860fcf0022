// The main account signed in against the fake backend searches through the backend's mail search service, which
// answers from the Dovecot peer's own SEARCH: pages of 200, continued until nothing is left, every hit saved once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/imap_relay.h"
#include "support/peers.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kOpenSearchMachine = "server-search-machine";

class OpenSearchIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    account::credential::testing::reset_key_for_tests(std::string(kOpenSearchMachine));
    SandboxOptions o{.prefix = "brimlet-opensearch", .machine = kOpenSearchMachine,
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    o.env["BRIMLET_ZEPH_SEARCH_URL"] = fake.origin() + "/search-api/v1";
    sandbox = std::make_unique<Sandbox>(o);
    seed("Archive", 1);
    instance = start(*sandbox, "instance");
    const int imap_port = relay ? relay->port() : peers.imaps_port;
    Json entry = {{"appconfig_id", 7}, {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", imap_port},
                  {"AllowMultipleAccounts", "true"}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", "mailpw"}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    main_id = answer.value["account_id"];
  }
  void seed(const std::string& folder, int count) {
    const std::string command = "python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-append.py " +
                                peers.imap_host + " " + std::to_string(peers.imap_port) + " " + email + " mailpw '" +
                                folder + "' " + std::to_string(count) + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, std::chrono::milliseconds(5000));
    return scalar(conn, sql);
  }
  std::string in_archive() {
    return q("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = '" +
             main_id + "' AND f.full_path = 'Archive' AND b.uid IS NOT NULL");
  }
  std::vector<Json> heard(const std::string& event, const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == event && e["payload"].value("search_id", "") == id) out.push_back(e["payload"]);
    return out;
  }
  std::vector<Json> completions(const std::string& id) { return heard("search:server_complete", id); }
  void synced_and_registered() {
    ASSERT_TRUE(eventually([&] {
      call(*sandbox, "sync_account_progressive", {{"accountId", main_id}});
      return in_archive() == "1";
    }, 60s)) << "Archive holds " << in_archive() << " synced messages, waited for 1\n" << instance->err();
    // The backend registration runs after the sign-in answers; the search service needs its token.
    ASSERT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM oauth_tokens WHERE account_id = '" + main_id + "' AND service = 'rework'") != "0";
    }, 30s)) << "the backend registration stored no token for the search service";
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  }
  std::string start_search(const std::string& query) {
    auto started = call(*sandbox, "start_server_search",
                        {{"query", query}, {"accountId", main_id}, {"scope", {{"tag", "account"}}}});
    EXPECT_EQ(started.code, 0) << started.value.dump();
    return started.value.value("search_id", "");
  }
  std::size_t service_calls() {
    std::size_t n = 0;
    for (const auto& r : fake.journal()) n += r.path == "/search-api/v1/search";
    return n;
  }

  MailPeers peers;
  // In front of the server when a test must hold one of its answers; set up before the sign-in.
  std::optional<ImapRelay> relay;
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string email = "search-main-" + std::to_string(::getpid()) + "@corp.test";
  std::string main_id;
};

TEST_F(OpenSearchIpc, PagesOfTwoHundredAreContinuedUntilNothingIsLeftAndEachHitIsSavedOnce) {
  ASSERT_TRUE(eventually([&] {
    call(*sandbox, "sync_account_progressive", {{"accountId", main_id}});
    return in_archive() == "1";
  }, 60s)) << instance->err();
  // The backend registration runs after the sign-in answers; the search service needs its token.
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM oauth_tokens WHERE account_id = '" + main_id + "' AND service = 'rework'") != "0";
  }, 30s));
  seed("Archive", 450);
  events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  const std::string archive =
      q("SELECT id FROM folders WHERE account_id = '" + main_id + "' AND full_path = 'Archive'");
  auto started = call(*sandbox, "start_server_search",
                      {{"query", "Appended"}, {"accountId", main_id}, {"scope", {{"tag", "folder"}, {"folder_id", archive}}}});
  ASSERT_EQ(started.code, 0) << started.value.dump();
  const std::string id = started.value["search_id"];
  std::vector<bool> more;
  for (int page = 1; page <= 3; ++page) {
    ASSERT_TRUE(eventually([&] { return completions(id).size() == static_cast<std::size_t>(page); }, 60s))
        << "page " << page << instance->err();
    more.push_back(completions(id).back()["has_more"].get<bool>());
    if (page < 3) {
      ASSERT_TRUE(eventually([&] {
        return call(*sandbox, "continue_server_search", {{"searchId", id}}).value == Json(true);
      }, 10s));
    }
  }
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(completions(id).back()["total_new"], 450);
  EXPECT_EQ(completions(id).back()["matched_message_ids"].size(), 451u);
  EXPECT_EQ(call(*sandbox, "continue_server_search", {{"searchId", id}}).value, Json(false));
  EXPECT_EQ(in_archive(), "451");
  std::size_t searches = 0;
  for (const auto& r : fake.journal())
    if (r.path == "/search-api/v1/search") ++searches;
  EXPECT_EQ(searches, 3u);
}

// A page without a mailbox fails with the service's key; two 503s are retried into one page; a 429 is one error
// and leaves nothing to continue.
TEST_F(OpenSearchIpc, ServiceFailuresAreOneErrorOrRetriedIntoOnePage) {
  synced_and_registered();
  fake.script("/search-api/v1/search", {FakeAnswer{.status = 200, .json = Json{{"total", 1}, {"hits", {{{"uid", 3}}}}}}});
  const std::string broken = start_search("Appended");
  ASSERT_TRUE(eventually([&] { return heard("search:server_error", broken).size() == 1; }, 30s));
  EXPECT_EQ(heard("search:server_error", broken)[0]["message"], "[NETWORK] error.mail.opensearch_failed");
  EXPECT_TRUE(completions(broken).empty());

  fake.clear_journal();
  fake.script("/search-api/v1/search", {FakeAnswer{.status = 503}, FakeAnswer{.status = 503}});
  const std::string retried = start_search("Appended");
  ASSERT_TRUE(eventually([&] { return completions(retried).size() == 1; }, 30s));
  EXPECT_TRUE(heard("search:server_error", retried).empty());
  EXPECT_EQ(service_calls(), 3u);
  EXPECT_EQ(completions(retried)[0]["matched_message_ids"].size(), 1u);

  fake.script("/search-api/v1/search", {FakeAnswer{.status = 429}});
  const std::string limited = start_search("Appended");
  ASSERT_TRUE(eventually([&] { return heard("search:server_error", limited).size() == 1; }, 30s));
  const std::string message = heard("search:server_error", limited)[0]["message"];
  EXPECT_TRUE(message.starts_with("[") && message.find("] error.") != std::string::npos) << message;
  EXPECT_TRUE(completions(limited).empty());
  EXPECT_EQ(call(*sandbox, "continue_server_search", {{"searchId", limited}}).value, Json(false));
}

// A page of hits the store cannot all place: a mailbox the account lacks, a hit without a UID and a repeated hit
// are passed over, while the rest are saved once and a hit already stored is matched without a fetch.
TEST_F(OpenSearchIpc, HitsThatNameNoStoredPlaceArePassedOverAndRepeatsSavedOnce) {
  synced_and_registered();
  seed("Archive", 3);
  const Json hits = Json::array({{{"mailboxId", "Archive"}, {"uid", 2}},
                                 {{"mailboxId", "Archive"}, {"uid", 2}},
                                 {{"mailboxId", "No such folder"}, {"uid", 3}},
                                 {{"mailboxId", "Archive"}, {"uid", nullptr}},
                                 {{"mailboxId", "Archive"}, {"uid", 1}},
                                 {{"mailboxId", "Archive"}, {"uid", 4}}});
  fake.script("/search-api/v1/search", {FakeAnswer{.status = 200, .json = Json{{"total", 6}, {"hits", hits}}}});
  const std::string id = start_search("Appended");
  ASSERT_TRUE(eventually([&] { return completions(id).size() == 1; }, 30s)) << instance->err();
  EXPECT_TRUE(heard("search:server_error", id).empty());
  const Json done = completions(id)[0];
  EXPECT_EQ(done["total_new"], 2) << done.dump();
  EXPECT_EQ(done["matched_message_ids"].size(), 3u) << done.dump();
  // The repeat is consumed once, so five of the six the service counts are taken: one page more is asked for,
  // and its empty answer ends the paging without saving anything again.
  EXPECT_TRUE(done["has_more"].get<bool>());
  EXPECT_EQ(in_archive(), "3");
  ASSERT_EQ(call(*sandbox, "continue_server_search", {{"searchId", id}}).value, Json(true));
  ASSERT_TRUE(eventually([&] { return completions(id).size() == 2; }, 30s)) << instance->err();
  EXPECT_FALSE(completions(id)[1]["has_more"].get<bool>());
  EXPECT_EQ(completions(id)[1]["total_new"], 2);
  EXPECT_EQ(call(*sandbox, "continue_server_search", {{"searchId", id}}).value, Json(false));
  EXPECT_EQ(service_calls(), 2u);
  EXPECT_EQ(in_archive(), "3");
  EXPECT_EQ(q("SELECT group_concat(b.uid, ' ') FROM (SELECT b.uid FROM message_bridge b JOIN folders f ON f.id = "
              "b.folder_id WHERE f.account_id = '" + main_id + "' AND f.full_path = 'Archive' ORDER BY b.uid) b"),
            "1 2 4");
}

// A service that does not answer in time: the search is cancelled while it waits and the next search of the
// account runs; when the client's time limit passes, its retry is answered, and the cancelled search still hears
// nothing and leaves nothing to continue.
TEST_F(OpenSearchIpc, ASearchCancelledWhileTheServiceHangsEndsQuietly) {
  synced_and_registered();
  fake.script("/search-api/v1/search", {FakeAnswer{.hang = true}});
  const std::string hung = start_search("Appended");
  ASSERT_TRUE(eventually([&] { return service_calls() == 1; }, 30s));
  auto cancelled = call(*sandbox, "cancel_server_search", {{"searchId", hung}});
  ASSERT_EQ(cancelled.code, 0) << cancelled.value.dump();
  const std::string next = start_search("Appended");
  ASSERT_TRUE(eventually([&] { return completions(next).size() == 1; }, 30s)) << instance->err();
  EXPECT_EQ(completions(next)[0]["matched_message_ids"].size(), 1u);
  ASSERT_TRUE(eventually([&] {
    return read_file(sandbox->log_file()).find("응답 후 취소 id=" + hung) != std::string::npos;
  }, 40s, 100ms)) << "the hung call's retry never came back";
  EXPECT_EQ(service_calls(), 3u);
  EXPECT_TRUE(completions(hung).empty());
  EXPECT_TRUE(heard("search:server_error", hung).empty());
  EXPECT_TRUE(heard("search:server_progress", hung).empty());
  EXPECT_EQ(call(*sandbox, "continue_server_search", {{"searchId", hung}}).value, Json(false));
}

// The account's server reached through a relay that can hold an answer.
class OpenSearchFillHang : public OpenSearchIpc {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    relay.emplace(found->dir + "/tls", static_cast<std::uint16_t>(found->imap_port));
    OpenSearchIpc::SetUp();
  }
  std::string stored_in(const std::string& path) {
    return q("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = '" +
             main_id + "' AND f.full_path = '" + path + "' AND b.uid IS NOT NULL");
  }
};

// The service's hits lie in two folders and the server never answers the SELECT of one while the search fills
// it: that folder fails alone once its time limit passes, and the other folder's hits are saved on a session of
// their own.
TEST_F(OpenSearchFillHang, ASelectThatNeverAnswersFailsItsFolderAloneAndTheOtherIsSaved) {
  seed("Slow", 1);
  synced_and_registered();
  ASSERT_TRUE(eventually([&] {
    call(*sandbox, "sync_account_progressive", {{"accountId", main_id}});
    return stored_in("Slow") == "1";
  }, 60s)) << "Slow holds " << stored_in("Slow") << " synced messages, waited for 1\n" << instance->err();
  seed("Archive", 2);
  seed("Slow", 2);
  const Json hits = Json::array({{{"mailboxId", "Slow"}, {"uid", 2}},
                                 {{"mailboxId", "Archive"}, {"uid", 2}},
                                 {{"mailboxId", "Slow"}, {"uid", 3}},
                                 {{"mailboxId", "Archive"}, {"uid", 3}}});
  fake.script("/search-api/v1/search", {FakeAnswer{.status = 200, .json = Json{{"total", 4}, {"hits", hits}}}});
  // The fill selects without CONDSTORE; a sync round's SELECT of the folder asks for it and is not held.
  relay->hold_answer_to("SELECT Slow", true);
  const std::string id = start_search("Appended");
  ASSERT_TRUE(relay->holding()) << "the fill never selected the folder: " << [&] {
    std::string seen;
    for (const auto& c : relay->commands()) seen += c.text + "; ";
    return seen;
  }();
  ASSERT_TRUE(eventually([&] { return completions(id).size() == 1; }, 90s))
      << "search " << id << " never completed (" << heard("search:server_error", id).size()
      << " folder errors heard)\n" << instance->err();
  const auto failures = heard("search:server_error", id);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["folder_id"], q("SELECT id FROM folders WHERE account_id = '" + main_id +
                                        "' AND full_path = 'Slow'"));
  EXPECT_EQ(completions(id)[0]["total_new"], 2) << completions(id)[0].dump();
  EXPECT_EQ(stored_in("Archive"), "3");
  EXPECT_EQ(stored_in("Slow"), "1");
  relay->release_held();
}

}  // namespace
}  // namespace brimlet::testing
