// update_attendee_partstat through the command registry against the peers' Radicale, on an invitation another
// client put there (bob organises, the user and carol attend; a weekly series with one moved occurrence): the
// series answer and one occurrence's answer as the server then holds them, another client's edit that survives
// the answer's 412, and refusals and a failing server that leave the server and the rows as they were; and
// respond_to_mail_invitation on the invitation's mail, its event stored or not found.
#include "event_commands_fixture.h"
#include "invitation_mail_rows.h"
#include "invitation_text.h"

#include "calendar/coverage.h"
#include "calendar/listing.h"
#include "commands/calendar/answer_side.h"
#include "commands/calendar_side.h"

namespace brimlet::commands {
namespace {

class AttendeeAnswers : public EventCommands {
 protected:
  void SetUp() override {
    EventCommands::SetUp();
    if (IsSkipped()) return;
    register_calendar_answers(registry);
  }

  // The invitation as the organiser's client writes it, put on the server and pulled into the calendar: the master
  // row's id.
  std::string invitation(const std::string& uid, bool invited = true) { return pulled(uid, invitation_text(uid, invited)); }
  // The organiser's text of the invitation.
  std::string invitation_text(const std::string& uid, bool invited = true) {
    const std::string me = invited ? "ATTENDEE;CN=Cal User;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + user + "\r\n" : "";
    auto vevent = [&](const std::string& extra) {
      return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\n" + extra +
             "ORGANIZER;CN=Bob:mailto:bob@example.test\r\n"
             "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n" + me +
             "ATTENDEE;CN=Carol;PARTSTAT=TENTATIVE:mailto:carol@example.test\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n";
    };
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bob//Client//EN\r\n" +
           vevent("DTSTART:20270106T090000Z\r\nDTEND:20270106T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=8\r\n") +
           vevent("RECURRENCE-ID:20270120T090000Z\r\nDTSTART:20270120T110000Z\r\nDTEND:20270120T120000Z\r\n") +
           "END:VCALENDAR\r\n";
  }
  // Another client's resource of the UID in the work calendar, not yet pulled.
  void put_by_another_client(const std::string& uid, const std::string& text) {
    const std::string url = *base + prefix + "work/" + uid + ".ics";
    auto put = run(web().put_create(url, text, kEventsIcs));
    EXPECT_TRUE(put) << (put ? "" : put.error().text);
  }
  // The same, pulled: the master row's id.
  std::string pulled(const std::string& uid, const std::string& text) {
    put_by_another_client(uid, text);
    auto synced = run(brimlet::calendar::sync::sync_single_calendar(pool, cal));
    EXPECT_TRUE(synced) << (synced ? "" : synced.error());
    return q("SELECT id FROM events WHERE uid = '" + uid + "' AND recurrence_id IS NULL");
  }

  Outcome answer(Json request) {
    request["account_id"] = account_id;
    return call("update_attendee_partstat", {{"request", std::move(request)}});
  }

  std::vector<std::string> partstats(const std::string& folded, const std::string& address) {
    return testing::partstats_of(folded, address);
  }
  std::size_t calendar_changes() {
    std::size_t n = 0;
    for (const auto& line : seen()) n += line.starts_with("db:calendar_changed") ? 1 : 0;
    return n;
  }
};

TEST_F(AttendeeAnswers, TheSeriesThenOneOccurrenceAreAnsweredOnTheServersResource) {
  const std::string master = invitation("inv-series");
  ASSERT_FALSE(master.empty());
  const auto changes = calendar_changes();

  auto whole = answer({{"event_id", master}, {"scope", "all"}, {"partstat", "ACCEPTED"}});
  ASSERT_TRUE(whole) << whole.error().value.dump();
  EXPECT_EQ(*whole, Json({{"event_id", master}, {"exception_event_id", nullptr}}));
  auto text = server_text(master);
  // The series' own VEVENT takes the answer, and so does the moved occurrence the user had not answered.
  EXPECT_EQ(partstats(text, user), (std::vector<std::string>{"ACCEPTED", "ACCEPTED"})) << text;
  EXPECT_EQ(partstats(text, "carol@example.test"), (std::vector<std::string>{"TENTATIVE", "TENTATIVE"}));
  EXPECT_EQ(text.find("METHOD:"), std::string::npos) << "a stored resource carries no METHOD";
  auto served = run(web().get_with_etag(resource_url(master)));
  ASSERT_TRUE(served && served->etag);
  EXPECT_EQ(q("SELECT self_partstat || '|' || COALESCE(transp, 'OPAQUE') || '|' || etag FROM events WHERE id = '" +
              master + "'"),
            "ACCEPTED|OPAQUE|" + *served->etag);
  EXPECT_GT(calendar_changes(), changes);

  // One plain occurrence: a new exception VEVENT on the server and one exception row, the same row when answered
  // again; a declined occurrence is free time.
  const std::string moved_rid = q("SELECT recurrence_id FROM events WHERE uid = 'inv-series' AND recurrence_id IS NOT NULL");
  ASSERT_FALSE(moved_rid.empty());
  std::string rid = moved_rid;
  rid.replace(rid.find("2027-01-20"), 10, "2027-01-27");
  auto one = answer({{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", rid}, {"partstat", "DECLINED"}});
  ASSERT_TRUE(one) << one.error().value.dump();
  ASSERT_TRUE((*one)["exception_event_id"].is_string()) << one->dump();
  const std::string exception = (*one)["exception_event_id"];
  EXPECT_EQ(q("SELECT self_partstat || '|' || transp FROM events WHERE id = '" + exception + "'"), "DECLINED|TRANSPARENT");
  text = server_text(master);
  EXPECT_NE(text.find("RECURRENCE-ID:20270127T090000Z"), std::string::npos) << text;
  EXPECT_EQ(partstats(text, user), (std::vector<std::string>{"ACCEPTED", "ACCEPTED", "DECLINED"})) << text;
  auto again = answer({{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", rid}, {"partstat", "TENTATIVE"}});
  ASSERT_TRUE(again) << again.error().value.dump();
  EXPECT_EQ((*again)["exception_event_id"], exception);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'inv-series' AND recurrence_id = '" + rid + "'"), "1");
  EXPECT_EQ(partstats(server_text(master), user), (std::vector<std::string>{"ACCEPTED", "ACCEPTED", "TENTATIVE"}));
}

// A weekly series at 09:00 in New York (14:00 UTC in January): the answer to one occurrence names it in the
// series' zone on the server, the day's listing shows the answer at once, and the exception row the command answered
// is the same row after the next pull, also when another client changed the resource meanwhile.
TEST_F(AttendeeAnswers, OneOccurrenceOfAZonedSeriesIsNamedInItsZoneShownAtOnceAndKeepsItsRow) {
  const std::string uid = "inv-zoned";
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bob//Client//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19701101T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nTZOFFSETFROM:-0400\r\n"
      "TZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nTZOFFSETFROM:-0500\r\n"
      "TZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\n"
      "DTSTART;TZID=America/New_York:20270106T090000\r\nDTEND;TZID=America/New_York:20270106T100000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=8\r\nORGANIZER;CN=Bob:mailto:bob@example.test\r\n"
      "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n"
      "ATTENDEE;CN=Cal User;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + user + "\r\n"
      "SUMMARY:Zoned weekly\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string url = *base + prefix + "work/" + uid + ".ics";
  const std::string master = pulled(uid, text);
  ASSERT_FALSE(master.empty());
  brimlet::calendar::coverage::reset_account(account_id);
  auto day = [&] {
    auto listed = run(brimlet::calendar::listing::covered_instances_text(pool, account_id, "2027-01-13T00:00:00.000Z",
                                                                         "2027-01-14T00:00:00.000Z"));
    EXPECT_TRUE(listed) << listed.error();
    Json rows = listed ? Json::parse(*listed) : Json::array();
    EXPECT_EQ(rows.size(), 1u) << rows.dump();
    return rows.empty() ? Json::object() : rows[0];
  };
  const Json before = day();
  EXPECT_EQ(before["begin_time"], "2027-01-13T14:00:00Z");
  EXPECT_EQ(before["self_partstat"], "NEEDS-ACTION");
  const std::string rid = before["recurrence_id"];
  EXPECT_EQ(rid, "2027-01-13T09:00:00");

  auto one = answer({{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", rid}, {"partstat", "ACCEPTED"}});
  ASSERT_TRUE(one) << one.error().value.dump();
  const std::string exception = (*one)["exception_event_id"];
  const auto served = server_text(master);
  EXPECT_NE(served.find("RECURRENCE-ID;TZID=America/New_York:20270113T090000"), std::string::npos) << served;
  const Json after = day();
  EXPECT_EQ(after["self_partstat"], "ACCEPTED") << after.dump();
  EXPECT_EQ(after["exception_event_id"], exception);

  // The organiser renames the series; the pull brings the new name onto the same exception row.
  auto current = run(web().get_with_etag(url));
  ASSERT_TRUE(current && current->etag);
  std::string renamed = current->body;
  for (std::size_t at = 0; (at = renamed.find("SUMMARY:Zoned weekly", at)) != std::string::npos; at += 8)
    renamed.replace(at, 20, "SUMMARY:Zoned weekly!");
  ASSERT_TRUE(run(web().put_update(url, renamed, kEventsIcs, *current->etag)));
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  EXPECT_EQ(q("SELECT summary || '|' || self_partstat || '|' || recurrence_id FROM events WHERE id = '" + exception + "'"),
            "Zoned weekly!|ACCEPTED|" + rid);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND recurrence_id IS NOT NULL"), "1");
  EXPECT_EQ(day()["exception_event_id"], exception);
  auto again = answer({{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", rid}, {"partstat", "DECLINED"}});
  ASSERT_TRUE(again) << again.error().value.dump();
  EXPECT_EQ((*again)["exception_event_id"], exception);
}

TEST_F(AttendeeAnswers, AnotherClientsEditBeforeTheAnswerStaysAndTheAnswerLands) {
  const std::string master = invitation("inv-race");
  const std::string url = resource_url(master);
  auto current = run(web().get_with_etag(url));
  ASSERT_TRUE(current && current->etag);
  std::string edited = current->body;
  for (std::size_t at = 0; (at = edited.find("SUMMARY:Weekly", at)) != std::string::npos; at += 8)
    edited.replace(at, 14, "SUMMARY:Weekly (room 4)");
  ASSERT_TRUE(run(web().put_update(url, edited, kEventsIcs, *current->etag)));

  auto done = answer({{"event_id", master}, {"scope", "all"}, {"partstat", "ACCEPTED"}});
  ASSERT_TRUE(done) << done.error().value.dump();
  const auto text = server_text(master);
  EXPECT_NE(text.find("SUMMARY:Weekly (room 4)"), std::string::npos) << "the organiser's newer copy is kept\n" << text;
  EXPECT_EQ(partstats(text, user), (std::vector<std::string>{"ACCEPTED", "ACCEPTED"})) << text;
  std::size_t puts = 0;
  for (const auto& line : script->sent()) puts += line.starts_with("PUT ") ? 1 : 0;
  EXPECT_EQ(puts, 2u) << "one 412, then one write on the fresh copy";
  // The answer went onto a copy the row had not seen: the row takes that copy, the answer in it, under the version
  // the write was answered with, so that an edit made next goes over it (not under the version the answer replaced,
  // where its 412 would meet our own answer); the next sync finds nothing to change.
  auto served = run(web().get_with_etag(url));
  ASSERT_TRUE(served && served->etag);
  EXPECT_EQ(q("SELECT COALESCE(etag, 'none') FROM events WHERE id = '" + master + "'"), *served->etag);
  EXPECT_EQ(q("SELECT summary || '|' || self_partstat || '|' || dirty FROM events WHERE id = '" + master + "'"),
            "Weekly (room 4)|ACCEPTED|0");
  auto pulled = run(brimlet::calendar::sync::sync_single_calendar(pool, cal));
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(q("SELECT summary || '|' || self_partstat FROM events WHERE id = '" + master + "'"),
            "Weekly (room 4)|ACCEPTED");
}

// "Accept all" on a series the user had answered one occurrence of (declined) and not another: the unanswered one
// takes the series' answer on the server and in its row, the declined one keeps its answer, and the answer, being
// no organizer's change, leaves every SEQUENCE as the organizer wrote it.
TEST_F(AttendeeAnswers, AcceptAllAnswersTheUnansweredOccurrencesAndKeepsTheAnsweredOne) {
  const std::string uid = "inv-accept-all";
  auto vevent = [&](const std::string& times, const std::string& mine) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nSEQUENCE:2\r\n" + times +
           "ORGANIZER;CN=Bob:mailto:bob@example.test\r\nATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n"
           "ATTENDEE;CN=Cal User;PARTSTAT=" + mine + ";RSVP=TRUE:mailto:" + user + "\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n";
  };
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bob//Client//EN\r\n" +
      vevent("DTSTART:20270106T090000Z\r\nDTEND:20270106T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=8\r\n", "NEEDS-ACTION") +
      vevent("RECURRENCE-ID:20270113T090000Z\r\nDTSTART:20270113T110000Z\r\nDTEND:20270113T120000Z\r\n",
             "NEEDS-ACTION") +
      vevent("RECURRENCE-ID:20270120T090000Z\r\nDTSTART:20270120T110000Z\r\nDTEND:20270120T120000Z\r\n", "DECLINED") +
      "END:VCALENDAR\r\n";
  const std::string url = *base + prefix + "work/" + uid + ".ics";
  const std::string master = pulled(uid, text);
  ASSERT_FALSE(master.empty());

  auto whole = answer({{"event_id", master}, {"scope", "all"}, {"partstat", "ACCEPTED"}});
  ASSERT_TRUE(whole) << whole.error().value.dump();
  const auto served = run(web().get_with_etag(url));
  ASSERT_TRUE(served && served->etag);
  EXPECT_EQ(partstats(served->body, user), (std::vector<std::string>{"ACCEPTED", "ACCEPTED", "DECLINED"}))
      << served->body;
  EXPECT_EQ(count_of(served->body, "SEQUENCE:2\r\n"), 3u) << served->body;
  EXPECT_EQ(count_of(served->body, "SEQUENCE:"), 3u) << served->body;
  // Every row shows its answer and is clean under the ETag the server holds.
  EXPECT_EQ(q("SELECT group_concat(COALESCE(recurrence_id, 'master') || '=' || self_partstat || '/' || "
              "COALESCE(transp, 'OPAQUE'), ' ') FROM (SELECT * FROM events WHERE uid = '" + uid +
              "' ORDER BY COALESCE(recurrence_id, ''))"),
            "master=ACCEPTED/OPAQUE 2027-01-13T09:00:00Z=ACCEPTED/OPAQUE 2027-01-20T09:00:00Z=DECLINED/OPAQUE");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND dirty = 0 AND etag = '" + *served->etag + "'"),
            "3");
  // The next pull finds nothing to change.
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  EXPECT_EQ(q("SELECT group_concat(self_partstat, ' ') FROM (SELECT * FROM events WHERE uid = '" + uid +
              "' ORDER BY COALESCE(recurrence_id, ''))"),
            "ACCEPTED ACCEPTED DECLINED");
}

// An answer, then the user's next edit of the series (one meeting deleted), which is laid over the text the rows
// hold: the answer stays on the server, as the rows took the answered text with its ETag instead of keeping the
// one from before the answer.
TEST_F(AttendeeAnswers, TheUsersNextEditOfTheSeriesKeepsTheAnswer) {
  struct Case {
    const char* uid;
    Json answer;
    std::vector<std::string> answered;  // the user's PARTSTAT in the master, then in the moved occurrence
  };
  const std::vector<Case> cases{
      {"inv-kept-all", {{"scope", "all"}, {"partstat", "ACCEPTED"}}, {"ACCEPTED", "ACCEPTED"}},
      {"inv-kept-this",
       {{"scope", "this"}, {"occurrence_recurrence_id", "2027-01-20T09:00:00Z"}, {"partstat", "DECLINED"}},
       {"NEEDS-ACTION", "DECLINED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const std::string master = invitation(c.uid);
    ASSERT_FALSE(master.empty());
    Json request = c.answer;
    request["event_id"] = master;
    auto answered = answer(std::move(request));
    ASSERT_TRUE(answered) << answered.error().value.dump();
    ASSERT_EQ(partstats(server_text(master), user), c.answered) << server_text(master);

    auto deleted = call("delete_event_occurrence_cmd",
                        {{"accountId", account_id},
                         {"request", {{"event_id", master}, {"recurrence_id", "2027-01-27T09:00:00Z"}}}});
    ASSERT_TRUE(deleted) << deleted.error().value.dump();
    ASSERT_TRUE(eventually([&] { return server_text(master).find("EXDATE") != std::string::npos; }, 15s))
        << server_text(master);
    ASSERT_TRUE(pushed(master));
    const std::string text = server_text(master);
    EXPECT_EQ(partstats(text, user), c.answered) << text;
    EXPECT_EQ(partstats(text, "carol@example.test"), (std::vector<std::string>{"TENTATIVE", "TENTATIVE"})) << text;
  }
}

TEST_F(AttendeeAnswers, RefusalsAndAFailingServerLeaveTheServerAndTheRows) {
  const std::string master = invitation("inv-refusals");
  const std::string outsider = invitation("inv-outsider", false);
  auto state = [&] {
    return q("SELECT group_concat(id || '|' || COALESCE(self_partstat, '') || '|' || COALESCE(etag, ''), ';') FROM "
             "events") + "#" + server_text(master) + "#" + server_text(outsider);
  };
  const std::string before = state();
  struct Case {
    const char* name;
    Json request;
    std::string message;
  } cases[] = {
      {"not invited", {{"event_id", outsider}, {"scope", "all"}, {"partstat", "ACCEPTED"}},
       "error.calendar.self_not_in_attendees"},
      {"occurrence without id", {{"event_id", master}, {"scope", "this"}, {"partstat", "ACCEPTED"}},
       "error.calendar.partstat_recurrence_id_required"},
      {"unknown event", {{"event_id", "nope"}, {"scope", "all"}, {"partstat", "ACCEPTED"}},
       "error.calendar.event_not_found"},
      // The weekly series is at 09:00 UTC on Wednesdays from 6 January 2027, eight times.
      {"no occurrence at that time",
       {{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", "2027-01-13T09:17:00Z"},
        {"partstat", "ACCEPTED"}},
       "error.calendar.invalid_recurrence_id"},
      {"no occurrence that day",
       {{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", "2027-01-14T09:00:00Z"},
        {"partstat", "ACCEPTED"}},
       "error.calendar.invalid_recurrence_id"},
      {"after the last occurrence",
       {{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", "2027-03-03T09:00:00Z"},
        {"partstat", "ACCEPTED"}},
       "error.calendar.invalid_recurrence_id"},
      {"not a time",
       {{"event_id", master}, {"scope", "this"}, {"occurrence_recurrence_id", "soon"}, {"partstat", "ACCEPTED"}},
       "error.calendar.invalid_recurrence_id"},
  };
  const auto sent_before = script->sent().size();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = answer(c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value.value("message", ""), c.message) << refused.error().value.dump();
  }
  EXPECT_EQ(script->sent().size(), sent_before) << "a refused answer reaches the server";
  auto maybe = answer({{"event_id", master}, {"scope", "all"}, {"partstat", "MAYBE"}});
  EXPECT_FALSE(maybe);

  script->put_status = 503;
  auto failed = answer({{"event_id", master}, {"scope", "all"}, {"partstat", "ACCEPTED"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value.value("code", ""), "NETWORK") << failed.error().value.dump();
  EXPECT_EQ(failed.error().value.value("message", ""), "error.calendar.rsvp_send_failed");
  script->put_status = 0;
  EXPECT_EQ(state(), before);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE dirty != 0"), "0") << "nothing is queued for a later push";
}

class MailInvitationAnswers : public AttendeeAnswers {
 protected:
  void SetUp() override {
    AttendeeAnswers::SetUp();
    if (IsSkipped()) return;
    register_mail_invitations(registry);
    brimlet::mail::reading::install_calendar_side(nullptr);
    brimlet::mail::reading::install_calendar_side(calendar::answer_side(calendar_store_side()));
    for (const auto& [id, type] : {std::pair{"inbox", "inbox"}, std::pair{"trash", "trash"}})
      test::exec(pool, std::string("INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, "
                                   "updated_at) VALUES ('") + id + "', '" + account_id + "', '" + id + "', '" + id +
                           "', '" + type + "', 't', 't')");
  }
  void TearDown() override {
    brimlet::mail::reading::install_calendar_side(nullptr);
    AttendeeAnswers::TearDown();
  }

  void mail(const std::string& id, const std::string& uid) {
    testing::insert_invitation_mail(pool, account_id, id, uid, user);
  }
  Outcome respond(const std::string& message_id) {
    return call("respond_to_mail_invitation",
                {{"request", {{"account_id", account_id}, {"message_id", message_id}, {"partstat", "ACCEPTED"}}}});
  }
  std::string folder_of(const std::string& message_id) {
    return q("SELECT folder_id FROM message_bridge WHERE message_id = '" + message_id + "'");
  }
};

TEST_F(MailInvitationAnswers, AStoredInvitationIsAnsweredAndTrashedAndOneNotFoundKeepsItsMail) {
  // Stored: the local event is answered on the server, then the mail goes to Trash.
  const std::string stored = invitation("inv-mail-stored");
  mail("m-stored", "inv-mail-stored");
  auto done = respond("m-stored");
  ASSERT_TRUE(done) << done.error().value.dump();
  EXPECT_EQ(partstats(server_text(stored), user).front(), "ACCEPTED");
  EXPECT_EQ(folder_of("m-stored"), "trash");

  // Only on the server: Radicale's calendar-query from the home set does not reach into its calendars, so the
  // search by UID finds nothing here (the scripted DAV server of the unit tests answers that search); the mail
  // stays where the user sees it, as for a UID found nowhere.
  put_by_another_client("inv-mail-remote", invitation_text("inv-mail-remote"));
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'inv-mail-remote'"), "0");
  mail("m-lost", "inv-mail-remote");
  auto lost = respond("m-lost");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().value.value("code", ""), "INVITE_EVENT_NOT_FOUND") << lost.error().value.dump();
  EXPECT_EQ(folder_of("m-lost"), "inbox");
}

}  // namespace
}  // namespace brimlet::commands
