// An invitation answered through the running program over its socket, on a Radicale of the test's own: the answer
// is the user's own PARTSTAT on the server's resource, the other guest's untouched and no METHOD written, then the
// row takes it with the server's new ETag; with the server stopped the answer fails as a send failure and neither
// the rows nor the push queue change.
#include <fstream>
#include <iterator>

#include "program_fixture.h"

namespace brimlet {
namespace {

// The user is the first guest.
const std::string kInvitation =
    std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:invite-1\r\n"
    "DTSTAMP:20250101T000000Z\r\nDTSTART:20250303T100000Z\r\nDTEND:20250303T110000Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
    "SUMMARY:Planning\r\nORGANIZER;CN=Bob:mailto:bob@example.test\r\n"
    "ATTENDEE;CN=Alice;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:") + kProgramUser + "\r\n"
    "ATTENDEE;CN=Carol;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:carol@example.test\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Checks the server's side by reading the stored resource file itself, so a row that merely claims
// the answer was sent cannot satisfy the test.
class CaldavProgramAnswers : public CaldavProgramCrash {
 protected:
  std::string resource_text() const {
    // Binary mode keeps the CRLF pairs that attendee_line splits on. A file that cannot be opened
    // gives an empty string, and the PARTSTAT checks then fail.
    std::ifstream in(dav->collection_folder(kProgramUser, "Default") / "invite.ics", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The unfolded line of that attendee's address.
  static std::string attendee_line(const std::string& text, const std::string& address) {
    std::string unfolded;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A long iCalendar line is folded as CRLF plus a space. The step of 2 and the loop's own
      // increment drop all three characters, so "PARTS\r\n TAT" becomes "PARTSTAT" again.
      if (text.compare(i, 3, "\r\n ") == 0) {
        i += 2;
        continue;
      }
      unfolded += text[i];
    }
    // The parameters stand before the address, so the result runs from the line's start up to
    // "mailto:", as in "ATTENDEE;CN=Carol;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:". An unknown address
    // gives an empty string, in which no PARTSTAT is found.
    const auto at = unfolded.find("mailto:" + address);
    if (at == std::string::npos) return {};
    const auto begin = unfolded.rfind("\r\n", at);
    return unfolded.substr(begin + 2, at - begin - 2);
  }
  testing::Called answer(const std::string& event, const std::string& partstat) const {
    return testing::call(*sandbox, "update_attendee_partstat",
                         {{"request", {{"account_id", account}, {"event_id", event}, {"scope", "all"},
                                       {"partstat", partstat}}}});
  }
  std::size_t changes_heard() const {
    std::size_t n = 0;
    // Adds 1 for a match and 0 otherwise; a line without an "event" key counts as 0. The total
    // covers every line so far, so callers compare it with an earlier count.
    for (const auto& line : testing::event_lines(*events)) n += line.value("event", "") == "db:calendar_changed";
    return n;
  }
};

TEST_F(CaldavProgramAnswers, TheAnswerIsTheUsersOwnOnTheServerAndAStoppedServerChangesNothing) {
  const std::map<std::string, std::string> invitation{{"invite.ics", kInvitation}};
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 8, 0, true, invitation));
  // The invitation recurs, so the NULL recurrence_id picks the series' own row rather than a
  // changed occurrence.
  const std::string event = q("SELECT id FROM events WHERE uid = 'invite-1' AND recurrence_id IS NULL");
  ASSERT_FALSE(event.empty());
  const std::string pulled_etag = q("SELECT etag FROM events WHERE id = '" + event + "'");
  // Taken before the answer, so that a notice sent while the call is still running counts as new.
  const auto changes = changes_heard();

  auto accepted = answer(event, "ACCEPTED");
  ASSERT_EQ(accepted.code, 0) << accepted.value.dump();
  const std::string text = resource_text();
  EXPECT_NE(attendee_line(text, kProgramUser).find("PARTSTAT=ACCEPTED"), std::string::npos) << text;
  EXPECT_NE(attendee_line(text, "carol@example.test").find("PARTSTAT=NEEDS-ACTION"), std::string::npos) << text;
  EXPECT_EQ(text.find("METHOD:"), std::string::npos) << text;
  EXPECT_EQ(q("SELECT self_partstat || ' ' || COALESCE(transp, 'OPAQUE') || ' ' || dirty FROM events WHERE id = '" +
              event + "'"),
            "ACCEPTED OPAQUE 0");
  const std::string answered_etag = q("SELECT COALESCE(etag, '') FROM events WHERE id = '" + event + "'");
  EXPECT_FALSE(answered_etag.empty());
  EXPECT_NE(answered_etag, pulled_etag);
  // The notice may arrive after the call has returned, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return changes_heard() > changes; }, 10s));

  ASSERT_TRUE(dav->stop()) << "the server still takes connections";
  // In SQLite, joining NULL to text gives NULL, and group_concat skips NULLs. Without the '-'
  // defaults, a row lacking an ETag or answer would drop out of the comparison unnoticed.
  const auto before = q("SELECT group_concat(id || ':' || COALESCE(self_partstat, '-') || ':' || dirty || ':' || "
                        "COALESCE(etag, '-'), ',') FROM events");
  // Differs from the stored ACCEPTED, so a row written despite the failure would show up in the
  // comparison.
  auto declined = answer(event, "DECLINED");
  EXPECT_NE(declined.code, 0);
  EXPECT_EQ(declined.value.value("message", ""), "error.calendar.rsvp_send_failed") << declined.value.dump();
  EXPECT_EQ(declined.value.value("code", ""), "NETWORK") << declined.value.dump();
  EXPECT_EQ(q("SELECT group_concat(id || ':' || COALESCE(self_partstat, '-') || ':' || dirty || ':' || "
              "COALESCE(etag, '-'), ',') FROM events"),
            before);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE dirty != 0 OR COALESCE(push_status, 'ok') NOT IN ('ok', 'idle')"), "0");
  ASSERT_TRUE(dav->start());
  EXPECT_NE(attendee_line(resource_text(), kProgramUser).find("PARTSTAT=ACCEPTED"), std::string::npos);
}

}  // namespace
}  // namespace brimlet
