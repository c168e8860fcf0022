// Tables over the answers a server may give and the bodies the client sends: a PROPPATCH counts as written only
// when a propstat confirms it, every FREEBUSY form of a free-busy answer (types, durations, folds, bad periods),
// and the escaping of names and addresses in MKCALENDAR bodies and free-busy URLs.
#include <gtest/gtest.h>

#include "caldav/client/free_busy.h"
#include "caldav/client/propstat.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/ical/vfreebusy.h"

namespace brimlet::caldav {
namespace {

// Wraps the given XML in a single response for /c/. The caller decides whether the status sits in
// a propstat or directly in the response.
std::string multistatus_with(const std::string& statuses) {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/c/</d:href>" + statuses +
         "</d:response></d:multistatus>";
}
std::string propstat(const std::string& status) {
  return "<d:propstat><d:prop><d:displayname/></d:prop><d:status>" + status + "</d:status></d:propstat>";
}

TEST(ProppatchAnswer, OnlyAConfirmingPropstatCountsAsWritten) {
  // The result is empty when the change counts as written and holds a reason otherwise. A body
  // that is empty or only blanks is no refusal.
  EXPECT_FALSE(client::proppatch_refusal(""));
  EXPECT_FALSE(client::proppatch_refusal("  \r\n"));
  EXPECT_FALSE(client::proppatch_refusal(multistatus_with(propstat("HTTP/1.1 200 OK"))));
  EXPECT_EQ(client::proppatch_refusal(multistatus_with(propstat("HTTP/1.1 403 Forbidden"))), "HTTP/1.1 403 Forbidden");
  // One accepted property does not make up for a refused one: the 200 comes first, yet the 424 is
  // reported.
  EXPECT_EQ(client::proppatch_refusal(multistatus_with(propstat("HTTP/1.1 200 OK") + propstat("HTTP/1.1 424 Failed Dependency"))),
            "HTTP/1.1 424 Failed Dependency");
  // Well-formed but without any propstat, so nothing confirms the write. Only the presence of a
  // reason is checked here, not its wording.
  EXPECT_TRUE(client::proppatch_refusal("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"/>"));
  // Cut off in the middle of the document, which also counts as not written.
  EXPECT_TRUE(client::proppatch_refusal("<d:multistatus xmlns:d=\"DAV:\"><d:response>"));
  // A status outside a propstat (the response's own) confirms nothing.
  EXPECT_TRUE(client::proppatch_refusal(multistatus_with("<d:status>HTTP/1.1 200 OK</d:status>")));
}

TEST(MkcalendarBody, NamesAreEscapedAndEachComponentIsListed) {
  const auto body = client::build_mkcalendar_body("A & <B> \"q\" 'x'", "#ff0000", {"VTODO"});
  // Compares the whole body, so element order and indentation are pinned too. Quotes may stay as
  // they are in element text; only &, < and > are replaced there.
  EXPECT_EQ(body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:I=\"http://apple.com/ns/ical/\">\n"
            "  <D:set>\n"
            "    <D:prop>\n"
            "      <D:displayname>A &amp; &lt;B&gt; \"q\" 'x'</D:displayname>\n"
            "      <I:calendar-color>#ff0000</I:calendar-color>\n"
            "      <C:supported-calendar-component-set><C:comp name=\"VTODO\"/></C:supported-calendar-component-set>\n"
            "    </D:prop>\n"
            "  </D:set>\n"
            "</C:mkcalendar>\n");
  // Inside an attribute a quote has to become &quot;, or it would end the value early. Components
  // follow each other without a separator, in the order given.
  EXPECT_NE(client::build_mkcalendar_body("n", "c", {"VEVENT", "V\"X"}).find("<C:comp name=\"VEVENT\"/><C:comp name=\"V&quot;X\"/>"),
            std::string::npos);
}

TEST(FreeBusyRequest, TheAddressIsOneSegmentAndTheRangeIsCompactUtc) {
  EXPECT_EQ(client::free_busy_url("https://dav.example/", "ann@example.test"),
            "https://dav.example/dav/calendars/user/ann@example.test/");
  // Both trailing slashes of the base are dropped. The slash in the address becomes %2F, so
  // "../admin" stays a single segment and cannot climb to another folder.
  EXPECT_EQ(client::free_busy_url("https://dav.example//", "../admin"),
            "https://dav.example/dav/calendars/user/..%2Fadmin/");
  // A segment of exactly two dots means the parent folder, so here the dots themselves are
  // encoded. In "..%2Fadmin" they can stay, because that segment is longer.
  EXPECT_EQ(client::free_busy_url("https://dav.example", ".."), "https://dav.example/dav/calendars/user/%2E%2E/");
  // Left as they are, ? and # would start the query and the fragment and cut the address short.
  EXPECT_EQ(client::free_busy_url("https://dav.example", "a b?c#d"), "https://dav.example/dav/calendars/user/a%20b%3Fc%23d/");
  const calendar::tz::Instant start{std::chrono::seconds{1709251200}};  // 2024-03-01T00:00:00Z
  // The range is written without dashes or colons, and 24 hours after the start is midnight of the
  // next day.
  EXPECT_EQ(client::build_free_busy_body(start, start + std::chrono::hours{24}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<C:free-busy-query xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
            "  <C:time-range start=\"20240301T000000Z\" end=\"20240302T000000Z\"/>\n"
            "</C:free-busy-query>");
}

TEST(FreeBusyAnswer, EveryPeriodFormIsReadAndBadOnesAreLeftOut) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const calendar::tz::Instant at{std::chrono::seconds{1709280000}};  // 2024-03-01T08:00:00Z
  // Without FBTYPE a period is BUSY. A given type is upper-cased but keeps its quotes. "+P1DT2H"
  // is 24 + 2 = 26 hours, and a start without Z is read as UTC too. A period that ends at or
  // before its start is left out, and so is an hour count too large to hold, instead of wrapping
  // around.
  const struct {
    const char* line;
    // An empty list means that the line added nothing; a bad period is dropped without an error
    // for the whole answer.
    std::vector<ical::FreeBusyPeriod> expected;
  } cases[] = {
      {"FREEBUSY:20240301T080000Z/20240301T090000Z", {{at, at + hours{1}, "BUSY"}}},
      {"FREEBUSY;FBTYPE=free:20240301T080000Z/PT30M", {{at, at + minutes{30}, "FREE"}}},
      {"FREEBUSY;FBTYPE=\"FREE\":20240301T080000Z/PT30M", {{at, at + minutes{30}, "\"FREE\""}}},
      {"FREEBUSY;X-A=1;FBTYPE=BUSY-TENTATIVE:20240301T080000/+P1DT2H", {{at, at + hours{26}, "BUSY-TENTATIVE"}}},
      {"FREEBUSY;NOVALUE;FBTYPE=FREE:20240301T080000Z/PT1H", {{at, at + hours{1}, "BUSY"}}},
      {"FREEBUSY:20240301T080000Z/PT1H, 20240301T100000Z/20240301T110000Z",
       {{at, at + hours{1}, "BUSY"}, {at + hours{2}, at + hours{3}, "BUSY"}}},
      {"FREEBUSY:20240301T080000Z/-PT1H,20240301T080000Z/P1W,20240301T080000Z/PT,20240301T080000Z/PT5",
       {}},
      {"FREEBUSY:20240301T080000Z/20240301T080000Z,20240301T080000Z/20240301T070000Z,nonsense,a/b/c", {}},
      {"FREEBUSY:20240301T080000Z/PT1H2M3S", {{at, at + hours{1} + minutes{2} + std::chrono::seconds{3}, "BUSY"}}},
      {"FREEBUSY:20240301T080000Z/PT99999999999999999999H", {}},
      {"FREEBUSYX:20240301T080000Z/PT1H", {{at, at + hours{1}, "BUSY"}}},
      {"freebusy:20240301T080000Z/PT1H", {}},
      {"FREEBUSY 20240301T080000Z/PT1H", {}},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("BEGIN:VFREEBUSY\r\n") + c.line + "\r\nEND:VFREEBUSY\r\n";
    // Compares whole lists, so periods must come out in the order they stand on the line.
    EXPECT_EQ(ical::parse_vfreebusy(text), c.expected) << c.line;
  }
  // A line folded anywhere, trailing blanks, bare line feeds.
  EXPECT_EQ(ical::parse_vfreebusy("FREEBUSY;FBTY\r\n PE=FREE:20240301T08\n\t0000Z/PT1H   \n"),
            (std::vector<ical::FreeBusyPeriod>{{at, at + hours{1}, "FREE"}}));
  // Tells a calendar answer from a WebDAV one, so that an XML body is not taken for a calendar
  // without busy times.
  EXPECT_TRUE(ical::has_vfreebusy("BEGIN:VCALENDAR\r\nbegin:vfreebusy\r\nEND:VFREEBUSY\r\n"));
  EXPECT_FALSE(ical::has_vfreebusy("<d:multistatus xmlns:d=\"DAV:\"/>"));
}

}  // namespace
}  // namespace brimlet::caldav
