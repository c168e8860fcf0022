// The multistatus readers over the answers servers give and the ones hostile or broken servers give: property
// edge cases, prefixes, cut documents, entity bombs and external entities, control characters in calendar data.
#include <gtest/gtest.h>

#include "caldav/client/dav_clients.h"
#include "caldav/client/multistatus.h"
#include "caldav/client/xml_reader.h"

namespace brimlet::caldav::client {
namespace {

// Builds one response whose properties sit in a single 200 propstat. The d: prefix is left
// undeclared, so the result parses only inside multistatus(). Both arguments go in unescaped,
// which lets a test pass markup, broken markup included.
std::string response(std::string_view href, std::string_view props) {
  return "<d:response><d:href>" + std::string(href) + "</d:href><d:propstat><d:prop>" + std::string(props) +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}
// Declares on the root the prefixes the fragments use: d, c, cs and ic. A fragment with another
// prefix has to declare it itself, or the document is no longer namespace-well-formed.
std::string multistatus(std::string_view responses) {
  return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:cs="http://calendarserver.org/ns/" xmlns:ic="http://apple.com/ns/ical/">)" +
         std::string(responses) + "</d:multistatus>";
}

// Each row's fragment passes through the whole reader. Privileges and owner come out as read and
// are judged afterwards by read_only_from_privileges and parse_owner_email, which the rows call
// themselves.
TEST(Multistatus, PropertyTable) {
  struct Case {
    const char* name;
    const char* props;
    // A function rather than an expected value, since the rows look at different fields and leave
    // the others unchecked.
    std::function<void(const CalendarProperties&)> check;
  };
  // An eight-digit hex colour loses its last two digits, so #FF0000FF becomes #FF0000; #GG0000FF
  // is as long but not hex, and stays whole. Read-only is false once write, write-content or all
  // is granted, and true for read alone or with write-properties. Without a privilege set it has
  // no value, which is not the same answer as false.
  const Case cases[] = {
      {"empty displayname then ctag", "<d:displayname/><cs:getctag>42</cs:getctag>",
       [](const auto& p) {
         // An empty element gives no value instead of an empty string, and must not swallow the
         // text that follows it: 42 belongs to the ctag.
         EXPECT_EQ(p.displayname, std::nullopt);
         EXPECT_EQ(p.ctag, "42");
       }},
      {"alpha colour cut", "<ic:calendar-color>#FF0000FF</ic:calendar-color>",
       [](const auto& p) { EXPECT_EQ(p.color, "#FF0000"); }},
      {"six-digit colour", "<ic:calendar-color> #00FF00 </ic:calendar-color>",
       [](const auto& p) { EXPECT_EQ(p.color, "#00FF00"); }},
      {"not hex stays whole", "<ic:calendar-color>#GG0000FF</ic:calendar-color>",
       [](const auto& p) { EXPECT_EQ(p.color, "#GG0000FF"); }},
      {"lower-case component", R"(<c:supported-calendar-component-set><c:comp name="vevent"/></c:supported-calendar-component-set>)",
       [](const auto& p) { EXPECT_EQ(p.calendar_type, "event"); }},
      {"both components", R"(<c:supported-calendar-component-set><c:comp name="VEVENT"/><c:comp name="VTODO"/></c:supported-calendar-component-set>)",
       [](const auto& p) { EXPECT_EQ(p.calendar_type, "mixed"); }},
      {"journal only", R"(<c:supported-calendar-component-set><c:comp name="VJOURNAL"/></c:supported-calendar-component-set>)",
       [](const auto& p) { EXPECT_EQ(p.calendar_type, "mixed"); }},
      {"read privilege", "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege></d:current-user-privilege-set>",
       [](const auto& p) { EXPECT_EQ(read_only_from_privileges(p.privileges), true); }},
      {"write-content", "<d:current-user-privilege-set><d:privilege><d:write-content/></d:privilege></d:current-user-privilege-set>",
       [](const auto& p) { EXPECT_EQ(read_only_from_privileges(p.privileges), false); }},
      {"all only", "<d:current-user-privilege-set><d:privilege><d:all/></d:privilege></d:current-user-privilege-set>",
       [](const auto& p) { EXPECT_EQ(read_only_from_privileges(p.privileges), false); }},
      {"write only", "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege><d:privilege><d:write/></d:privilege></d:current-user-privilege-set>",
       [](const auto& p) { EXPECT_EQ(read_only_from_privileges(p.privileges), false); }},
      {"write-properties is not content", "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege><d:privilege><d:write-properties/></d:privilege></d:current-user-privilege-set>",
       [](const auto& p) { EXPECT_EQ(read_only_from_privileges(p.privileges), true); }},
      {"no privilege set", "<d:displayname>Work</d:displayname>",
       [](const auto& p) { EXPECT_EQ(read_only_from_privileges(p.privileges), std::nullopt); }},
      {"resource types and owner", "<d:resourcetype><d:collection/><c:calendar/><cs:shared/></d:resourcetype><d:owner><d:href>/principals/bob%40example.com/</d:href></d:owner>",
       [](const auto& p) {
         // Local names in document order, without their prefixes: c:calendar is listed as
         // "calendar" and cs:shared as "shared".
         EXPECT_EQ(p.resourcetype, (std::vector<std::string>{"collection", "calendar", "shared"}));
         EXPECT_EQ(p.owner, "/principals/bob%40example.com/");
         EXPECT_EQ(parse_owner_email(*p.owner), "bob@example.com");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto all = parse_all_responses(multistatus(response("/cal/a/", c.props)));
    // Fatal on a wrong count, because the lines below index the first element.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, "/cal/a/");
    c.check(all[0].second);
  }
}

TEST(Multistatus, PrefixesDuplicatesBlankHrefsAndCutDocuments) {
  // Three responses in one namespace: the first uses the default prefix, the second binds x to
  // DAV: on its own element and has a propstat without a status, and the third has an href of
  // spaces only.
  const std::string doc = R"(<multistatus xmlns="DAV:"><response><href>/a/</href></response>)"
                          R"(<x:response xmlns:x="DAV:"><x:href>/a/</x:href><x:propstat><x:prop><x:displayname>Second</x:displayname></x:prop></x:propstat></x:response>)"
                          R"(<response><href>   </href></response></multistatus>)";
  // The list keeps both /a/ responses and drops the blank href, so three become two.
  EXPECT_EQ(parse_all_responses(doc).size(), 2u);
  // The map is keyed by href, so the two /a/ entries become one. The first carries no displayname,
  // and it must not hide the one the second brings.
  const auto map = parse_multistatus_properties(doc);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("/a/").displayname, "Second");

  const auto whole = multistatus(response("/1/", "") + response("/2/", "") + response("/3/", "<d:displayname>x"));
  // Ten characters from the start of "/3/" take in the href and "</d:hre", so the text ends inside
  // a closing tag, before the unclosed displayname is reached.
  const auto cut = whole.substr(0, whole.find("/3/") + 10);
  // Responses closed before the cut are still returned; the third never closes and is left out.
  EXPECT_EQ(parse_all_responses(cut).size(), 2u);
}

TEST(Multistatus, NamesAndOwners) {
  EXPECT_EQ(extract_name_from_href("/calendars/bob/work/"), "work");
  // The root path has no last segment to take a name from, so a fixed name stands in.
  EXPECT_EQ(extract_name_from_href("/"), "Unnamed");
  // A display name of blanks counts as none, and the name comes from the href.
  EXPECT_EQ(resolve_collection_name(std::string("   "), "/calendars/bob/work/"), "work");
  EXPECT_EQ(parse_owner_email("/principals/users/alice/"), std::nullopt);
  // The scheme stays in the result; it is not stripped to a bare address.
  EXPECT_EQ(parse_owner_email("mailto:bob@example.com"), "mailto:bob@example.com");
  EXPECT_EQ(parse_owner_email("/p/%ff%40x/"), std::nullopt);  // not UTF-8 once decoded
}

TEST(Multistatus, HostileDocumentsAreRefusedWithoutExpansion) {
  // Each level repeats the one below ten times, so lol9 stands for 10^8 copies of three
  // characters, about 300 MB, and the document refers to it twice.
  const std::string bomb =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
      R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;"><!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">)"
      R"(<!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;"><!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">)"
      R"(<!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;"><!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">)"
      R"(<!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">]>)"
      R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a/</d:href><d:propstat><d:prop><d:getetag>&lol9;</d:getetag><calendar-data xmlns="urn:ietf:params:xml:ns:caldav">&lol9;</calendar-data></d:prop></d:propstat></d:response></d:multistatus>)";
  auto report = parse_report_resources(bomb, "calendar-data");
  ASSERT_FALSE(report);
  // Only the prefix is compared; the text after the last colon is left open.
  EXPECT_TRUE(report.error().starts_with("error.network.response_parse_failed: REPORT multistatus XML 파싱 실패: "));
  // The two readers refuse differently: the report reader returns an error, this one an empty list
  // that looks the same as an answer with no responses.
  EXPECT_TRUE(parse_all_responses(bomb).empty());

  // The entity is the whole href, so resolving it would put a local file's content into a result.
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]><d:multistatus xmlns:d="DAV:"><d:response><d:href>&x;</d:href></d:response></d:multistatus>)";
  EXPECT_TRUE(parse_all_responses(external).empty());
  // The empty list above could also come from a dropped blank href; the error here shows that the
  // document itself is refused.
  EXPECT_FALSE(parse_report_resources(external, "calendar-data"));
}

TEST(Multistatus, ReportResources) {
  // The first resource has a padded href, a raw control character and a CR written as a reference.
  // The second has an href inside its propstat, which must not replace its own, and an empty ETag.
  // The third has no href and is dropped, hence two results.
  const std::string doc =
      "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
      "<d:response><d:href> /cal/1.ics </d:href><d:propstat><d:prop><d:getetag>\"abc\"</d:getetag>"
      "<c:calendar-data>BEGIN:VCALENDAR\r\nSUMMARY:A &amp; B\x01&#13;\nEND:VCALENDAR\r\n</c:calendar-data></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/cal/2.ics</d:href><d:propstat><d:href>/other</d:href><d:prop><d:getetag/>"
      "<c:calendar-data><![CDATA[BEGIN:VCALENDAR\nX:<raw>\n]]></c:calendar-data></d:prop></d:propstat></d:response>"
      "<d:response><d:propstat><d:prop><d:getetag>\"orphan\"</d:getetag></d:prop></d:propstat></d:response>"
      "</d:multistatus>";
  auto got = parse_report_resources(doc, "calendar-data");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  // XML folds a raw CR LF into LF; a CR the server wrote as a character reference stays.
  EXPECT_EQ((*got)[0], (DavResource{"/cal/1.ics", "\"abc\"", "BEGIN:VCALENDAR\nSUMMARY:A & B\r\nEND:VCALENDAR\n"}));
  // CDATA is taken literally, so <raw> stays text, and the empty getetag becomes no ETag instead
  // of an empty one.
  EXPECT_EQ((*got)[1], (DavResource{"/cal/2.ics", std::nullopt, "BEGIN:VCALENDAR\nX:<raw>\n"}));

  auto [clean, removed] = sanitize_xml_text("a\x01\tb\xEF\xBF\xBE");
  EXPECT_EQ(clean, "a\tb");
  // Counts bytes, not characters: one for 0x01 and three for U+FFFE. The tab is allowed in XML and
  // stays.
  EXPECT_EQ(removed, 4u);
}

TEST(Multistatus, RequestBodiesByteForByte) {
  // A length catches an added or lost byte, but not a swap of equal length; only the two-component
  // query below is compared in full.
  EXPECT_EQ(calendar_properties_body().size(), 400u);
  EXPECT_EQ(addressbook_properties_body().size(), 205u);
  // 239 is the length of the full text below once the inner filters are gone and the VCALENDAR
  // filter closes itself.
  EXPECT_EQ(calendar_query_body({}).size(), 239u);
  EXPECT_EQ(calendar_query_body({"VEVENT", "VTODO"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
            "  <d:prop><d:getetag/><c:calendar-data/></d:prop>\n"
            "  <c:filter><c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"/><c:comp-filter "
            "name=\"VTODO\"/></c:comp-filter></c:filter>\n"
            "</c:calendar-query>");
  // A quote in a component name is escaped, so it cannot end the attribute early.
  EXPECT_NE(calendar_query_body({"V\"X"}).find("name=\"V&quot;X\""), std::string::npos);
}


// A collection's version is read in one order whichever properties a server gives: its ETag, else its ctag, else its
// sync token; a property that only shares a name (another namespace) or answers empty is not one.
TEST(Multistatus, CollectionVersionOrder) {
  struct Case {
    const char* name;
    const char* props;
    std::optional<std::string> version;
  };
  // The first row lists the properties in the reverse of their rank, so a reader that takes the
  // first one it meets fails.
  const Case cases[] = {
      {"all three", R"(<d:sync-token>urn:t1</d:sync-token><cs:getctag>c1</cs:getctag><d:getetag>"e1"</d:getetag>)",
       "\"e1\""},
      {"ctag and token", "<d:sync-token>urn:t1</d:sync-token><cs:getctag>c1</cs:getctag>", "c1"},
      {"token only", "<d:sync-token>urn:t1</d:sync-token>", "urn:t1"},
      {"empty ETag element", "<d:getetag/><cs:getctag>c1</cs:getctag>", "c1"},
      {"ctag of another namespace", "<d:getctag>c1</d:getctag>", std::nullopt},
      {"none", "<d:displayname>Work</d:displayname>", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every row gets the calendar resource type, the kind parse_collections is asked for below, so
    // that only the version differs between rows.
    const auto doc = multistatus(response("/cal/work/", std::string("<d:resourcetype><d:collection/><c:calendar/>"
                                                                    "</d:resourcetype>") + c.props));
    const auto found = discovery::parse_collections(doc, kCalDavNs, "calendar");
    ASSERT_EQ(found.size(), 1u) << c.name;
    // The etag field holds whichever property won: c1, a ctag, in the second row. An ETag keeps
    // its quotes.
    EXPECT_EQ(found[0].etag, c.version) << c.name;
  }
  // The Depth 0 read of one collection asks for the ETag and the ctag; the token only on its own, as a server may
  // build its change history to tell it.
  const auto body = discovery::collection_search_body();
  for (const char* asked : {"<d:getetag/>", "<cs:getctag/>"}) EXPECT_NE(body.find(asked), std::string::npos) << asked;
  // Searched without a prefix, so the token is found under whatever prefix it might be asked for.
  EXPECT_EQ(body.find("sync-token"), std::string::npos);
  EXPECT_NE(discovery::collection_token_body().find("<d:sync-token/>"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::caldav::client
