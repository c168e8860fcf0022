// respond_to_mail_invitation for an invitation whose event is not stored, against the fake backend's DAV side (a
// server whose home-set calendar-query reaches into its calendars): the search by UID from the home set, the copy
// under a local calendar chosen over an earlier one elsewhere and over a UID that only contains the asked one, the
// PUT under the search's ETag changing only the user's own PARTSTAT of the series, the sync that brings the row, the
// mail in Trash; and the refusals and failures that write nothing and keep the mail.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "app/app_state.h"
#include "caldav/client/credentials.h"
#include "calendar/sync/pass.h"
#include "commands/areas.h"
#include "commands/calendar/answer_side.h"
#include "commands/calendar_side.h"
#include "commands/registry.h"
#include "mail/reading/calendar_side.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "invitation_mail_rows.h"
#include "invitation_text.h"
#include "support/fake_zeph.h"

namespace brimlet::commands {
namespace {

using Json = nlohmann::json;
using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeMatch;
using brimlet::testing::FakeRequest;
using brimlet::testing::FakeZeph;

constexpr const char* kMe = "me@example.test";
constexpr const char* kHome = "/dav/home/user/";

// An invitation as the organiser's client stores it: bob organises, the user (when invited) and carol attend; a
// weekly series with one moved occurrence, each VEVENT carrying the user's NEEDS-ACTION.
std::string invitation(const std::string& uid, bool invited = true, bool with_master = true) {
  const std::string me = invited ? std::string("ATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:") + kMe + "\r\n"
                                 : "";
  auto vevent = [&](const std::string& extra) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\n" + extra +
           "SUMMARY:Weekly\r\nORGANIZER;CN=Bob:mailto:bob@example.test\r\n"
           "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n" + me +
           "ATTENDEE;CN=Carol;PARTSTAT=TENTATIVE:mailto:carol@example.test\r\nEND:VEVENT\r\n";
  };
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bob//Client//EN\r\n";
  if (with_master) text += vevent("DTSTART:20270106T090000Z\r\nDTEND:20270106T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=8\r\n");
  text += vevent("RECURRENCE-ID:20270120T090000Z\r\nDTSTART:20270120T110000Z\r\nDTEND:20270120T120000Z\r\n");
  return text + "END:VCALENDAR\r\n";
}

class MailAnswerSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(4));
    fake = new FakeZeph();
    setenv("SSL_CERT_FILE", fake->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    fake->reset();
    account::credential::testing::reset_key_for_tests(std::string("answer-search-machine"));
    caldav::client::testing::forget_dav_base_urls();
    brimlet::calendar::sync::set_transport_for_tests(nullptr);
    const std::string port = fake->origin().substr(fake->origin().rfind(':') + 1);
    test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, "
                                 "created_at, updated_at) VALUES ('acc', '") + kMe + "', 'Me', 'imap', 'password', 1, "
                                 "'t', 't')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(run(account::credential::store_password_db(pool, "acc", "imap", "pw")));
    test::exec(pool, std::string("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) "
                                 "VALUES ('c', '") + kMe + "', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":"
                                 "\"127.0.0.1\",\"ServerPort\":" + port + "}}', 't')");
    test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, is_sync, is_default, created_at, "
                     "updated_at) VALUES ('work', 'acc', 'Work', '/dav/home/user/work/', 'event', 1, 1, 't', 't')");
    for (const auto& [id, type] : {std::pair{"inbox", "inbox"}, std::pair{"trash", "trash"}})
      test::exec(pool, std::string("INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, "
                                   "updated_at) VALUES ('") + id + "', 'acc', '" + id + "', '" + id + "', '" + type +
                           "', 't', 't')");
    register_mail_invitations(registry);
    brimlet::mail::reading::install_calendar_side(nullptr);
    brimlet::mail::reading::install_calendar_side(calendar::answer_side(calendar_store_side()));
    state->app_handle.listen("db:calendar_changed", [this](const Json& payload) {
      std::lock_guard lock(events_mutex);
      changes.push_back(payload.dump());
    });
  }
  void TearDown() override {
    brimlet::mail::reading::install_calendar_side(nullptr);
    account::credential::testing::clear_cache_for_tests();
  }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  // The server's calendars: "delegated" (a copy the user sees but does not sync) listed before "work" (the local
  // calendar), and in "work" a neighbour whose UID only contains the asked one, listed first.
  void seed(const Json& extra_work = Json::array(), const Json& delegated = Json::array()) {
    Json work = Json::array({{{"name", "near.ics"}, {"data", invitation("inv-remote-2")}}});
    for (const auto& r : extra_work) work.push_back(r);
    fake->control("POST", "/__fake/dav/seed",
                  {{"calendars", {{{"name", "delegated"}, {"displayname", "Bob's"}, {"resources", delegated}},
                                  {{"name", "work"}, {"displayname", "Work"}, {"resources", work}}}}});
    fake->clear_journal();
  }
  Json server() { return fake->control("GET", "/__fake/dav/state").at("calendars"); }
  std::string server_text(const std::string& calendar, const std::string& name) {
    return server().at(calendar).at("resources").at(name).at("data");
  }

  void mail(const std::string& id, const std::string& uid) { testing::insert_invitation_mail(pool, "acc", id, uid, kMe); }
  Outcome respond(const std::string& message_id, const std::string& partstat = "ACCEPTED") {
    const auto* entry = registry.find("respond_to_mail_invitation");
    if (!entry || !entry->async) throw std::runtime_error("respond_to_mail_invitation is not registered");
    const Json args = {{"request", {{"account_id", "acc"}, {"message_id", message_id}, {"partstat", partstat}}}};
    CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), {}};
    return run(entry->async(context, Args("respond_to_mail_invitation", args)));
  }
  std::string folder_of(const std::string& message_id) {
    return q("SELECT folder_id FROM message_bridge WHERE message_id = '" + message_id + "'");
  }
  std::vector<FakeRequest> sent(const std::string& method) {
    std::vector<FakeRequest> out;
    for (auto& r : fake->journal())
      if (r.method == method) out.push_back(std::move(r));
    return out;
  }
  std::size_t changes_heard() {
    std::lock_guard lock(events_mutex);
    return changes.size();
  }

  static inline FakeZeph* fake = nullptr;
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<app::AppState> state =
      std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
  Registry registry;
  std::mutex events_mutex;
  std::vector<std::string> changes;
};

TEST_F(MailAnswerSearch, TheCopyUnderALocalCalendarIsAnsweredSyncedAndItsMailTrashed) {
  const Json delegated_copy = {{"name", "inv.ics"}, {"data", invitation("inv-remote")}};
  seed(Json::array({{{"name", "inv.ics"}, {"data", invitation("inv-remote")}}}), Json::array({delegated_copy}));
  const Json before = server();
  const std::string searched_etag = before.at("work").at("resources").at("inv.ics").at("etag");
  ASSERT_EQ(q("SELECT COUNT(*) FROM events"), "0");
  mail("m-remote", "inv-remote");

  auto done = respond("m-remote");
  ASSERT_TRUE(done) << done.error().value.dump();

  // One search from the home set, reaching every calendar below it, by the UID.
  std::vector<FakeRequest> searches;
  for (auto& r : sent("REPORT"))
    if (r.path == kHome) searches.push_back(std::move(r));
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header("Depth"), std::optional<std::string>("infinity"));
  EXPECT_NE(searches[0].body.find("<c:text-match collation=\"i;unicode-casemap\">inv-remote</c:text-match>"),
            std::string::npos)
      << searches[0].body;

  // One write, to the local calendar's copy under the ETag the search gave; the user's own answer on the series
  // only, the moved occurrence and the other guests as they were, no METHOD.
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/dav/home/user/work/inv.ics");
  EXPECT_EQ(puts[0].header("If-Match"), std::optional<std::string>(searched_etag));
  const std::string text = server_text("work", "inv.ics");
  EXPECT_EQ(testing::partstats_of(text, kMe), (std::vector<std::string>{"ACCEPTED", "NEEDS-ACTION"})) << text;
  EXPECT_EQ(testing::partstats_of(text, "carol@example.test"), (std::vector<std::string>{"TENTATIVE", "TENTATIVE"}));
  EXPECT_EQ(text.find("METHOD:"), std::string::npos) << text;
  const Json after = server();
  EXPECT_EQ(after.at("delegated"), before.at("delegated")) << "the copy outside the local calendars is left";
  EXPECT_EQ(after.at("work").at("resources").at("near.ics"), before.at("work").at("resources").at("near.ics"))
      << "a UID that only contains the asked one is not answered";

  // The sync after the answer brings the event in: the series row with the answer and the server's ETag, and its
  // moved occurrence still unanswered.
  const std::string served_etag = after.at("work").at("resources").at("inv.ics").at("etag");
  EXPECT_EQ(q("SELECT self_partstat || '|' || etag FROM events WHERE uid = 'inv-remote' AND recurrence_id IS NULL "
              "AND calendar_id = 'work'"),
            "ACCEPTED|" + served_etag);
  EXPECT_EQ(q("SELECT self_partstat FROM events WHERE uid = 'inv-remote' AND recurrence_id IS NOT NULL AND "
              "calendar_id = 'work'"),
            "NEEDS-ACTION");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE dirty != 0"), "0");
  EXPECT_GE(changes_heard(), 1u);
  EXPECT_EQ(folder_of("m-remote"), "trash");
}

// Another client writes the resource between the search and the answer: the search's answer is the copy as it
// was, under its ETag then, while the server holds the edited copy. The PUT under the old ETag meets a real 412,
// the answer goes onto the server's newer copy under its ETag, and that client's edit stays.
TEST_F(MailAnswerSearch, AnEditBetweenTheSearchAndThePutStaysAndTheAnswerLands) {
  std::string edited = invitation("inv-race");
  edited.replace(edited.find("SUMMARY:Weekly"), 14, "SUMMARY:Weekly (room 4)");
  seed(Json::array({{{"name", "inv.ics"}, {"data", edited}}}));
  const std::string searched =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:response><d:href>/dav/home/user/work/inv.ics</d:href><d:propstat>"
      "<d:prop><d:getetag>\"before-edit\"</d:getetag><c:calendar-data>" + invitation("inv-race") +
      "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
  fake->script(FakeMatch{.method = "REPORT", .path = kHome},
               {FakeAnswer{.status = 207, .headers = {{"Content-Type", "application/xml; charset=utf-8"}},
                           .body = searched}});
  mail("m-race", "inv-race");
  auto done = respond("m-race");
  ASSERT_TRUE(done) << done.error().value.dump();
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].status, 412);
  EXPECT_EQ(puts[0].header("If-Match"), std::optional<std::string>("\"before-edit\""));
  ASSERT_EQ(sent("GET").size(), 1u) << "the server's current copy is read once";
  const std::string text = server_text("work", "inv.ics");
  EXPECT_NE(text.find("SUMMARY:Weekly (room 4)"), std::string::npos) << "the other client's edit stays\n" << text;
  EXPECT_EQ(testing::partstats_of(text, kMe), (std::vector<std::string>{"ACCEPTED", "NEEDS-ACTION"})) << text;
  EXPECT_EQ(q("SELECT summary || '|' || self_partstat FROM events WHERE uid = 'inv-race' AND recurrence_id IS NULL"),
            "Weekly (room 4)|ACCEPTED");
  EXPECT_EQ(folder_of("m-race"), "trash");
}

TEST_F(MailAnswerSearch, RefusalsAndFailuresWriteNothingAndKeepTheMail) {
  seed({{{"name", "hidden.ics"}, {"data", invitation("inv-hidden")}, {"no_data", true}},
        {{"name", "outsider.ics"}, {"data", invitation("inv-outsider", false)}},
        {{"name", "exceptions.ics"}, {"data", invitation("inv-exceptions", true, false)}},
        {{"name", "refused.ics"}, {"data", invitation("inv-refused")}}});
  const Json before = server();
  struct Case {
    const char* uid;
    std::string code, message, detail;
    std::optional<FakeMatch> match{};
    std::optional<FakeAnswer> answer{};
  } cases[] = {
      {"inv-nowhere", "INVITE_EVENT_NOT_FOUND", "error.mail.invite_event_not_found", "uid=inv-nowhere (서버에도 없음)"},
      {"inv-hidden", "INVITE_EVENT_NOT_FOUND", "error.mail.invite_event_not_found", "uid=inv-hidden (서버에도 없음)"},
      // Only occurrences, no series: no resource whose own (master) UID is the asked one, so none to answer.
      {"inv-exceptions", "INVITE_EVENT_NOT_FOUND", "error.mail.invite_event_not_found",
       "uid=inv-exceptions (서버에도 없음)"},
      {"inv-outsider", "VALIDATION", "error.calendar.self_not_in_attendees", kMe},
      {"inv-refused", "NETWORK", "error.calendar.rsvp_send_failed", "",
       FakeMatch{.method = "PUT", .path = "/dav/home/user/work/refused.ics"},
       FakeAnswer{.status = 403, .body = std::string("no")}},
      {"inv-refused", "NETWORK", "", "", FakeMatch{.method = "REPORT", .path = kHome},
       FakeAnswer{.status = 500, .body = std::string("search broke")}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.uid + std::string(" ") + c.code);
    const std::string id = "m-" + std::to_string(++n);
    mail(id, c.uid);
    if (c.match) fake->script(*c.match, {*c.answer});
    const auto heard = changes_heard();
    auto refused = respond(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value.value("code", ""), c.code) << refused.error().value.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().value.value("message", ""), c.message);
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(refused.error().value.value("detail", ""), c.detail);
    }
    EXPECT_EQ(folder_of(id), "inbox");
    EXPECT_EQ(changes_heard(), heard);
  }
  EXPECT_EQ(server(), before);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "0") << "no sync runs after a failed answer";
}

}  // namespace
}  // namespace brimlet::commands
