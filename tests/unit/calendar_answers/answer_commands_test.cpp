// The answers and the sharing commands over a real encrypted database and a scripted DAV server that keeps
// resources under ETags (If-Match and If-None-Match honoured, 412 otherwise), can be stopped or muted, and
// records every request: an answer reaches the server before any row changes, another client's edit survives a
// 412, refusals send nothing, a mute server costs the 20 s limit on simulated time; sharing bodies, statuses and
// events; notifications read, withdrawn ones deleted, foreign hrefs kept on the account's origin.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>

#include "../gmail/sim_clock.h"
#include "account/credential.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/ical/event_reader.h"
#include "caldav/push_queue.h"
#include "calendar/invitations/invitee_list.h"
#include "calendar/invitations/notification_fetch.h"
#include "calendar/invitations/share_send.h"
#include "calendar/google_rsvp/respond_event.h"
#include "calendar/sync/pass.h"
#include "calendar/self_cn.h"
#include "commands/calendar/answer_by_uid.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/attendee_response.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::calendar {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using Answer = std::expected<Response, TransportError>;
using caldav::ical::PartstatValue;
// The test account's config row names this host, and resources and canned answers in ScriptedDav
// are keyed by this origin plus a path, so a request that goes to any other origin finds nothing
// there.
constexpr const char* kBase = "https://dav.x.test";
// Event rows hold this path without the origin, while ScriptedDav knows the same resource as kBase
// + kHref.
constexpr const char* kHref = "/calendars/alice/work/series-1.ics";

// Names are compared byte for byte, so the tests also pin the case the client writes them in. The
// first match wins, and a header that was not sent gives nullopt rather than an empty string.
std::optional<std::string> header_of(const Request& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

// A DAV server in memory: resources by URL, each with its ETag.
struct ScriptedDav {
  // The ETag keeps its double quotes, as it goes over the wire, so it can be compared directly
  // with an If-Match value.
  struct Resource {
    std::string etag, body;
  };
  std::map<std::string, Resource> resources;
  // Status and body. Such an answer goes before anything in `resources`, carries no headers, and
  // stays in place until a test overwrites it.
  std::map<std::string, std::pair<int, std::string>> canned;  // "METHOD url" answered so
  // Filled before any other check in send(), so a request that was refused, never answered or met
  // a 412 counts too. An empty list therefore proves that nothing was sent.
  std::vector<Request> requests;
  // Runs once, inside the next PUT and ahead of its conditions, to play another client that writes
  // between our read and our write.
  std::function<void(const Request&)> before_put;
  // `down` fails a request at once, `mute` leaves it hanging; with both set, `down` wins.
  bool down = false, mute = false;
  // Starts well above the seeded "e1" and "b1", so a version written during a test never equals a
  // seeded one. The first store() gives "e100", the next "e101".
  int next_etag = 100;
  // Needed only while `mute` is set, and must then be non-null; the fixture points it at its
  // simulated clock.
  rt::Clock* clock = nullptr;

  // Replaces whatever the URL held and always gives a new ETag, even for the same body. PUT goes
  // through here, and so do tests that write as another client.
  std::string store(const std::string& url, std::string body) {
    auto etag = "\"e" + std::to_string(next_etag++) + "\"";
    resources[url] = {etag, std::move(body)};
    return etag;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    // Cuts as many characters as kBase has without comparing them, so it shows the path only for
    // URLs on that origin.
    for (const auto& r : requests) out.push_back(r.method + " " + r.url.substr(std::string(kBase).size()));
    return out;
  }

  // The order of the checks matters: record, then down, then mute, then canned answers, then the
  // stored resources. A canned entry for a PUT would thus skip both the hook and the ETag
  // conditions.
  asio::awaitable<Answer> send(Request r) {
    requests.push_back(r);
    if (down) co_return std::unexpected(TransportError{platform::http::TransportErrorKind::other, "connection refused"});
    if (mute) {
      // An hour is far beyond the limits of the code under test, so its own timeout has to end the
      // wait. The sleep is on the simulated clock and costs no real time.
      co_await clock->sleep_for(std::chrono::hours(1));
      co_return std::unexpected(TransportError{platform::http::TransportErrorKind::other, "never"});
    }
    if (auto it = canned.find(r.method + " " + r.url); it != canned.end())
      co_return Response::canned(it->second.first, {}, it->second.second);
    auto found = resources.find(r.url);
    if (r.method == "PUT") {
      if (before_put) {
        // The hook is taken out before it is called, so the PUT that retries after a 412 does not
        // set it off again.
        auto hook = std::exchange(before_put, nullptr);
        hook(r);
        // The hook may have stored or removed this very resource, so the earlier lookup can no
        // longer be relied on; one that had found nothing would still say so after an insert.
        found = resources.find(r.url);
      }
      const auto if_match = header_of(r, "If-Match");
      const auto if_none = header_of(r, "If-None-Match");
      // If-Match needs the resource to exist under exactly that ETag. If-None-Match is read as "*"
      // whatever its value: any existing resource fails it. For example, a PUT with "e1" after the
      // hook stored "e100" gets 412 and changes nothing.
      if ((if_match && (found == resources.end() || found->second.etag != *if_match)) ||
          (if_none && found != resources.end()))
        co_return Response::canned(412, {}, "");
      // The new ETag goes back in the answer, so a client can take it from the PUT itself.
      // Creating and replacing both answer 204, and a PUT without a body stores an empty one.
      auto etag = store(r.url, r.body.value_or(""));
      co_return Response::canned(204, {{"ETag", etag}}, "");
    }
    // HEAD answers with the ETag that GET would give, but an empty body.
    if (r.method == "HEAD" || r.method == "GET") {
      if (found == resources.end()) co_return Response::canned(404, {}, "");
      co_return Response::canned(200, {{"ETag", found->second.etag}}, r.method == "GET" ? found->second.body : "");
    }
    // No condition is checked here: a delete under an outdated ETag still succeeds.
    if (r.method == "DELETE") {
      if (found == resources.end()) co_return Response::canned(404, {}, "");
      resources.erase(found);
      co_return Response::canned(204, {}, "");
    }
    // PROPFIND, REPORT and POST have no behaviour of their own, so a test that needs them must put
    // an answer in `canned` first.
    co_return Response::canned(405, {}, "");
  }
};

// Five weekly meetings from 4 March 2024, 10:00 to 11:00 UTC: 4, 11, 18 and 25 March and 1 April.
// Alice, the account's own address, has not answered yet; Bob organises and Carol has accepted.
// Tests edit it by searching for its exact SUMMARY and UID text.
constexpr const char* kSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organiser//EN\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTART:20240304T100000Z\r\nDTEND:20240304T110000Z\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=5\r\nSUMMARY:Weekly\r\nORGANIZER;CN=Bob:mailto:bob@x.test\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:alice@x.test\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:carol@x.test\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Puts a migrated database and a ScriptedDav behind the real commands, with the installed
// transport as the only seam between them. Each test starts with one series that the row and the
// server hold under the same ETag, and reads the outcome from three places: the rows,
// `dav.requests` and `events`. MailAnswers and ShareCommands build on it.
class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    account::credential::testing::reset_key_for_tests(std::string("answers-machine"));
    caldav::client::testing::forget_dav_base_urls();
    pool = test::migrated_pool(dir.path());
    add_account("acc", "alice@x.test", true);
    // An account without a CalDAV configuration, for the paths that must end before any request.
    add_account("plain", "plain@x.test", false);
    test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, created_at, updated_at) VALUES "
                     "('cal', 'acc', 'Work', '/calendars/alice/work/', 'event', 't', 't')");
    // A calendar shared by another owner. Event "b" lives in it, so an answer to "b" concerns a
    // copy that is not the account's own.
    test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, is_shared, owner_email, created_at, "
                     "updated_at) VALUES ('boss', 'acc', 'Boss', '/calendars/boss/main/', 'event', 1, 'boss@x.test', 't', 't')");
    add_event("m", "cal", "series-1", "FREQ=WEEKLY;COUNT=5", "\"e1\"");
    add_event("b", "boss", "boss-1", std::nullopt, "\"b1\"");
    // Same ETag as row "m" above, so the first conditional PUT passes unless a test changes the
    // resource in between.
    dav.resources[std::string(kBase) + kHref] = {"\"e1\"", kSeries};
    dav.clock = &clock;
    auto transport = std::make_shared<caldav::client::DavTransport>();
    auto connection = std::make_shared<caldav::client::DavConnection>();
    connection->clock = &clock;
    // The lambda keeps a pointer to this fixture, and the transport that holds it is installed
    // outside the fixture, which is why TearDown has to take it out again.
    connection->send = [this](Request r) { return dav.send(std::move(r)); };
    transport->requests = connection;
    // Discovery shares the connection of ordinary requests, so its PROPFINDs reach `dav` and are
    // recorded as well.
    transport->discovery = [connection] { return std::shared_ptr<const caldav::client::DavConnection>(connection); };
    transport->clock = &clock;
    brimlet::calendar::sync::set_transport_for_tests(transport);
    // Each delivery is kept as "name payload", so one string comparison covers both the event and
    // its JSON.
    app.observe_deliveries([this](const platform::EventDelivery& d) { events.push_back(d.event + " " + d.payload->dump()); });
    ASSERT_TRUE(app.create_window("main"));
  }
  void TearDown() override {
    // Comes before the members are destroyed: the installed transport still calls into `dav`.
    brimlet::calendar::sync::set_transport_for_tests(nullptr);
    account::credential::testing::clear_cache_for_tests();
  }
  // The arguments are pasted into the SQL as they are, so they must not contain a single quote.
  void add_account(const std::string& id, const std::string& email, bool caldav) {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, created_at, updated_at) VALUES ('" +
                         id + "', '" + email + "', 'Alice', 'imap', 'password', 'now', 'now')");
    test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
                     "updated_at) VALUES ('s-" + id + "', '" + id + "', 'imap', 'imap.x.test', 993, 'tls', 'u', 'now', 'now')");
    ASSERT_TRUE(test::run(account::credential::store_password_db(pool, id, "imap", "pw")).has_value());
    // This row is all that sets the two accounts apart. It gives the bare host; the requests then
    // go to https on it, which is kBase.
    if (caldav)
      test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c-" + id +
                           "', '" + email + "', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"dav.x.test\"}}', 'now')");
  }
  // The times, organizer and attendees are the same for every row and match kSeries. Only rows in
  // "cal" point at kHref, so a second event added there would share the series' resource; in
  // another calendar the path comes from the uid, as in /calendars/boss/main/boss-1.ics.
  void add_event(const std::string& id, const std::string& calendar, const std::string& uid,
                 std::optional<std::string> rrule, std::string etag) {
    test::exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, etag, url, summary, dtstart, dtend, rrule, "
                     "organizer, organizer_cn, attendees_json, ical_data, created_at, updated_at) VALUES ('" + id + "', '" +
                         calendar + "', 'acc', '" + uid + "', '" + etag + "', '" +
                         (calendar == "cal" ? std::string(kHref) : "/calendars/boss/main/" + uid + ".ics") +
                         "', 'Weekly', '2024-03-04T10:00:00Z', '2024-03-04T11:00:00Z', " +
                         (rrule ? "'" + *rrule + "'" : "NULL") +
                         ", 'bob@x.test', 'Bob', '[{\"email\":\"alice@x.test\",\"partstat\":\"NEEDS-ACTION\"},"
                         "{\"email\":\"carol@x.test\",\"partstat\":\"ACCEPTED\"}]', 'stored text', "
                         "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }
  template <typename T>
  T go(asio::awaitable<T> task) {
    // Runs the coroutine to its end on simulated time, so waits of 10 or 20 seconds can be checked
    // exactly and pass at once.
    return clock.run(io, std::move(task));
  }
  // Success and failure both come back as text: the command's JSON result or the error's debug
  // text. A test can search the one string and print it when the check fails.
  std::string answer(UpdateAttendeePartstatRequest r) {
    auto got = go(update_attendee_partstat(pool, app, std::move(r)));
    if (!got) return got.error().debug_text();
    return to_json(*got).dump();
  }
  // Always for account "acc". Leaving out `rid` is how a test asks for a single occurrence without
  // naming which.
  static UpdateAttendeePartstatRequest request(std::string event, PartstatScope scope, PartstatValue partstat,
                                               std::optional<std::string> rid = std::nullopt) {
    UpdateAttendeePartstatRequest r;
    r.account_id = "acc";
    r.event_id = std::move(event);
    r.scope = scope;
    r.partstat = partstat;
    r.occurrence_recurrence_id = std::move(rid);
    return r;
  }
  // Looks up with operator[], so asking after the resource was removed would create an empty one
  // rather than fail.
  std::string server_text() { return dav.resources[std::string(kBase) + kHref].body; }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  // Declared before `pool`, so it is destroyed after it: the database is let go before its
  // directory.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  asio::io_context io;
  gmail::testing::SimClock clock;
  ScriptedDav dav;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<std::string> events;
};

TEST_F(Answers, RequestReaderRefusesUnknownWordsAndMissingKeys) {
  // Complete and valid, with one key the reader does not know: an extra key has to be tolerated,
  // unlike the missing ones below.
  const nlohmann::json good = {{"account_id", "acc"}, {"event_id", "m"}, {"scope", "this"}, {"partstat", "DECLINED"},
                               {"occurrence_recurrence_id", "2024-03-11T10:00:00Z"}, {"unknown", 1}};
  auto r = good.get<UpdateAttendeePartstatRequest>();
  EXPECT_EQ(r.scope, PartstatScope::This);
  EXPECT_EQ(r.partstat, PartstatValue::DECLINED);
  // Each entry overwrites one key of the good request, so only that word can be the cause of the
  // refusal. "ALL" differs from a word like "this" in case as well, and is not accepted as a
  // scope.
  for (auto broken : {nlohmann::json{{"partstat", "MAYBE"}}, nlohmann::json{{"scope", "ALL"}}}) {
    auto bad = good;
    bad.update(broken);
    EXPECT_THROW(bad.get<UpdateAttendeePartstatRequest>(), nlohmann::json::exception) << broken.dump();
  }
  // The occurrence id is not among the required keys. Whether it is needed depends on the scope,
  // and the command checks that, not the reader.
  for (const char* key : {"account_id", "event_id", "scope", "partstat"}) {
    auto missing = good;
    missing.erase(key);
    EXPECT_THROW(missing.get<UpdateAttendeePartstatRequest>(), nlohmann::json::exception) << key;
  }
}

TEST_F(Answers, SeriesAnswerReachesTheServerThenTheRowTakesItsEtag) {
  EXPECT_EQ(answer(request("m", PartstatScope::All, PartstatValue::ACCEPTED)),
            R"({"event_id":"m","exception_event_id":null})");
  // No GET comes first: the PUT goes out on what is stored locally, guarded by the row's ETag, and
  // a HEAD follows it.
  EXPECT_EQ(dav.methods(), (std::vector<std::string>{"PUT /calendars/alice/work/series-1.ics",
                                                     "HEAD /calendars/alice/work/series-1.ics"}));
  EXPECT_EQ(header_of(dav.requests[0], "If-Match"), "\"e1\"");
  const auto text = server_text();
  EXPECT_NE(text.find("PARTSTAT=ACCEPTED"), std::string::npos) << text;
  EXPECT_NE(text.find("mailto:alice@x.test"), std::string::npos);
  // A calendar object stored on a CalDAV server must not carry a METHOD property; that belongs to
  // scheduling messages.
  EXPECT_EQ(text.find("METHOD"), std::string::npos);
  for (const auto& e : caldav::ical::parse_calendar_resource(text))
    for (const auto& a : e.attendees)
      EXPECT_EQ(a.partstat, a.email == "alice@x.test" ? "ACCEPTED" : "ACCEPTED") << a.email;
  // The row must end on the version the server gave this write ("e100" here), with nothing left to
  // push. Accepting also marks the time as busy, hence OPAQUE.
  EXPECT_EQ(q("SELECT self_partstat || '|' || transp || '|' || etag || '|' || dirty || '|' || push_status FROM events "
              "WHERE id = 'm'"),
            "ACCEPTED|OPAQUE|" + dav.resources[std::string(kBase) + kHref].etag + "|0|ok");
  // One announcement for the whole answer, naming only the account.
  EXPECT_EQ(events, (std::vector<std::string>{R"(db:calendar_changed {"account_id":"acc"})"}));
}

TEST_F(Answers, OccurrenceAnswerMakesOneExceptionRowAndReusesIt) {
  // The second meeting of the series, a week after 4 March.
  const std::string rid = "2024-03-11T10:00:00Z";
  const auto first = answer(request("m", PartstatScope::This, PartstatValue::DECLINED, rid));
  ASSERT_NE(first.find(R"("event_id":"m","exception_event_id":")"), std::string::npos) << first;
  const auto id = nlohmann::json::parse(first)["exception_event_id"].get<std::string>();
  // The new row starts at the occurrence and keeps the master's length of one hour, so it ends at
  // 11:00. It has no rule of its own, points back at "m", and is TRANSPARENT because a declined
  // meeting does not block the time.
  EXPECT_EQ(q("SELECT dtstart || '|' || dtend || '|' || original_event_id || '|' || COALESCE(rrule, '-') || '|' || "
              "transp || '|' || self_partstat || '|' || dirty FROM events WHERE id = '" + id + "'"),
            rid + "|2024-03-11T11:00:00Z|m|-|TRANSPARENT|DECLINED|0");
  auto events_on_server = caldav::ical::parse_calendar_resource(server_text());
  // Master and exception share one resource, the master first. Writing the exception alone would
  // have dropped the series from the server.
  ASSERT_EQ(events_on_server.size(), 2u);
  EXPECT_EQ(events_on_server[1].recurrence_id, rid);
  EXPECT_EQ(q("SELECT self_partstat FROM events WHERE id = 'm'"), "") << "the master keeps its own answer";

  // Answering the same occurrence again must find the existing exception: same id, still two rows
  // for the uid, and the time is busy again now that the answer is yes.
  const auto again = answer(request("m", PartstatScope::This, PartstatValue::ACCEPTED, rid));
  EXPECT_EQ(nlohmann::json::parse(again)["exception_event_id"], id);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'series-1'"), "2");
  EXPECT_EQ(q("SELECT transp FROM events WHERE id = '" + id + "'"), "OPAQUE");
}

TEST_F(Answers, AnotherClientsEditBeforeTheAnswerSurvivesTheRetry) {
  // The organiser moves the meeting between our read and our PUT: one 412, the answer goes onto that copy.
  dav.before_put = [this](const Request&) {
    std::string moved = kSeries;
    // 14 is the length of "SUMMARY:Weekly", so exactly that line's text is replaced.
    moved.replace(moved.find("SUMMARY:Weekly"), 14, "SUMMARY:Moved to Thursday");
    // The resource moves from "e1" to "e100" just before the PUT's conditions are checked. That
    // PUT still carries "e1" and gets 412.
    dav.store(std::string(kBase) + kHref, moved);
  };
  EXPECT_EQ(answer(request("m", PartstatScope::All, PartstatValue::TENTATIVE)),
            R"({"event_id":"m","exception_event_id":null})");
  // After the 412 the current copy is fetched and the answer put into it. Sending the first body
  // again would pass the condition but undo the organiser's change.
  EXPECT_EQ(dav.methods(),
            (std::vector<std::string>{"PUT /calendars/alice/work/series-1.ics", "GET /calendars/alice/work/series-1.ics",
                                      "PUT /calendars/alice/work/series-1.ics", "HEAD /calendars/alice/work/series-1.ics"}));
  // Request 2 is the second PUT. It must name the version just fetched, so that a further change
  // in between would again be noticed.
  EXPECT_EQ(header_of(dav.requests[2], "If-Match"), "\"e100\"");
  const auto text = server_text();
  EXPECT_NE(text.find("SUMMARY:Moved to Thursday"), std::string::npos) << text;
  EXPECT_NE(text.find("PARTSTAT=TENTATIVE"), std::string::npos) << text;
  // The row holds what the server now holds, the organiser's copy with the answer, under the ETag that write was
  // answered with: an edit after it goes over that version, not over the copy the answer replaced.
  EXPECT_EQ(q("SELECT self_partstat || '|' || etag || '|' || summary FROM events WHERE id = 'm'"),
            "TENTATIVE|\"e101\"|Moved to Thursday");
}

TEST_F(Answers, RefusalsSendNothingAndChangeNothing) {
  struct Case {
    UpdateAttendeePartstatRequest r;
    std::string expected;
  };
  auto stranger = request("m", PartstatScope::All, PartstatValue::ACCEPTED);
  // With another address the account is no longer among the attendees, while the row and request
  // stay as they were. The address is set back below, or the remaining cases could meet this
  // refusal instead of their own.
  test::exec(pool, "UPDATE accounts SET email = 'dave@x.test' WHERE id = 'acc'");
  const auto not_attending = answer(stranger);
  EXPECT_NE(not_attending.find("VALIDATION, message: \"error.calendar.self_not_in_attendees\""), std::string::npos)
      << not_attending;
  EXPECT_NE(not_attending.find("dave@x.test"), std::string::npos);
  test::exec(pool, "UPDATE accounts SET email = 'alice@x.test' WHERE id = 'acc'");
  // In order: one occurrence without saying which, an id with no row, and an event in the calendar
  // shared by another owner.
  const std::vector<Case> cases = {
      {request("m", PartstatScope::This, PartstatValue::ACCEPTED), "error.calendar.partstat_recurrence_id_required"},
      {request("nope", PartstatScope::All, PartstatValue::ACCEPTED), "error.calendar.event_not_found"},
      {request("b", PartstatScope::All, PartstatValue::ACCEPTED), "error.calendar.attendee_copy_owner_only"},
  };
  for (const auto& c : cases) {
    const auto got = answer(c.r);
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
  // Checked after all the refusals together, so each one must have been decided from local data
  // alone.
  EXPECT_TRUE(dav.requests.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE self_partstat IS NOT NULL OR dirty != 0"), "0");
}

// An answer to an event id of no row is the page's unknown id; an answer whose read of the row failed is the
// store's failure, for the CalDAV and the Google path alike: the event may be stored, so it is never NOT_FOUND.
TEST_F(Answers, AMissingRowIsNotFoundAndAFailedReadIsTheDatabasesFailure) {
  // The failure of each path, as code and key.
  auto caldav = [&](std::string event_id) {
    auto got = go(update_attendee_partstat(pool, app, request(std::move(event_id), PartstatScope::All, PartstatValue::ACCEPTED)));
    // An answer that succeeds is turned into a pair that equals neither expected one, so it fails
    // the comparison instead of passing unnoticed.
    return got ? std::pair{error::ErrorCode::internal, std::string("answered")} : std::pair{got.error().code, got.error().message};
  };
  auto google = [&](std::string event_id) {
    brimlet::calendar::google_rsvp::ClientSource source{pool, "acc"};
    auto got = go(brimlet::calendar::google_rsvp::respond_event(pool, source, {}, "acc", std::move(event_id),
                                                                brimlet::calendar::google_rsvp::RsvpAll{},
                                                                PartstatValue::ACCEPTED, std::nullopt));
    return got ? std::pair{error::ErrorCode::internal, std::string("answered")} : std::pair{got.error().code, got.error().message};
  };
  // The pairs hold code and message key together: a failed read reported under the wrong code
  // would not pass on its text alone.
  const std::pair missing{error::ErrorCode::not_found, std::string("error.calendar.event_not_found")};
  const std::pair failed{error::ErrorCode::database, std::string("error.database.query_failed")};
  EXPECT_EQ(caldav("nope"), missing);
  EXPECT_EQ(google("nope"), missing);
  // Renaming the table makes every read of `events` fail while its rows survive. The reads below
  // ask for "m", which is stored, so a "not found" would be false. The name is put back so that
  // the last check can query the rows.
  test::exec(pool, "ALTER TABLE events RENAME TO events_away");
  EXPECT_EQ(caldav("m"), failed);
  EXPECT_EQ(google("m"), failed);
  test::exec(pool, "ALTER TABLE events_away RENAME TO events");
  EXPECT_TRUE(dav.requests.empty());
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE self_partstat IS NOT NULL OR dirty != 0"), "0");
}

TEST_F(Answers, ServerDownOrMuteLeavesTheRowsAsTheyWere) {
  dav.down = true;
  // A refused connection fails at once and is reported as a failed send.
  const auto down = answer(request("m", PartstatScope::All, PartstatValue::ACCEPTED));
  EXPECT_NE(down.find("NETWORK, message: \"error.calendar.rsvp_send_failed\""), std::string::npos) << down;
  dav.down = false;
  dav.mute = true;
  const auto start = clock.now();
  // One occurrence this time: had the exception row been written before the server answered, the
  // count below would be 2 instead of 1.
  const auto mute = answer(request("m", PartstatScope::This, PartstatValue::ACCEPTED, std::string("2024-03-11T10:00:00Z")));
  EXPECT_NE(mute.find("RSVP REPLY PUT 타임아웃 — 20초 내 응답 없음"), std::string::npos) << mute;
  // The server sleeps for an hour, so exactly 20 seconds shows that the send's own limit ended the
  // wait.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(20));
  EXPECT_EQ(q("SELECT COUNT(*) || '|' || COALESCE(MAX(self_partstat), '-') || '|' || MAX(etag) FROM events "
              "WHERE uid = 'series-1'"),
            "1|-|\"e1\"");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE push_status IS NOT NULL"), "0") << "nothing queued for later";
  EXPECT_TRUE(events.empty());
}

TEST_F(Answers, AnswersOfOneResourceTakeTurns) {
  // A push of the same resource holds the turn: the answer waits for it, then gives up after 10 s.
  auto held = caldav::push_queue::reserve(caldav::push_queue::push_key("event", "cal", "series-1"));
  const auto start = clock.now();
  const auto waited = answer(request("m", PartstatScope::All, PartstatValue::ACCEPTED));
  EXPECT_NE(waited.find("NETWORK, message: \"error.network.timeout\""), std::string::npos) << waited;
  // The wait for the turn has its own limit, shorter than the 20 seconds for the send, and running
  // into it leaves the server untouched.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(dav.requests.empty());
}

// Enough for text between tags. Quotes stay as they are, which suits ETags there, but the result
// would not do inside an attribute value. Going character by character keeps the & of an added
// entity from being escaped again.
std::string xml_escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

TEST_F(Answers, OwnNameAndOrganizerOfAWrite) {
  // Shows the organizer, then the author, each as address/name, with "-" for an address without a
  // name and "none" for no address at all. The flag says whether the write needs an organizer.
  auto organizer_of = [this](std::optional<std::string> existing, bool need) {
    auto got = go(resolve_organizer_and_author(pool, "acc", std::move(existing), need));
    if (!got) return got.error().debug_text();
    auto show = [](const std::optional<caldav::ical::CalendarAddress>& a) {
      return a ? a->email + "/" + a->cn.value_or("-") : std::string("none");
    };
    return show(got->organizer) + " " + show(got->author);
  };
  // Display name first; the organisation chart's name wins once it knows one of the addresses.
  EXPECT_EQ(organizer_of(std::nullopt, true), "alice@x.test/Alice alice@x.test/Alice");
  EXPECT_EQ(organizer_of(std::nullopt, false), "none alice@x.test/Alice") << "no attendees: an author, no organizer";
  // The entry matches through its address list, whatever the letter case, and its name is trimmed:
  // " Alice Kim " becomes "Alice Kim".
  test::exec(pool, "INSERT INTO orgchart_users (id, account, display_name, emails_json) VALUES ('u1', 'someone', "
                   "' Alice Kim ', '[{\"address\":\"ALICE@x.test\"}]')");
  EXPECT_EQ(organizer_of(std::string("MAILTO:bob@x.test"), true), "bob@x.test/- alice@x.test/Alice Kim")
      << "another person's organizer keeps no name of ours";
  // The MAILTO: prefix goes but the address keeps the case it was given in. It still counts as the
  // account's own, so it gets the account's name.
  EXPECT_EQ(organizer_of(std::string("MAILTO:Alice@X.test"), true), "Alice@X.test/Alice Kim alice@x.test/Alice Kim");
  test::exec(pool, "DELETE FROM orgchart_users");
  // A display name of spaces counts as none, so the name falls through to the part before the @.
  test::exec(pool, "UPDATE accounts SET display_name = '  ' WHERE id = 'acc'");
  EXPECT_EQ(organizer_of(std::nullopt, true), "alice@x.test/alice alice@x.test/alice") << "the local part is the last name";
  // The blank entry and the one with nothing before the @ are skipped. The third gives "bo b",
  // with its inner space kept.
  EXPECT_EQ(go(brimlet::calendar::self_cn::resolve_self_cn(pool, "acc", {" ", "@x.test", "bo b@x"}, "")), "bo b");
  // An unknown account is no error: neither address comes back, even though an organizer was
  // passed in and one was asked for.
  auto missing = go(resolve_organizer_and_author(pool, "nobody", std::string("x@y"), true));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->organizer || missing->author);
}

class MailAnswers : public Answers {
 protected:
  void SetUp() override {
    Answers::SetUp();
    const std::string principal =
        R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/</D:href><D:propstat><D:prop><D:current-user-principal>)"
        R"(<D:href>/principals/users/alice/</D:href></D:current-user-principal></D:prop>)"
        R"(<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)";
    // Discovery may begin at either address, so both lead to the same principal.
    for (const char* url : {"/", "/.well-known/caldav"}) dav.canned["PROPFIND " + std::string(kBase) + url] = {207, principal};
    dav.canned["PROPFIND " + std::string(kBase) + "/principals/users/alice/"] = {
        207, R"(<D:multistatus xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:response>)"
             R"(<D:href>/principals/users/alice/</D:href><D:propstat><D:prop><C:calendar-home-set><D:href>/calendars/alice/)"
             R"(</D:href></C:calendar-home-set></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>)"
             R"(</D:multistatus>)"};
    // Notes the account and then always fails, so a test that still expects "ok" shows that the
    // answer does not depend on the sync.
    brimlet::calendar::sync::install_sync_all(
        [this](db::pool::PoolHandle, std::string account, rt::CancellationToken) -> asio::awaitable<std::expected<void, std::string>> {
          synced.push_back(account);
          co_return std::unexpected(std::string("error.network.caldav_connect_failed: down"));
        });
  }
  void TearDown() override {
    // The installed function holds a pointer to this fixture, so it has to go before the fixture
    // does.
    brimlet::calendar::sync::install_sync_all(nullptr);
    Answers::TearDown();
  }
  // The search finds `uids` (href, UID), each stored on the server with its ETag.
  void search_finds(const std::vector<std::pair<std::string, std::string>>& found) {
    std::string answer = R"(<D:multistatus xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)";
    for (const auto& [href, uid] : found) {
      std::string text = kSeries;
      // 12 is the length of "UID:series-1". Everything else stays as in kSeries, so the resources
      // found differ only in their UID.
      text.replace(text.find("UID:series-1"), 12, "UID:" + uid);
      // ETags follow the order of the list: in a fresh test the first resource gets "e100", the
      // second "e101", the third "e102".
      const auto etag = dav.store(std::string(kBase) + href, text);
      answer += "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:getetag>" + xml_escaped(etag) +
                "</D:getetag><C:calendar-data>" + xml_escaped(text) +
                "</C:calendar-data></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    }
    // The server returns this whatever the query asks for, so picking the right UID among the
    // results is left to the command.
    dav.canned["REPORT " + std::string(kBase) + "/calendars/alice/"] = {207, answer + "</D:multistatus>"};
  }
  std::string answer_mail(std::string uid) {
    auto got = go(respond_partstat_by_uid_remote(pool, app, "acc", std::move(uid), PartstatValue::ACCEPTED, std::nullopt));
    return got ? "ok" : got.error().debug_text();
  }
  std::vector<std::string> synced;
};

TEST_F(MailAnswers, ExactUidUnderALocalCalendarAnsweredThenSynced) {
  // The first result only contains the UID. The second equals it but lies under no calendar the
  // account has stored. The third differs in letter case, lies in the stored calendar "cal", and
  // is the one chosen.
  search_finds({{"/calendars/bob/team/x.ics", "inv-1-longer"}, {"/calendars/bob/team/y.ics", "inv-1"},
                {"/calendars/alice/work/inv-1.ics", "INV-1"}});
  EXPECT_EQ(answer_mail("inv-1"), "ok");
  // The search comes directly before the PUT: its result already carries the text and the ETag, so
  // nothing is fetched in between.
  const auto& report = dav.requests[dav.requests.size() - 2];
  EXPECT_EQ(report.method, "REPORT");
  // The query goes to the calendar home, and the events lie two levels below it, inside the
  // calendars.
  EXPECT_EQ(header_of(report, "Depth"), "infinity");
  EXPECT_EQ(*report.body, uid_query_body("inv-1"));
  const auto& put = dav.requests.back();
  EXPECT_EQ(put.method + " " + put.url, "PUT " + std::string(kBase) + "/calendars/alice/work/inv-1.ics");
  EXPECT_EQ(header_of(put, "If-Match"), "\"e102\"") << "the search's ETag of the chosen resource";
  EXPECT_NE(put.body->find("PARTSTAT=ACCEPTED"), std::string::npos);
  EXPECT_EQ(synced, (std::vector<std::string>{"acc"})) << "a failed sync after the answer is only logged";
  EXPECT_EQ(events, (std::vector<std::string>{R"(db:calendar_changed {"account_id":"acc"})"}));
}

TEST_F(MailAnswers, OnlyLongerUidsOnTheServerIsNotFoundAndNothingIsWritten) {
  // The UID contains the wanted one as a substring, which a CalDAV text match would report. Taking
  // it would answer somebody's other meeting.
  search_finds({{"/calendars/alice/work/x.ics", "inv-1-longer"}});
  const auto got = answer_mail("inv-1");
  EXPECT_NE(got.find("INVITE_EVENT_NOT_FOUND"), std::string::npos) << got;
  EXPECT_NE(got.find("uid=inv-1 (서버에도 없음)"), std::string::npos) << got;
  for (const auto& r : dav.requests) EXPECT_NE(r.method, "PUT");
  EXPECT_TRUE(synced.empty());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace brimlet::commands::calendar

namespace brimlet::calendar::invitations {
namespace {

using commands::calendar::Answers;
using commands::calendar::header_of;
using commands::calendar::kBase;

// Runs the sharing commands on the same accounts and server. send() and remove() give "null" for
// success and the error's debug text otherwise.
class ShareCommands : public Answers {
 protected:
  std::string send(bool can_edit, std::string folder = "/calendars/alice/work/") {
    auto got = go(send_invitation(pool, app, "acc", std::move(folder), "Work & Co", "ann@other.test", can_edit));
    return got ? "null" : got.error().debug_text();
  }
  std::string remove() {
    auto got = go(remove_invitee(pool, app, "acc", "/calendars/alice/work/", "ann@other.test"));
    return got ? "null" : got.error().debug_text();
  }
};

TEST_F(ShareCommands, SendPostsTheDocumentAndAnnouncesOnlyAfterSuccess) {
  const std::string folder = std::string(kBase) + "/calendars/alice/work/";
  // The scripted server answers an uncanned POST with 405, so the sharing URL needs its answer set
  // beforehand.
  dav.canned["POST " + folder] = {200, ""};
  EXPECT_EQ(send(true), "null");
  ASSERT_EQ(dav.requests.size(), 1u);
  EXPECT_EQ(dav.requests[0].url, folder);
  EXPECT_EQ(header_of(dav.requests[0], "Content-Type"), "text/xml; charset=utf-8");
  EXPECT_TRUE(header_of(dav.requests[0], "Authorization").value_or("").starts_with("Basic "));
  EXPECT_EQ(*dav.requests[0].body, caldav::invitations::share_resource_body("ann@other.test", "Work & Co", true));
  // The event carries no account id, although the command was called for "acc".
  EXPECT_EQ(events, (std::vector<std::string>{R"(db:calendar_share_invitees_changed {"account_id":null})"}));

  events.clear();
  // 403 and 412 both mean that the account may not share this folder. A 404 counts as a network
  // failure here, while the same status is a success when a share is removed below.
  for (auto [status, code] : {std::pair{404, "NETWORK, message: \"error.calendar_share_send.network\""},
                              std::pair{403, "AUTH, message: \"error.calendar_share_send.no_access\""},
                              std::pair{412, "AUTH, message: \"error.calendar_share_send.no_access\""},
                              std::pair{500, "NETWORK, message: \"error.calendar_share_send.network\""}}) {
    dav.canned["POST " + folder] = {status, ""};
    const auto got = send(false);
    EXPECT_NE(got.find(code), std::string::npos) << status << " " << got;
    EXPECT_NE(got.find("POST <D:share-resource> HTTP " + std::to_string(status)), std::string::npos) << got;
  }
  EXPECT_TRUE(events.empty());
  dav.canned["POST " + folder] = {404, ""};
  // The removal reached what it wanted even though the server had nothing to remove, so it is
  // announced like any other success.
  EXPECT_EQ(remove(), "null") << "a share already gone is withdrawn";
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(ShareCommands, FoldersOfAnotherOriginAndAccountsWithoutDavSendNothingThere) {
  dav.canned["POST " + std::string(kBase) + "/calendars/alice/work/"] = {200, ""};
  // Only the path of the folder is used and it is put on the account's own origin, so the
  // credentials never travel to the other host.
  EXPECT_EQ(send(true, "https://evil.test/calendars/alice/work/"), "null");
  ASSERT_EQ(dav.requests.size(), 1u);
  EXPECT_EQ(dav.requests[0].url, std::string(kBase) + "/calendars/alice/work/");
  // Without a CalDAV configuration there is nowhere to send to, so the command fails first and the
  // request count stays at 1.
  auto plain = go(send_invitation(pool, app, "plain", "/x/", "X", "a@b.test", true));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "error.network.caldav_connect_failed");
  EXPECT_EQ(dav.requests.size(), 1u);
}

TEST_F(ShareCommands, InviteeListStatusesMapped) {
  const std::string folder = std::string(kBase) + "/calendars/alice/work/";
  // One invitee and, after it, the folder's owner. The list must hold both, with the owner moved
  // to the front.
  dav.canned["PROPFIND " + folder] = {
      207, R"(<D:multistatus xmlns:D="DAV:" xmlns:S="http://calendarserver.org/ns/"><D:response><D:propstat><D:prop>)"
           R"(<S:invite><S:invitee><D:href>mailto:ann@x.test</D:href><S:invite-accepted/></S:invitee></S:invite>)"
           R"(<D:owner><D:href>/principals/users/alice@x.test/</D:href></D:owner></D:prop></D:propstat></D:response>)"
           R"(</D:multistatus>)"};
  auto listed = go(list_invitees(pool, "acc", "/calendars/alice/work/"));
  ASSERT_TRUE(listed) << listed.error().debug_text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].is_owner);
  EXPECT_EQ((*listed)[1].status, caldav::invitations::InviteeStatus::Accepted);
  // The question is about the folder itself, not about the events in it.
  EXPECT_EQ(header_of(dav.requests[0], "Depth"), "0");
  // Reading the list uses the same error keys as sending an invitation, with 401 among the access
  // refusals.
  for (auto [status, message] : {std::pair{401, "error.calendar_share_send.no_access"},
                                 std::pair{500, "error.calendar_share_send.network"}}) {
    dav.canned["PROPFIND " + folder] = {status, ""};
    auto failed = go(list_invitees(pool, "acc", "/calendars/alice/work/"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, message);
  }
}

// The principal's path is all the notifications need: /principals/users/alice/ leads to the
// collection /notifications/users/alice/.
constexpr const char* kPrincipalAnswer =
    R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/</D:href><D:propstat><D:prop><D:current-user-principal>)"
    R"(<D:href>/principals/users/alice/</D:href></D:current-user-principal></D:prop>)"
    R"(<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)";

TEST_F(ShareCommands, NotificationsReadSortedWithdrawnOnesDeletedForeignHrefsKeptHome) {
  const std::string collection = std::string(kBase) + "/notifications/users/alice/";
  for (const char* url : {"/", "/.well-known/caldav"}) dav.canned["PROPFIND " + std::string(kBase) + url] = {207, kPrincipalAnswer};
  // The listing mixes the collection itself, hrefs relative to it, an absolute one on another
  // host, and gone.xml, which has no resource behind it and must be passed over rather than fail
  // the whole list.
  dav.canned["PROPFIND " + collection] = {
      207, R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/notifications/users/alice/</D:href></D:response>)"
           R"(<D:response><D:href>z-reply.xml</D:href></D:response>)"
           R"(<D:response><D:href>https://evil.test/notifications/users/alice/a-invite.xml</D:href></D:response>)"
           R"(<D:response><D:href>revoked.xml</D:href></D:response><D:response><D:href>gone.xml</D:href></D:response>)"
           R"(</D:multistatus>)"};
  const std::string cs = R"( xmlns:CS="http://calendarserver.org/ns/" xmlns:D="DAV:")";
  dav.store(collection + "z-reply.xml", "<CS:invite-reply" + cs + "><D:href>mailto:b@x.test</D:href><CS:hosturl><D:href>"
                                        "/calendars/alice/work/</D:href></CS:hosturl><CS:invite-accepted/></CS:invite-reply>");
  // Stored under the account's origin although the listing names another host: that is where the
  // fetch has to look.
  dav.store(std::string(kBase) + "/notifications/users/alice/a-invite.xml",
            "<CS:notification" + cs + "><CS:invite-notification><CS:uid>u1</CS:uid><CS:summary>Team</CS:summary>"
            "<CS:supported-calendar-component-set><CS:comp name=\"VEVENT\"/></CS:supported-calendar-component-set>"
            "</CS:invite-notification></CS:notification>");
  // The no-access element marks an invitation that was withdrawn. It must not be listed, and it is
  // removed from the server.
  dav.store(collection + "revoked.xml", "<CS:notification" + cs + "><CS:invite-notification><CS:uid>u2</CS:uid>"
                                        "<CS:access><CS:no-access/></CS:access></CS:invite-notification></CS:notification>");
  auto listed = go(fetch_share_notifications(pool, "acc"));
  ASSERT_TRUE(listed) << listed.error().debug_text();
  // ordered_json keeps keys in the order they were written, so the dumped text can be compared as
  // a whole.
  auto out = nlohmann::ordered_json::array();
  for (const auto& n : *listed) out.push_back(to_json(n));
  // The listing had z-reply.xml first, yet a-invite.xml leads the result. A reply uses other keys
  // than an invitation: hostUrl, replyUrl and accept in place of uid and summary.
  EXPECT_EQ(out.dump(),
            "[{\"isReply\":false,\"notiUrl\":\"" + std::string(kBase) +
                "/notifications/users/alice/a-invite.xml\",\"folderType\":\"calendar\",\"uid\":\"u1\",\"summary\":\"Team\"},"
                "{\"isReply\":true,\"notiUrl\":\"" + collection +
                "z-reply.xml\",\"folderType\":\"calendar\",\"hostUrl\":\"/calendars/alice/work/\","
                "\"replyUrl\":\"mailto:b@x.test\",\"accept\":true}]");
  EXPECT_FALSE(dav.resources.contains(collection + "revoked.xml")) << "a withdrawn invitation is deleted on the server";
  // Covers the deletion and the href on the other host as well as the discovery.
  for (const auto& r : dav.requests) EXPECT_TRUE(r.url.starts_with(kBase)) << r.method << " " << r.url;
  // An account without CalDAV simply has no notifications; sending an invitation from it is an
  // error instead.
  auto none = go(fetch_share_notifications(pool, "plain"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ShareCommands, PrincipalWithoutPrincipalsSegmentFailsDiscovery) {
  std::string other = kPrincipalAnswer;
  // 24 is the length of "/principals/users/alice/". Without the /principals part no notification
  // collection can be derived, so the fetch fails and names the path it was given instead of
  // guessing one.
  other.replace(other.find("/principals/users/alice/"), 24, "/users/alice/");
  for (const char* url : {"/", "/.well-known/caldav"}) dav.canned["PROPFIND " + std::string(kBase) + url] = {207, other};
  auto failed = go(fetch_share_notifications(pool, "acc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error.calendar_share_notifications.network");
  EXPECT_EQ(failed.error().detail, "principal_url=/users/alice/");
}

}  // namespace
}  // namespace brimlet::calendar::invitations
