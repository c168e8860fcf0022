// The sync commands and events of a running instance against Dovecot, as the web UI meets them: an IMAP account
// added with add_account beside the main account the user signed in with synchronises by itself, its IDLE task reaches
// the INBOX once without tripping over the folder rows the first listing is still writing, the progressive sync
// reports its phases and turns away a second caller, a refused password answers AUTH with one re-sign-in request,
// and the folder and interval commands act on the real account; wakes that arrive while a round works through a
// backlog give exactly one more round; a reset stops the account's schedule and backfill, and the onboarding
// confirmation brings both back. Each test takes a mail user of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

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
using testing::event_lines;
using testing::eventually;
using testing::Process;
using testing::scalar;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class SyncOverIpc : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    if (IsSkipped()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    user = "ipc-" + std::string(info->name()) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return std::tolower(c); });
    auto options = testing::password_sign_in_sandbox(fake, peers, "brimlet-syncipc", "syncipc-machine");
    options.env.erase("BRIMLET_DIALOG_POLICY");
    options.drop_env.push_back("BRIMLET_DIALOG_POLICY");
    options.patience = 150s;  // a 3,000-message sync on a busy sanitizer run
    sandbox.emplace(std::move(options));
    instance = testing::start(*sandbox, "instance");
    ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).value, Json::array());  // set-up has finished
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
    // The user signs in first; the test's account is added beside the main account.
    main_account = testing::sign_in_main_account(*sandbox, fake, peers, *events, user + "-main@example.test");
    ASSERT_FALSE(main_account.empty());
  }

  // Messages appended through the server into `folder` (created when missing).
  void seed(const std::string& folder, int count) {
    const auto command = "python3 tests/peers/seed-append.py " +
                         peers.imap_host + " " + std::to_string(peers.imap_port) + " " + user + " mailpw " + folder +
                         " " + std::to_string(count) + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The account on the test's own mail user; its id, once the command's follow-up (the provisioning fetch, then the
  // first folder listing) has ended, so that its events come before anything the test starts.
  std::string add_account(const std::string& password = "mailpw") {
    const auto id = testing::add_dovecot_account(*sandbox, peers, user, password);
    EXPECT_TRUE(eventually([&] { return log().find("[account] 폴더 목록 확인 완료 account=" + id) != std::string::npos; },
                           60s))
        << "add_account's first folder listing did not end";
    return id;
  }

  // The account's events from `from` on, by name.
  std::vector<Json> account_events(const std::string& id, const std::string& name, std::size_t from = 0) const {
    std::vector<Json> out;
    const auto all = event_lines(*events);
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& e = all[i];
      if (e.value("event", "") != name) continue;
      const auto payload = e.value("payload", Json());
      if (payload == Json(id) || (payload.is_object() && payload.value("account_id", Json()) == Json(id)))
        out.push_back(payload);
    }
    return out;
  }
  std::size_t event_count() const { return event_lines(*events).size(); }

  // The first round has ended: a status event other than "syncing".
  bool first_round_ended(const std::string& id) const {
    for (const auto& status : account_events(id, "sync:status_changed"))
      if (status.value("status", "") != "syncing") return true;
    return false;
  }

  // A schedule's first tick is a whole interval away; the network-return signal wakes it now, as the web UI does.
  bool run_first_round(const std::string& id) {
    EXPECT_EQ(call(*sandbox, "sync_on_network_reconnect", Json::object()).value, Json(nullptr));
    return eventually([&] { return first_round_ended(id); }, 60s);
  }

  std::string folder_id(const std::string& id, const std::string& name) {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    return scalar(conn, "SELECT id FROM folders WHERE account_id = '" + id + "' AND name = '" + name + "'");
  }

  std::string log() const { return testing::read_file(sandbox->log_file()); }

  std::string user;
  testing::FakeZeph fake;
  std::string main_account;
  std::optional<testing::Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
};

TEST_F(SyncOverIpc, NewAccountIdleReachesTheInboxOnceAndAWakeRunsARound) {
  seed("INBOX", 5);
  const auto id = add_account();
  ASSERT_FALSE(id.empty());

  // IDLE waits for the folder rows of the first listing instead of failing on them and reconnecting.
  const std::string reached = "[IDLE] INBOX 연결 성공 (CONDSTORE=true): " + id;
  ASSERT_TRUE(eventually([&] { return log().find(reached) != std::string::npos; }, 30s)) << log();
  std::this_thread::sleep_for(1500ms);
  const auto text = log();
  EXPECT_EQ(occurrences(text, reached), 1u);
  EXPECT_EQ(text.find("INBOX 조회 실패"), std::string::npos);
  EXPECT_EQ(text.find("[IDLE] INBOX 선택 실패"), std::string::npos);

  ASSERT_TRUE(run_first_round(id)) << events->out();
  const auto statuses = account_events(id, "sync:status_changed");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front().value("status", ""), "syncing");
  EXPECT_EQ(statuses.back().value("status", ""), "idle");
  EXPECT_TRUE(statuses.back().value("last_synced", Json()).is_string());
  EXPECT_TRUE(eventually([&] {
    for (const auto& change : account_events(id, "db:mail_changed"))
      if (change.value("phase", "") == "complete") return true;
    return false;
  }));
  auto status = call(*sandbox, "get_sync_status", {{"accountId", id}});
  EXPECT_EQ(status.value.value("status", ""), "idle");
  EXPECT_TRUE(status.value.value("last_synced", Json()).is_string()) << status.value.dump();
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = '" +
                             id + "' AND f.name = 'INBOX'"),
            "5");
}

// Another client moves one INBOX message away and expunges another while the account's IDLE session watches the
// INBOX: the session takes both out of the store, and the folder's total follows them with its unread count, not
// a round later.
TEST_F(SyncOverIpc, AnotherClientsMoveAndExpungeLeaveTheInboxTotalRight) {
  seed("INBOX", 5);
  const auto id = add_account();
  ASSERT_TRUE(run_first_round(id)) << events->out();
  const std::string inbox = folder_id(id, "INBOX");
  auto counts = [&] {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    return scalar(conn, "SELECT (SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + inbox + "') || '/' || "
                        "total FROM folders WHERE id = '" + inbox + "'");
  };
  ASSERT_TRUE(eventually([&] { return counts() == "5/5"; }, 30s)) << counts();
  ASSERT_TRUE(eventually([&] { return log().find("[IDLE] INBOX 연결 성공") != std::string::npos; }, 30s));

  const std::string script = sandbox->app_data().string() + "/other-client.py";
  std::ofstream(script) << "import imaplib, sys\n"
                           "imaplib.Commands.setdefault('MOVE', ('SELECTED',))\n"
                           "m = imaplib.IMAP4(sys.argv[1], int(sys.argv[2]))\n"
                           "m.login(sys.argv[3], 'mailpw')\n"
                           "m.create('Elsewhere')\n"
                           "m.select('INBOX')\n"
                           "uids = m.uid('SEARCH', None, 'ALL')[1][0].split()\n"
                           "assert m.uid('MOVE', uids[0], 'Elsewhere')[0] == 'OK'\n"
                           "m.uid('STORE', uids[1], '+FLAGS', '(\\\\Deleted)')\n"
                           "assert m.expunge()[0] == 'OK'\n"
                           "m.logout()\n";
  const std::string command = "python3 " + script + " " + peers.imap_host + " " + std::to_string(peers.imap_port) + " " + user;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(eventually([&] { return counts() == "3/3"; }, 30s)) << counts();
}

TEST_F(SyncOverIpc, WakesDuringARoundGiveExactlyOneMoreRound) {
  const auto id = add_account();
  ASSERT_TRUE(run_first_round(id)) << events->out();
  seed("Archive", 1500);  // the next round has a backlog to work through (headers, then the recent bodies)
  const auto from = event_count();
  const auto rounds = [&](bool ended) {
    std::size_t n = 0;
    for (const auto& status : account_events(id, "sync:status_changed", from))
      if ((status.value("status", "") == "syncing") != ended) ++n;
    return n;
  };
  // Creating a folder wakes the account's schedule, as the folder commands do after a change on the server.
  const auto wake = [&](const std::string& name) {
    auto created = call(*sandbox, "create_folder", {{"accountId", id}, {"folderName", name}});
    EXPECT_EQ(created.code, 0) << created.value.dump();
  };
  const auto syncing = [&] {
    return call(*sandbox, "get_sync_status", {{"accountId", id}}).value.value("status", "") == "syncing";
  };

  wake("Wake1");
  ASSERT_TRUE(eventually([&] { return rounds(false) == 1; }, 30s)) << events->out();
  ASSERT_TRUE(syncing());
  wake("Wake2");
  wake("Wake3");
  ASSERT_TRUE(syncing()) << "the round ended before the later wakes; they prove nothing";
  ASSERT_TRUE(eventually([&] { return rounds(true) == 2; }, 180s)) << events->out();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rounds(false), 2u) << "two wakes during a round collapse into one more round";
  EXPECT_EQ(rounds(true), 2u);
  const auto text = log();
  EXPECT_EQ(occurrences(text, "[FOLDER] 생성 후 sync 앞당김: " + id + " Triggered"), 1u);
  EXPECT_EQ(occurrences(text, "[FOLDER] 생성 후 sync 앞당김: " + id + " RerunQueued"), 2u);
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + folder_id(id, "Archive") + "'"),
            "1500");
}

TEST_F(SyncOverIpc, ProgressiveSyncReportsItsPhasesAndTurnsAwayASecondCaller) {
  const auto id = add_account();
  ASSERT_TRUE(run_first_round(id)) << events->out();
  const auto inbox = folder_id(id, "INBOX");
  // A backlog in a folder IDLE does not watch keeps the sync busy after the INBOX.
  seed("Archive", 3000);

  const auto from = event_count();
  auto first = std::async(std::launch::async,
                          [&] { return call(*sandbox, "sync_account_progressive", {{"accountId", id}}); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& change : account_events(id, "db:mail_changed", from))
      if (change.value("folder_id", "") == inbox) return true;
    return false;
  }, 60s)) << events->out();
  auto second = call(*sandbox, "sync_account_progressive", {{"accountId", id}});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.value.value("message", ""), "mail sync already in progress");

  auto answer = first.get();
  ASSERT_EQ(answer.code, 0) << answer.value.dump();
  EXPECT_EQ(answer.value.value("success", false), true);
  EXPECT_GE(answer.value.value("messages_synced", 0), 3000);
  std::vector<std::string> phases;
  for (const auto& change : account_events(id, "db:mail_changed", from)) {
    const auto phase = change.value("phase", "");
    if (phase == "mailbox_synced" && change.value("folder_id", "") != inbox) continue;  // IDLE's own reports
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"mailboxes", "mailbox_synced", "complete"}));
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + folder_id(id, "Archive") + "'"),
            "3000");
}

TEST_F(SyncOverIpc, RefusedPasswordAnswersAuthWithOneReauthRequest) {
  const auto id = add_account("not-the-password");
  ASSERT_TRUE(run_first_round(id)) << events->out();
  // The round has had its say; the IDLE task waits for folder rows the refused listing never wrote. Only the
  // command's own request counts from here.
  EXPECT_NE(log().find("[IDLE] INBOX 폴더 행 없음 — 폴더 목록 저장 대기: " + id), std::string::npos);
  std::this_thread::sleep_for(500ms);
  const auto from = event_count();

  auto answer = call(*sandbox, "sync_account_progressive", {{"accountId", id}});
  EXPECT_EQ(answer.code, 1);
  EXPECT_EQ(answer.value.value("code", ""), "AUTH") << answer.value.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(account_events(id, "oauth_reauth_required", from).size(), 1u) << events->out();
}

TEST_F(SyncOverIpc, FolderAndIntervalCommandsOnARealAccount) {
  seed("INBOX", 3);
  const auto id = add_account();
  ASSERT_TRUE(run_first_round(id)) << events->out();
  {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec("INSERT INTO folders (id, account_id, name, full_path, is_local, created_at, updated_at) "
                          "VALUES ('main-folder', 'main-id', 'INBOX', 'INBOX', 0, 'c', 'u')"));
  }

  struct Case {
    const char* what;
    std::string folder;
    Json expected;  // the whole answer, or how its message starts
  };
  const Case cases[] = {
      {"the real INBOX", folder_id(id, "INBOX"), "folder sync complete: "},
      {"the local outbox", folder_id(id, "보낼 편지함"), "local-only folder: nothing to sync"},
      {"another account's folder", "main-folder", {{"code", "NOT_FOUND"}, {"message", "error.mail.not_found"}}},
      {"no such folder", "nope", {{"code", "NOT_FOUND"}, {"message", "error.mail.not_found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call(*sandbox, "sync_folder", {{"accountId", id}, {"folderId", c.folder}});
    if (c.expected.is_object()) {
      EXPECT_EQ(answer.value, c.expected);
    } else {
      EXPECT_EQ(answer.code, 0);
      EXPECT_TRUE(answer.value.value("message", "").starts_with(c.expected.get<std::string>())) << answer.value.dump();
      EXPECT_EQ(answer.value.value("success", false), true);
    }
  }

  // 60 replaces the 300 s schedule add_account started.
  EXPECT_EQ(call(*sandbox, "set_sync_interval", {{"accountId", id}, {"intervalSecs", 60}}).value, Json(nullptr));
  EXPECT_TRUE(eventually([&] { return log().find("[Scheduler] " + id + " 스케줄러 시작 (60초 간격)") != std::string::npos; }));
  EXPECT_EQ(occurrences(log(), "[Scheduler] " + id + " 스케줄러 시작 (300초 간격)"), 1u);
  EXPECT_GE(occurrences(log(), "[Scheduler] " + id + " 스케줄러 정상 종료") +
                occurrences(log(), "[Scheduler] " + id + " 스케줄러 강제 중지"),
            1u);

  // A negative interval stores 0 and stops the schedule: the status no longer has a last round to show.
  EXPECT_EQ(call(*sandbox, "set_sync_interval", {{"accountId", id}, {"intervalSecs", -5}}).value, Json(nullptr));
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  EXPECT_EQ(scalar(conn, "SELECT sync_interval_secs FROM accounts WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(call(*sandbox, "get_sync_status", {{"accountId", id}}).value,
            Json({{"account_id", id}, {"status", "idle"}, {"last_synced", nullptr}, {"error", nullptr}}));
  EXPECT_GE(occurrences(log(), "[Scheduler] " + id + " 스케줄러 정상 종료") +
                occurrences(log(), "[Scheduler] " + id + " 스케줄러 강제 중지"),
            2u);

  auto unknown = call(*sandbox, "set_sync_interval", {{"accountId", "nope"}, {"intervalSecs", 60}});
  EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}}));
  EXPECT_EQ(log().find("[Scheduler] nope 스케줄러 시작"), std::string::npos);
}

TEST_F(SyncOverIpc, KilledMidBacklogTheRestartFetchesAtMostOneChunkAgainAndCompletes) {
  seed("Backlog", 3);
  const auto id = add_account();
  ASSERT_TRUE(run_first_round(id)) << events->out();
  // Onboarding confirmed, or the restart would remove the half-added account.
  ASSERT_EQ(call(*sandbox, "set_setting", {{"scope", "account:" + id}, {"key", "onboardingPending"}, {"value", false}})
                .code,
            0);
  const auto backlog = folder_id(id, "Backlog");
  ASSERT_NE(backlog, "<none>");
  seed("Backlog", 10000);

  auto conn = testing::open_app_db(*sandbox, 5000ms);
  const auto stored = [&] { return std::stoll(scalar(conn, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" +
                                                              backlog + "'")); };
  auto syncing = std::async(std::launch::async,
                            [&] { return call(*sandbox, "sync_folder", {{"accountId", id}, {"folderId", backlog}}); });
  ASSERT_TRUE(eventually([&] { return stored() >= 1503; }, 120s)) << "the backlog is saved chunk by chunk";
  ::kill(instance->pid(), SIGKILL);
  ASSERT_TRUE(instance->wait(10s).has_value());
  (void)syncing.get();  // the call lost its instance

  // What the killed run left: a cursor committed with its chunk, and at most one chunk saved above it.
  const auto cursor = std::stoll(scalar(conn, "SELECT sync_last_uid FROM folders WHERE id = '" + backlog + "'"));
  const auto above = std::stoll(scalar(conn, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + backlog +
                                                 "' AND uid > " + std::to_string(cursor)));
  const auto left = stored();
  ASSERT_LT(left, 10003) << "the kill came too late to show anything";
  EXPECT_LE(above, 500) << "stored " << left << " with the cursor at " << cursor;

  // The restart's boot round takes the backlog up from the cursor and completes it, without duplicates.
  instance = testing::start(*sandbox, "restarted");
  ASSERT_TRUE(eventually([&] { return stored() == 10003; }, 180s))
      << "stored " << stored();
  EXPECT_TRUE(eventually([&] {
    return scalar(conn, "SELECT sync_last_uid FROM folders WHERE id = '" + backlog + "'") == "10003";
  }, 30s));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(DISTINCT uid) FROM message_bridge WHERE folder_id = '" + backlog + "'"),
            "10003");
}

TEST_F(SyncOverIpc, ResetStopsScheduleAndBackfillAndTheOnboardingConfirmationBringsBothBack) {
  seed("INBOX", 40);
  const auto id = add_account();
  const auto scope = "account:" + id;
  ASSERT_EQ(call(*sandbox, "set_setting", {{"scope", scope}, {"key", "mailMetadataBackfillEnabled"}, {"value", true}})
                .code,
            0);
  ASSERT_TRUE(run_first_round(id)) << events->out();
  const auto backfill_done = [&] {
    std::size_t n = 0;
    for (const auto& change : account_events(id, "db:mail_changed"))
      if (change.value("phase", "") == "metadata_backfill_complete") ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return backfill_done() == 1; }, 60s)) << events->out();
  const std::string started = "[Scheduler] " + id + " 스케줄러 시작 (300초 간격)";
  ASSERT_EQ(occurrences(log(), started), 1u);

  ASSERT_EQ(call(*sandbox, "reset_account_data", {{"accountId", id}}).value, Json(nullptr));
  const auto stops = [&] {
    const auto text = log();
    return occurrences(text, "[Scheduler] " + id + " 스케줄러 정상 종료") +
           occurrences(text, "[Scheduler] " + id + " 스케줄러 강제 중지");
  };
  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(call(*sandbox, "get_sync_status", {{"accountId", id}}).value,
            Json({{"account_id", id}, {"status", "idle"}, {"last_synced", nullptr}, {"error", nullptr}}))
      << "no schedule keeps a last round";
  // Until the confirmation the account stays stopped: no round, no backfill, its folders gone.
  const auto reset_at = event_count();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(account_events(id, "sync:status_changed", reset_at).empty());
  EXPECT_EQ(backfill_done(), 1u);
  {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM folders WHERE account_id = '" + id + "' AND is_local = 0"), "0");
  }

  // The onboarding's confirmation: mail on while the marker is set.
  auto confirmed = call(*sandbox, "update_account", {{"accountId", id}, {"request", {{"mail_sync_enabled", true}}}});
  ASSERT_EQ(confirmed.code, 0) << confirmed.value.dump();
  EXPECT_TRUE(eventually([&] { return occurrences(log(), started) == 2; })) << "the schedule, at the stored interval";
  ASSERT_TRUE(eventually([&] { return backfill_done() == 2; }, 60s)) << "the backfill ran again";
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  const auto inbox = folder_id(id, "INBOX");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + inbox + "'"), "40");
  EXPECT_EQ(scalar(conn, "SELECT fully_fetched FROM folders WHERE id = '" + inbox + "'"), "1");

  // A wake reaches the schedule again: a scheduled round reports its time.
  EXPECT_EQ(call(*sandbox, "sync_on_network_reconnect", Json::object()).value, Json(nullptr));
  EXPECT_TRUE(eventually([&] {
    return call(*sandbox, "get_sync_status", {{"accountId", id}}).value.value("last_synced", Json()).is_string();
  }, 60s)) << events->out();
}

}  // namespace
}  // namespace brimlet
