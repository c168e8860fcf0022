// A Gmail account's mail through the running program under faults: the program killed (SIGKILL) in the middle of
// its first sync and in the middle of a history pass, and the fake's process stopped (SIGSTOP) in the middle of a
// pass for longer than a request may wait. After each, the next start or pass brings the store to the server's
// mailbox: every message once, none that the server no longer has, the label counts the server's. A pass that
// Gmail answers with garbage fails with its own key and the failure event, and keeps what is stored.
#include <signal.h>

#include <future>
#include <set>
#include <thread>

#include "gmail_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGmailMessageReads = "/google/gmail/v1/users/me/messages/*";

// A message of the fake's mailbox: every third unread, every fifth also under Label_1, a minute apart.
nlohmann::json fault_mailbox_record(const std::string& id, int i) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto labels = nlohmann::json::array({"INBOX"});
  if (i % 3 == 0) labels.push_back("UNREAD");
  if (i % 5 == 0) labels.push_back("Label_1");
  return {{"id", id}, {"labelIds", labels}, {"internalDate", now_ms - i * 60'000LL}, {"subject", "subject " + id}};
}

class GmailFaults : public GmailProgram {
 protected:
  void seed_mailbox(int count) {
    for (int at = 0; at < count; at += 200) {
      Json part = Json::array();
      for (int i = at; i < std::min(count, at + 200); ++i) part.push_back(fault_mailbox_record("m" + std::to_string(i), i));
      fake.set_gmail_mailbox({{"email", email}, {"messages", part}, {"history_id", 1000}, {"append", at > 0},
                              {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
    }
  }
  // Each message read answered this much later, so that a kill or a stop lands inside the pass.
  void slow_reads(std::chrono::milliseconds delay) {
    fake.script(FakeMatch{.method = "GET", .path = kGmailMessageReads}, {FakeAnswer{.delay = delay, .times = 0}});
  }

  std::string stored() { return q("SELECT COUNT(*) FROM messages WHERE account_id = '" + account + "'"); }
  // Reads of single messages whose id starts with `prefix` the fake has been asked for (a pass saves what it read
  // in batches: its reads show where it is).
  std::size_t reads_of(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : fake.journal())
      n += r.method == "GET" && r.path.starts_with("/google/gmail/v1/users/me/messages/" + prefix);
    return n;
  }
  int stored_count() { return std::stoi(stored()); }
  // Members of a label's folder in the store.
  int in_folder(const std::string& path, bool unread_only = false) {
    return std::stoi(q("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id JOIN messages m "
                       "ON m.id = b.message_id WHERE f.account_id = '" + account + "' AND f.full_path = '" + path + "'" +
                       (unread_only ? " AND m.is_read = 0" : "")));
  }

  // What the store must hold when it has caught up with the fake.
  struct Mirror {
    std::set<std::string> ids;
    int inbox = 0, unread_inbox = 0, label = 0;
    bool operator==(const Mirror&) const = default;
  };
  Mirror server() {
    Mirror out;
    const auto state = fake.gmail_state(email);
    for (const auto& [id, message] : state.at("messages").items()) {
      out.ids.insert(id);
      const auto& labels = message.at("labelIds");
      const auto has = [&](const char* label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
      out.inbox += has("INBOX");
      out.unread_inbox += has("INBOX") && has("UNREAD");
      out.label += has("Label_1");
    }
    return out;
  }
  Mirror local() {
    Mirror out;
    auto conn = open_app_db(*sandbox, 5000ms);
    auto ids = db::query_texts(conn, "SELECT remote_id FROM messages WHERE account_id = ?", account);
    EXPECT_TRUE(ids);
    if (ids) out.ids.insert(ids->begin(), ids->end());
    out.inbox = in_folder("INBOX");
    out.unread_inbox = in_folder("INBOX", true);
    out.label = in_folder("Label_1");
    return out;
  }
  // Passes are asked for until the store mirrors the server; then every message is there once.
  void converges() {
    const bool caught_up = eventually([&] {
      call(*sandbox, "sync_account_progressive", {{"accountId", account}});
      return local() == server();
    }, 180s, 500ms);
    const auto want = server();
    const auto have = local();
    EXPECT_TRUE(caught_up) << "the store holds " << have.ids.size() << " messages (" << have.inbox << " in INBOX, "
                           << have.unread_inbox << " unread, " << have.label << " under Label_1), the server "
                           << want.ids.size() << " (" << want.inbox << ", " << want.unread_inbox << ", " << want.label
                           << ")";
    EXPECT_EQ(q("SELECT COUNT(*) - COUNT(DISTINCT remote_id) FROM messages WHERE account_id = '" + account + "'"), "0");
  }

  // A pass asked for without waiting for its answer.
  std::future<Called> pass_in_background() {
    return std::async(std::launch::async,
                      [this] { return call(*sandbox, "sync_account_progressive", {{"accountId", account}}); });
  }
  // A signed-in Gmail account whose store holds the fake's mailbox of `messages`.
  void synced_account(int messages) {
    seed_mailbox(messages);
    launch();
    account = sign_in(0);
    ASSERT_FALSE(account.empty());
    confirm_onboarding(account);
    converges();
  }
  void kill_instance() {
    ::kill(instance->pid(), SIGKILL);
    instance->wait();
    events.reset();
  }

  std::string account;
};

TEST_F(GmailFaults, KilledDuringTheFirstSyncAndDuringAHistoryPassTheNextStartConverges) {
  constexpr int kMailbox = 400;
  seed_mailbox(kMailbox);
  slow_reads(100ms);
  launch();
  account = sign_in(0);
  ASSERT_FALSE(account.empty());
  confirm_onboarding(account);

  // The first sync, killed once it has read part of the mailbox.
  auto first = pass_in_background();
  ASSERT_TRUE(eventually([&] { return reads_of("m") >= 60; }, 120s)) << "the first sync read " << reads_of("m");
  kill_instance();
  first.wait();
  EXPECT_LT(stored_count(), kMailbox) << "the kill came after the first sync";
  fake.clear_scripts();
  launch("after-first-kill");
  converges();

  // A history pass of additions, deletions and label changes, killed once some of the additions are stored.
  Json added = Json::array();
  for (int i = 0; i < 150; ++i) added.push_back(fault_mailbox_record("n" + std::to_string(i), i));
  Json deleted = Json::array();
  Json relabelled = Json::object();
  for (int i = 0; i < 20; ++i) {
    deleted.push_back("m" + std::to_string(i * 7));
    relabelled["m" + std::to_string(i * 7 + 1)] = Json::array({"Label_1"});  // out of INBOX, read
  }
  fake.gmail_change({{"email", email}, {"add", added}, {"delete", deleted}, {"relabel", relabelled}});
  slow_reads(100ms);
  const auto additions_stored = [&] {
    return std::stoi(q("SELECT COUNT(*) FROM messages WHERE account_id = '" + account + "' AND remote_id LIKE 'n%'"));
  };
  auto history = pass_in_background();
  ASSERT_TRUE(eventually([&] { return reads_of("n") >= 30; }, 120s)) << "the history pass read " << reads_of("n");
  kill_instance();
  history.wait();
  EXPECT_LT(additions_stored(), 150) << "the kill came after the history pass";
  fake.clear_scripts();
  launch("after-history-kill");
  converges();
}

TEST_F(GmailFaults, AFakeStoppedMidPassFailsThatPassAndTheNextConverges) {
  ASSERT_NO_FATAL_FAILURE(synced_account(150));

  Json added = Json::array();
  for (int i = 0; i < 120; ++i) added.push_back(fault_mailbox_record("s" + std::to_string(i), i));
  fake.gmail_change({{"email", email}, {"add", added}, {"delete", Json::array({"m3", "m4"})}});
  slow_reads(100ms);
  auto pass = pass_in_background();
  ASSERT_TRUE(eventually([&] { return reads_of("s") >= 20; }, 120s)) << "the pass read " << reads_of("s");
  // Stopped for longer than one request may wait (15 s), then back; whatever that pass answered, the next one
  // brings the rest.
  ASSERT_EQ(::kill(fake.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(20s);
  ASSERT_EQ(::kill(fake.pid(), SIGCONT), 0);
  EXPECT_EQ(pass.wait_for(120s), std::future_status::ready) << "the pass never answered after the stop";
  fake.clear_scripts();
  converges();
}

TEST_F(GmailFaults, AGarbledAnswerFailsThePassWithItsOwnKeyAndTheFailureEvent) {
  ASSERT_NO_FATAL_FAILURE(synced_account(12));
  const auto before = local();

  // Every read of the mailbox answered with something that is not Gmail's JSON.
  fake.script(FakeMatch{.method = "GET", .path = "/google/gmail/v1/users/me/*"},
              {FakeAnswer{.status = 200, .body = "<html>maintenance</html>", .times = 0}});
  const auto failed = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
  fake.clear_scripts();
  ASSERT_NE(failed.code, 0) << failed.value.dump();
  EXPECT_EQ(failed.value.value("code", ""), "NETWORK") << failed.value.dump();
  EXPECT_EQ(failed.value.value("message", ""), "error.sync.gmail_sync_failed") << failed.value.dump();
  for (const char* foreign : {"imap", "gmail.parse", "sync.protocol", "json"})
    EXPECT_EQ(failed.value.dump().find(foreign), std::string::npos) << foreign << " in " << failed.value.dump();

  const auto failure_event = [&] {
    for (const auto& e : event_lines(*events)) {
      if (text_member(e, "event") != "sync:status_changed") continue;
      const auto& payload = e["payload"];
      if (text_member(payload, "account_id") == account && text_member(payload, "status") == "error")
        return payload;
    }
    return Json();
  };
  ASSERT_TRUE(eventually([&] { return !failure_event().is_null(); }, 10s)) << "no failure event";
  EXPECT_EQ(failure_event()["error"], "error.sync.gmail_sync_failed");
  EXPECT_EQ(local(), before) << "a failed pass keeps what is stored";
  converges();
}

}  // namespace
}  // namespace brimlet::testing
