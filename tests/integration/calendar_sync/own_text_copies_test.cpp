// A copy on the server that holds a text the program sent without hearing the answer (killed while the server's
// answer was held back) is no leftover of that run: another client moving an item back where it was after the
// user's move, or restoring one the user deleted, writes such a copy, and the program keeps it and lists it like
// any other item another client writes. On the peers' Radicale, reached through a relay that can hold the server's
// answers; curl is the other client.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "account/credential.h"
#include "integration/contacts/dav_cut_relay.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/dav_user_sign_in.h"
#include "support/fake_zeph.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kMachine = "own-text-copies-machine";
constexpr const char* kPassword = "mailpw";  // what the peers' Dovecot takes for any user

enum class Kind { event, todo, card };

const char* table_of(Kind kind) { return kind == Kind::event ? "events" : kind == Kind::todo ? "todos" : "raw_contacts"; }
const char* kind_name(Kind kind) { return kind == Kind::event ? "Event" : kind == Kind::todo ? "ToDo" : "Card"; }
void PrintTo(Kind kind, std::ostream* os) { *os << kind_name(kind); }

class OwnTextCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    auto dav = read_env_file(peers.dir + "/dav.env");
    if (dav.empty()) GTEST_SKIP() << "no DAV peer";
    const int dav_port = std::stoi(dav.at("DAV_PORT"));
    user = std::make_unique<PeersDavUser>(peers, std::move(dav), "own-text-copies", kPassword);
    ASSERT_TRUE(user->make_calendar("work", "Work"));
    ASSERT_TRUE(user->make_calendar("home", "Home"));
    ASSERT_TRUE(user->make_book("book", "Book"));
    relay = std::make_unique<contacts::testing::DavCutRelay>(static_cast<std::uint16_t>(dav_port), 0ms);

    account::credential::testing::reset_key_for_tests(std::string(kMachine));
    SandboxOptions o{.prefix = "brimlet-own-text-copies", .machine = kMachine,
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");

    auto signed_in = sign_in_dav_user(*sandbox, fake, peers, *user, relay->port(), kPassword);
    ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
    account = signed_in.value.value("account_id", "");
    ASSERT_TRUE(eventually([&] {
      work = calendar_named("Work");
      home = calendar_named("Home");
      return !work.empty() && !home.empty();
    }, 30s)) << call(*sandbox, "list_calendars", {{"accountId", account}}).value.dump();
    for (const std::string& id : {work, home}) {
      auto on = call(*sandbox, "set_calendar_sync", {{"calendarId", id}, {"sync", true}});
      ASSERT_EQ(on.code, 0) << on.value.dump();
    }
    ASSERT_TRUE(eventually([&] {
      (void)sync_contacts();
      book = book_named("Book");
      return !book.empty();
    }, 30s)) << log_text();
    // The sign-in's own rounds done, so that none of them waits on an answer the relay holds for a test.
    ASSERT_EQ(sync_calendars().code, 0) << log_text();
  }

  std::string calendar_named(const std::string& name) const {
    const Json listed = call(*sandbox, "list_calendars", {{"accountId", account}}).value;
    if (listed.is_array())
      for (const auto& c : listed)
        if (c.is_object() && c.value("name", "") == name) return c.value("id", "");
    return "";
  }
  std::string book_named(const std::string& name) const {
    const Json listed = call(*sandbox, "list_address_books_cmd", {{"accountId", account}}).value;
    if (listed.is_array())
      for (const auto& b : listed)
        if (b.is_object() && b.value("name", "") == name) return b.value("id", "");
    return "";
  }
  Called sync_calendars() const { return call(*sandbox, "sync_calendars", {{"accountId", account}}); }
  Called sync_contacts() const { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account}}); }
  // The pass of the item's kind.
  Called pass(Kind kind) const { return kind == Kind::card ? sync_contacts() : sync_calendars(); }

  std::string create(Kind kind, const std::string& title) const {
    Called made;
    if (kind == Kind::event)
      made = call(*sandbox, "create_event",
                  {{"accountId", account},
                   {"request", {{"calendar_id", work}, {"summary", title}, {"dtstart", "2025-03-10T09:00:00Z"},
                                {"dtend", "2025-03-10T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                                {"attendees", Json::array()}}}});
    else if (kind == Kind::todo)
      made = call(*sandbox, "create_todo",
                  {{"accountId", account},
                   {"request", {{"calendar_id", work}, {"summary", title}, {"due", "2025-03-10T09:00:00"}, {"priority", 0}}}});
    else
      made = call(*sandbox, "create_contact_cmd",
                  {{"accountId", account},
                   {"request", {{"address_book_id", book}, {"display_name", title}, {"fields", Json::array()}}}});
    EXPECT_EQ(made.code, 0) << made.value.dump();
    return made.value.is_string() ? made.value.get<std::string>() : "";
  }
  Called edit(Kind kind, const std::string& id, const std::string& title) const {
    if (kind == Kind::event)
      return call(*sandbox, "update_event",
                  {{"accountId", account},
                   {"request", {{"event_id", id}, {"summary", title}, {"dtstart", "2025-03-10T09:00:00Z"},
                                {"dtend", "2025-03-10T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                                {"attendees", Json::array()}}}});
    if (kind == Kind::todo)
      return call(*sandbox, "update_todo_cmd",
                  {{"accountId", account},
                   {"request", {{"todo_id", id}, {"summary", title}, {"due", "2025-03-10T09:00:00"}, {"priority", 0}}}});
    return call(*sandbox, "update_contact_cmd",
                {{"accountId", account}, {"contactId", id}, {"request", {{"display_name", title}}}});
  }
  Called remove(Kind kind, const std::string& id) const {
    if (kind == Kind::event) return call(*sandbox, "delete_event_cmd", {{"accountId", account}, {"eventId", id}});
    if (kind == Kind::todo) return call(*sandbox, "delete_todo_cmd", {{"accountId", account}, {"todoId", id}});
    return call(*sandbox, "delete_contact_cmd", {{"accountId", account}, {"contactId", id}});
  }
  // The titles the user's lists show for the item's kind, each as often as it is listed.
  std::multiset<std::string> listed(Kind kind) const {
    Json rows;
    if (kind == Kind::event)
      rows = call(*sandbox, "list_events",
                  {{"request", {{"account_id", account}, {"start", "2025-03-01T00:00:00.000Z"},
                                {"end", "2025-04-01T00:00:00.000Z"}}}}).value;
    else if (kind == Kind::todo)
      rows = call(*sandbox, "list_todos_cmd", {{"accountId", account}}).value;
    else
      rows = call(*sandbox, "list_contacts_cmd", {{"accountId", account}}).value;
    std::multiset<std::string> out;
    if (rows.is_array())
      for (const auto& r : rows) out.insert(r.value(kind == Kind::card ? "display_name" : "summary", ""));
    return out;
  }

  std::string q(const std::string& sql) const {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  std::string row_of(Kind kind, const std::string& id, const std::string& columns) const {
    return q("SELECT " + columns + " FROM " + table_of(kind) + " WHERE id = '" + id + "'");
  }
  // Whether the item's row is pushed and waits for nothing.
  bool clean(Kind kind, const std::string& id) const {
    return row_of(kind, id, "dirty || ' ' || (etag IS NOT NULL)") == "0 1";
  }
  // The rows (not deleted) of a UID, each as "dirty collection", in one text.
  std::string rows_of_uid(Kind kind, const std::string& uid) const {
    const std::string collection = kind == Kind::card ? "address_book_id" : "calendar_id";
    return q("SELECT COALESCE(group_concat(dirty || ' ' || " + collection + ", ','), '') FROM " + table_of(kind) +
             " WHERE deleted = 0 AND uid = '" + uid + "'");
  }
  // The resource's file name, from the row's URL.
  std::string file_of(Kind kind, const std::string& id) const {
    const std::string url = row_of(kind, id, "url");
    return url.substr(url.rfind('/') + 1);
  }
  // The server's copy at "<collection>/<file>", read past the relay; empty when it holds none.
  std::string server_copy(const std::string& path) const {
    const std::string out = (dir.path() / "server-copy").string();
    if (user->curl("'" + user->url(path) + "'", out) != "200") return "";
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string title_line(Kind kind, const std::string& title) {
    return (kind == Kind::card ? "FN:" : "SUMMARY:") + title + "\r\n";
  }
  std::string log_text() const {
    std::ifstream in(sandbox->log_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // An edit whose PUT the server carries out while the relay holds its answer, then the kill and the pass after it.
  void cut_edit(Kind kind, const std::string& id, const std::string& path, const std::string& title) {
    relay->hold_answers(true);
    auto sent = edit(kind, id, title);
    ASSERT_EQ(sent.code, 0) << sent.value.dump();
    ASSERT_NO_FATAL_FAILURE(kill_once_the_server_holds(kind, id, path, title));
  }
  // The same for a create: the new item's id.
  std::string cut_create(Kind kind, const std::string& title) {
    relay->hold_answers(true);
    const std::string id = create(kind, title);
    if (id.empty()) return "";
    // A calendar item's resource is named by its UID.
    const std::string path = "work/" + row_of(kind, id, "uid") + ".ics";
    kill_once_the_server_holds(kind, id, path, title);
    return id;
  }
  // The request the relay holds the answer of lands on the server; the program is killed before it hears, started
  // again as if a while later, and a pass settles the request as landed (its re-push meets 412 and reads our own
  // text back).
  void kill_once_the_server_holds(Kind kind, const std::string& id, const std::string& path, const std::string& title) {
    ASSERT_TRUE(eventually([&] { return server_copy(path).find(title_line(kind, title)) != std::string::npos; }, 20s))
        << server_copy(path) << log_text();
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    relay->hold_answers(false);
    ASSERT_EQ(row_of(kind, id, "dirty"), "1") << "the request is not known answered";
    sandbox->set_env("BRIMLET_PUSH_IN_FLIGHT_SECONDS", "0");
    sandbox->set_env("BRIMLET_PUSH_RETRY_WAIT_SECONDS", "0");
    instance = start(*sandbox, "restarted");
    ASSERT_TRUE(eventually([&] {
      (void)pass(kind);
      return clean(kind, id);
    }, 60s, 500ms)) << row_of(kind, id, "dirty || ' ' || COALESCE(push_status, '-')") << log_text();
    ASSERT_NE(server_copy(path).find(title_line(kind, title)), std::string::npos) << server_copy(path);
  }

  MailPeers peers;
  std::unique_ptr<PeersDavUser> user;
  std::unique_ptr<contacts::testing::DavCutRelay> relay;
  FakeZeph fake;
  brimlet::test::TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string account, work, home, book;
};

// The user moves the item to Home once the cut request settled; another client moves it back to Work, its text
// (ours) and ETag as they were. The next pass keeps it on the server and lists it, once.
struct MoveBack {
  Kind kind;
  bool create_cut;  // the cut request is the item's create, not an edit of it
};
void PrintTo(const MoveBack& c, std::ostream* os) { *os << kind_name(c.kind) << (c.create_cut ? " create" : " edit"); }

class MovedBack : public OwnTextCopies, public ::testing::WithParamInterface<MoveBack> {};

TEST_P(MovedBack, AfterACutRequestTheItemAnotherClientMovesBackStaysOnTheServerAndListed) {
  const Kind kind = GetParam().kind;
  std::string id;
  if (GetParam().create_cut) {
    id = cut_create(kind, "Planning edited");
    if (HasFatalFailure()) return;
    ASSERT_FALSE(id.empty());
  } else {
    id = create(kind, "Planning");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return clean(kind, id); }, 20s)) << log_text();
    ASSERT_NO_FATAL_FAILURE(cut_edit(kind, id, "work/" + file_of(kind, id), "Planning edited"));
  }
  const std::string uid = row_of(kind, id, "uid");
  const std::string file = file_of(kind, id);

  auto moved = call(*sandbox, kind == Kind::event ? "move_event" : "move_todo",
                    {{"request", {{kind == Kind::event ? "event_id" : "todo_id", id}, {"target_calendar_id", home}}}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  if (moved.value.is_string()) id = moved.value.get<std::string>();
  ASSERT_EQ(sync_calendars().code, 0) << log_text();
  const std::string moved_file = file_of(kind, id);
  ASSERT_NE(server_copy("home/" + moved_file).find("SUMMARY:Planning edited\r\n"), std::string::npos)
      << server_copy("home/" + moved_file);
  ASSERT_EQ(server_copy("work/" + file), "");
  ASSERT_EQ(rows_of_uid(kind, uid), "0 " + home);

  const std::string back = user->curl("-X MOVE -H 'Destination: " + user->url("work/" + moved_file) + "' '" +
                                      user->url("home/" + moved_file) + "'");
  ASSERT_TRUE(back == "201" || back == "204") << back;
  ASSERT_EQ(sync_calendars().code, 0) << log_text();
  ASSERT_EQ(sync_calendars().code, 0) << log_text();

  EXPECT_NE(server_copy("work/" + moved_file).find("SUMMARY:Planning edited\r\n"), std::string::npos)
      << "the item another client moved back is gone from the server\n" << log_text();
  EXPECT_EQ(listed(kind).count("Planning edited"), 1u);
  EXPECT_EQ(rows_of_uid(kind, uid), "0 " + work);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedBack,
                         ::testing::Values(MoveBack{Kind::event, false}, MoveBack{Kind::todo, false},
                                           MoveBack{Kind::event, true}),
                         [](const auto& info) {
                           return std::string(kind_name(info.param.kind)) + (info.param.create_cut ? "Create" : "Edit");
                         });

// The user deletes the item after the cut edit settled; another client restores it, a PUT of the same text. The
// next pass keeps it on the server and lists it, once.
class Restored : public OwnTextCopies, public ::testing::WithParamInterface<Kind> {};

TEST_P(Restored, AfterACutEditTheItemAnotherClientRestoresStaysOnTheServerAndListed) {
  const Kind kind = GetParam();
  const std::string id = create(kind, "Mina Park");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return clean(kind, id); }, 20s)) << log_text();
  const std::string uid = row_of(kind, id, "uid");
  const std::string collection = kind == Kind::card ? "book/" : "work/";
  const std::string path = collection + file_of(kind, id);
  ASSERT_NO_FATAL_FAILURE(cut_edit(kind, id, path, "Mina Park-Lee"));
  const std::string text = server_copy(path);

  auto deleted = remove(kind, id);
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(eventually([&] { return server_copy(path).empty(); }, 20s)) << log_text();
  ASSERT_EQ(pass(kind).code, 0) << log_text();
  ASSERT_EQ(listed(kind).count("Mina Park-Lee"), 0u);

  const std::string file = (dir.path() / "restored").string();
  std::ofstream(file, std::ios::binary) << text;
  const std::string type = kind == Kind::card ? "text/vcard" : "text/calendar";
  const std::string restored = user->curl("-X PUT -H 'Content-Type: " + type + "' -H 'If-None-Match: *' --data-binary @'" +
                                          file + "' '" + user->url(path) + "'");
  ASSERT_EQ(restored, "201");
  ASSERT_EQ(pass(kind).code, 0) << log_text();
  ASSERT_EQ(pass(kind).code, 0) << log_text();

  EXPECT_NE(server_copy(path).find(title_line(kind, "Mina Park-Lee")), std::string::npos)
      << "the restored item is gone from the server\n" << log_text();
  EXPECT_EQ(listed(kind).count("Mina Park-Lee"), 1u);
  EXPECT_EQ(rows_of_uid(kind, uid), "0 " + (kind == Kind::card ? book : work));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Restored, ::testing::Values(Kind::event, Kind::card),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace brimlet::testing
