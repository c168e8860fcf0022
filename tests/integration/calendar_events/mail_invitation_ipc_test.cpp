// respond_to_mail_invitation through the running program, on invitation mails put on the test Dovecot and synced by
// the program. With the account's calendars on the peers' Radicale: an invitation whose event the calendar sync
// stored is answered on the server's resource (the user's own PARTSTAT only) and its mail moves to Trash on the
// server; one whose event is found nowhere and one that does not invite the user are refused and their mails stay
// in the inbox, on the server as in the store. With them on the fake backend's DAV side, whose home-set search
// reaches into its calendars: an invitation that reached the server after the last sync is found by UID, answered,
// and synced in, and its mail goes to Trash.
#include "caldav/client/dav_http.h"
#include "caldav/client/simple_webdav.h"
#include "invitation_mail_program.h"
#include "invitation_text.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::invitation_ics;

constexpr const char* kIcs = "text/calendar; charset=utf-8";

class MailInvitationIpc : public testing::InvitationMailProgram {
 protected:
  void SetUp() override {
    MailProgramTest::SetUp();
    if (IsSkipped()) return;
    if (collection.empty()) GTEST_SKIP() << "no DAV peer beside the mail peers";
  }
  // The account's e-mail is its DAV user, with the mail password: the backend names the DAV peer for calendars.
  void provision(Json& entry) override {
    me = user + "@example.test";
    const auto dav = testing::read_env_file(peers.dir + "/dav.env");
    if (dav.empty()) return;
    collection = dav.at("DAV_URL") + "/" + user + "%40example.test/work/";
    std::ofstream(peers.dir + "/dav/users", std::ios::app) << me << ":mailpw\n";
    entry["AppCalDAVConfiguration"] = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(dav.at("DAV_PORT"))}};
  }

  caldav::client::SimpleWebDav web() const { return {me, caldav::client::BasicAuth{"mailpw"}}; }
  void mkcalendar() {
    platform::http::Request request;
    request.method = "MKCALENDAR";
    request.url = collection;
    request.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
    request.body = R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop>)"
                   R"(<d:displayname>Work</d:displayname><c:supported-calendar-component-set><c:comp name="VEVENT"/>)"
                   R"(</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>)";
    request = caldav::client::apply_auth(std::move(request), me, caldav::client::BasicAuth{"mailpw"});
    auto status = run([](platform::http::Request r) -> asio::awaitable<std::string> {
      auto sent = co_await caldav::client::http_client()->send(std::move(r));
      co_return sent ? std::to_string(sent->status()) : sent.error().text;
    }(std::move(request)));
    ASSERT_EQ(status, "201");
  }
  // The ATTENDEE line of an address in the server's copy of the stored invitation.
  std::string attendee_line(const std::string& address) {
    auto got = run(web().get_with_etag(collection + "stored.ics"));
    if (!got || got->status != 200) return "";
    return testing::attendee_line_of(got->body, address);
  }

  std::string collection;
};

// The calendars on a DAV server that journals every request: a second fake backend's DAV side, which the backend
// names for calendars. The work calendar, listed first, is the one the sync takes up; the delegated copy of the
// invitation is in a calendar it leaves alone.
class MailInvitationOnJournalledDav : public MailInvitationIpc {
 protected:
  void SetUp() override { MailProgramTest::SetUp(); }
  void provision(Json& entry) override {
    me = user + "@example.test";
    seed(Json::array({filler}));
    name_dav_server(entry, dav_fake);
  }
  void seed(const Json& work) {
    const Json delegated = Json::array({{{"name", "inv.ics"}, {"data", invitation_ics("inv-remote", me, false)}}});
    dav_fake.control("POST", "/__fake/dav/seed",
                     {{"calendars", {{{"name", "work"}, {"displayname", "Work"}, {"resources", work}},
                                     {{"name", "delegated"}, {"displayname", "Bob's"}, {"resources", delegated}}}}});
  }

  const Json filler = {{"name", "filler.ics"}, {"data", invitation_ics("filler", "", false)}};
  testing::FakeZeph dav_fake;  // the DAV server alone; the sign-in's backend is the fixture's own
};

TEST_F(MailInvitationOnJournalledDav, AnInvitationNotYetSyncedIsFoundOnTheServerAnsweredSyncedInAndTrashed) {
  append_invitation("inv-remote", true);
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "1"; }, 60s)) << instance->err();
  auto synced = call(*sandbox, "sync_calendars", {{"accountId", account}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'filler'"), "1") << "the first sync pulled the work calendar";
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'inv-remote'"), "0");
  // The program's own start-up rounds sync the calendars too, after the mail of every folder: the invitation is
  // seeded once they are done, or one of them could pull it before the answer looks for it on the server.
  ASSERT_TRUE(testing::quiet_for(dav_fake, 3s, 90s)) << "the program kept asking the server";

  // The organiser's invitation reaches the work calendar after that sync.
  seed(Json::array({filler, {{"name", "inv.ics"}, {"data", invitation_ics("inv-remote", me, false)}}}));
  const std::string etag =
      dav_fake.control("GET", "/__fake/dav/state")["calendars"]["work"]["resources"]["inv.ics"]["etag"];
  const std::string message = message_of("inv-remote");
  ASSERT_EQ(call(*sandbox, "get_message", {{"messageId", message}}).code, 0);
  dav_fake.clear_journal();
  auto accepted = respond(message);
  ASSERT_EQ(accepted.code, 0) << accepted.value.dump();

  std::size_t searches = 0;
  std::vector<testing::FakeRequest> puts;
  for (auto& r : dav_fake.journal()) {
    searches += r.method == "REPORT" && r.path == "/dav/home/user/" && r.header("Depth") == "infinity";
    if (r.method == "PUT") puts.push_back(std::move(r));
  }
  EXPECT_EQ(searches, 1u);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/dav/home/user/work/inv.ics") << "the copy under the synced calendar";
  EXPECT_EQ(puts[0].header("If-Match"), std::optional<std::string>(etag));
  const Json server = dav_fake.control("GET", "/__fake/dav/state")["calendars"];
  EXPECT_EQ(testing::partstats_of(server["work"]["resources"]["inv.ics"]["data"], me), std::vector<std::string>{"ACCEPTED"});
  EXPECT_EQ(testing::partstats_of(server["delegated"]["resources"]["inv.ics"]["data"], me),
            std::vector<std::string>{"NEEDS-ACTION"});
  EXPECT_EQ(q("SELECT self_partstat || '|' || etag FROM events WHERE uid = 'inv-remote' AND recurrence_id IS NULL AND "
              "calendar_id IN (SELECT id FROM calendars WHERE url LIKE '%/work/')"),
            "ACCEPTED|" + server["work"]["resources"]["inv.ics"]["etag"].get<std::string>());

  ASSERT_TRUE(drained()) << instance->err();
  EXPECT_TRUE(testing::eventually([&] { return server_holds("Trash", "inv-remote"); }, 30s));
  EXPECT_FALSE(server_holds("INBOX", "inv-remote"));
  instance.reset();  // before the fake it syncs against goes away
}

TEST_F(MailInvitationIpc, AStoredInvitationIsAnsweredAndTrashedOnTheServerAndRefusedOnesStay) {
  mkcalendar();
  auto put = run(web().put_create(collection + "stored.ics", invitation_ics("inv-stored", me, false), kIcs));
  ASSERT_TRUE(put) << put.error();
  append_invitation("inv-stored", true);
  append_invitation("inv-nowhere", true);
  append_invitation("inv-uninvited", true);
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "3"; }, 60s)) << instance->err();
  auto synced = call(*sandbox, "sync_calendars", {{"accountId", account}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'inv-stored' AND recurrence_id IS NULL"), "1");
  // The uninvited one's event is on the server too, but without the user among its guests.
  ASSERT_TRUE(run(web().put_create(collection + "uninvited.ics", invitation_ics("inv-uninvited", "", false), kIcs)));
  ASSERT_EQ(call(*sandbox, "sync_calendars", {{"accountId", account}}).code, 0);
  for (const char* uid : {"inv-stored", "inv-nowhere", "inv-uninvited"}) {
    // Opening the mail stores its parts, the calendar file among them.
    auto opened = call(*sandbox, "get_message", {{"messageId", message_of(uid)}});
    ASSERT_EQ(opened.code, 0) << uid << ": " << opened.value.dump();
  }

  struct Case {
    const char* uid;
    std::string code, message;
  } refused[] = {{"inv-nowhere", "INVITE_EVENT_NOT_FOUND", "error.mail.invite_event_not_found"},
                 {"inv-uninvited", "VALIDATION", "error.calendar.self_not_in_attendees"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.uid);
    auto answered = respond(message_of(c.uid));
    ASSERT_NE(answered.code, 0) << answered.value.dump();
    EXPECT_EQ(answered.value.value("code", ""), c.code) << answered.value.dump();
    EXPECT_EQ(answered.value.value("message", ""), c.message) << answered.value.dump();
  }

  auto accepted = respond(message_of("inv-stored"));
  ASSERT_EQ(accepted.code, 0) << accepted.value.dump();
  EXPECT_NE(attendee_line(me).find("PARTSTAT=ACCEPTED"), std::string::npos) << attendee_line(me);
  EXPECT_NE(attendee_line("carol@example.test").find("PARTSTAT=TENTATIVE"), std::string::npos);
  EXPECT_EQ(q("SELECT self_partstat FROM events WHERE uid = 'inv-stored' AND recurrence_id IS NULL"), "ACCEPTED");

  // The answered mail leaves the inbox for Trash on the server; the refused ones are still in the inbox.
  ASSERT_TRUE(drained()) << instance->err();
  EXPECT_TRUE(testing::eventually([&] { return server_holds("Trash", "inv-stored"); }, 30s));
  EXPECT_FALSE(server_holds("INBOX", "inv-stored"));
  for (const auto& c : refused) {
    EXPECT_TRUE(server_holds("INBOX", c.uid)) << c.uid;
    EXPECT_FALSE(server_holds("Trash", c.uid)) << c.uid;
    EXPECT_EQ(q("SELECT f.full_path FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE b.message_id = '" +
                message_of(c.uid) + "'"),
              "INBOX")
        << c.uid;
  }
}

}  // namespace
}  // namespace brimlet
