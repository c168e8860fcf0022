// A user whose to-dos live on a server that reports every collection as taking events and to-dos (Xandikos, of the
// test's own): another client keeps the user's events in one collection and three to-dos in another; after the
// sign-in through the fake backend, with no further step, the to-do list is the account's default and switched on,
// and the program's own first round lists its to-dos; the event calendar stays the events' default.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/own_xandikos.h"
#include "support/password_sign_in.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kUser = "todo-default@corp.test";
constexpr const char* kPassword = "mailpw";  // what the peers' Dovecot takes for any user

std::string todo(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" + summary + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

TEST(TodoDefaultXandikos, TheListHoldingTheUsersToDosIsTheirDefaultAndOnAfterSignIn) {
  auto peers = mail_peers();
  if (!peers) GTEST_SKIP() << "needs the mail_peers fixture";
  OwnXandikos server(BRIMLET_TODO_DEFAULT_DAV_PORT, BRIMLET_TODO_DEFAULT_DAV_PORT + 1);
  ASSERT_TRUE(server.start()) << "the test's Xandikos did not start";
  server.add_user(kUser, kPassword);
  const auto dav = server.env();
  const auto curl = [&](const std::string& args, const std::string& body = "") {
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("brimlet-todo-default-" + std::to_string(::getpid()) + ".body")).string();
    std::ofstream(file, std::ios::binary) << body;
    const auto status = PeersDavUser::curl_as(dav, kUser, kPassword, args + " --data-binary @'" + file + "'");
    std::filesystem::remove(file);
    return status;
  };
  const std::string home = dav.at("DAV_URL") + dav.at("DAV_CALENDAR_HOME");
  ASSERT_EQ(curl("-X MKCALENDAR -H 'Content-Type: application/xml' '" + home + "work/'",
                 R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop>)"
                 R"(<d:displayname>Work</d:displayname></d:prop></d:set></c:mkcalendar>)"),
            "201");
  ASSERT_EQ(curl("-X MKCALENDAR -H 'Content-Type: application/xml' '" + home + "chores/'",
                 R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop>)"
                 R"(<d:displayname>Chores</d:displayname></d:prop></d:set></c:mkcalendar>)"),
            "201");
  ASSERT_EQ(curl("-X PUT -H 'Content-Type: text/calendar' '" + home + "work/standup.ics'",
                 "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
                 "DTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nDURATION:PT15M\r\nSUMMARY:Standup\r\n"
                 "END:VEVENT\r\nEND:VCALENDAR\r\n"),
            "201");
  const std::set<std::string> chores{"Buy milk", "Call the plumber", "Water the plants"};
  int n = 0;
  for (const auto& summary : chores) {
    // The name is made once: two arguments of one call are evaluated in no set order.
    const std::string name = "t" + std::to_string(++n);
    ASSERT_EQ(curl("-X PUT -H 'Content-Type: text/calendar' '" + home + "chores/" + name + ".ics'", todo(name, summary)),
              "201");
  }

  FakeZeph fake;
  brimlet::test::TempDir roots_dir;
  const std::string roots = (roots_dir.path() / "roots.pem").string();
  std::ofstream(roots, std::ios::binary) << read_file(fake.ca_file()) << read_file(dav.at("TLS_CA"));
  setenv("SSL_CERT_FILE", roots.c_str(), 1);
  auto options = password_sign_in_sandbox(fake, *peers, "brimlet-todo-default", "todo-default-machine");
  options.env["SSL_CERT_FILE"] = roots;
  Sandbox sandbox(options);
  auto instance = start(sandbox, "instance");
  Process events(sandbox, {"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(sandbox, events)) << events.err();
  const Json entry{{"appconfig_id", 7},
                   {"AppServiceHosts", "127.0.0.1"},
                   {"AppServicePort", peers->imaps_port},
                   {"AppCalDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", server.port()}}}};
  const auto account = sign_in_with_password(sandbox, fake, events, kUser, kPassword, entry);
  ASSERT_FALSE(account.empty());

  auto conn = open_app_db(sandbox, 5000ms);
  const auto row_of = [&](const std::string& slug) {
    return scalar(conn, "SELECT calendar_type || ' ' || is_default || ' ' || is_sync FROM calendars WHERE url LIKE '%/" +
                            slug + "/'");
  };
  // The sign-in's discovery: both collections typed for events and to-dos alike (the premise), the one holding
  // the events their default, the one holding the to-dos theirs, both switched on.
  EXPECT_EQ(row_of("work"), "mixed 1 1");
  EXPECT_EQ(row_of("chores"), "mixed 1 1");

  // No sync asked for, no list switched on: the program's own first round (some five minutes after the sign-in)
  // brings the to-dos.
  std::set<std::string> listed;
  const bool arrived = testing_support::poll_until(
      [&] {
        listed.clear();
        const auto rows = call(sandbox, "list_todos_cmd", {{"accountId", account}}).value;
        if (rows.is_array())
          for (const auto& t : rows) listed.insert(t.value("summary", ""));
        return listed == chores;
      },
      420s, 1s);
  EXPECT_TRUE(arrived) << "listed " << listed.size() << "\n" << read_file(sandbox.log_file());
  EXPECT_EQ(row_of("chores"), "mixed 1 1");
}

}  // namespace
}  // namespace brimlet::testing
