// A server search through the program while its IMAP server is stopped: a Dovecot of the test's own, ten folders
// holding 150 hits each that the local copy lacks, the server stopped once the first folder reported. The folders
// the search had not reached fail one by one, the search still completes once, and what it saved is there whole
// and once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/own_dovecot.h"
#include "support/password_sign_in.h"
#include "support/peers.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;

constexpr int kFolders = 10, kHitsPerFolder = 150;

std::string hit_folder(int i) { return "Hits" + std::to_string(i); }

class ServerSearchStoppedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peers = testing::mail_peers();
    if (!peers) GTEST_SKIP() << "needs the mail_peers fixture (the main account's server)";
    server = std::make_unique<bench::OwnDovecot>("BRIMLET_SEARCH_STOP_IMAP_PORT", BRIMLET_SEARCH_STOP_IMAP_PORT);
    ASSERT_TRUE(server->started);
    // One file of roots for the program: the fake backend's certificate (the mail peers' too) and the server's.
    const std::string roots = server->work + "/roots.pem";
    std::ofstream(roots, std::ios::binary) << testing::read_file(fake.ca_file()) << testing::read_file(server->ca);
    auto options = testing::password_sign_in_sandbox(fake, *peers, "brimlet-search-stop", "search-stop");
    options.env["SSL_CERT_FILE"] = roots;
    sandbox = std::make_unique<testing::Sandbox>(options);
    // The server's account is added beside the main account the user signs in first.
    account = testing::sign_in_and_add_account(*sandbox, fake, *peers, "search-stop-main@example.test", "alice",
                                               "alicepw", server->tls_port);
    ASSERT_FALSE(account.empty());
  }
  void TearDown() override {
    instance.reset();
    sandbox.reset();
    server.reset();
  }

  std::string q(const std::string& sql) {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    return testing::scalar(conn, sql);
  }
  std::vector<Json> heard(const std::string& event, const std::string& search_id) {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == event && e["payload"].value("search_id", "") == search_id) out.push_back(e["payload"]);
    return out;
  }
  void stop_server() {
    const std::string stop = bench::OwnDovecot::source() + "/tests/peers/stop-peers.sh " +
                             bench::shell_quote(server->work) + " imap >/dev/null 2>&1";
    ASSERT_EQ(bench::run_command(stop), 0);
  }

  testing::FakeZeph fake;
  std::string account;  // the server's, added beside the signed-in main account
  std::unique_ptr<bench::OwnDovecot> server;
  std::unique_ptr<testing::Sandbox> sandbox;
  std::unique_ptr<testing::Process> instance;
  std::unique_ptr<testing::Process> events;
};

TEST_F(ServerSearchStoppedServer, FoldersNotReachedFailAndTheSearchCompletesWithWhatItSaved) {
  for (int f = 0; f < kFolders; ++f) ASSERT_TRUE(server->seed("alice", hit_folder(f), 1));
  instance = testing::start(*sandbox, "instance");
  // Every folder's first pass ended: its one message is stored and the folder marked synced.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return q("SELECT COUNT(*) FROM folders f WHERE f.account_id = '" + account + "' AND f.full_path LIKE 'Hits%' "
                 "AND f.last_synced IS NOT NULL AND f.sync_state = 'idle' AND EXISTS (SELECT 1 FROM message_bridge b "
                 "WHERE b.folder_id = f.id AND b.uid IS NOT NULL)") == std::to_string(kFolders);
      },
      60s))
      << instance->err();
  // The hits arrive after the first sync, so the local copy lacks them; no later round runs within the test.
  for (int f = 0; f < kFolders; ++f)
    ASSERT_TRUE(server->seed("alice", hit_folder(f), kHitsPerFolder,
                             "--word-below " + std::to_string(kHitsPerFolder) + " needle"));
  events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events));

  auto started = call(*sandbox, "start_server_search",
                      {{"query", "needle"}, {"accountId", account}, {"scope", {{"tag", "account"}}}});
  ASSERT_EQ(started.code, 0) << started.value.dump();
  const std::string id = started.value.value("search_id", "");
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& p : heard("search:server_progress", id))
          if (p.value("new_count", 0) > 0) return true;
        return false;
      },
      120s))
      << instance->err();
  stop_server();

  ASSERT_TRUE(testing::eventually([&] { return !heard("search:server_complete", id).empty(); }, 180s))
      << instance->err();
  const auto done = heard("search:server_complete", id);
  ASSERT_EQ(done.size(), 1u);
  const auto failures = heard("search:server_error", id);
  EXPECT_FALSE(failures.empty());
  for (const auto& failure : failures) {
    EXPECT_TRUE(failure["folder_id"].is_string()) << failure.dump();
    EXPECT_FALSE(failure.value("message", "").empty()) << failure.dump();
  }
  // Every folder reported once, by its progress (a failed one's counts zero).
  std::set<std::string> reported;
  const auto progress = heard("search:server_progress", id);
  for (const auto& p : progress) reported.insert(p.value("folder_id", ""));
  EXPECT_EQ(reported.size(), progress.size());
  for (int f = 0; f < kFolders; ++f)
    EXPECT_TRUE(reported.contains(q("SELECT id FROM folders WHERE account_id = '" + account + "' AND full_path = '" +
                                    hit_folder(f) + "'")))
        << hit_folder(f);

  const std::string saved_hits =
      "FROM messages m JOIN message_bridge b ON b.message_id = m.id JOIN folders f ON f.id = b.folder_id WHERE "
      "m.account_id = '" + account + "' AND m.subject LIKE '% needle'";
  const int saved = std::stoi(q("SELECT COUNT(*) " + saved_hits));
  EXPECT_EQ(done[0].value("total_new", -1), saved);
  EXPECT_GT(saved, 0);
  EXPECT_LT(saved, kFolders * kHitsPerFolder);
  EXPECT_EQ(q("SELECT COUNT(DISTINCT f.full_path || ':' || b.uid) " + saved_hits), std::to_string(saved));
  EXPECT_EQ(q("SELECT COUNT(*) " + saved_hits + " AND (b.uid IS NULL OR m.message_id IS NULL OR m.date IS NULL)"), "0");
}

}  // namespace
}  // namespace brimlet
