// The DAV fake's seeded calendars answer as a CalDAV server does, so that a client test against them means what it
// says: a calendar-query text-match is a substring match whose collation decides case, reaches resources from the
// home set only with Depth infinity, honours negate-condition and refuses filters it cannot apply; data the user
// may not read comes back in a 404 propstat; writes and deletes hold to their ETag preconditions; PROPFIND answers
// what was asked, the unknown in a 404 propstat, and a write changes the calendar's ctag.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "probe.h"
#include "support/fake_zeph.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

// Apart from the UID the events are identical, so what a query finds depends on the UID alone. The
// lines end in CRLF, as iCalendar requires.
std::string ics(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTART:20270106T090000Z\r\nSUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// All three arguments are pasted in unescaped: the attributes into the text-match tag, the text as
// its content, so a caller has to write "&amp;" for an ampersand. The extra filter stands beside
// the UID filter inside the same VEVENT filter.
std::string uid_query(const std::string& match_attributes, const std::string& text,
                      const std::string& extra_filter = "") {
  return "<?xml version=\"1.0\"?><c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
         "<d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name=\"VCALENDAR\">"
         "<c:comp-filter name=\"VEVENT\">" + extra_filter + "<c:prop-filter name=\"UID\"><c:text-match " +
         match_attributes + ">" + text + "</c:text-match></c:prop-filter></c:comp-filter></c:comp-filter></c:filter>"
         "</c:calendar-query>";
}

class DavStore : public ::testing::Test {
 protected:
  // The UIDs differ in case and length so that collation and substring matching show: "Inv-Case",
  // "inv-case-2" and "other" in one calendar, "inv-case" in the other, whose data is marked
  // unreadable.
  void SetUp() override {
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars",
                   {{{"name", "work"},
                     {"resources", Json::array({{{"name", "a.ics"}, {"data", ics("Inv-Case")}},
                                                {{"name", "b.ics"}, {"data", ics("inv-case-2")}},
                                                {{"name", "c.ics"}, {"data", ics("other")}}})}},
                    {{"name", "hidden"},
                     {"resources", Json::array({{{"name", "d.ics"}, {"data", ics("inv-case")}, {"no_data", true}}})}}}}});
  }
  // An empty path names the home set that holds the calendars.
  std::string url(const std::string& path) const { return fake.origin() + "/dav/home/user/" + path; }
  ProbeAnswer send(const std::string& method, const std::string& path, std::vector<std::string> headers,
                   std::string body = "") {
    return probe({.method = method, .url = url(path), .headers = std::move(headers), .body = std::move(body)},
                 fake.ca_file());
  }
  // The hrefs a multistatus names, in order, each with "+data" when it carries calendar data in a 200 propstat.
  static std::vector<std::string> found(const std::string& multistatus) {
    std::vector<std::string> out;
    // The search goes on behind the href just read, so each one is taken once and the loop ends
    // when none is left.
    for (std::size_t at = 0; (at = multistatus.find("<d:href>", at)) != std::string::npos;) {
      // Eight is the length of "<d:href>", so `at` now points to the first character of the
      // address.
      at += 8;
      const auto end = multistatus.find("</d:href>", at);
      const auto response_end = multistatus.find("</d:response>", end);
      // Looking no further than the end of this response keeps the calendar data of the next
      // resource from being credited to this one.
      const std::string response = multistatus.substr(end, response_end - end);
      std::string href = multistatus.substr(at, end - at);
      // Searching from the last character but one skips a closing slash: "/dav/home/user/work/"
      // becomes "work/" and ".../work/a.ics" becomes "a.ics".
      href = href.substr(href.rfind('/', href.size() - 2) + 1);
      // The calendar text has to follow the tag at once, so an empty calendar-data element in a
      // 404 propstat does not count.
      if (response.find("<c:calendar-data>BEGIN:VCALENDAR") != std::string::npos) href += "+data";
      out.push_back(href);
    }
    return out;
  }
  // Reads the store through the control API and not through DAV, so it can check what the DAV
  // answers claim. Calendars and resources are keyed by name.
  Json stored() { return fake.control("GET", "/__fake/dav/state").at("calendars"); }

  FakeZeph fake;
};

TEST_F(DavStore, ACalendarQueryMatchesAsItsFilterSaysAndOnlyAsDeepAsAsked) {
  const std::string unicode = "collation=\"i;unicode-casemap\"";
  // In "work" the text "inv-case" matches a.ics only when case is ignored and b.ics as a
  // substring, so the octet collation leaves b.ics and negation leaves c.ics. "inv&amp;" means
  // "inv&", which no UID contains, hence an empty 207 and not an error.
  struct Case {
    const char* name;
    std::string path, depth, body;
    long status;
    std::vector<std::string> hrefs;
  } cases[] = {
      {"home, every depth: substrings and other cases too; unreadable data left out", "", "infinity",
       uid_query(unicode, "inv-case"), 207, {"a.ics+data", "b.ics+data", "d.ics"}},
      {"home, one level: calendars hold no events themselves", "", "1", uid_query(unicode, "inv-case"), 207, {}},
      {"one calendar", "work/", "1", uid_query(unicode, "inv-case"), 207, {"a.ics+data", "b.ics+data"}},
      {"negated", "work/", "1", uid_query(unicode + " negate-condition=\"yes\"", "inv-case"), 207, {"c.ics+data"}},
      {"octet collation keeps case", "work/", "1", uid_query("collation=\"i;octet\"", "inv-case"), 207,
       {"b.ics+data"}},
      {"an escaped needle", "work/", "1", uid_query(unicode, "inv&amp;"), 207, {}},
      {"a filter it cannot apply is refused", "work/", "1",
       uid_query(unicode, "inv-case", "<c:time-range start=\"20270101T000000Z\"/>"), 403, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send("REPORT", c.path, {"Depth: " + c.depth, "Content-Type: application/xml"}, c.body);
    ASSERT_EQ(answer.result, CURLE_OK);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A refusal carries no multistatus, so the hrefs are compared for 207 alone. The vectors have
    // to agree in order too.
    if (c.status == 207) {
      EXPECT_EQ(found(answer.body), c.hrefs) << answer.body;
    }
  }
}

TEST_F(DavStore, WritesAndDeletesHoldToTheirEtags) {
  // The snapshot holds every ETag and ctag, so comparing it after the refusals also catches a
  // write that changed only a tag.
  const Json before = stored();
  const std::string etag = before.at("work").at("resources").at("a.ics").at("etag");
  // The body sent with each case is a valid calendar, so the refusal has to come from the
  // precondition or the path, not from the content.
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    long status;
  } refused[] = {
      {"a stale If-Match", "PUT", "work/a.ics", {"If-Match: \"r999\""}, 412},
      {"If-None-Match on a resource that is there", "PUT", "work/a.ics", {"If-None-Match: *"}, 412},
      {"If-Match on a resource that is not there", "PUT", "work/new.ics", {"If-Match: " + etag}, 412},
      {"a calendar that is not there", "PUT", "nowhere/x.ics", {}, 409},
      {"a stale delete", "DELETE", "work/a.ics", {"If-Match: \"r999\""}, 412},
      {"a delete of nothing", "DELETE", "work/none.ics", {}, 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.push_back("Content-Type: text/calendar");
    EXPECT_EQ(send(c.method, c.path, headers, ics("a2")).status, c.status);
  }
  // This request carries no precondition and its target exists, so only the body can be the reason
  // for the 400.
  EXPECT_EQ(send("PUT", "work/a.ics", {"Content-Type: text/calendar"}, "not a calendar").status, 400);
  EXPECT_EQ(stored(), before) << "nothing refused was written";

  // The tag read before the refusals still matches, and replacing a resource answers 204, while
  // creating one further down answers 201.
  auto written = send("PUT", "work/a.ics", {"If-Match: " + etag, "Content-Type: text/calendar"}, ics("a2"));
  EXPECT_EQ(written.status, 204);
  const Json after = stored();
  const std::string fresh = after.at("work").at("resources").at("a.ics").at("etag");
  EXPECT_NE(fresh, etag);
  EXPECT_TRUE(written.has_header("ETag: " + fresh)) << written.headers;
  // Only the calendar that was written gets a new ctag, so a client can skip the others when it
  // syncs.
  EXPECT_NE(after.at("work").at("ctag"), before.at("work").at("ctag"));
  EXPECT_EQ(after.at("hidden"), before.at("hidden"));
  auto got = send("GET", "work/a.ics", {});
  EXPECT_EQ(got.body, ics("a2"));
  EXPECT_TRUE(got.has_header("ETag: " + fresh)) << got.headers;
  // The same header was refused for a.ics above; here the name is free, so the resource is
  // created.
  EXPECT_EQ(send("PUT", "work/new.ics", {"If-None-Match: *", "Content-Type: text/calendar"}, ics("n")).status, 201);
  // Without an If-Match the delete is unconditional.
  EXPECT_EQ(send("DELETE", "work/new.ics", {}).status, 204);
  EXPECT_EQ(send("GET", "work/new.ics", {}).status, 404);
}

TEST_F(DavStore, PropfindAnswersWhatWasAskedAndListsTheCalendars) {
  // Two properties that the store knows and one, the colour, that it does not, so the answer needs
  // both a 200 and a 404 propstat.
  const std::string body = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:cs=\"http://calendarserver.org/ns/\" "
                           "xmlns:ic=\"http://apple.com/ns/ical/\"><d:prop><d:displayname/><cs:getctag/>"
                           "<ic:calendar-color/></d:prop></d:propfind>";
  auto listed = send("PROPFIND", "", {"Depth: 1", "Content-Type: application/xml"}, body);
  EXPECT_EQ(listed.status, 207);
  // Depth 1 lists the home set itself first and then its calendars in the order they were seeded.
  EXPECT_EQ(found(listed.body), (std::vector<std::string>{"user/", "work/", "hidden/"})) << listed.body;
  EXPECT_NE(listed.body.find("<d:displayname>work</d:displayname>"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("HTTP/1.1 404 Not Found"), std::string::npos) << "the colour is unknown";
  EXPECT_EQ(listed.body.find("calendar-home-set"), std::string::npos) << "only what was asked";
  auto one = send("PROPFIND", "work/", {"Depth: 0", "Content-Type: application/xml"}, body);
  // Depth 0 stays at the calendar, so none of its three events is listed.
  EXPECT_EQ(found(one.body), std::vector<std::string>{"work/"}) << one.body;
}

}  // namespace
}  // namespace brimlet::testing
