#pragma once
// Invitation mails for the running program: the mail an organiser's client sends, put in the user's INBOX on the test
// Dovecot before the program starts and synced by it; the program's answer to it over the socket; where the server
// keeps the mail afterwards; and a DAV server that journals every request, named for calendars at the sign-in.
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/fake_zeph.h"
#include "support/mail_program.h"

namespace brimlet::testing {

// The organiser's calendar text: bob organises, `me` (when not empty) and carol attend; with `method` as an
// iTIP REQUEST, as a mail carries it.
inline std::string invitation_ics(const std::string& uid, const std::string& me, bool method) {
  return std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bob//Client//EN\r\n") +
         (method ? "METHOD:REQUEST\r\n" : "") + "BEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:20270106T090000Z\r\nDTEND:20270106T100000Z\r\n"
         "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Weekly\r\nORGANIZER;CN=Bob:mailto:bob@example.test\r\n"
         "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n" +
         (me.empty() ? "" : "ATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + me + "\r\n") +
         "ATTENDEE;CN=Carol;PARTSTAT=TENTATIVE:mailto:carol@example.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The invitation mail of `uid`, its Message-ID <uid@example.test>, its calendar part inviting `me` when `invited`.
inline std::string invitation_mail(const std::string& uid, const std::string& me, bool invited) {
  return "From: Bob <bob@example.test>\r\nTo: " + me + "\r\nSubject: Invitation: Weekly " + uid +
         "\r\nDate: Mon, 28 Dec 2026 09:00:00 +0000\r\nMessage-ID: <" + uid +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b-" + uid +
         "\"\r\n\r\n--b-" + uid + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBob invites you.\r\n--b-" + uid +
         "\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\nContent-Disposition: attachment; "
         "filename=\"invite.ics\"\r\n\r\n" + invitation_ics(uid, invited ? me : "", true) + "--b-" + uid + "--\r\n";
}

// True once the fake has had no request for `still`; false if it never went that long within `limit`.
inline bool quiet_for(FakeZeph& fake, std::chrono::milliseconds still, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    fake.clear_journal();
    std::this_thread::sleep_for(still);
    if (fake.journal().empty()) return true;
  }
  return false;
}

class InvitationMailProgram : public MailProgramTest {
 protected:
  // The invitation mail of `uid` in the user's INBOX on the server.
  void append_invitation(const std::string& uid, bool invited) {
    const auto file = sandbox->root() / (uid + ".eml");
    std::ofstream(file, std::ios::binary) << invitation_mail(uid, me, invited);
    const std::string command = "python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-append.py " +
                                peers.imap_host + " " + std::to_string(peers.imap_port) + " " + user +
                                " mailpw INBOX 1 --message '" + file.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Whether the server's folder holds the mail of that invitation.
  bool server_holds(const std::string& path, const std::string& uid) {
    for (const auto& [id, uids] : on_server(path))
      if (id.find(uid + "@example.test") != std::string::npos && !uids.empty()) return true;
    return false;
  }
  std::string message_of(const std::string& uid) {
    return q("SELECT id FROM messages WHERE account_id = '" + account + "' AND message_id LIKE '%" + uid + "@%'");
  }
  Called respond(const std::string& message_id, const std::string& partstat = "ACCEPTED") {
    return call(*sandbox, "respond_to_mail_invitation",
                {{"request", {{"account_id", account}, {"message_id", message_id}, {"partstat", partstat}}}});
  }
  // The backend's provisioning names the DAV side of `dav` for calendars.
  static void name_dav_server(nlohmann::json& entry, const FakeZeph& dav) {
    const auto origin = dav.origin();
    entry["AppCalDAVConfiguration"] = {{"ServerAddress", "127.0.0.1"},
                                       {"ServerPort", std::stoi(origin.substr(origin.rfind(':') + 1))}};
  }

  std::string me;
};

}  // namespace brimlet::testing
