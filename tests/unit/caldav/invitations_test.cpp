// The sharing wire layer against a scripted server: which answers count as done, which become which IPC error,
// the request bodies byte for byte, and the name and href readers of sharing answers.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>

#include "../gmail/sim_clock.h"
#include "caldav/invitations.h"

namespace brimlet::caldav::invitations {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;

// Status first, so {404} alone makes a full answer with an empty body.
struct Answer {
  int status = 200;
  std::string body;
};

// Every helper scripts one answer, runs one call to its end and folds the result into a string:
// empty means the call counts as done, anything else is the error text as it would cross the IPC
// boundary. Tests therefore compare with "" for success and search for a code or message key
// otherwise.
class Sharing : public ::testing::Test {
 protected:
  Sharing() {
    auto c = std::make_shared<client::DavConnection>();
    c->clock = &clock;
    // The lambda is a coroutine and holds this, so the connection and the fixture must both
    // outlive any task that is still sending. The request comes in by value and stays valid in the
    // coroutine's frame.
    c->send = [this](Request r) -> asio::awaitable<std::expected<Response, TransportError>> {
      requests.push_back(r);
      // A request beyond the script gets a 599 instead of reading the front of an empty deque,
      // which would be undefined. A call that sends twice thus never sees its first answer again.
      Answer a = script.empty() ? Answer{599} : script.front();
      if (!script.empty()) script.pop_front();
      co_return Response::canned(a.status, {}, a.body);
    };
    connection = c;
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return clock.run(io, std::move(task));
  }
  std::string send_share(std::string document, Answer answer) {
    // Assigning replaces whatever an earlier call left, so answers cannot leak from one call into
    // the next.
    script = {answer};
    auto r = run(post_share_resource(std::move(document), "https://dav.example.com/cal/work/", "alice@example.com",
                                     client::BasicAuth{"pw"}, connection));
    return r ? "" : std::move(r.error()).to_ipc().debug_text();
  }
  std::string reply(Answer answer) {
    script = {answer};
    auto r = run(post_invite_reply("https://dav.example.com/notifications/n1.xml", true, "/cal/shared/", "Team",
                                   "alice@example.com", client::BasicAuth{"pw"}, connection));
    return r ? "" : std::move(r.error()).to_ipc().debug_text();
  }
  std::string remove(Answer answer) {
    script = {answer};
    auto r = run(delete_notification("https://dav.example.com/notifications/n1.xml", "alice@example.com",
                                     client::BasicAuth{"pw"}, connection));
    return r ? "" : std::move(r.error()).to_ipc().debug_text();
  }

  // Members go in reverse order: the fixture lets go of the connection, which points at the clock,
  // before the clock and the io context are destroyed.
  asio::io_context io;
  gmail::testing::SimClock clock;
  std::shared_ptr<const client::DavConnection> connection;
  std::deque<Answer> script;
  // Grows over all calls of one test; back() is the latest request sent.
  std::vector<Request> requests;
};

TEST_F(Sharing, AnswersAndTheirErrors) {
  // Both documents go through the same call with the same URL and user, so the document alone can
  // decide that a 404 is done for a removal and an error for an invitation.
  const auto invite = share_resource_body("bob@example.com", "Team", true);
  const auto removal = share_removal_body("bob@example.com");
  EXPECT_EQ(send_share(removal, {404}), "");
  // An invitation answered 404 reached nobody: it is not done.
  EXPECT_NE(send_share(invite, {404}).find("error.calendar_share_send.network"), std::string::npos);
  // 412 is read as a refusal just like 403, not as a network failure.
  EXPECT_NE(send_share(invite, {412}).find("code: AUTH, message: \"error.calendar_share_send.no_access\""), std::string::npos);
  EXPECT_NE(send_share(invite, {403}).find("error.calendar_share_send.no_access"), std::string::npos);
  // The script gives just the number and a body; the reason phrase expected in the text is added
  // from the status.
  const auto failed = send_share(invite, {500, "boom"});
  EXPECT_NE(failed.find("code: NETWORK"), std::string::npos) << failed;
  EXPECT_NE(failed.find("POST <D:share-resource> HTTP 500 Internal Server Error"), std::string::npos) << failed;
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(*platform::http::find_header(requests.back().headers, "Content-Type"), "text/xml; charset=utf-8");

  EXPECT_EQ(reply({200}), "");
  // For a 500 the body decides: this phrase, found inside a longer text and in capitals, means the
  // share is gone, while the same status with other text stays a network error.
  const auto gone = reply({500, "Internal error: MAILBOX DOES NOT EXIST"});
  EXPECT_NE(gone.find("code: NOT_FOUND, message: \"error.calendar_share_notifications.share_gone\""), std::string::npos) << gone;
  EXPECT_NE(reply({500, "other"}).find("error.calendar_share_notifications.network"), std::string::npos);
  // Unlike a removal or a deletion, a reply answered 404 is not done.
  EXPECT_NE(reply({404}).find("error.calendar_share_notifications.network"), std::string::npos);
  EXPECT_NE(reply({401}).find("code: AUTH, message: \"error.calendar_share_notifications.no_access\""), std::string::npos);

  // Deleting a notification that is already gone has reached its goal, so 404 equals 204 here.
  EXPECT_EQ(remove({404}), "");
  EXPECT_EQ(remove({204}), "");
  EXPECT_NE(remove({401}).find("error.calendar_share_notifications.no_access"), std::string::npos);
  EXPECT_NE(remove({502}).find("error.calendar_share_notifications.network"), std::string::npos);
}

TEST_F(Sharing, BodiesByteForByte) {
  // The false picks the declined element. The ampersand in the href is escaped, and an empty
  // comment still gives an opening and a closing tag.
  EXPECT_EQ(invite_reply_body(false, "/cal/a&b/", ""),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:invite-reply xmlns:D=\"DAV:\">\n"
            "  <D:invite-declined/>\n"
            "  <D:create-in><D:href>/cal/a&amp;b/</D:href></D:create-in>\n"
            "  <D:comment></D:comment>\n"
            "</D:invite-reply>\n");
  // The name goes out twice, as displayname and as comment, and the address gets its mailto:
  // prefix. Both are escaped, quotes included.
  EXPECT_EQ(share_resource_body("b<o>b@x", "It's \"ours\"", false),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:share-resource xmlns:D=\"DAV:\"><D:sharee><D:href>"
            "mailto:b&lt;o&gt;b@x</D:href><D:prop><D:displayname>It&apos;s &quot;ours&quot;</D:displayname></D:prop>"
            "<D:comment>It&apos;s &quot;ours&quot;</D:comment><D:share-access><D:read/></D:share-access></D:sharee>"
            "</D:share-resource>");
  // Text that is already escaped is escaped again, so callers must pass raw text and escape it
  // once.
  EXPECT_EQ(escape_xml_text("&lt;"), "&amp;lt;");
}

TEST_F(Sharing, NamesAndHrefs) {
  // An inner capital equals a hyphen and the small letter, so inviteNoresponse meets
  // invite-noresponse; a leading capital does not match. The next check has the camel-case form
  // among the candidates instead.
  EXPECT_TRUE(local_name_matches("inviteNoresponse", {"invite-noresponse"}));
  EXPECT_FALSE(local_name_matches("InviteNoresponse", {"invite-noresponse"}));
  EXPECT_TRUE(local_name_matches("share-access", {"shareAccess"}));
  // A lone 0xff byte is not valid UTF-8 and matches nothing, not even itself.
  EXPECT_FALSE(local_name_matches("\xff", {"\xff"}));
  EXPECT_EQ(match_invitee_status("invite-invalid"), InviteeStatus::Tentative);
  EXPECT_EQ(match_invitee_status("inviteAccepted"), InviteeStatus::Accepted);
  // An unknown word gives no status rather than a default one.
  EXPECT_EQ(match_invitee_status("owner"), std::nullopt);
  EXPECT_EQ(matches_invite_kind("invite-reply"), InviteKind::Reply);
  EXPECT_TRUE(is_share_ns("http://calendarserver.org/ns/"));
  EXPECT_FALSE(is_share_ns(""));

  // The first response has an empty href of its own, so the one inside its propstat is taken and
  // trimmed to /n/2.xml. The second has no href and adds nothing, and the third lies in another
  // namespace, which leaves one entry.
  auto hrefs = parse_multistatus_hrefs(
      R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href></D:href><D:propstat><D:href> /n/2.xml </D:href></D:propstat></D:response>)"
      R"(<D:response><D:status>HTTP/1.1 200 OK</D:status></D:response><x:response xmlns:x="urn:other"><x:href>/no</x:href></x:response></D:multistatus>)");
  ASSERT_TRUE(hrefs);
  EXPECT_EQ(*hrefs, (std::vector<std::string>{"/n/2.xml"}));
  // XML that breaks off is an error, not an empty list.
  EXPECT_FALSE(parse_multistatus_hrefs("<D:multistatus xmlns:D=\"DAV:\"><D:response>"));
}

}  // namespace
}  // namespace brimlet::caldav::invitations
