// Scheduled rounds through the real folder pass, session pool and login against a scripted server that serves
// several sessions at once and misbehaves: it refuses sessions beyond its limit (the ceiling falls by one per
// refusal, the refused folders retry after their backoff, and the next round runs with one permit more), refuses
// one login as unauthenticated (one re-authentication request, the other folders still synchronised), and hangs at
// SELECT (ended by an interval change) or at FETCH (ended by the command's limit). No session outlives its round
// except the parked ones, and a round never overlaps the folder work of an aborted one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "account/credential.h"
#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/idle/neighbours.h"
#include "mail/imap_client/login.h"
#include "mail/imap_pool/connector.h"
#include "mail/imap_pool/imap_pool.h"
#include "sync/backfill_work.h"
#include "sync/imap_provider/connect.h"
#include "sync/imap_provider/install.h"
#include "sync/imap_seam.h"
#include "sync/locks.h"
#include "sync/metadata_backfill.h"
#include "sync/scheduler.h"
#include "sync/worker_pool.h"
#include "sync_fixture.h"

namespace brimlet::sync::scheduler {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::ScriptedImapServer;
using mail::imap_client::ImapSession;
using rt::testing::eventually;

const std::vector<std::string> kFolders = {"INBOX", "F1", "F2", "F3", "F4"};
const std::string kHeader = "Subject: hello\r\nFrom: a@example.test\r\n\r\n";

std::vector<std::string> logged_in() { return {"S: * OK ready", "C: LOGIN u secret", "S: $ OK logged in", "SERVE"}; }

// Every folder holds UIDs up to 10 locally; the server has one more message, UID 11, in each.
std::vector<ScriptedImapServer::Rule> mailbox_rules() {
  std::vector<std::string> list;
  for (const auto& name : kFolders) list.push_back("S: * LIST (\\HasNoChildren) \"/\" " + name);
  list.push_back("S: $ OK listed");
  const std::string message =
      "S: * 1 FETCH (UID 11 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2020 10:00:00 +0000\" RFC822.SIZE 99 BODYSTRUCTURE "
      "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 2 1 NIL NIL NIL NIL) BODY[HEADER] {" +
      std::to_string(kHeader.size()) + "}\r\n" + kHeader + " BODY[TEXT]<0> {2}\r\nhi)";
  return {
      {"CAPABILITY", {"S: * CAPABILITY IMAP4rev1", "S: $ OK done"}},
      {"NOOP", {"S: $ OK noop"}},
      {"LOGOUT", {"S: * BYE bye", "S: $ OK out", "CLOSE"}},
      {"LIST", list},
      {"SELECT ", {"S: * 1 EXISTS", "S: * OK [UIDVALIDITY 5] v", "S: * OK [UIDNEXT 12] n", "S: $ OK [READ-WRITE] sel"}},
      {"UID FETCH 11:* ", {message, "S: $ OK fetched"}},
      {"UID FETCH ", {"S: $ OK fetched"}},
      {"UID SEARCH ", {"S: * SEARCH 11", "S: $ OK searched"}},
  };
}

class ScriptedRound : public testing::SyncDbTest {
 protected:
  rt::ManualClock clock;
  rt::Clock* session_clock = &rt::system_clock();
  platform::AppHandle app = platform::AppHandle::create();
  // A parameterised test's name holds a '/', which no settings scope takes.
  std::string account = [] {
    std::string name = "sr-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
  }();

  std::unique_ptr<ScriptedImapServer> server;
  std::shared_ptr<SyncScheduler> sched;
  std::mutex mutex;
  std::vector<nlohmann::json> statuses;
  int reauth_requests = 0;

  imap::ImapSyncSeams saved_seams = imap::seams();
  metadata_backfill::BatchSeams saved_batches = metadata_backfill::batch_seams();
  std::shared_ptr<mail::idle::IdleNeighbours> saved_idle = mail::idle::installed_neighbours();

  void SetUp() override {
    account::credential::testing::reset_key_for_tests(std::string("scripted-round"));
    imap_provider::install_imap_sync();
    mail::imap_pool::install_connector([this](db::pool::PoolHandle pool, std::string id) { return connect(pool, id); });
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" +
                         account + "', '" + account + "@example.test', 'U', 'imap', 'c', 'u')");
    for (const auto& name : kFolders) {
      test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, sync_last_uid, "
                       "created_at, updated_at) VALUES ('" + folder_id(name) + "', '" + account + "', '" + name + "', '" +
                           name + "', " + (name == "INBOX" ? "'inbox'" : "NULL") + ", 5, 10, 'c', 'u')");
    }
    auto stored = run(account::credential::store_password_db(pool, account, "imap", "secret"));
    ASSERT_TRUE(stored.has_value());
    app.listen("sync:status_changed", [this](const nlohmann::json& p) {
      std::lock_guard lock(mutex);
      statuses.push_back(p);
    });
    app.listen("oauth_reauth_required", [this](const nlohmann::json&) {
      std::lock_guard lock(mutex);
      ++reauth_requests;
    });
    sched = std::make_shared<SyncScheduler>(app, pool, nullptr, nullptr, Runner{}, clock, ex());
  }

  void TearDown() override {
    if (sched) {
      // A healthy schedule ends within its grace with time standing still (moving it at once let a busy machine
      // run out the grace and abort a schedule still finishing its round, which then used this fixture's clock
      // after it was gone). Only a test that failed midway leaves a round waiting on the manual clock: then time
      // moves until the stop ends.
      auto stopping = rt::spawn(ex(), sched->stop_all());
      for (int i = 0; i < 400 && !stopping.finished(); ++i) std::this_thread::sleep_for(5ms);
      for (int i = 0; i < 200 && !stopping.finished(); ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(5ms);
      }
      join(stopping);
    }
    run(metadata_backfill::stop_account(account));
    // Parked sessions are dropped here, without a LOGOUT: their command limits run on this fixture's clock.
    (void)mail::imap_pool::IMAP_POOL().tables().close_account(account);
    mail::imap_pool::install_connector({});  // the connector captured this fixture
    imap::seams() = saved_seams;
    metadata_backfill::batch_seams() = saved_batches;
    mail::idle::install_neighbours(saved_idle);
  }

  std::string folder_id(const std::string& name) const { return account + "-" + name; }

  // The account's server settings point at the scripted server; the login is the real one, over plain TCP.
  // `first` rules come before the mailbox rules (a folder that misbehaves once).
  void serve(ScriptedImapServer::Connections connections, std::vector<ScriptedImapServer::Rule> first = {}) {
    connections.rules = std::move(first);
    for (auto& rule : mailbox_rules()) connections.rules.push_back(std::move(rule));
    server = std::make_unique<ScriptedImapServer>(std::move(connections));
    test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                     "created_at, updated_at) VALUES ('s-" + account + "', '" + account + "', 'imap', '127.0.0.1', " +
                         std::to_string(server->port()) + ", 'tls', 'u', 'c', 'u')");
  }

  asio::awaitable<std::expected<ImapSession, provider::SyncError>> connect(db::pool::PoolHandle db, std::string id) {
    imap_provider::ConnectEnvironment plain;
    plain.connect = [this](std::string host, std::uint16_t port, mail::imap_client::Security, std::string user,
                           mail::imap_client::ImapAuth auth)
        -> asio::awaitable<std::expected<ImapSession, std::string>> {
      auto stage = std::make_shared<mail::connection::StageCell>();
      auto stream = co_await mail::connection::connect_tcp("imap", host, port, rt::system_clock().now() + 30s, stage);
      if (!stream) co_return std::unexpected(stream.error());
      ImapSession session(std::move(*stream), *session_clock);
      auto login = co_await mail::imap_client::authenticate(session, user, auth);
      if (!login) co_return std::unexpected(login.error());
      co_return std::move(session);
    };
    auto opened = co_await imap_provider::connect_imap_with_retry_cancellable(std::move(db), std::move(id),
                                                                             std::nullopt, std::move(plain));
    co_return opened;
  }

  static ScriptedImapServer::Connections every_login_accepted() {
    ScriptedImapServer::Connections connections;
    connections.rest = logged_in();
    return connections;
  }

  // The index of the first event that satisfies `pred`, or the number of events.
  static std::size_t first_event(const std::vector<std::string>& events, const std::function<bool(const std::string&)>& pred) {
    return static_cast<std::size_t>(std::find_if(events.begin(), events.end(), pred) - events.begin());
  }

  std::size_t parked() { return mail::imap_pool::IMAP_POOL().tables().parked_count(account); }

  std::vector<std::string> status_names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& s : statuses) names.push_back(s["status"].get<std::string>());
    return names;
  }

  // Waits for the round's closing status ("idle" or "error" after "syncing").
  bool round_ended(std::size_t rounds) {
    return eventually([&] {
      auto names = status_names();
      return static_cast<std::size_t>(std::count(names.begin(), names.end(), "idle") +
                                      std::count(names.begin(), names.end(), "error")) >= rounds;
    });
  }

  // Folders whose pass stored the server's message 11.
  std::vector<std::string> synced_folders() {
    std::vector<std::string> synced;
    for (const auto& name : kFolders) {
      if (test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE uid = 11 AND folder_id = '" + folder_id(name) +
                                 "'") == "1")
        synced.push_back(name);
    }
    return synced;
  }

  void expect_no_stray_session() {
    // Every session the server still holds open is one the pool parked for reuse.
    EXPECT_TRUE(eventually([&] { return server->open_connections() == parked(); }))
        << server->open_connections() << " open, " << parked() << " parked";
    for (const auto& name : kFolders) {
      EXPECT_TRUE(locks::folder_sync_lock(account, folder_id(name))->try_lock()) << name;
    }
  }
};

// As servers refuse a session over their limit, in answer to the login: tagged, or as a goodbye before closing.
class ScriptedRoundLimit : public ScriptedRound, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ScriptedRoundLimit, RefusalsLowerTheCeilingRetryAndTheNextRoundProbesOneUp) {
  ScriptedImapServer::Connections limited;
  limited.rest = logged_in();
  limited.max_open = 2;
  limited.refusal = GetParam();
  serve(std::move(limited));
  run(sched->start_account(account, 3600));

  // Round one: INBOX and the catalogue share the first session; of the four parallel folders one reuses it, one
  // opens the second and two are refused, which takes the ceiling from 4 to 2.
  run(sched->trigger_now(account));
  ASSERT_TRUE(clock.wait_for_timers(2)) << "two 1 s backoffs";
  ASSERT_TRUE(eventually([&] { return parked() == 2; })) << server->mismatch();
  EXPECT_EQ(server->refused_connections(), 2u);
  EXPECT_EQ(worker_pool::learned_concurrency(account)->load(), 2u);
  clock.advance(1s);
  ASSERT_TRUE(round_ended(1));
  EXPECT_EQ(status_names(), (std::vector<std::string>{"syncing", "idle"})) << "refusals are no failure";
  EXPECT_EQ(synced_folders(), kFolders);

  // Round two runs with 3 permits. With room for three sessions now it opens at most one more beside the two
  // parked ones and is refused nothing; with 4 permits its fourth folder would have been.
  server->set_max_open(3);
  run(sched->trigger_now(account));
  ASSERT_TRUE(round_ended(2));
  EXPECT_EQ(status_names().back(), "idle");
  EXPECT_EQ(server->refused_connections(), 2u);
  EXPECT_LE(server->peak_open(), 3u);
  EXPECT_EQ(worker_pool::learned_concurrency(account)->load(), 3u);
  EXPECT_EQ(server->mismatch(), "");
  expect_no_stray_session();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ScriptedRoundLimit,
    ::testing::Values(
        std::vector<std::string>{"S: * OK ready", "C: LOGIN u secret", "S: $ NO [LIMIT] Too many connections", "CLOSE"},
        std::vector<std::string>{"S: * OK ready", "C: LOGIN u secret",
                                 "S: * BYE Maximum number of connections from user+IP exceeded", "CLOSE"}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
      return info.param[2].starts_with("S: * BYE") ? std::string("GoodbyeBeforeClose") : std::string("TaggedNo");
    });

TEST_F(ScriptedRound, OneRefusedLoginFailsTheRoundAsAuthenticationWhileTheOtherFoldersSync) {
  // The first session serves the catalogue and INBOX; the first session the parallel batch opens is refused.
  ScriptedImapServer::Connections one_refused;
  one_refused.scripts = {logged_in(),
                         {"S: * OK ready", "C: LOGIN u secret", "S: $ NO [AUTHENTICATIONFAILED] Authentication failed.",
                          "CLOSE"}};
  one_refused.rest = logged_in();
  serve(std::move(one_refused));
  run(sched->start_account(account, 3600));
  run(sched->trigger_now(account));
  ASSERT_TRUE(round_ended(1));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reauth_requests > 0;
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]["status"], "error");
  EXPECT_EQ(statuses[1]["error"],
            "error.sync.imap_sync_failed: messages: sync.auth: error.network.imap_connect_failed: NO "
            "[AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(reauth_requests, 1);
  // The three other folders and INBOX were synchronised; the refused folder was not tried again (a second try
  // would have got a session and stored its message too).
  EXPECT_EQ(synced_folders().size(), 4u);
  EXPECT_EQ(server->refused_connections(), 0u);
  EXPECT_EQ(server->mismatch(), "");
}

TEST_F(ScriptedRound, HangAtSelectEndsWithAnIntervalChangeAndTheNextRoundComesAfterIt) {
  serve(every_login_accepted(), {{"SELECT F2", {"HANG"}, 1}});
  run(sched->start_account(account, 300));
  run(sched->trigger_now(account));
  ASSERT_TRUE(eventually([&] { return synced_folders().size() == 4; })) << "all but the hanging folder";
  const auto hung = server->events();
  const auto select = first_event(hung, [](const std::string& e) { return e.ends_with(" SELECT F2"); });
  ASSERT_LT(select, hung.size());
  const std::string hung_session = hung[select].substr(0, hung[select].find('>'));

  // The interval changes: the old schedule gets its 500 ms, then its round is cut off.
  auto restart = rt::spawn(ex(), sched->start_account(account, 60));
  ASSERT_TRUE(clock.wait_for_timers(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(restart.finished()) << "the stop waits for the grace";
  clock.advance(500ms);
  join(restart);
  ASSERT_TRUE(round_ended(1));
  EXPECT_EQ(status_names(), (std::vector<std::string>{"syncing", "idle"}));

  // At once a round of the new schedule: it starts talking to the server only after the old round's hanging
  // session was closed, and it synchronises the folder that hung.
  const auto before = server->events().size();
  run(sched->trigger_now(account));
  ASSERT_TRUE(round_ended(2));
  EXPECT_EQ(status_names().back(), "idle");
  const auto events = server->events();
  const auto closed = first_event(events, [&](const std::string& e) { return e == hung_session + " closed"; });
  ASSERT_LT(closed, events.size()) << "the hanging session was closed";
  const auto next = first_event(events, [&, i = std::size_t{0}](const std::string& e) mutable {
    return i++ >= before && e.find("> ") != std::string::npos;
  });
  EXPECT_LT(closed, next) << "the next round spoke to the server while the old one's folder task still ran";
  EXPECT_EQ(synced_folders(), kFolders);
  EXPECT_EQ(server->mismatch(), "");
  expect_no_stray_session();
}

TEST_F(ScriptedRound, HangAtFetchEndsAtTheCommandLimitAndTheFolderIsTriedAgain) {
  session_clock = &clock;  // the command limits run on the test's clock
  serve(every_login_accepted(), {{"UID FETCH 11:* ", {"HANG"}, 1}});
  run(sched->start_account(account, 3600));
  run(sched->trigger_now(account));
  // INBOX goes first, alone: its FETCH is the one that hangs, and nothing else runs meanwhile.
  ASSERT_TRUE(server->wait_for([](const std::vector<std::string>& events) {
    return std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.find(" UID FETCH 11:* ") != std::string::npos; });
  }));
  ASSERT_TRUE(clock.wait_for_timers(1)) << "the FETCH's limit";
  clock.advance(120s);
  ASSERT_TRUE(server->wait_for([](const std::vector<std::string>& events) {
    return std::find(events.begin(), events.end(), "#1 closed") != events.end();
  })) << "the timed-out session is closed, not parked";
  ASSERT_TRUE(clock.wait_for_timers(1)) << "INBOX's 1 s backoff";
  clock.advance(1s);
  ASSERT_TRUE(round_ended(1));
  EXPECT_EQ(status_names(), (std::vector<std::string>{"syncing", "idle"}));
  EXPECT_EQ(synced_folders(), kFolders);
  EXPECT_EQ(server->mismatch(), "");
  expect_no_stray_session();
}

}  // namespace
}  // namespace brimlet::sync::scheduler
