// The CalDAV and CardDAV connection ladders and listings against a scripted server on simulated time: the order
// of the candidates, a 401 that does not stop the ladder but marks its final error, the DNS step, a rung that
// hangs past the 120 s step limit (whatever the request limit), the home set, and the listing's matching of
// properties to found collections.
#include <gtest/gtest.h>

#include <algorithm>

#include <asio/io_context.hpp>

#include <map>

#include "../gmail/sim_clock.h"
#include "../platform/temp_dir.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/known_homes.h"
#include "caldav/client/unauthorized.h"

namespace brimlet::caldav::client {
namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;

constexpr const char* kPrincipalOk =
    R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal><d:href>/alice/</d:href></d:current-user-principal></d:prop></d:propstat></d:response></d:multistatus>)";

struct Route {
  int status = 207;
  std::string body;
  std::chrono::seconds hang{0};
};

class Ladder : public ::testing::Test {
 protected:
  Ladder() {
    // The homes an earlier test found stay known in the process: each test starts as a fresh one does.
    testing::forget_all_homes();
    auto connection = std::make_shared<DavConnection>();
    connection->clock = &clock;
    connection->send = [this](Request request) { return serve(std::move(request)); };
    auto t = std::make_shared<DavTransport>();
    t->requests = connection;
    t->discovery = [connection] { return connection; };
    t->clock = &clock;
    t->context_url = [this](std::string service, std::string host, std::string) -> asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
      dns_asked.push_back(service + " " + host);
      co_return dns_answer;
    };
    transport = t;
  }

  asio::awaitable<std::expected<Response, TransportError>> serve(Request request) {
    const std::string key = request.method + " " + request.url;
    seen.push_back(key);
    bodies.push_back(request.body.value_or(""));
    auto found = routes.find(key);
    Route route = found != routes.end() ? found->second : Route{404, ""};
    if (!refuse_body_with.empty() && request.body && request.body->find(refuse_body_with) != std::string::npos)
      route = Route{refusal_status, ""};
    if (route.hang > 0s) co_await clock.sleep_for(route.hang);
    co_return Response::canned(route.status, {}, route.body);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return clock.run(io, std::move(task));
  }

  std::expected<DavCalDavClient, errors::DavFailure> caldav(std::string base) {
    return run(DavCalDavClient::connect(std::move(base), "alice@example.com", BasicAuth{"pw"}, transport));
  }
  void let_pass(std::chrono::seconds span) {
    run([this, span]() -> asio::awaitable<int> {
      co_await clock.sleep_for(span);
      co_return 0;
    }());
  }

  asio::io_context io;
  gmail::testing::SimClock clock;
  std::shared_ptr<const DavTransport> transport;
  std::map<std::string, Route> routes;
  std::vector<std::string> seen;
  std::vector<std::string> bodies;
  // A CardDAV client whose entry point is the well-known address.
  std::expected<DavCardDavClient, errors::DavFailure> card_client() {
    routes["PROPFIND https://dav.example.com/dav/addressbooks"] = {404, ""};
    routes["PROPFIND https://dav.example.com/.well-known/carddav"] = {207, kPrincipalOk};
    return run(DavCardDavClient::connect("https://dav.example.com/dav/", "alice@example.com", BasicAuth{"pw"}, transport));
  }
  // A request whose body holds this text is refused with `refusal_status`.
  std::string refuse_body_with;
  int refusal_status = 403;
  std::vector<std::string> dns_asked;
  std::expected<std::optional<std::string>, std::string> dns_answer{std::nullopt};
};

TEST_F(Ladder, CandidatesInOrderAndA401DoesNotStopTheLadder) {
  routes["PROPFIND https://dav.example.com/dav/calendars"] = {401, ""};
  routes["PROPFIND https://dav.example.com/.well-known/caldav"] = {207, kPrincipalOk};
  auto client = caldav("https://dav.example.com//");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->bound_url(), "https://dav.example.com/.well-known/caldav");
  EXPECT_EQ(client->base_url(), "https://dav.example.com//");
  EXPECT_EQ(seen, (std::vector<std::string>{"PROPFIND https://dav.example.com/dav/calendars",
                                            "PROPFIND https://dav.example.com/.well-known/caldav"}));
  EXPECT_TRUE(dns_asked.empty());
}

TEST_F(Ladder, ExhaustedLadderAndTheDnsStep) {
  for (auto url : {"https://dav.example.com/dav/calendars", "https://dav.example.com/.well-known/caldav",
                   "https://dav.example.com/"})
    routes[std::string("PROPFIND ") + url] = {401, ""};

  // Nothing found by DNS: a client on the base URL, without error.
  auto none = caldav("https://dav.example.com/");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->bound_url(), "https://dav.example.com/");
  EXPECT_EQ(dns_asked, (std::vector<std::string>{"_caldavs._tcp dav.example.com"}));

  // DNS failed: the error carries the 401 marker, so the caller reloads the credentials.
  dns_answer = std::unexpected(std::string("servfail"));
  auto failed = caldav("https://dav.example.com/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "error.network.caldav_connect_failed: servfail (https://dav.example.com/) [HTTP 후보 401 Unauthorized — 전 후보 소진]");
  EXPECT_EQ(failed.error().status, 401);

  // A scheme without a DAV service fails without asking DNS; no 401 was met on its rungs.
  dns_asked.clear();
  auto ftp = caldav("ftp://dav.example.com/");
  ASSERT_FALSE(ftp);
  EXPECT_TRUE(ftp.error().text.starts_with("error.network.caldav_connect_failed: ")) << ftp.error();
  EXPECT_TRUE(ftp.error().text.ends_with("(ftp://dav.example.com/)")) << ftp.error();
  EXPECT_EQ(ftp.error().status, 0);
  EXPECT_TRUE(dns_asked.empty());

  dns_answer = std::optional<std::string>("https://dav.example.com:8443/.well-known/caldav");
  auto secure = caldav("caldavs://dav.example.com/");
  ASSERT_TRUE(secure) << secure.error();
  EXPECT_EQ(secure->bound_url(), "https://dav.example.com:8443/.well-known/caldav");
}

TEST_F(Ladder, AHangingRungEndsAfter120SimulatedSeconds) {
  routes["PROPFIND https://dav.example.com/dav/calendars"] = {207, kPrincipalOk, 500s};
  routes["PROPFIND https://dav.example.com/.well-known/caldav"] = {207, kPrincipalOk};
  const auto started = clock.now();
  auto client = caldav("https://dav.example.com");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->bound_url(), "https://dav.example.com/.well-known/caldav");
  EXPECT_EQ(clock.now() - started, 120s);
}

// A discovery step keeps its own 120 s whatever the request limit says (BRIMLET_DAV_REQUEST_LIMIT_MS bounds the
// requests the program builds itself): a rung that hangs and a home that never answers its listing end at 120 s.
TEST_F(Ladder, DiscoveryStepsKeepTheirOwnLimitWhateverTheRequestLimit) {
  for (const std::optional<std::string>& limit_ms : {std::optional<std::string>(), std::optional<std::string>("4000")}) {
    SCOPED_TRACE(limit_ms.value_or("unset"));
    brimlet::testing::ScopedEnv limit("BRIMLET_DAV_REQUEST_LIMIT_MS", limit_ms);
    testing::forget_all_homes();
    routes.clear();
    routes["PROPFIND https://dav.example.com/dav/calendars"] = {207, kPrincipalOk, 500s};
    routes["PROPFIND https://dav.example.com/.well-known/caldav"] = {207, kPrincipalOk};
    routes["PROPFIND https://dav.example.com/alice/"] = {
        207, R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/alice/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>/cal/home/</d:href></c:calendar-home-set></d:prop></d:propstat></d:response></d:multistatus>)"};
    routes["PROPFIND https://dav.example.com/cal/home/"] = {207, R"(<d:multistatus xmlns:d="DAV:"/>)", 500s};
    auto started = clock.now();
    auto client = caldav("https://dav.example.com");
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->bound_url(), "https://dav.example.com/.well-known/caldav");
    EXPECT_EQ(clock.now() - started, 120s) << "the hanging rung";
    started = clock.now();
    auto listed = run(client->discover_calendars_with_listing());
    ASSERT_FALSE(listed);
    EXPECT_EQ(clock.now() - started, 120s) << "the silent home";
    EXPECT_EQ(listed.error().text, "error.network.dav_timeout: caldav find-calendars (120s)");
  }
}

TEST_F(Ladder, HomeSetAndListing) {
  routes["PROPFIND https://dav.example.com/dav/calendars"] = {207, kPrincipalOk};
  routes["PROPFIND https://dav.example.com/alice/"] = {
      207, R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/alice/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>https://other.example.net/cal/home/?x=1</d:href></c:calendar-home-set></d:prop></d:propstat></d:response></d:multistatus>)"};
  auto client = caldav("https://dav.example.com");
  ASSERT_TRUE(client) << client.error();
  auto home = run(client->find_home_set());
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, "/cal/home/");

  // The listing: one collection with properties, one the property answer missed (its href differs by a "/").
  // The request goes to the home on the base origin, never to the host the home-set URL named.
  routes["PROPFIND https://dav.example.com/cal/home/"] = {
      207, R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:ic="http://apple.com/ns/ical/"><d:response><d:href>/cal/home/work/</d:href><d:propstat><d:prop><d:displayname>Work</d:displayname><ic:calendar-color>#112233FF</ic:calendar-color><d:resourcetype><d:collection/><c:calendar/></d:resourcetype><c:supported-calendar-component-set><c:comp name="VEVENT"/></c:supported-calendar-component-set><d:current-user-privilege-set><d:privilege><d:write-content/></d:privilege></d:current-user-privilege-set><d:getetag>"w1"</d:getetag></d:prop></d:propstat></d:response><d:response><d:href>/cal/home/other/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop></d:propstat></d:response><d:response><d:href>/cal/home/book/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>)"};
  seen.clear();
  auto listing = run(client->discover_calendars_with_listing());
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->calendars.size(), 2u);
  // One listing of the home answers the calendars, their properties and ETags: no second request for them.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PROPFIND https://dav.example.com/cal/home/"), 1);
  const auto& work = listing->calendars[0];
  EXPECT_EQ(work.etag, "\"w1\"");
  EXPECT_EQ(work.name, "Work");
  EXPECT_EQ(work.color, "#112233");
  EXPECT_EQ(work.calendar_type, "event");
  EXPECT_EQ(work.read_only, false);
  EXPECT_TRUE(work.props_known);
  EXPECT_TRUE(listing->props_complete);
  for (const auto& s : seen) EXPECT_EQ(s.find("other.example.net"), std::string::npos) << s;
  // The home's own answer is not among them: what the listing leaves out cannot be taken as gone.
  EXPECT_FALSE(listing->homes_answered);
  // A home that answers for itself and lists nothing holds no calendar.
  routes["PROPFIND https://dav.example.com/cal/home/"] = {
      207, R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>https://dav.example.com/cal/home</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>)"};
  auto answered = run(client->discover_calendars_with_listing());
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(answered->calendars.empty());
  EXPECT_TRUE(answered->homes_answered);

  // An empty home set, a day later: the homes found above serve no longer.
  let_pass(24h);
  routes["PROPFIND https://dav.example.com/alice/"] = {207, R"(<d:multistatus xmlns:d="DAV:"/>)"};
  auto empty = run(client->find_home_set());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "error.network.response_parse_failed: no home URL in calendar-home-set");
  auto nothing = run(client->discover_calendars_with_listing());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->calendars.empty());
  EXPECT_FALSE(nothing->props_complete);
}

// A refusal at any step of the discovery or of a collection's listing ends it with the status the server answered
// (a 401 among them, which the pass answers by reloading the credentials), whatever the answer's body says.
TEST_F(Ladder, EachStepsRefusalEndsWithItsStatus) {
  const std::string principal = "PROPFIND https://dav.example.com/alice/";
  const std::string home = "PROPFIND https://dav.example.com/cal/home/";
  const std::string collection = "https://dav.example.com/cal/home/work/";
  routes["PROPFIND https://dav.example.com/dav/calendars"] = {207, kPrincipalOk};
  routes[principal] = {
      207, R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/alice/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>/cal/home/</d:href></c:calendar-home-set></d:prop></d:propstat></d:response></d:multistatus>)"};
  auto client = caldav("https://dav.example.com");
  ASSERT_TRUE(client) << client.error();
  const auto kept = routes;
  struct Case {
    std::vector<std::string> refused;
    int status;
  } cases[] = {{{principal}, 401}, {{home}, 401}, {{home}, 403}, {{home}, 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused.front() + " " + std::to_string(c.status));
    routes = kept;
    for (const auto& r : c.refused) routes[r] = {c.status, "412 Precondition Failed"};
    auto listed = run(client->discover_calendars_with_listing());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().status, c.status) << listed.error();
  }
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    for (const char* method : {"REPORT ", "PROPFIND "}) routes[method + collection] = {status, "401 Unauthorized"};
    auto members = run(client->list_members("/cal/home/work/", std::nullopt));
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().status, status) << members.error();
    auto read = run(client->multiget("/cal/home/work/", {"/cal/home/work/a.ics"}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, status) << read.error();
  }
}

// A pass after the first asks only the homes: no entry point, principal or home set while the homes found last time
// answer. The entry point that connects names the principal the homes are asked of: it is not asked twice. A refused listing asks everything again at once (and the next pass too, if that also fails); after a day
// the ladder runs again whatever the homes answer.
TEST_F(Ladder, KnownHomesAreListedAloneUntilTheyFailOrADayHasPassed) {
  const std::string home = "PROPFIND https://dav.example.com/cal/home/";
  const std::string entry = "PROPFIND https://dav.example.com/dav/calendars";
  const std::string principal = "PROPFIND https://dav.example.com/alice/";
  routes[entry] = {207, kPrincipalOk};
  routes[principal] = {
      207, R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/alice/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>/cal/home/</d:href></c:calendar-home-set></d:prop></d:propstat></d:response></d:multistatus>)"};
  const Route listing{207, R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>/cal/home/work/</d:href><d:propstat><d:prop><d:displayname>Work</d:displayname><d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>)"};
  routes[home] = listing;
  const auto pass = [&] {
    seen.clear();
    auto client = caldav("https://dav.example.com");
    if (!client) return std::expected<std::size_t, std::string>(std::unexpected(client.error().text));
    auto listed = run(client->discover_calendars_with_listing());
    if (!listed) return std::expected<std::size_t, std::string>(std::unexpected(listed.error().text));
    return std::expected<std::size_t, std::string>(listed->calendars.size());
  };
  ASSERT_EQ(pass(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{entry, principal, home}));
  ASSERT_EQ(pass(), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{home});

  routes[home] = {500, ""};
  EXPECT_FALSE(pass());
  EXPECT_EQ(seen, (std::vector<std::string>{home, entry, principal, home}));
  routes[home] = listing;
  ASSERT_EQ(pass(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{entry, principal, home}));
  ASSERT_EQ(pass(), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{home});

  let_pass(24h);
  ASSERT_EQ(pass(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{entry, principal, home}));

  // The address books of the same account are found and kept on their own.
  routes["PROPFIND https://dav.example.com/dav/addressbooks"] = {207, kPrincipalOk};
  seen.clear();
  auto books =
      run(DavCardDavClient::connect("https://dav.example.com", "alice@example.com", BasicAuth{"pw"}, transport));
  ASSERT_TRUE(books) << books.error();
  EXPECT_EQ(seen, std::vector<std::string>{"PROPFIND https://dav.example.com/dav/addressbooks"});
}

TEST_F(Ladder, CardDavWalksItsOwnPathsAndListsBooks) {
  routes["PROPFIND https://dav.example.com/dav/addressbooks"] = {404, ""};
  routes["PROPFIND https://dav.example.com/.well-known/carddav"] = {207, kPrincipalOk};
  routes["PROPFIND https://dav.example.com/alice/"] = {
      207, R"(<d:multistatus xmlns:d="DAV:" xmlns:k="urn:ietf:params:xml:ns:carddav"><d:response><d:href>/alice/</d:href><d:propstat><d:prop><k:addressbook-home-set><d:href>/alice/</d:href></k:addressbook-home-set></d:prop></d:propstat></d:response></d:multistatus>)"};
  auto client = run(DavCardDavClient::connect("https://dav.example.com/dav/", "alice@example.com", BasicAuth{"pw"}, transport));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(seen[0], "PROPFIND https://dav.example.com/dav/dav/addressbooks");
  EXPECT_EQ(seen[1], "PROPFIND https://dav.example.com/dav/.well-known/carddav");
  EXPECT_EQ(seen[2], "PROPFIND https://dav.example.com/dav/");
}

// The books come from one Depth 1 listing of the home that asks their names and tags too: a server that works a
// collection's tag out from all its cards is asked for it once. A refused listing fails the discovery.
TEST_F(Ladder, CardDavListsTheBooksOfAHomeWithTheirNamesInOneRequest) {
  routes["PROPFIND https://dav.example.com/dav/addressbooks"] = {404, ""};
  routes["PROPFIND https://dav.example.com/.well-known/carddav"] = {207, kPrincipalOk};
  routes["PROPFIND https://dav.example.com/dav/"] = {207, kPrincipalOk};
  routes["PROPFIND https://dav.example.com/alice/"] = {
      207, R"(<d:multistatus xmlns:d="DAV:" xmlns:k="urn:ietf:params:xml:ns:carddav"><d:response><d:href>/alice/</d:href><d:propstat><d:prop><k:addressbook-home-set><d:href>/alice/books/</d:href></k:addressbook-home-set></d:prop></d:propstat></d:response></d:multistatus>)"};
  routes["PROPFIND https://dav.example.com/alice/books/"] = {
      207,
      R"(<d:multistatus xmlns:d="DAV:" xmlns:k="urn:ietf:params:xml:ns:carddav" xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:cs="http://calendarserver.org/ns/">)"
      R"(<d:response><d:href>/alice/books/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response>)"
      R"(<d:response><d:href>/alice/books/work/</d:href><d:propstat><d:prop><d:displayname>Work</d:displayname><d:resourcetype><d:collection/><k:addressbook/></d:resourcetype><cs:getctag>c1</cs:getctag><d:getetag>"t1"</d:getetag></d:prop></d:propstat></d:response>)"
      R"(<d:response><d:href>/alice/books/plain/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><k:addressbook/></d:resourcetype><d:getetag>"t2"</d:getetag></d:prop></d:propstat></d:response>)"
      R"(<d:response><d:href>/alice/books/cal/</d:href><d:propstat><d:prop><d:displayname>Cal</d:displayname><d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop></d:propstat></d:response>)"
      "</d:multistatus>"};
  auto client = run(DavCardDavClient::connect("https://dav.example.com/dav/", "alice@example.com", BasicAuth{"pw"}, transport));
  ASSERT_TRUE(client) << client.error();
  seen.clear();
  bodies.clear();
  auto books = run(client->discover_address_books());
  ASSERT_TRUE(books) << books.error();
  ASSERT_EQ(books->size(), 2u);
  EXPECT_EQ((*books)[0].href, "/alice/books/work/");
  EXPECT_EQ((*books)[0].displayname, "Work");
  EXPECT_EQ((*books)[0].etag, "\"t1\"");
  EXPECT_EQ((*books)[1].href, "/alice/books/plain/");
  EXPECT_FALSE((*books)[1].displayname);
  EXPECT_EQ((*books)[1].etag, "\"t2\"");
  std::vector<std::string> listings;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == "PROPFIND https://dav.example.com/alice/books/") listings.push_back(bodies[i]);
  }
  ASSERT_EQ(listings.size(), 1u) << ::testing::PrintToString(seen);
  for (const char* prop : {"displayname", "resourcetype", "getctag", "getetag"}) {
    EXPECT_NE(listings[0].find(prop), std::string::npos) << prop;
  }

  routes["PROPFIND https://dav.example.com/alice/books/"] = {500, "down"};
  auto refused = run(client->discover_address_books());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("error.network.request_failed: PROPFIND HTTP 500")) << refused.error();
  EXPECT_EQ(refused.error().status, 500);
}

TEST_F(Ladder, ReportErrorsAndCutBodies) {
  routes["PROPFIND https://dav.example.com/dav/calendars"] = {207, kPrincipalOk};
  auto client = caldav("https://dav.example.com");
  ASSERT_TRUE(client);
  routes["REPORT https://dav.example.com/cal/work/"] = {404, "nope"};
  auto missing = run(client->get_resources("/cal/work/", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (errors::DavFailure{404, "error.network.request_failed: REPORT HTTP 404 Not Found"}));
  routes["REPORT https://dav.example.com/cal/work/"] = {207, "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/a"};
  auto malformed = run(client->get_resources("/cal/work/", {}));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text.starts_with("error.network.response_parse_failed: ")) << malformed.error();
  EXPECT_EQ(malformed.error().status, 0);
}

// The second try of a book whose first answer was no readable XML: one REPORT of the plainest query, whose filter
// tests nothing instead of FN (a card without a name comes too), read past the control characters XML forbids; its
// failure's text is the caller's as it stands.
TEST_F(Ladder, TheSecondTryOfABookAsksWithAnEmptyFilterAndReadsPastForbiddenCharacters) {
  auto client = card_client();
  ASSERT_TRUE(client) << client.error();
  routes["REPORT https://dav.example.com/dav/ab/u1/"] = {
      207, std::string("<d:multistatus xmlns:d=\"DAV:\" xmlns:k=\"urn:ietf:params:xml:ns:carddav\"><d:response>"
                       "<d:href>/ab/u1/c1.vcf</d:href><d:propstat><d:prop><d:getetag>\"e1\"</d:getetag><k:address-data>"
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\nNOTE:a\x01" "b\x0b\r\nEND:VCARD\r\n</k:address-data>"
                       "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>")};
  bodies.clear();
  auto cards = run(fetch_carddav_resources_sanitized(*client, "/ab/u1/"));
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].href, "/ab/u1/c1.vcf");
  EXPECT_EQ((*cards)[0].etag, "\"e1\"");
  ASSERT_TRUE((*cards)[0].data);
  EXPECT_NE((*cards)[0].data->find("NOTE:ab\n"), std::string::npos) << *(*cards)[0].data;
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<card:addressbook-query xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\">\n"
            "  <d:prop><d:getetag/><card:address-data content-type=\"text/vcard\" version=\"4.0\"/></d:prop>\n"
            "  <card:filter test=\"anyof\"/>\n"
            "</card:addressbook-query>");

  routes["REPORT https://dav.example.com/dav/ab/u1/"] = {207, "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/a"};
  auto broken = run(fetch_carddav_resources_sanitized(*client, "/ab/u1/"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("error.network.response_parse_failed: ")) << broken.error();
}

// Cards are asked for as vCard 4.0 (a converting server would hand a 4.0 card as 3.0 otherwise); a server that
// refuses that form for the whole request is asked once more without one, and a refusal of anything else is not.
TEST_F(Ladder, CardsAreAskedForAsVersionFourAndAgainWithoutAFormWhenThatIsRefused) {
  auto client = card_client();
  ASSERT_TRUE(client) << client.error();
  routes["REPORT https://dav.example.com/dav/ab/u1/"] = {
      207, std::string("<d:multistatus xmlns:d=\"DAV:\" xmlns:k=\"urn:ietf:params:xml:ns:carddav\"><d:response>"
                       "<d:href>/ab/u1/c1.vcf</d:href><d:propstat><d:prop><d:getetag>\"e1\"</d:getetag><k:address-data>"
                       "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c1\r\nEND:VCARD\r\n</k:address-data>"
                       "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>")};
  const std::string versioned = R"(address-data content-type="text/vcard" version="4.0"/>)";
  struct Case {
    int refusal;  // 0: nothing refused
    std::size_t requests;
    bool read;
  } cases[] = {{0, 1, true}, {403, 2, true}, {415, 2, true}, {400, 2, true}, {404, 1, false}, {503, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    refuse_body_with = c.refusal == 0 ? "" : versioned;
    refusal_status = c.refusal;
    for (int op = 0; op < 2; ++op) {
      bodies.clear();
      bool read = false;
      std::string failure;
      if (op == 0) {
        auto cards = run(client->get_resources("/ab/u1/"));
        read = cards.has_value();
        if (!cards) failure = cards.error().text;
      } else {
        auto cards = run(client->multiget("/ab/u1/", {"/ab/u1/c1.vcf"}));
        read = cards.has_value();
        if (!cards) failure = cards.error().text;
      }
      EXPECT_EQ(read, c.read) << failure;
      ASSERT_EQ(bodies.size(), c.requests);
      EXPECT_NE(bodies[0].find(versioned), std::string::npos) << bodies[0];
      if (c.requests == 2) {
        EXPECT_EQ(bodies[1].find("version="), std::string::npos) << bodies[1];
        EXPECT_NE(bodies[1].find("address-data/>"), std::string::npos) << bodies[1];
      }
    }
  }
}


// A collection's version: its ETag or ctag from one Depth 0 PROPFIND; only a collection that tells neither is asked
// for its sync token, on its own (a server may build the collection's change history to tell it).
TEST_F(Ladder, ACollectionsTokenIsAskedOnlyWhenItTellsNoOtherVersion) {
  routes["PROPFIND https://dav.example.com/dav/calendars"] = {207, kPrincipalOk};
  auto client = caldav("https://dav.example.com");
  ASSERT_TRUE(client) << client.error();
  const auto answer = [](const char* href, const char* versions) {
    return std::string(R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:cs="http://calendarserver.org/ns/"><d:response><d:href>)") +
           href + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>" +
           versions + "</d:prop></d:propstat></d:response></d:multistatus>";
  };
  routes["PROPFIND https://dav.example.com/cal/ctagged/"] = {207, answer("/cal/ctagged/", "<cs:getctag>c7</cs:getctag>")};
  routes["PROPFIND https://dav.example.com/cal/bare/"] = {207, answer("/cal/bare/", "")};
  seen.clear();
  bodies.clear();
  auto ctagged = run(client->collection_version("/cal/ctagged/"));
  ASSERT_TRUE(ctagged) << ctagged.error();
  EXPECT_EQ(*ctagged, "c7");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(bodies[0].find("sync-token"), std::string::npos);
  auto bare = run(client->collection_version("/cal/bare/"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, std::nullopt);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(bodies[2].find("<d:sync-token/>"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::caldav::client
