// The message and conversation lists of a running instance whose IMAP account synchronised a Dovecot INBOX, as the
// web UI asks for them: the message list page by page with its cursor to the end, and a conversation list whose
// thread shows its first subject and its senders, newest first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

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

// Three messages of one thread from two senders (the third writes the first one's address in other case and with
// a longer name), appended through the server over the plain port.
constexpr const char* kAppendThread = R"PY(
import socket, sys, time, email.utils
host, port, user, pw = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.create_connection((host, port)); f = s.makefile('rb')
def cmd(tag, line):
    s.sendall(line)
    while True:
        r = f.readline()
        if r.startswith(tag.encode() + b' '):
            if b' OK ' not in r: sys.exit(f'FAIL {r!r}')
            return
f.readline()
cmd('l', f'l LOGIN "{user}" "{pw}"\r\n'.encode())
now = int(time.time())
mails = [('Ann <ann@example.test>', 'Plan', '', 3),
         ('Bob <bob@example.test>', 'Re: Plan', '<plan-0@example.test>', 2),
         ('Ann Lee <ANN@example.test>', 'Re: Plan', '<plan-0@example.test> <plan-1@example.test>', 1)]
for i, (sender, subject, refs, hours) in enumerate(mails):
    head = f'From: {sender}\r\nTo: {user}@example.test\r\nSubject: {subject}\r\n'
    head += f'Date: {email.utils.formatdate(now - hours * 3600)}\r\nMessage-ID: <plan-{i}@example.test>\r\n'
    if refs: head += f'In-Reply-To: {refs.split()[-1]}\r\nReferences: {refs}\r\n'
    m = (head + f'\r\nPart {i} of the plan.\r\n').encode()
    cmd('a', b'a APPEND "INBOX" {%d+}\r\n' % len(m) + m + b'\r\n')
cmd('z', b'z LOGOUT\r\n')
)PY";

// One invitation from a calendar in Seoul: a multipart mail whose text/calendar part asks for an answer.
constexpr const char* kAppendInvitation = R"PY(
import socket, sys
host, port, user, pw = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.create_connection((host, port)); f = s.makefile('rb')
def cmd(tag, line):
    s.sendall(line)
    while True:
        r = f.readline()
        if r.startswith(tag.encode() + b' '):
            if b' OK ' not in r: sys.exit(f'FAIL {r!r}')
            return
f.readline()
cmd('l', f'l LOGIN "{user}" "{pw}"\r\n'.encode())
ics = ('BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n'
       'UID:seoul-invite-1\r\nSEQUENCE:0\r\nSUMMARY:Quarterly planning\\, Seoul\r\n'
       'DTSTART;TZID=Asia/Seoul:20240305T093000\r\nDTEND;TZID=Asia/Seoul:20240305T103000\r\n'
       'ORGANIZER;CN=Boss:mailto:boss@example.test\r\n'
       f'ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:{user}@example.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n')
m = (f'From: Boss <boss@example.test>\r\nTo: {user}@example.test\r\nSubject: Invitation: planning\r\n'
     'Message-ID: <invite-1@example.test>\r\nMIME-Version: 1.0\r\n'
     'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nJoin us.\r\n'
     '--b1\r\nContent-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n' + ics + '--b1--\r\n').encode()
cmd('a', b'a APPEND "INBOX" {%d+}\r\n' % len(m) + m + b'\r\n')
cmd('z', b'z LOGOUT\r\n')
)PY";

class ListsOverIpc : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    if (IsSkipped()) return;
    user = "lists-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    auto options = testing::password_sign_in_sandbox(fake, peers, "brimlet-listsipc", "listsipc-machine");
    options.env.erase("BRIMLET_DIALOG_POLICY");
    options.drop_env.push_back("BRIMLET_DIALOG_POLICY");
    sandbox.emplace(std::move(options));
    instance = testing::start(*sandbox, "instance");
    ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).value, Json::array());
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
    // The user signs in first; the test's account is added beside the main account.
    ASSERT_FALSE(testing::sign_in_main_account(*sandbox, fake, peers, *events, user + "-main@example.test").empty());
  }

  void seed(int count) {
    const auto command = "python3 tests/peers/seed-append.py " + peers.imap_host + " " +
                         std::to_string(peers.imap_port) + " " + user + " mailpw INBOX " + std::to_string(count) +
                         " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto script = sandbox->root() / "append_thread.py";
    std::ofstream(script) << kAppendThread;
    const auto thread = "python3 " + script.string() + " " + peers.imap_host + " " + std::to_string(peers.imap_port) +
                        " " + user + " mailpw";
    ASSERT_EQ(std::system(thread.c_str()), 0) << thread;
  }

  std::string add_account() { return testing::add_dovecot_account(*sandbox, peers, user, "mailpw"); }

  // The first round's end: a status other than "syncing" for the account.
  bool synced(const std::string& id) {
    EXPECT_EQ(call(*sandbox, "sync_on_network_reconnect", Json::object()).value, Json(nullptr));
    return eventually([&] {
      for (const auto& e : event_lines(*events)) {
        if (e.value("event", "") != "sync:status_changed") continue;
        const auto payload = e.value("payload", Json());
        if (payload.is_object() && payload.value("account_id", Json()) == Json(id) &&
            payload.value("status", "") != "syncing")
          return true;
      }
      return false;
    }, 60s);
  }

  std::string user;
  testing::FakeZeph fake;
  std::optional<testing::Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
};

// The card of an invitation mail synchronised from the server, read by the program's own iCalendar reader.
TEST_F(ListsOverIpc, AnInvitationFromTheServerShowsItsCard) {
  const auto script = sandbox->root() / "append_invitation.py";
  std::ofstream(script) << kAppendInvitation;
  const auto append = "python3 " + script.string() + " " + peers.imap_host + " " + std::to_string(peers.imap_port) +
                      " " + user + " mailpw";
  ASSERT_EQ(std::system(append.c_str()), 0) << append;
  const auto id = add_account();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(synced(id)) << events->out();
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  const auto inbox = scalar(conn, "SELECT id FROM folders WHERE account_id = '" + id + "' AND full_path = 'INBOX'");
  auto page = call(*sandbox, "list_messages", {{"request", Json{{"folder_id", inbox}, {"per_page", 10}}}});
  ASSERT_EQ(page.code, 0) << page.value.dump();
  ASSERT_EQ(page.value.size(), 1u) << page.value.dump();
  const auto message_id = page.value[0].at("id").get<std::string>();
  auto opened = call(*sandbox, "get_message", {{"messageId", message_id}});
  ASSERT_EQ(opened.code, 0) << opened.value.dump();
  auto card = call(*sandbox, "get_mail_invitation", {{"messageId", message_id}});
  ASSERT_EQ(card.code, 0) << card.value.dump();
  ASSERT_TRUE(card.value.is_object()) << card.value.dump();
  EXPECT_EQ(card.value.at("dt_start"), 1709598600000);
  EXPECT_EQ(card.value.at("dt_end"), 1709602200000);
  EXPECT_EQ(card.value.at("uid"), "seoul-invite-1");
  EXPECT_EQ(card.value.at("title"), "Quarterly planning, Seoul");
  EXPECT_EQ(card.value.at("timezone"), "Asia/Seoul");
  EXPECT_EQ(card.value.at("method"), "REQUEST");
  EXPECT_EQ(card.value.at("invite_type"), 0);
}

TEST_F(ListsOverIpc, InboxPagesToItsEndAndAThreadShowsItsSenders) {
  seed(23);
  const auto id = add_account();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(synced(id)) << events->out();
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  const auto inbox = scalar(conn, "SELECT id FROM folders WHERE account_id = '" + id + "' AND full_path = 'INBOX'");
  ASSERT_EQ(scalar(conn, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + inbox + "'"), "26");

  // Page by page with the keyset cursor: every message once, newest first, and a short last page.
  Json request{{"folder_id", inbox}, {"per_page", 10}};
  std::vector<std::string> ids, dates;
  std::vector<std::size_t> sizes;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = call(*sandbox, "list_messages", {{"request", request}});
    ASSERT_EQ(page.code, 0) << page.value.dump();
    ASSERT_TRUE(page.value.is_array()) << page.value.dump();
    sizes.push_back(page.value.size());
    for (const auto& m : page.value) {
      ids.push_back(m.at("id").get<std::string>());
      dates.push_back(m.at("date").get<std::string>());
      EXPECT_EQ(m.at("folder_id"), inbox);
    }
    if (page.value.size() < 10) break;
    request["before_message_id"] = page.value.back()["id"];
    request["before_date"] = page.value.back()["date"];
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 6}));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 26u);
  EXPECT_TRUE(std::is_sorted(dates.rbegin(), dates.rend()));

  // The thread is one row carrying the subject of its first message and its two senders, the latest first; each
  // row's members in their fixed order.
  auto listed = testing::run(*sandbox, {"call", "list_conversations",
                                        Json{{"request", {{"folder_id", inbox}, {"per_page", 50}}}}.dump()});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto conversations = nlohmann::ordered_json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(conversations.is_array()) << listed.out;
  EXPECT_EQ(conversations.size(), 24u);  // 23 single messages and one thread of three
  const nlohmann::ordered_json* plan = nullptr;
  for (const auto& c : conversations)
    if (c.value("subject", nlohmann::ordered_json()) == "Re: Plan") plan = &c;
  ASSERT_NE(plan, nullptr) << listed.out;
  EXPECT_EQ(plan->at("first_subject"), "Plan");
  EXPECT_EQ(plan->at("message_count"), 3);
  EXPECT_EQ(plan->at("unread_count"), 3);
  EXPECT_GT(plan->at("uid").get<long long>(), 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "folder_id", "latest_message_id", "uid", "account_id", "thread_id", "subject", "from_addr",
                      "from_name", "to_addr", "cc_addr", "latest_date", "preview", "size", "sync_status",
                      "body_fetched", "message_count", "unread_count", "has_flagged", "has_attachment", "is_draft",
                      "has_high_priority", "invite_type", "first_subject", "participants", "latest_is_deleted"}));
  const auto& participants = plan->at("participants");
  ASSERT_EQ(participants.size(), 2u) << participants.dump();
  // Ann wrote twice, under two names and in two cases of her address: one sender, named by her latest message.
  EXPECT_EQ(participants[0]["name"], "Ann Lee");
  EXPECT_NE(participants[0]["addr"].get<std::string>().find("ANN@example.test"), std::string::npos);
  EXPECT_EQ(participants[1]["name"], "Bob");

  // A virtual mailbox has no conversation form; a request that is not an object never reaches the body.
  auto virtual_page = call(*sandbox, "list_conversations",
                           {{"request", {{"folder_id", "virtual:unread"}, {"per_page", 5}, {"account_id", id}}}});
  EXPECT_EQ(virtual_page.value, Json::array()) << virtual_page.value.dump();
  auto unread = call(*sandbox, "list_messages",
                     {{"request", {{"folder_id", "virtual:unread"}, {"per_page", 50}, {"account_id", id}}}});
  ASSERT_EQ(unread.code, 0) << unread.value.dump();
  EXPECT_EQ(unread.value.size(), 3u);  // the appended thread was not marked seen
  auto malformed = call(*sandbox, "list_messages", {{"request", "INBOX"}});
  EXPECT_NE(malformed.code, 0) << malformed.value.dump();
}

// The headers of a message as the server keeps them, fetched over IPC: every field in the server's order, folded
// values unfolded, and a message the store does not know is NOT_FOUND.
TEST_F(ListsOverIpc, MessageHeadersComeFromTheServerCopyInItsOrder) {
  seed(1);
  const auto id = add_account();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(synced(id)) << events->out();
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  const auto message = scalar(conn, "SELECT id FROM messages WHERE account_id = '" + id +
                                        "' AND message_id = 'plan-1@example.test'");
  ASSERT_FALSE(message.empty());

  auto listed = testing::run(*sandbox, {"call", "get_message_headers", Json{{"messageId", message}}.dump()});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto headers = nlohmann::ordered_json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(headers.is_array()) << listed.out;
  std::vector<std::string> names;
  for (const auto& h : headers) {
    std::vector<std::string> members;
    for (const auto& [key, value] : h.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "value"})) << h.dump();
    names.push_back(h.at("name").get<std::string>());
  }
  // The appended fields in their order (the server may add its own around them).
  std::vector<std::string> ours;
  for (const auto& n : names)
    if (n == "From" || n == "To" || n == "Subject" || n == "Date" || n == "Message-ID" || n == "In-Reply-To" ||
        n == "References")
      ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "In-Reply-To",
                                            "References"}))
      << listed.out;
  for (const auto& h : headers) {
    if (h["name"] == "From") {
      EXPECT_EQ(h["value"], "Bob <bob@example.test>");
    }
    if (h["name"] == "Subject") {
      EXPECT_EQ(h["value"], "Re: Plan");
    }
    if (h["name"] == "Message-ID") {
      EXPECT_EQ(h["value"], "<plan-1@example.test>");
    }
  }

  auto missing = call(*sandbox, "get_message_headers", {{"messageId", "no-such-message"}});
  EXPECT_NE(missing.code, 0);
  EXPECT_EQ(missing.value.value("code", ""), "NOT_FOUND") << missing.value.dump();
}

}  // namespace
}  // namespace brimlet
