#pragma once
// The real program with an IMAP account on the test Dovecot, reached through an ImapRelay: the user signs in with
// a password through the fake backend, whose provisioning names the relay as the mail server, and logs in as a
// Dovecot user of its own (any name logs in with "mailpw"), so its mailboxes are the test's alone. Helpers seed the
// server, look at it with a plain session of the test's own, and read the instance's database.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mail/imap_client/caps.h"
#include "mail/imap_client/login.h"
#include "mail/op_queue/imap_lookup.h"
#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/imap_relay.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::testing {

class MailProgramTest : public MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    if (IsSkipped()) return;
    relay.emplace(peers.dir + "/tls", static_cast<std::uint16_t>(peers.imap_port));
    auto options = password_sign_in_sandbox(fake, peers, "brimlet-mailprog", "mailprog-machine");
    // Dialogs cancel unless a test class chooses otherwise.
    options.env.erase("BRIMLET_DIALOG_POLICY");
    options.env = with_program_env(std::move(options.env));
    options.drop_env.push_back("BRIMLET_DIALOG_POLICY");
    sandbox.emplace(std::move(options));
    {
      // The sign-in runs on a first instance; a test starts the program again once it has seeded the server.
      auto first = start(*sandbox, "sign-in");
      Process events(*sandbox, {"events"}, "sign-in-events");
      ASSERT_TRUE(wait_for_subscription(*sandbox, events)) << events.err();
      nlohmann::json entry{{"appconfig_id", 1},
                           {"AppServiceHosts", "127.0.0.1"},
                           {"AppServicePort", relay->port()},
                           {"AllowMultipleAccounts", true}};
      ASSERT_NO_FATAL_FAILURE(provision(entry));
      const std::string signing_in = user_is_added ? user + "-main" : user;
      account = sign_in_with_password(*sandbox, fake, events, signing_in + "@example.test", "mailpw", entry);
      ASSERT_FALSE(account.empty());
      if (user_is_added) {
        main_account = account;
        account = add_relayed_account(events, user);
        ASSERT_FALSE(account.empty());
      }
      first->stop();
    }
  }

  // What the backend's provisioning of the user names besides the mail server (a DAV server, say).
  virtual void provision(nlohmann::json& /*entry*/) {}

  // A further account of the Dovecot user `name` behind the relay (see add_confirmed_account).
  std::string add_relayed_account(const Process& events, const std::string& name) {
    return add_confirmed_account(*sandbox, peers, events, name, "mailpw", relay->port());
  }

  // Further variables for the program, set by a test class's constructor (a dialog policy, say).
  std::map<std::string, std::string> program_env;
  std::map<std::string, std::string> with_program_env(std::map<std::string, std::string> env) const {
    for (const auto& [name, value] : program_env) env[name] = value;
    return env;
  }

  void launch() { instance = start(*sandbox, "instance-" + std::to_string(++runs)); }
  // What a power cut or a crash leaves: no shutdown work at all.
  void crash() {
    ::kill(instance->pid(), SIGKILL);
    EXPECT_TRUE(instance->wait().has_value()) << "the killed instance " << instance->pid() << " did not end";
  }

  // Messages <app-0@example.test> .. through the server's plain port, all \Seen. This helper and lapse_leases()
  // assert: callers wrap them in ASSERT_NO_FATAL_FAILURE, so that a failed seed ends the test.
  void seed(const std::string& folder, int count) {
    const std::string command = "python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-append.py " +
                                peers.imap_host + " " + std::to_string(peers.imap_port) + " " + user + " mailpw '" +
                                folder + "' " + std::to_string(count) + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    return rt::testing::run_on(rt::process_runtime().executor(), std::move(task));
  }

  // Message-ID -> its UIDs in the mailbox, seen by a session of the test's own straight to the server.
  std::map<std::string, std::vector<std::uint32_t>> on_server(const std::string& path) {
    if (!checker) {
      mail::imap_client::ImapAuth auth = mail::imap_client::PasswordAuth{"mailpw"};
      auto session = run(mail::imap_client::connect_with_auth(peers.imap_host,
                                                              static_cast<std::uint16_t>(peers.imaps_port),
                                                              mail::imap_client::Security::tls, user, std::move(auth)));
      EXPECT_TRUE(session) << session.error();
      if (!session) return {};
      checker.emplace(std::move(*session));
    }
    std::map<std::string, std::vector<std::uint32_t>> out;
    auto selected = run(mail::imap_client::select_folder(*checker, path));
    EXPECT_TRUE(selected) << selected.error();
    if (!selected || selected->exists == 0) return out;
    auto ids = run(mail::op_queue::lookup::message_ids_of(*checker, "1:*"));
    EXPECT_TRUE(ids) << ids.error();
    if (ids)
      for (const auto& [uid, id] : *ids) out[id].push_back(uid);
    return out;
  }

  // The first column of the first row, read on a connection of its own that waits out the instance's writes.
  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, std::chrono::milliseconds(5000));
    return scalar(conn, sql);
  }
  std::string folder_id(const std::string& path) {
    return q("SELECT id FROM folders WHERE account_id = '" + account + "' AND full_path = '" + path + "'");
  }
  // Stored messages of the account that have a membership with a UID in the folder.
  std::string synced_in(const std::string& path) {
    return q("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = '" +
             account + "' AND f.full_path = '" + path + "' AND b.uid IS NOT NULL");
  }

  // The stored messages with a membership in the folder, by UID.
  std::vector<std::string> messages_in(const std::string& path) {
    auto conn = open_app_db(*sandbox, std::chrono::milliseconds(5000));
    auto rows = db::query_texts(conn, "SELECT b.message_id FROM message_bridge b JOIN folders f ON f.id = b.folder_id "
                                      "WHERE f.account_id = ? AND f.full_path = ? ORDER BY b.uid", account, path);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }
  // Whether the account's queue emptied within the limit (connections into a blackhole take their full budget).
  bool drained(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually([&] { return q("SELECT COUNT(*) FROM mail_pending_ops") == "0"; }, limit);
  }

  // Each seeded message once on the server, in `path`, nowhere else; one local message per Message-ID, a member of
  // `path` only, with the server's UID.
  void once_in(const std::string& path, const std::vector<std::string>& ids, const std::vector<std::string>& elsewhere) {
    auto there = on_server(path);
    for (const auto& id : ids) EXPECT_EQ(there[id].size(), 1u) << id << " in " << path;
    for (const auto& other : elsewhere)
      for (const auto& id : ids) EXPECT_FALSE(on_server(other).contains(id)) << id << " in " << other;
    for (const auto& id : ids) {
      EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE account_id = '" + account + "' AND message_id LIKE '%" + id +
                  "%'"),
                "1")
          << id;
      EXPECT_TRUE(eventually([&] {
        return q("SELECT group_concat(f.full_path || ':' || (b.uid IS NOT NULL)) FROM messages m JOIN message_bridge b "
                 "ON b.message_id = m.id JOIN folders f ON f.id = b.folder_id WHERE m.account_id = '" + account +
                 "' AND m.message_id LIKE '%" + id + "%'") == path + ":1";
      }, std::chrono::seconds(30))) << id;
    }
  }

  // The test's mail user is an account added beside a main one signed in first, as a user adds a second mailbox:
  // the backend's own services (its search among them) serve the main account, and this one meets the server alone.
  bool user_is_added = false;
  FakeZeph fake;
  std::string account;       // the test's mail user's
  std::string main_account;  // the signed-in one, where the test's account is added beside it
  std::string user = "mailprog" + std::to_string(::getpid());
  std::optional<ImapRelay> relay;
  std::optional<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::optional<mail::imap_client::ImapSession> checker;
  int runs = 0;
};

}  // namespace brimlet::testing
