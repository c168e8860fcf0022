// respond_to_mail_invitation through the running program for invitations whose event is not stored: the mails on
// the test Dovecot, synced by the program; the calendars on the fake backend's DAV side, whose home-set
// calendar-query reaches into its calendars, stored by the sign-in's discovery. The search by UID from the home set;
// the copy under the calendar the user syncs chosen over an earlier one under a calendar the user does not sync and
// over a UID that only contains the asked one; the PUT under the search's ETag changing only the user's own PARTSTAT
// of the series; the sync that brings the row; the mail in Trash; another client's edit between the search and the
// PUT kept; and the refusals and failures that write nothing and keep the mail.
#include "invitation_mail_program.h"
#include "invitation_text.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::FakeAnswer;
using testing::FakeMatch;
using testing::FakeRequest;

constexpr const char* kHome = "/dav/home/user/";

// An invitation as the organiser's client stores it: bob organises, `me` (when me) and carol attend; a weekly
// series with one moved occurrence, each VEVENT carrying the invited user's NEEDS-ACTION.
std::string invitation(const std::string& uid, const std::string& me, bool with_master = true) {
  const std::string own = me.empty() ? "" : "ATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + me + "\r\n";
  auto vevent = [&](const std::string& extra) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\n" + extra +
           "SUMMARY:Weekly\r\nORGANIZER;CN=Bob:mailto:bob@example.test\r\n"
           "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n" + own +
           "ATTENDEE;CN=Carol;PARTSTAT=TENTATIVE:mailto:carol@example.test\r\nEND:VEVENT\r\n";
  };
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bob//Client//EN\r\n";
  if (with_master) text += vevent("DTSTART:20270106T090000Z\r\nDTEND:20270106T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=8\r\n");
  text += vevent("RECURRENCE-ID:20270120T090000Z\r\nDTSTART:20270120T110000Z\r\nDTEND:20270120T120000Z\r\n");
  return text + "END:VCALENDAR\r\n";
}

class MailAnswerSearch : public testing::InvitationMailProgram {
 protected:
  void provision(Json& entry) override {
    me = user + "@example.test";
    seed();
    name_dav_server(entry, dav);
  }

  // The server's calendars: "delegated" listed before "work", the server's default calendar and so the one the
  // sign-in syncs, and in "work" a neighbour whose UID only contains the asked one.
  void seed(const Json& extra_work = Json::array(), const Json& delegated = Json::array()) {
    Json work = Json::array({{{"name", "near.ics"}, {"data", invitation("inv-remote-2", me)}}});
    for (const auto& r : extra_work) work.push_back(r);
    dav.control("POST", "/__fake/dav/seed",
                {{"default", "work"},
                 {"calendars", {{{"name", "delegated"}, {"displayname", "Bob's"}, {"resources", delegated}},
                                {{"name", "work"}, {"displayname", "Work"}, {"resources", work}}}}});
  }

  // The user has signed in; the invitation mails of `uids` are in the INBOX; the program starts, syncs them and the
  // calendars, and opens each mail (which stores its calendar part). Only then do the organiser's copies reach the
  // server, or one of the program's own rounds could pull them before the answer looks for them there.
  void start_with(const std::vector<std::string>& uids, const Json& work, const Json& delegated = Json::array()) {
    for (const auto& uid : uids) ASSERT_NO_FATAL_FAILURE(append_invitation(uid, true));
    launch();
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
    ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == std::to_string(uids.size()); }, 60s))
        << instance->err();
    auto synced = call(*sandbox, "sync_calendars", {{"accountId", account}});
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    ASSERT_TRUE(testing::quiet_for(dav, 3s, 90s)) << "the program kept asking the server";
    // What the sign-in left: both calendars stored, the server's default synced, the other one not.
    EXPECT_EQ(stored_calendar("work").value("is_sync", false), true);
    EXPECT_EQ(stored_calendar("delegated").value("is_sync", true), false);
    ASSERT_FALSE(listed_event("inv-remote-2").is_null()) << "the sync pulled the work calendar";

    seed(work, delegated);
    for (const auto& uid : uids) {
      auto opened = call(*sandbox, "get_message", {{"messageId", message_of(uid)}});
      ASSERT_EQ(opened.code, 0) << uid << ": " << opened.value.dump();
    }
    dav.clear_journal();
  }

  Json server() { return dav.control("GET", "/__fake/dav/state").at("calendars"); }
  std::string server_text(const std::string& calendar, const std::string& name) {
    return server().at(calendar).at("resources").at(name).at("data");
  }
  std::vector<FakeRequest> sent(const std::string& method) {
    std::vector<FakeRequest> out;
    for (auto& r : dav.journal())
      if (r.method == method) out.push_back(std::move(r));
    return out;
  }

  // The stored calendar whose URL ends in that collection's name, as list_calendars answers it.
  Json stored_calendar(const std::string& name) {
    auto listed = call(*sandbox, "list_calendars", {{"accountId", account}});
    EXPECT_EQ(listed.code, 0) << listed.value.dump();
    for (const auto& c : listed.value)
      if (c.value("url", "").ends_with("/" + name + "/")) return c;
    return Json::object();
  }
  // The series of `uid` as list_events answers it over its weeks; null when it is not listed.
  Json listed_event(const std::string& uid) {
    auto listed = call(*sandbox, "list_events",
                       {{"request", {{"account_id", account}, {"start", "2027-01-01"}, {"end", "2027-03-01"}}}});
    EXPECT_EQ(listed.code, 0) << listed.value.dump();
    for (const auto& e : listed.value)
      if (e.value("uid", "") == uid) return e;
    return nullptr;
  }
  std::string own_partstat(const Json& event) {
    for (const auto& a : event.value("attendees", Json::array()))
      if (a.value("email", "") == me) return a.value("partstat", "");
    return "";
  }
  // The folder the program shows the message in.
  std::string folder_of(const std::string& message_id) {
    auto resolved = call(*sandbox, "resolve_message_folder", {{"messageId", message_id}});
    EXPECT_EQ(resolved.code, 0) << resolved.value.dump();
    auto folders = call(*sandbox, "list_folders", {{"accountId", account}});
    EXPECT_EQ(folders.code, 0) << folders.value.dump();
    for (const auto& f : folders.value)
      if (resolved.value.is_string() && f.value("id", "") == resolved.value.get<std::string>())
        return f.value("full_path", "");
    return "";
  }

  std::size_t heard(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& line : testing::event_lines(*events)) n += line.value("event", "") == name;
    return n;
  }
  // The calendar changes told so far, counted once a settings change made after them has reached the events
  // client too: events reach it in the order they are told.
  std::size_t changes_told() {
    const auto marks = heard("db:settings_changed");
    EXPECT_EQ(call(*sandbox, "set_setting", {{"scope", "general"}, {"key", "zoomLevel"}, {"value", 1}}).code, 0);
    EXPECT_TRUE(testing::eventually([&] { return heard("db:settings_changed") > marks; }, 10s)) << events->out();
    return heard("db:calendar_changed");
  }

  testing::FakeZeph dav;  // the DAV server alone, journalling every request; the sign-in's backend is the fixture's
  std::unique_ptr<testing::Process> events;
};

TEST_F(MailAnswerSearch, TheCopyUnderTheSyncedCalendarIsAnsweredSyncedAndItsMailTrashed) {
  const Json copy = {{"name", "inv.ics"}, {"data", invitation("inv-remote", me)}};
  ASSERT_NO_FATAL_FAILURE(start_with({"inv-remote"}, Json::array({copy}), Json::array({copy})));
  const Json before = server();
  const std::string searched_etag = before.at("work").at("resources").at("inv.ics").at("etag");
  ASSERT_TRUE(listed_event("inv-remote").is_null());
  const auto changes = changes_told();
  const std::string message = message_of("inv-remote");

  auto accepted = respond(message);
  ASSERT_EQ(accepted.code, 0) << accepted.value.dump();

  // One search from the home set, reaching every calendar below it, by the UID.
  std::vector<FakeRequest> searches;
  for (auto& r : sent("REPORT"))
    if (r.path == kHome) searches.push_back(std::move(r));
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header("Depth"), std::optional<std::string>("infinity"));
  EXPECT_NE(searches[0].body.find("<c:text-match collation=\"i;unicode-casemap\">inv-remote</c:text-match>"),
            std::string::npos)
      << searches[0].body;

  // One write, to the synced calendar's copy under the ETag the search gave; the user's own answer on the series
  // only, the moved occurrence and the other guests as they were, no METHOD.
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/dav/home/user/work/inv.ics") << "not the earlier copy under the calendar left unsynced";
  EXPECT_EQ(puts[0].header("If-Match"), std::optional<std::string>(searched_etag));
  const std::string text = server_text("work", "inv.ics");
  EXPECT_EQ(testing::partstats_of(text, me), (std::vector<std::string>{"ACCEPTED", "NEEDS-ACTION"})) << text;
  EXPECT_EQ(testing::partstats_of(text, "carol@example.test"), (std::vector<std::string>{"TENTATIVE", "TENTATIVE"}));
  EXPECT_EQ(text.find("METHOD:"), std::string::npos) << text;
  const Json after = server();
  EXPECT_EQ(after.at("delegated"), before.at("delegated")) << "the copy under the unsynced calendar is left";
  EXPECT_EQ(after.at("work").at("resources").at("near.ics"), before.at("work").at("resources").at("near.ics"))
      << "a UID that only contains the asked one is not answered";

  // The sync after the answer brings the event into the work calendar: the series with the answer and the server's
  // ETag, nothing left to push, and its moved occurrence still unanswered.
  const Json series = listed_event("inv-remote");
  ASSERT_FALSE(series.is_null());
  EXPECT_EQ(series.value("calendar_id", ""), stored_calendar("work").value("id", "?"));
  EXPECT_EQ(own_partstat(series), "ACCEPTED") << series.dump();
  EXPECT_EQ(series.value("etag", ""), after.at("work").at("resources").at("inv.ics").at("etag").get<std::string>());
  EXPECT_EQ(series.value("dirty", true), false);
  auto moved = call(*sandbox, "find_exception_event_cmd",
                    {{"masterId", series.value("id", "")}, {"recurrenceId", "2027-01-20T09:00:00Z"}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  ASSERT_TRUE(moved.value.is_object()) << moved.value.dump();
  EXPECT_EQ(own_partstat(moved.value), "NEEDS-ACTION") << moved.value.dump();
  EXPECT_GT(changes_told(), changes);

  // The answered mail leaves the inbox for Trash, in the program and on the server.
  EXPECT_EQ(folder_of(message), "Trash");
  ASSERT_TRUE(drained()) << instance->err();
  EXPECT_TRUE(testing::eventually([&] { return server_holds("Trash", "inv-remote"); }, 30s));
  EXPECT_FALSE(server_holds("INBOX", "inv-remote"));
  instance.reset();  // before the fake it syncs against goes away
}

// Another client writes the resource between the search and the answer: the search's answer is the copy as it was,
// under its ETag then, while the server holds the edited copy. The PUT under the old ETag meets a real 412, the
// answer goes onto the server's newer copy under its ETag, and that client's edit stays.
TEST_F(MailAnswerSearch, AnEditBetweenTheSearchAndThePutStaysAndTheAnswerLands) {
  std::string edited = invitation("inv-race", me);
  edited.replace(edited.find("SUMMARY:Weekly"), 14, "SUMMARY:Weekly (room 4)");
  ASSERT_NO_FATAL_FAILURE(start_with({"inv-race"}, Json::array({{{"name", "inv.ics"}, {"data", edited}}})));
  const std::string searched =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:response><d:href>/dav/home/user/work/inv.ics</d:href><d:propstat>"
      "<d:prop><d:getetag>\"before-edit\"</d:getetag><c:calendar-data>" + invitation("inv-race", me) +
      "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
  dav.script(FakeMatch{.method = "REPORT", .path = kHome},
             {FakeAnswer{.status = 207, .headers = {{"Content-Type", "application/xml; charset=utf-8"}},
                         .body = searched}});
  const std::string message = message_of("inv-race");

  auto accepted = respond(message);
  ASSERT_EQ(accepted.code, 0) << accepted.value.dump();
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].status, 412);
  EXPECT_EQ(puts[0].header("If-Match"), std::optional<std::string>("\"before-edit\""));
  std::size_t reads = 0;
  for (const auto& r : sent("GET")) reads += r.path == "/dav/home/user/work/inv.ics";
  EXPECT_EQ(reads, 1u) << "the server's current copy is read once";
  const std::string text = server_text("work", "inv.ics");
  EXPECT_NE(text.find("SUMMARY:Weekly (room 4)"), std::string::npos) << "the other client's edit stays\n" << text;
  EXPECT_EQ(testing::partstats_of(text, me), (std::vector<std::string>{"ACCEPTED", "NEEDS-ACTION"})) << text;
  const Json series = listed_event("inv-race");
  ASSERT_FALSE(series.is_null());
  EXPECT_EQ(series.value("summary", "") + "|" + own_partstat(series), "Weekly (room 4)|ACCEPTED");
  EXPECT_EQ(folder_of(message), "Trash");
  ASSERT_TRUE(drained()) << instance->err();
  instance.reset();
}

TEST_F(MailAnswerSearch, RefusalsAndFailuresWriteNothingAndKeepTheMail) {
  ASSERT_NO_FATAL_FAILURE(start_with(
      {"inv-nowhere", "inv-hidden", "inv-exceptions", "inv-outsider", "inv-refused"},
      Json::array({{{"name", "hidden.ics"}, {"data", invitation("inv-hidden", me)}, {"no_data", true}},
                   {{"name", "outsider.ics"}, {"data", invitation("inv-outsider", "")}},
                   {{"name", "exceptions.ics"}, {"data", invitation("inv-exceptions", me, false)}},
                   {{"name", "refused.ics"}, {"data", invitation("inv-refused", me)}}})));
  const Json before = server();
  const auto changes = changes_told();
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
      {"inv-outsider", "VALIDATION", "error.calendar.self_not_in_attendees", me},
      {"inv-refused", "NETWORK", "error.calendar.rsvp_send_failed", "",
       FakeMatch{.method = "PUT", .path = "/dav/home/user/work/refused.ics"},
       FakeAnswer{.status = 403, .body = std::string("no")}},
      // The same mail answered again, the search failing this time.
      {"inv-refused", "NETWORK", "", "", FakeMatch{.method = "REPORT", .path = kHome},
       FakeAnswer{.status = 500, .body = std::string("search broke")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.uid + std::string(" ") + c.code);
    const std::string message = message_of(c.uid);
    if (c.match) dav.script(*c.match, {*c.answer});
    dav.clear_journal();
    auto refused = respond(message);
    ASSERT_NE(refused.code, 0) << refused.value.dump();
    EXPECT_EQ(refused.value.value("code", ""), c.code) << refused.value.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(refused.value.value("message", ""), c.message) << refused.value.dump();
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(refused.value.value("detail", ""), c.detail) << refused.value.dump();
    }
    // No sync follows a failed answer: nothing but the search and the refused write reached a calendar.
    const std::string refused_write = c.match && c.match->method == "PUT" ? c.match->path : "";
    for (const auto& r : dav.journal())
      EXPECT_TRUE(r.path == kHome || !r.path.starts_with(kHome) || (r.method == "PUT" && r.path == refused_write))
          << r.method << " " << r.path;
    EXPECT_EQ(folder_of(message), "INBOX");
  }
  EXPECT_EQ(server(), before);
  EXPECT_EQ(changes_told(), changes);
  for (const auto& c : cases) EXPECT_TRUE(listed_event(c.uid).is_null()) << c.uid;

  // The refused mails stay in the inbox on the server as well.
  ASSERT_TRUE(drained()) << instance->err();
  for (const auto& c : cases) {
    EXPECT_TRUE(server_holds("INBOX", c.uid)) << c.uid;
    EXPECT_FALSE(server_holds("Trash", c.uid)) << c.uid;
  }
  instance.reset();
}

}  // namespace
}  // namespace brimlet
