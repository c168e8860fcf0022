// The server search through the program, on an IMAP account of the test Dovecot: mail the local copy lacks is
// found by UID SEARCH, saved once and announced; scopes that cover nothing complete with nothing; refused
// arguments start nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/mail_program.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;

// Runs the server search of an IMAP account end to end: mail is put on the server behind the
// program's back, a search is started by command, and its outcome is read from the event stream
// and from the program's database. The helpers share two fields: the listener process, whose
// growing output is parsed again on each query, and the id of the latest awaited search. A test
// therefore launches the program, calls listen, and only then searches, because waiting for a
// completion reads the listener. Messages are appended after the first sync has stored the seeded
// one, so that the local copy lacks them when the search begins.
class ServerSearchIpc : public testing::MailProgramTest {
 protected:
  // gtest runs SetUp after the constructor, so the flag already stands when any set-up code runs.
  ServerSearchIpc() { user_is_added = true; }
  // Must run again after each restart that a test wants to hear. The new process replaces the old
  // one together with its collected output, so events heard earlier no longer count. Returning
  // only once the subscription is confirmed keeps the first events of a following search from
  // being missed.
  void listen() {
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events));
  }
  // Gives the payloads of one event kind for one search, in the order they arrived, from
  // everything heard since listen. The event name is compared first, so the payload of an
  // unrelated event, which may have another shape, is never looked into.
  std::vector<Json> heard(const std::string& event, const std::string& search_id) {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == event && e["payload"].value("search_id", "") == search_id) out.push_back(e["payload"]);
    return out;
  }
  // Counts over all searches since listen, not for one id, so a later search that saves nothing
  // must leave the number as it was.
  std::size_t mail_changed_by_search() {
    std::size_t n = 0;
    for (const auto& e : testing::event_lines(*events))
      n += e.value("event", "") == "db:mail_changed" && e["payload"].value("phase", "") == "server_search";
    return n;
  }
  // `count` messages appended straight to the server, all \\Seen, in one MULTIAPPEND per 500; every `every`-th one
  // has "needle" in its subject. One APPEND each took a round trip and a sync apiece: 2,000 of them took minutes on
  // a loaded machine with two cores, inside no wait of the test's, so the test ran to its limit with nothing said.
  void append(const std::string& folder, int count, int every = 10) {
    Json messages = Json::array();
    for (int i = 0; i < count; ++i) {
      // Message 0 is always a needle: 300 messages with the default of 10 give 30 needles (0, 10,
      // ... 290), 10 messages give one and 20 give two. With `every` at 1 each message is a
      // needle.
      const bool needle = i % every == 0;
      // Senders repeat every seven messages, and the Message-ID is built from folder and index. It
      // is unique within one call, but a second call for the same folder would repeat the ids,
      // which the duplicate check of the long fetch test relies on not happening.
      messages.push_back("From: sender" + std::to_string(i % 7) + "@example.test\r\nTo: " + user +
                         "@example.test\r\nSubject: " + (needle ? "the needle " : "hay ") + std::to_string(i) +
                         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <srch-" + folder + std::to_string(i) +
                         "@example.test>\r\n\r\nbody " + std::to_string(i) + "\r\n");
    }
    const auto file = sandbox->root() / ("append-" + folder + ".json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script below reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << messages.dump();
    const std::string command = "python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-append.py " +
                                peers.imap_host + " " + std::to_string(peers.imap_port) + " " + user + " mailpw '" +
                                folder + "' " + std::to_string(count) + " --messages '" + file.string() + "' > /dev/null";
    // A failed ASSERT leaves only this helper; the calling test is marked failed but goes on
    // unless it checks for fatal failures itself.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The search's completion, waited for.
  Json search(const Json& args) {
    auto started = call(*sandbox, "start_server_search", args);
    EXPECT_EQ(started.code, 0) << started.value.dump();
    const std::string id = started.value.value("search_id", "");
    // The id has the length of a UUID's text form, 36 characters, and its hex digits are in lower
    // case.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    // Stored before the wait, so that the test can look up the progress and error events of this
    // search even when no completion comes.
    last_id = id;
    EXPECT_TRUE(testing::eventually([&] { return !heard("search:server_complete", id).empty(); }, 60s))
        << instance->err();
    auto done = heard("search:server_complete", id);
    // Without a completion the result is a null Json; a key read from it is null too, so a
    // comparison with a count fails as a check instead of front() being called on an empty vector.
    return done.empty() ? Json() : done.front();
  }

  // Seeds a mailbox of another Dovecot user.
  void seed_user(const std::string& who, const std::string& folder, int count) {
    const std::string command = "python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-append.py " +
                                peers.imap_host + " " + std::to_string(peers.imap_port) + " " + who + " mailpw '" +
                                folder + "' " + std::to_string(count) + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Returns as soon as the search is accepted and leaves last_id alone, for tests that cancel or
  // kill a search while it runs.
  std::string start_search(const Json& args) {
    auto started = call(*sandbox, "start_server_search", args);
    EXPECT_EQ(started.code, 0) << started.value.dump();
    return started.value.value("search_id", "");
  }
  // Counts events of every kind that carry the id, so that silence after a cancel covers progress,
  // error and completion alike. As it looks at unrelated events too, it checks that the payload is
  // an object before reading it.
  std::size_t events_of(const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : testing::event_lines(*events))
      if (e.contains("payload") && e["payload"].is_object() && e["payload"].value("search_id", "") == id) ++n;
    return n;
  }

  std::unique_ptr<testing::Process> events;
  std::string last_id;
};

TEST_F(ServerSearchIpc, MissingHitsOfAFolderAreFoundSavedOnceAndAnnounced) {
  ASSERT_NO_FATAL_FAILURE(seed("Archive", 1));
  launch();
  // The seeded message has to be stored before more are appended: the later totals count it, as in
  // 31 = 1 seeded + 30 found.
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
  // The change event is waited for on its own, since it may be heard after the completion.
  EXPECT_TRUE(testing::eventually([&] { return mail_changed_by_search() == 1; }, 10s));
  // Only the hits are saved: the other 270 appended messages stay on the server.
  EXPECT_EQ(synced_in("Archive"), "31");
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages m JOIN message_bridge b ON b.message_id = m.id WHERE b.folder_id = '" +
              archive + "' AND m.subject LIKE 'the needle %'"),
            "30");

  // The server still reports 30 hits, but all of them are stored by now, so nothing is new and the
  // folder's count stays at 31.
  auto again = search({{"query", "needle"}, {"accountId", account}, {"scope", folder_scope}});
  EXPECT_EQ(again["total_new"], 0);
  EXPECT_EQ(heard("search:server_progress", last_id).at(0)["server_hits"], 30);
  EXPECT_EQ(synced_in("Archive"), "31");

  // A query of spaces is accepted and still reports progress, with zero hits; a scope that covers
  // no folder, in the next test, reports no progress at all.
  auto blank = search({{"query", "   "}, {"accountId", account}, {"scope", folder_scope}});
  EXPECT_EQ(blank["total_new"], 0);
  EXPECT_EQ(heard("search:server_progress", last_id).at(0)["server_hits"], 0);
  // Still the one announcement of the first search: neither the repeated nor the blank search
  // added another.
  EXPECT_EQ(mail_changed_by_search(), 1u);
}

TEST_F(ServerSearchIpc, ScopesThatCoverNothingCompleteWithNothingAndBadArgumentsStartNothing) {
  ASSERT_NO_FATAL_FAILURE(seed("Trash", 0));
  ASSERT_NO_FATAL_FAILURE(seed("Archive", 1));
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("Archive") == "1"; }, 60s)) << instance->err();
  listen();
  append("Trash", 10);  // deleted mail is no search hit: the account scope leaves Trash out
  append("Archive", 10);

  // Each folder got one needle, message 0 of its ten. A total of 1 here means Archive's alone was
  // taken; had Trash been searched too, this would be 2 and the role search below would find
  // nothing new.
  auto whole = search({{"query", "needle"}, {"accountId", account}, {"scope", {{"tag", "account"}}}});
  EXPECT_EQ(whole["total_new"], 1);
  // The role is matched in spite of its case and the spaces around it, and naming Trash outright
  // does search it.
  auto role = search({{"query", "needle"}, {"accountId", account}, {"scope", {{"tag", "role"}, {"role", " TRASH "}}}});
  EXPECT_EQ(role["total_new"], 1);

  const std::string local = q("SELECT id FROM folders WHERE account_id = '" + account + "' AND is_local = 1 LIMIT 1");
  ASSERT_FALSE(local.empty());
  // Two ways to cover nothing: a folder that exists only locally, so the server has no counterpart
  // to search, and an id that belongs to no folder. Both complete normally instead of failing.
  for (const std::string& folder : {local, std::string("folder-of-nobody")}) {
    auto none = search({{"query", "needle"}, {"accountId", account}, {"scope", {{"tag", "folder"}, {"folder_id", folder}}}});
    EXPECT_EQ(none["total_new"], 0);
    EXPECT_TRUE(heard("search:server_progress", last_id).empty());
  }

  // Unlike the role, the scope's tag is case sensitive.
  auto capital = call(*sandbox, "start_server_search", {{"query", "x"}, {"accountId", account}, {"scope", {{"tag", "Account"}}}});
  EXPECT_NE(capital.code, 0);
  // A folder belongs to one account, so a folder scope together with several accounts is refused;
  // the account scope does accept a group, as the next test shows.
  auto merged = call(*sandbox, "start_server_search",
                     {{"query", "x"}, {"accountId", account}, {"accountIds", {account, "acc-other"}},
                      {"scope", {{"tag", "folder"}, {"folder_id", folder_id("Archive")}}}});
  EXPECT_NE(merged.code, 0);
  EXPECT_NE(merged.value.dump().find("error.mail.unified_folder_not_mergeable"), std::string::npos) << merged.value.dump();
  EXPECT_NE(merged.value.dump().find("VALIDATION"), std::string::npos) << merged.value.dump();
  // Cancelling an id nobody knows is no error and answers null.
  EXPECT_EQ(call(*sandbox, "cancel_server_search", {{"searchId", "unknown"}}).value, Json(nullptr));
  // last_id is the search of the unknown folder, which has completed and has no further page.
  EXPECT_EQ(call(*sandbox, "continue_server_search", {{"searchId", last_id}}).value, Json(false));
}

TEST_F(ServerSearchIpc, AGroupCompletesOnceWithTheAccountWhosePasswordChanged) {
  const std::string user_b = user + "b", user_c = user + "c";
  ASSERT_NO_FATAL_FAILURE(seed("Archive", 1));
  seed_user(user_b, "Archive", 1);
  seed_user(user_c, "Archive", 1);
  launch();
  listen();
  // Two more accounts, added as the accounts screen adds them, behind the same relay; a start syncs every account.
  const auto account_b = add_relayed_account(*events, user_b);
  const auto account_c = add_relayed_account(*events, user_c);
  ASSERT_FALSE(account_b.empty());
  ASSERT_FALSE(account_c.empty());
  instance->stop();
  launch();
  // Takes the account id, as three accounts are checked; only rows with a UID count, that is,
  // messages with a known place on the server.
  auto synced = [&](const std::string& id) {
    return q("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = '" + id +
             "' AND f.full_path = 'Archive' AND b.uid IS NOT NULL") == "1";
  };
  ASSERT_TRUE(testing::eventually([&] { return synced(account) && synced(account_b) && synced(account_c); }, 60s))
      << instance->err();
  // The third account's password is changed in its settings to one the server refuses.
  auto changed = call(*sandbox, "update_account",
                      {{"accountId", account_c}, {"request", {{"imap_password", "not-the-password"}}}});
  ASSERT_EQ(changed.code, 0) << changed.value.dump();
  instance->stop();
  launch();
  // A fresh listener, so the wait below can only be met by a status from this start and not by one
  // left over from an earlier round.
  listen();
  // The new mail reaches the server once the start's round of the account has ended, or that round takes it in.
  ASSERT_TRUE(testing::eventually([&] {
    // Any status other than "syncing" ends the wait, a failed round included; what matters is that
    // the round is no longer reading the folder.
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == "sync:status_changed" && e["payload"].value("account_id", "") == account &&
          e["payload"].value("status", "") != "syncing")
        return true;
    return false;
  }, 60s)) << events->out();
  // Needles are messages 0 and 10, both in the first account's Archive, which gives the total of 2
  // for the whole group.
  append("Archive", 20);

  auto done = search({{"query", "needle"},
                      {"accountId", account},
                      {"accountIds", {account, account_b, account_c}},
                      {"scope", {{"tag", "account"}}}});
  // A completion for a group names no single account. The refused account is listed in
  // failed_accounts of that same completion, and no separate error event is sent for it.
  EXPECT_TRUE(done["account_id"].is_null());
  EXPECT_EQ(done["total_new"], 2);
  ASSERT_EQ(done["failed_accounts"].size(), 1u) << done.dump();
  EXPECT_EQ(done["failed_accounts"][0]["account_id"], account_c);
  EXPECT_TRUE(heard("search:server_error", last_id).empty());
  // A set, because an account may report progress more than once; only the two accounts that can
  // sign in are required to appear.
  std::set<std::string> progressed;
  for (const auto& p : heard("search:server_progress", last_id)) progressed.insert(p["account_id"]);
  EXPECT_TRUE(progressed.contains(account));
  EXPECT_TRUE(progressed.contains(account_b));
  // Leaves time for a wrong second completion to arrive before they are counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard("search:server_complete", last_id).size(), 1u);
}

// Moving a sender's mail asks the server for that sender's mail first: the messages never downloaded are saved
// and moved with the rest.
TEST_F(ServerSearchIpc, MovingASendersMailSavesItsMissingMailFirst) {
  ASSERT_NO_FATAL_FAILURE(seed("Archive", 1));
  ASSERT_NO_FATAL_FAILURE(seed("Projects", 0));
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("Archive") == "1" && !folder_id("Projects").empty(); }, 60s))
      << instance->err();
  listen();
  append("Archive", 21);  // sender0 wrote messages 0, 7 and 14, and the seeded one stored already
  auto moved = call(*sandbox, "move_sender_messages",
                    {{"accountId", account},
                     {"senderEmail", "sender0@example.test"},
                     {"folderIds", {folder_id("Archive")}},
                     {"targetFolderId", folder_id("Projects")}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  EXPECT_EQ(moved.value["server_checked"], true) << moved.value.dump();
  // Four are the three appended ones that the local copy lacked plus the seeded one; without the
  // server check only the stored one could be moved.
  EXPECT_EQ(moved.value["moved"], 4) << moved.value.dump();
  // The move on the server is waited for separately from the command's answer.
  EXPECT_TRUE(testing::eventually([&] { return on_server("Projects").size() == 4; }, 60s));
}

// A cancel during a long fetch stops the reports and keeps what was saved; a kill during one leaves every saved
// message whole, and the same search after the restart saves the rest once.
TEST_F(ServerSearchIpc, CancelAndKillDuringALongFetch) {
  ASSERT_NO_FATAL_FAILURE(seed("Archive", 1));
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("Archive") == "1"; }, 60s)) << instance->err();
  listen();
  // Every message is a needle, so the search has 2000 to fetch, long enough to be interrupted
  // midway; with the seeded one the folder holds 2001.
  append("Archive", 2000, 1);
  const Json args = {{"query", "needle"}, {"accountId", account}, {"scope", {{"tag", "folder"}, {"folder_id", folder_id("Archive")}}}};

  const std::string cancelled = start_search(args);
  // More than 60 stored messages show that the fetch is well under way, since only one was there
  // before.
  ASSERT_TRUE(testing::eventually([&] { return std::stoi(synced_in("Archive")) > 60; }, 60s))
      << "the search saved only " << synced_in("Archive") << " of Archive's messages, waited for more than 60";
  EXPECT_EQ(call(*sandbox, "cancel_server_search", {{"searchId", cancelled}}).code, 0);
  // Taken once the cancel has answered; the same count is expected after saving has settled, so no
  // event may follow the cancel.
  const std::size_t seen = events_of(cancelled);
  std::string before = synced_in("Archive");
  // Messages already being fetched may still be stored after the cancel. The count is settled when
  // two readings at least 200 ms apart agree; `before` moves along with each round, so the
  // comparison is always with the previous reading.
  ASSERT_TRUE(testing::eventually([&] {
    const std::string now = synced_in("Archive");
    const bool settled = now == before;
    before = now;
    std::this_thread::sleep_for(200ms);
    return settled;
  }, 30s)) << "the cancelled search kept saving: " << before << " messages in Archive";
  const int kept = std::stoi(synced_in("Archive"));
  // Strictly between the seeded message and the full folder: the cancel kept what was saved and
  // did stop the search early.
  EXPECT_GT(kept, 1);
  EXPECT_LT(kept, 2001);
  EXPECT_EQ(events_of(cancelled), seen);
  EXPECT_EQ(call(*sandbox, "continue_server_search", {{"searchId", cancelled}}).value, Json(false));

  const std::string killed = start_search(args);
  // Measured from `kept`, so the messages of the cancelled search do not count and the kill falls
  // into the second search's own saving.
  ASSERT_TRUE(testing::eventually([&] { return std::stoi(synced_in("Archive")) > kept + 60; }, 60s))
      << "the second search saved " << synced_in("Archive") << " messages in Archive, waited for more than "
      << kept + 60;
  crash();
  // Read from the database while the program is down, so the number cannot change until the next
  // launch.
  const int after_kill = std::stoi(synced_in("Archive"));
  EXPECT_FALSE(killed.empty());
  launch();
  listen();
  auto done = search(args);
  EXPECT_EQ(synced_in("Archive"), "2001");
  // The pattern matches only the ids made by append, so the seeded message is left out and the
  // count is 2000, not 2001.
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE account_id = '" + account + "' AND message_id LIKE '%srch-Archive%'"),
            "2000");
  EXPECT_EQ(q("SELECT COUNT(*) FROM (SELECT message_id FROM messages WHERE account_id = '" + account +
              "' GROUP BY message_id HAVING COUNT(*) > 1)"),
            "0");
  // A message cut off halfway by the kill would show up here as a row without subject or sender.
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages m JOIN message_bridge b ON b.message_id = m.id WHERE m.account_id = '" +
              account + "' AND (m.subject IS NULL OR m.from_addr IS NULL)"),
            "0");
  // The last search must save exactly what the kill left over: with 300 stored at that point it
  // would report 1701.
  EXPECT_EQ(done["total_new"].get<int>(), 2001 - after_kill);
}

}  // namespace
}  // namespace brimlet
