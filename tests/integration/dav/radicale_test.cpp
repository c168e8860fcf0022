// The DAV client against a real server (the peers' Radicale over HTTPS): the connection ladder, the calendar
// home, the calendar and address-book listings, conditional writes with their precondition failures, MOVE and
// PROPPATCH, resources read back by REPORT with the ETags a HEAD reports, and events written by the program read back
// from the server's copy as the same records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <fmt/core.h>

#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/unauthorized.h"
#include "caldav/ical/alarms.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/resource_edits.h"
#include "caldav/ical/vevent_writer.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/peers.h"

namespace brimlet::caldav::client {
namespace {

constexpr const char* kUser = "alice@example.test";
// The server writes the user's path segment percent-encoded in every href it gives.
constexpr const char* kUserPath = "/alice%40example.test/";
constexpr const char* kIcs = "text/calendar; charset=utf-8";

// The timestamps are fixed, so the same uid and summary give the same bytes, which the repeated
// create in ConditionalWrites depends on. The summary is inserted unescaped: it must hold no
// comma, semicolon, backslash or line break, which iCalendar text has to escape.
std::string event_text(std::string_view uid, std::string_view summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Desktop//EN\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250110T090000Z\r\nDTEND:20250110T100000Z\r\nSUMMARY:" +
         std::string(summary) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class Radicale : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. Without the peers folder or with an empty dav.env it
  // returns early and leaves base null, which is what SetUp reads as "no server" and skips on.
  static void SetUpTestSuite() {
    const char* dir = std::getenv("BRIMLET_PEERS_DIR");
    if (dir == nullptr) return;
    env = new std::map<std::string, std::string>(brimlet::testing::read_env_file(std::string(dir) + "/dav.env"));
    if (env->empty()) return;
    // The shared clients and the discovery service trust the peers' own certificate through the environment.
    setenv("SSL_CERT_FILE", env->at("TLS_CA").c_str(), 1);
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    base = new std::string(env->at("DAV_URL"));
    // The account's collections: a calendar of events only, one of every kind, and an address book.
    mkcol("MKCALENDAR", "/" + std::string(kUser) + "/event/",
          R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:ic="http://apple.com/ns/ical/"><d:set><d:prop><d:displayname>event</d:displayname><ic:calendar-color>#FF8800CC</ic:calendar-color><c:supported-calendar-component-set><c:comp name="VEVENT"/></c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>)");
    mkcol("MKCALENDAR", "/" + std::string(kUser) + "/mixed/",
          R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:displayname>mixed</d:displayname></d:prop></d:set></c:mkcalendar>)");
    // An address book has no creation method of its own like MKCALENDAR: it is an extended MKCOL
    // that names both resource types.
    mkcol("MKCOL", "/" + std::string(kUser) + "/contacts/",
          R"(<d:mkcol xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>Contacts</d:displayname></d:prop></d:set></d:mkcol>)");
  }

  // Sends a hand-built request over the shared client, since the collections must exist before any
  // test. The answer is reduced to one string, a status such as "201" or the error text, so that a
  // failure prints its own cause.
  static void mkcol(std::string method, std::string path, std::string body) {
    const auto connection = http_client();
    platform::http::Request request;
    request.method = std::move(method);
    request.url = *base + path;
    request.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
    request.body = std::move(body);
    request = apply_auth(std::move(request), kUser, BasicAuth{"alicepw"});
    // The connection and the request are parameters, not captures: a coroutine keeps its
    // parameters in its own frame, while captures live only as long as the lambda object.
    auto answer = rt::block_on(rt::process_executor(), [](std::shared_ptr<const DavConnection> c, platform::http::Request r) -> asio::awaitable<std::string> {
      if (c->setup_error) co_return *c->setup_error;
      auto sent = co_await c->send(std::move(r));
      co_return sent ? std::to_string(sent->status()) : sent.error().text;
    }(connection, std::move(request)));
    // 409 and 405: the collection is there from an earlier run on the same server.
    ASSERT_TRUE(answer == "201" || answer == "409" || answer == "405") << path << " " << answer;
  }

  void SetUp() override {
    if (base == nullptr) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
  }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }

  static DavCalDavClient connect() {
    auto client = run(DavCalDavClient::connect(*base, kUser, BasicAuth{"alicepw"}));
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
  }
  static std::string url(std::string_view calendar, std::string_view name) {
    return *base + "/" + kUser + "/" + std::string(calendar) + "/" + std::string(name);
  }

  static inline std::map<std::string, std::string>* env = nullptr;
  static inline std::string* base = nullptr;
  SimpleWebDav dav{kUser, BasicAuth{"alicepw"}};
};

TEST_F(Radicale, ConnectsOnTheWellKnownRungAndListsCalendars) {
  auto client = connect();
  EXPECT_EQ(client.bound_url(), *base + "/.well-known/caldav");
  auto home = run(client.find_home_set());
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, kUserPath);

  auto listing = run(client.discover_calendars_with_listing());
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->props_complete);
  std::map<std::string, DavCollection> by_name;
  for (const auto& c : listing->calendars) by_name[c.name] = c;
  ASSERT_TRUE(by_name.contains("event"));
  ASSERT_TRUE(by_name.contains("mixed"));
  // The address book lies in the same home, so a listing that did not check the resource type
  // would show it here.
  EXPECT_FALSE(by_name.contains("Contacts"));
  EXPECT_EQ(by_name["event"].calendar_type, "event");
  // The calendar was made with #FF8800CC; the last two digits, the alpha, are dropped.
  EXPECT_EQ(by_name["event"].color, "#FF8800");
  EXPECT_EQ(by_name["mixed"].calendar_type, "mixed");
  // Only the calendars this test set up: others of the suite create and rename their own beside it.
  for (const char* name : {"event", "mixed"}) {
    SCOPED_TRACE(name);
    const auto& c = by_name[name];
    EXPECT_TRUE(c.props_known);
    EXPECT_EQ(c.read_only, false);
    EXPECT_EQ(c.owner_email, kUser);
  }
}

TEST_F(Radicale, CardDavListsTheAddressBook) {
  auto client = run(DavCardDavClient::connect(*base, kUser, BasicAuth{"alicepw"}));
  ASSERT_TRUE(client) << client.error();
  auto books = run(client->discover_address_books());
  ASSERT_TRUE(books) << books.error();
  ASSERT_EQ(books->size(), 1u);
  EXPECT_EQ((*books)[0].name, "Contacts");
  EXPECT_EQ((*books)[0].href, std::string(kUserPath) + "contacts/");
}

TEST_F(Radicale, AWrongPasswordIsRecognisedAsUnauthorized) {
  auto client = run(DavCalDavClient::connect(*base, kUser, BasicAuth{"wrong"}));
  // Every rung answers 401 and DNS finds nothing for 127.0.0.1: a client is returned and its next step fails.
  ASSERT_TRUE(client) << client.error();
  auto home = run(client->find_home_set());
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().status, 401) << home.error();
}

TEST_F(Radicale, ConditionalWrites) {
  const auto ev = url("event", "writes-1.ics");
  auto created = run(dav.put_create(ev, event_text("writes-1", "Standup"), kIcs));
  ASSERT_TRUE(created) << created.error();
  // Two layers: the outer one says whether the write worked, the inner one whether an ETag came
  // with it. Hence **created below for the ETag itself.
  ASSERT_TRUE(created->has_value());

  // Again with another text: the copy there is not this create's, and nothing is written over it. With the same
  // text (a create whose answer was lost, sent again) the server's copy is this write.
  auto other = run(dav.put_create(ev, event_text("writes-1", "Standup moved"), kIcs));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status, 412) << other.error();
  auto repeated = run(dav.put_create(ev, event_text("writes-1", "Standup"), kIcs));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, *created);
  // The update names the first ETag as the version it replaces and gets a new one. From here on
  // **created is stale, and the refused writes below use it for that.
  auto again = run(dav.put_update(ev, event_text("writes-1", "Standup moved"), kIcs, **created));
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->has_value());
  EXPECT_NE(**again, **created);

  auto strict = run(dav.put_create_strict(ev, event_text("writes-1", "x"), kIcs));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(),
            caldav::errors::DavFailure(412, "error.network.request_failed: PUT 412 Precondition Failed (resource already exists)"));

  auto stale = run(dav.put_update(ev, event_text("writes-1", "lost"), kIcs, **created));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(),
            caldav::errors::DavFailure(
                412, "error.network.request_failed: PUT 412 Precondition Failed (etag mismatch, If-Match=" + **created + ")"));
  auto stale_delete = run(dav.delete_with_etag(ev, **created));
  ASSERT_FALSE(stale_delete);
  EXPECT_EQ(stale_delete.error(),
            caldav::errors::DavFailure(
                412, "error.network.request_failed: DELETE 412 Precondition Failed (etag mismatch, If-Match=" + **created + ")"));

  // The HEAD gives the ETag of the last accepted update, so neither the refused writes nor the
  // refused delete touched the resource.
  auto head = run(dav.head_etag(ev));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, *again);

  auto moved = run(dav.move_resource(ev, url("mixed", "writes-1.ics")));
  ASSERT_EQ(moved.kind, MoveAnswer::Kind::moved) << moved.error;
  EXPECT_TRUE(moved.etag.has_value());
  // Nothing is left at the old address after the move, and a forced delete of a missing resource
  // still counts as success.
  auto gone = run(dav.delete_force(ev));
  EXPECT_TRUE(gone) << gone.error();

  auto got = run(dav.get_with_etag(url("mixed", "writes-1.ics")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(got->body.find("SUMMARY:Standup moved"), std::string::npos);
}

TEST_F(Radicale, RenamedCalendarShowsInTheNextListing) {
  // A calendar of its own: the tests of this suite may run side by side against the one server.
  const std::string path = "/" + std::string(kUser) + "/rename-me/";
  mkcol("MKCALENDAR", path,
        R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:displayname>before</d:displayname></d:prop></d:set></c:mkcalendar>)");
  // The ampersand tests both directions: the body has to escape it for XML and the listing has to
  // turn it back.
  auto renamed = run(dav.proppatch(*base + path, build_proppatch_set_body("DAV:", "displayname", "Mixed & more")));
  ASSERT_TRUE(renamed) << renamed.error();
  auto client = connect();
  auto calendars = run(client.discover_calendars());
  ASSERT_TRUE(calendars) << calendars.error();
  bool seen = false;
  for (const auto& c : *calendars) seen = seen || c.name == "Mixed & more";
  EXPECT_TRUE(seen);
}

TEST_F(Radicale, ResourcesReadBackByReportCarryTheHeadsEtags) {
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 20; ++i) {
    const auto name = "report-" + std::to_string(i) + ".ics";
    const auto text = event_text("report-" + std::to_string(i), "회의 " + std::to_string(i));
    auto created = run(dav.put_create(url("event", name), text, kIcs));
    ASSERT_TRUE(created) << created.error();
    // Keyed by the href the server will give, for example
    // /alice%40example.test/event/report-3.ics, so that REPORT results can be looked up directly.
    texts[std::string(kUserPath) + "event/" + name] = text;
  }
  auto client = connect();
  auto resources = run(client.get_resources("/" + std::string(kUser) + "/event/", {"VEVENT"}));
  ASSERT_TRUE(resources) << resources.error();
  std::size_t matched = 0;
  for (const auto& r : *resources) {
    const auto expected = texts.find(r.href);
    // The calendar may hold other tests' events; they are passed over, and the count after the
    // loop proves that none of ours is missing.
    if (expected == texts.end()) continue;
    ++matched;
    ASSERT_TRUE(r.data.has_value());
    const auto summary = expected->second.substr(expected->second.find("SUMMARY:"));
    EXPECT_NE(r.data->find(summary.substr(0, summary.find('\r'))), std::string::npos) << r.href;
    auto head = run(dav.head_etag(*base + r.href));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(r.etag, *head) << r.href;
  }
  EXPECT_EQ(matched, texts.size());
}

// Events as the program writes them (Korean titles, zones, attendees, reminders, series with an exception, all-day
// events) stored on the server and read back by REPORT: the server's copy reads as the same records and alarms.
TEST_F(Radicale, GeneratedEventsComeBackFieldForField) {
  using namespace brimlet::caldav::ical;
  const char* zones[] = {"Asia/Seoul", "Europe/Berlin", "America/Los_Angeles"};
  std::map<std::string, std::string> texts;
  // The remainders of i mix the features so that the 200 events cover many combinations: i = 1 is
  // a Berlin event on 2 March with a weekly series, i = 3 is in UTC, i = 10 is all day.
  for (int i = 0; i < 200; ++i) {
    EventFields e;
    e.uid = "roundtrip-" + std::to_string(i);
    // Comma and semicolon here, and the line break in the description, have to be escaped by the
    // writer and restored by the reader.
    e.summary = "\xED\x9A\x8C\xEC\x9D\x98 " + std::to_string(i) + ", part; two";
    // The tail of 0 to 89 letters moves the end of the line, so that folding at 75 octets falls at
    // different places.
    e.description = "Line one\nline two " + std::string(static_cast<std::size_t>(i % 90), 'x');
    e.location = "\xED\x9A\x8C\xEC\x9D\x98\xEC\x8B\xA4 " + std::to_string(i % 7);
    const int day = 1 + i % 27;
    e.all_day = i % 10 == 0;
    e.dtstart = e.all_day ? fmt::format("2025-03-{:02}", day) : fmt::format("2025-03-{:02}T09:30:00", day);
    // An all-day end is exclusive: an event on 2025-03-11 ends on 2025-03-12. With day at most 27,
    // day + 1 stays within March.
    e.dtend = e.all_day ? fmt::format("2025-03-{:02}", day + 1) : fmt::format("2025-03-{:02}T10:45:00", day);
    if (!e.all_day && i % 4 != 3) e.time_zone = zones[i % 3];
    // This holds only for odd i, while all-day events have an i divisible by 10, so the Z is never
    // put on a bare date.
    if (i % 4 == 3) {
      e.dtstart += "Z";
      *e.dtend += "Z";
    }
    e.sequence = i % 3;
    e.alarms = std::vector<std::int64_t>{-900, -86400};
    // The first attendee has every field filled and a comma in the name, which must be quoted in a
    // parameter; the second leaves most of them empty.
    e.attendees = std::vector<ParsedAttendee>{
        {"kim@example.test", "\xEA\xB9\x80, \xEC\xB2\xA0\xEC\x88\x98", "REQ-PARTICIPANT", "ACCEPTED", "INDIVIDUAL", true},
        {"lee@example.test", {}, {}, "NEEDS-ACTION", {}, false}};
    e.organizer = CalendarAddress{"boss@example.test", "Boss"};
    std::string text;
    if (i % 5 == 1) {
      e.rrule = "FREQ=WEEKLY;COUNT=5";
      // The exception starts as a copy of the series but gives up the rule, as it stands for a
      // single occurrence; it has another title and start, no end, and one alarm of its own, which
      // must not be mixed with the two of the series.
      EventFields moved = e;
      moved.rrule.reset();
      moved.summary += " (moved)";
      moved.dtstart = e.all_day ? e.dtstart : fmt::format("2025-03-{:02}T11:00:00", day + 7);
      moved.dtend.reset();
      moved.alarms = std::vector<std::int64_t>{-300};
      // The occurrence is named by its original start, not the moved one: for i = 1 the series
      // starts on 2025-03-02T09:30:00, so the second occurrence is 2025-03-09T09:30:00, while the
      // exception itself starts at 11:00.
      const auto occurrence = e.all_day ? fmt::format("2025-03-{:02}", day + 7) : fmt::format("2025-03-{:02}T09:30:00", day + 7);
      // CalDAV keeps all components with one UID in one resource, so the series and its exception
      // are joined into a single calendar text.
      text = merge_vcalendar_vevents({to_ical_vevent_with_attachments(e), to_ical_vevent_exception(moved, occurrence, e.time_zone)});
    } else {
      text = to_ical_vevent_with_attachments(e);
    }
    ASSERT_FALSE(text.empty());
    const auto name = "roundtrip-" + std::to_string(i) + ".ics";
    auto created = run(dav.put_create(url("mixed", name), text, kIcs));
    ASSERT_TRUE(created) << created.error() << "\n" << text;
    texts[std::string(kUserPath) + "mixed/" + name] = text;
  }
  auto client = connect();
  auto resources = run(client.get_resources("/" + std::string(kUser) + "/mixed/", {"VEVENT"}));
  ASSERT_TRUE(resources) << resources.error();
  // Keyed by uid and recurrence id, with an empty id for the series itself, so the order of events
  // in a resource does not matter. The key is copied before emplace moves the event, since
  // std::move by itself moves nothing.
  const auto by_key = [](std::vector<ParsedEvent> events) {
    std::map<std::pair<std::string, std::string>, ParsedEvent> out;
    for (auto& e : events) out.emplace(std::pair{e.uid, e.recurrence_id.value_or("")}, std::move(e));
    return out;
  };
  std::size_t matched = 0;
  for (const auto& r : *resources) {
    const auto ours = texts.find(r.href);
    if (ours == texts.end()) continue;
    ++matched;
    ASSERT_TRUE(r.data.has_value());
    // Both texts go through the same reader, so differences in folding or order of properties
    // disappear and only a changed meaning fails.
    const auto sent = by_key(parse_calendar_resource(ours->second));
    const auto stored = by_key(parse_calendar_resource(*r.data));
    ASSERT_EQ(stored.size(), sent.size()) << *r.data;
    for (const auto& [key, event] : sent) {
      const auto it = stored.find(key);
      ASSERT_NE(it, stored.end()) << key.first << " " << key.second;
      EXPECT_EQ(it->second, event) << key.first << "\n" << *r.data;
      // No id asks for the alarms of the series or single event; an id asks for those of that
      // exception. For i = 1 that is -900 and -86400 against -300.
      const std::optional<std::string> rid = key.second.empty() ? std::nullopt : std::optional<std::string>(key.second);
      EXPECT_EQ(extract_alarm_seconds(*r.data, rid), extract_alarm_seconds(ours->second, rid)) << key.first;
    }
    auto head = run(dav.head_etag(*base + r.href));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(r.etag, *head) << r.href;
  }
  EXPECT_EQ(matched, texts.size());
}

}  // namespace
}  // namespace brimlet::caldav::client
